// The escape lexer every filter shares, byte by byte: one table of byte
// runs, each with what the lexer calls every byte and how long the sequence
// at its start is.
#include <gtest/gtest.h>

#include <string>

#include "minibbs/text/escape_lexer.h"

namespace {

using minibbs::text::EscapeLexer;
using minibbs::text::EscapeToken;
using namespace std::string_literals;

// One letter per token, so a case reads beside its bytes.
char letter(EscapeToken t) {
  switch (t) {
    case EscapeToken::text: return '.';
    case EscapeToken::escape: return 'E';
    case EscapeToken::csi_start: return '[';
    case EscapeToken::ss3_start: return 'O';
    case EscapeToken::parameter: return 'p';
    case EscapeToken::intermediate: return 'i';
    case EscapeToken::csi_final: return 'F';
    case EscapeToken::ss3_final: return 'S';
    case EscapeToken::escape_final: return 'e';
  }
  // Reached only by a value outside the enumerators above. No case uses '?' in its tokens, so such
  // a value shows up as a mismatch.
  return '?';
}

struct LexCase {
  const char* description;
  std::string bytes;
  std::string tokens;        // one letter per byte
  // Counts the final byte when there is one, but not the byte that cuts a sequence short: ESC [ 1
  // ESC [ 2 ~ gives 3, as the second ESC starts anew. Text without a leading ESC gives 0.
  std::size_t first_length;  // escape_sequence_length(bytes)
};

// Some literals are split, as in "\x9b" "A", because a hex escape takes in every hex digit that
// follows it. The long run's 43 is ESC and '[', 40 digits and the final.
const LexCase kCases[] = {
    {"plain text", "ab", "..", 0},
    {"cursor key", "\x1b[A", "E[F", 3},
    {"modified Home", "\x1b[1;5H", "E[pppF", 6},
    {"'@' is the lowest final", "\x1b[@", "E[F", 3},
    {"'~' is the highest final", "\x1b[15~", "E[ppF", 5},
    {"'0' and '?' are parameters", "\x1b[?0h", "E[ppF", 5},
    {"':' '<' '=' '>' are parameters", "\x1b[:<=>m", "E[ppppF", 7},
    {"' ' and '/' are intermediates", "\x1b[2 /q", "E[piiF", 6},
    {"intermediate then parameter: the sequence still ends at its final", "\x1b[1$2p", "E[pipF", 6},
    {"long parameter run", "\x1b[" + std::string(40, '7') + "m", "E[" + std::string(40, 'p') + "F", 43},
    {"SS3 function key", "\x1bOPz", "EOS.", 3},
    {"SS3 takes ' ' and '~'", "\x1bO \x1bO~", "EOSEOS", 3},
    {"SS3 takes one byte only", "\x1bO12", "EOS.", 3},
    {"ESC and one character", "\x1bxy", "Ee.", 2},
    {"ESC and '~'", "\x1b~", "Ee", 2},
    {"ESC restarts a sequence", "\x1b\x1b[5~", "EE[pF", 1},
    {"ESC inside a CSI restarts", "\x1b[1\x1b[2~", "E[pE[pF", 3},
    {"ESC after SS3 restarts", "\x1bO\x1b[A", "EOE[F", 2},
    {"a control byte cuts a CSI short and is text", "\x1b[12\n3", "E[pp..", 4},
    {"DEL cuts a CSI short", "\x1b[1\x7f", "E[p.", 3},
    {"a byte above 0x7E cuts a CSI short", "\x1b[1\x9b" "A", "E[p..", 3},
    {"a control byte cuts SS3 short", "\x1bO\tA", "EO..", 2},
    {"DEL cuts SS3 short", "\x1bO\x7f", "EO.", 2},
    {"a control byte after ESC is text", "\x1b\bA", "E..", 1},
    {"a byte above 0x7E after ESC is text", "\x1b\xe9", "E.", 1},
    {"cut off by the end of the text", "\x1b[1;3", "E[ppp", 5},
    {"a lone ESC at the end", "\x1b", "E", 1},
    {"'[' and 'O' without ESC are text", "[AOA", "....", 0},
};

TEST(EscapeLexer, EveryByteOfTheTable) {
  for (const LexCase& c : kCases) {
    SCOPED_TRACE(c.description);
    ASSERT_EQ(c.bytes.size(), c.tokens.size()) << "a broken case";
    // A new lexer for each case, since some cases end in the middle of a sequence and that state
    // would leak into the next one.
    EscapeLexer lexer;
    std::string got;
    // The cast keeps bytes such as 0x9B and 0xE9 from turning negative where char is signed.
    for (char b : c.bytes) got += letter(lexer.next(uint8_t(b)));
    EXPECT_EQ(got, c.tokens);
    // The length function gets the same bytes as the lexer, so the two are held to one reading of
    // where a sequence ends.
    EXPECT_EQ(minibbs::text::escape_sequence_length(c.bytes), c.first_length);
  }
}

// A sequence split between two writes goes on where it was left.
TEST(EscapeLexer, StateCarriesAcrossCalls) {
  EscapeLexer lexer;
  // The s suffix matters: looping over the bare literal would also feed its terminating NUL, a
  // control byte, which would cut the sequence short.
  for (char b : "\x1b[1;"s) lexer.next(uint8_t(b));
  EXPECT_TRUE(lexer.in_sequence());
  EXPECT_EQ(lexer.next('m'), EscapeToken::csi_final);
  EXPECT_FALSE(lexer.in_sequence());
  // The same byte that was a final two lines up is plain text now, which shows that the final
  // returned the lexer to its starting state.
  EXPECT_EQ(lexer.next('m'), EscapeToken::text);
}

}  // namespace
