// Text a caller or a client chose (terminal names, user-ids, header values,
// ssh subsystem, request and key names) is data, never control: before the
// host shows, stores or logs it, it passes this one rule. Printable ASCII
// (space to '~') stays; every other byte, escape, C1 and UTF-8 bytes among
// them, becomes '?'; text longer than the bound is cut and ends in "...".
// So who's online, `minibbs who` and the log never carry a caller's escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace minibbs::text {

// Bounds for the kinds of caller text: a name (terminal type, user-id,
// subsystem or key name) and a header value (Origin, X-Forwarded-For).
inline constexpr std::size_t kMaxCallerName = 64;
inline constexpr std::size_t kMaxCallerHeader = 256;

constexpr bool printable_ascii(char c) { return c >= 0x20 && c <= 0x7e; }

// True when `text` would pass caller_text unchanged.
constexpr bool clean_caller_text(std::string_view text, std::size_t max_length) {
  if (text.size() > max_length) return false;
  for (char c : text)
    if (!printable_ascii(c)) return false;
  return true;
}

inline std::string caller_text(std::string_view raw, std::size_t max_length) {
  constexpr std::string_view kCut = "...";
  const bool cut = raw.size() > max_length;
  if (cut) raw = raw.substr(0, max_length > kCut.size() ? max_length - kCut.size() : 0);
  std::string out(raw);
  for (char& c : out)
    if (!printable_ascii(c)) c = '?';
  if (cut) out.append(kCut.substr(0, max_length - out.size()));
  return out;
}

}  // namespace minibbs::text
