// What one teleconference caller's line may carry to the others.
#include <gtest/gtest.h>

#include <string>

#include "minibbs/shell/tele_filter.h"

namespace {

using namespace minibbs::shell;

// One row: the line a caller typed and the exact bytes the others get, so a missing or extra reset
// fails too.
struct TeleCase {
  const char* description;
  std::string line;
  bool keep_colour;
  std::string expected;
};

TEST(TeleFilter, OnlyTheModulesColourSequencesReachOtherCallers) {
  // A reset is expected only where a colour was kept: the blink row ends without one. In the
  // two-byte escape row the literal is split because c and b are hex digits and would otherwise be
  // read as part of \x1b. In the last row \x9b goes as a single byte, so the "[2J" after it stays
  // as plain text.
  const TeleCase cases[] = {
      {"plain text passes", "hello there", true, "hello there"},
      {"foreground colour kept, reset added", "\x1b[1;31mred", true, "\x1b[1;31mred\x1b[0m"},
      {"black and dim colours kept", "\x1b[0;30ma\x1b[0;37mb", true, "\x1b[0;30ma\x1b[0;37mb\x1b[0m"},
      {"background colour kept", "\x1b[44mx", true, "\x1b[44mx\x1b[0m"},
      {"colour dropped for a caller without colour", "\x1b[1;31mred", false, "red"},
      {"screen clear stripped whole", "a\x1b[2Jb", true, "ab"},
      {"cursor movement stripped whole", "a\x1b[10;10Hb", true, "ab"},
      {"other attributes stripped", "\x1b[5mblink\x1b[8m", true, "blink"},
      {"256-colour sequence stripped", "\x1b[38;5;196mx", true, "x"},
      {"colour digit out of range stripped", "\x1b[1;38mx\x1b[48my", true, "xy"},
      {"sequence cut off at the end stripped", "x\x1b[1;3", true, "x"},
      {"two-byte escape stripped", "a\x1b" "cb", true, "ab"},
      {"SS3 key stripped whole", "a\x1bOPb", true, "ab"},
      {"a sequence cut short by ESC: the next one is read", "\x1b[1\x1b[0;32mgo", true, "\x1b[0;32mgo\x1b[0m"},
      {"control characters and high bytes dropped", "a\b\r\n\x07\x9b[2J\xffz", true, "a[2Jz"},
  };
  for (const auto& t : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the description tells which one
    // failed.
    EXPECT_EQ(clean_tele_line(t.line, t.keep_colour), t.expected) << t.description;
  }
}

}  // namespace
