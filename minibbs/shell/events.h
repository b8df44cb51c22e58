// What the shell tells the loop besides the caller's screen: how grave a log
// event is, and the answer to a logon the transport asked about.
#pragma once

#include <cstdint>

namespace minibbs::shell {

enum class LogLevel { info, warning, error };

// The answer to TransportEvents::check_password, given by Transport::logon_answer.
enum class LogonAnswer : uint8_t {
  accepted,  // the caller is authenticated (or signs up as NEW)
  refused,   // wrong user-id or password: the caller may try again
  last,      // wrong, and no more attempts: the connection ends next
  locked,    // right, but the account is locked: the connection ends next
};

}  // namespace minibbs::shell
