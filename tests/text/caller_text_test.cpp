// The rule for text a caller or client chose: printable ASCII, bounded.
#include <gtest/gtest.h>

#include <string>

#include "minibbs/text/caller_text.h"

namespace {

using minibbs::text::caller_text;
using minibbs::text::clean_caller_text;

TEST(CallerText, ControlAndNonAsciiBytesBecomeQuestionMarks) {
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"xterm-256color", "xterm-256color"},
      {"", ""},
      // An OSC 52 clipboard write and a screen wipe, as a pty request's terminal name.
      {"\x1b]52;c;aGk=\x07\x1b[2J", "?]52;c;aGk=??[2J"},
      {std::string("a\0b", 3), "a?b"},
      {"tab\there\r\n", "tab?here??"},
      {"del\x7f", "del?"},
      {"c1\xc2\x9b" "31m", "c1??31m"},  // U+009B (CSI) in UTF-8
      {"\x9b" "2J", "?2J"},            // a bare C1 CSI byte
      {"caf\xc3\xa9", "caf??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(caller_text(c.raw, 64), c.shown);
    EXPECT_EQ(clean_caller_text(c.raw, 64), c.raw == c.shown);
  }
}

TEST(CallerText, LongTextIsCutToTheBoundAndMarked) {
  const std::string name(4000, 'x');
  const std::string shown = caller_text(name, 64);
  EXPECT_EQ(shown.size(), 64u);
  EXPECT_EQ(shown.substr(61), "...");
  EXPECT_FALSE(clean_caller_text(name, 64));
  EXPECT_EQ(caller_text(std::string(64, 'y'), 64), std::string(64, 'y'));  // exactly the bound stays
  EXPECT_TRUE(clean_caller_text(std::string(64, 'y'), 64));
  EXPECT_EQ(caller_text("abcdef", 2), "..");  // a bound below the mark's length still holds
  // Cutting happens before replacing: an escape past the cut cannot come back.
  EXPECT_EQ(caller_text(std::string(70, 'z') + "\x1b[2J", 64), std::string(61, 'z') + "...");
}

}  // namespace
