// What a caller is told when a logon ends refused: the shell says it on the
// line, the ssh transport in its disconnect (the caller has no line yet).
#pragma once

#include <string>
#include <string_view>

namespace minibbs::shell {

inline constexpr std::string_view kLastAttemptRefusal = "Wrong user-id or password. That was the last attempt.";

// The account's own spelling of the user-id when it is known, else none.
inline std::string locked_refusal(std::string_view userid = {}) {
  return "The account " + (userid.empty() ? std::string() : std::string(userid) + " ") +
         "is locked. Ask the operator to unlock it.";
}

}  // namespace minibbs::shell
