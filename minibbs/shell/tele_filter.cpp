// The teleconference filter.
#include "minibbs/shell/tele_filter.h"

#include "minibbs/text/escape_lexer.h"
#include "minibbs/text/sgr.h"

namespace minibbs::shell {

using namespace minibbs::text;
namespace {

// The module's colour sequences, whole: ESC [ 0|1 ; 3 N m and ESC [ 4 N m.
bool is_colour_sequence(std::string_view s) {
  auto digit07 = [](char c) { return c >= '0' && c <= '7'; };
  // The lengths 7 and 5 include the ESC itself, which the caller has already seen at s[0].
  if (s.size() == 7)
    return s[1] == '[' && (s[2] == '0' || s[2] == '1') && s[3] == ';' && s[4] == '3' && digit07(s[5]) &&
           s[6] == 'm';
  return s.size() == 5 && s[1] == '[' && s[2] == '4' && digit07(s[3]) && s[4] == 'm';
}

}  // namespace

std::string clean_tele_line(std::string_view line, bool keep_colour) {
  std::string out;
  bool coloured = false;
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      const std::string_view sequence = line.substr(i, escape_sequence_length(line.substr(i)));
      // A sequence that isn't kept is still skipped whole, so its tail, such as the [2J of a clear
      // screen, doesn't show up as text.
      if (keep_colour && is_colour_sequence(sequence)) {
        out.append(sequence);
        coloured = true;
      }
      i += sequence.size();
      continue;
    }
    if (c >= 0x20 && c < 0x7f) out.push_back(static_cast<char>(c));
    ++i;
  }
  // Only a line that really kept a colour needs the reset, so plain lines gain no extra bytes.
  if (coloured) out += text::kReset;
  return out;
}

}  // namespace minibbs::shell
