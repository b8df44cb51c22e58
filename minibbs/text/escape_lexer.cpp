// Whole sequences in a string, for the filters that see a line at once.
#include "minibbs/text/escape_lexer.h"

namespace minibbs::text {

std::size_t escape_sequence_length(std::string_view s) {
  if (s.empty() || uint8_t(s[0]) != EscapeLexer::kEsc) return 0;
  EscapeLexer lexer;
  lexer.next(EscapeLexer::kEsc);
  for (std::size_t i = 1; i < s.size(); ++i) {
    const EscapeToken t = lexer.next(uint8_t(s[i]));
    if (ends_sequence(t)) return i + 1;
    if (t == EscapeToken::text || t == EscapeToken::escape) return i;  // cut short
  }
  return s.size();
}

}  // namespace minibbs::text
