// The teleconference filter.
#include "minibbs/shell/tele_filter.h"

namespace minibbs::server {
namespace {

// Length of the colour sequence at `s` (starting with ESC), or 0.
std::size_t colour_sequence(std::string_view s) {
  auto digit07 = [](char c) { return c >= '0' && c <= '7'; };
  if (s.size() >= 7 && s[1] == '[' && (s[2] == '0' || s[2] == '1') && s[3] == ';' && s[4] == '3' &&
      digit07(s[5]) && s[6] == 'm') {
    return 7;  // ESC [ 0|1 ; 3 N m
  }
  if (s.size() >= 5 && s[1] == '[' && s[2] == '4' && digit07(s[3]) && s[4] == 'm') return 5;
  return 0;
}

// Length of the escape sequence at `s` (starting with ESC) as a terminal
// would take it: ESC [ parameters/intermediates final, or ESC and one byte.
std::size_t any_sequence(std::string_view s) {
  if (s.size() < 2) return s.size();
  if (s[1] != '[') return 2;
  std::size_t i = 2;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x3f) {
    ++i;  // parameter and intermediate bytes
  }
  return i < s.size() ? i + 1 : i;  // the final byte, whatever it is
}

}  // namespace

std::string clean_tele_line(std::string_view line, bool keep_colour) {
  std::string out;
  bool coloured = false;
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      if (const std::size_t n = colour_sequence(line.substr(i))) {
        if (keep_colour) {
          out.append(line.substr(i, n));
          coloured = true;
        }
        i += n;
      } else {
        i += any_sequence(line.substr(i));
      }
      continue;
    }
    if (c >= 0x20 && c < 0x7f) out.push_back(static_cast<char>(c));
    ++i;
  }
  if (coloured) out += "\x1b[0m";
  return out;
}

}  // namespace minibbs::server
