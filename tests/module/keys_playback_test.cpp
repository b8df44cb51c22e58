// Personal shortcuts played into the line by a trigger typed first on a line.
#include "tests/module/keys_fixture.h"

namespace keys_test {
namespace {

using Playback = KeysTest;

void store_shortcuts(BbsDriver& d, const std::string& userid,
                     const std::vector<std::pair<int, std::string>>& slots) {
  zapmod::personal_record r{};
  put(r.userid, sizeof r.userid, userid);
  for (const auto& [slot, text] : slots) put(r.shortcuts[slot], zapmod::kShortcutWidth, text);
  std::string error;
  ASSERT_TRUE(d.host().write_record(
      "ZAPMOD.DAT", {reinterpret_cast<const uint8_t*>(&r), sizeof r}, &error))
      << error;
}

const std::string k60(60, 'q');

struct PlayCase {
  const char* description;
  char trigger;
  std::vector<std::string> submitted;
  std::string line;
  std::string screen;  // the whole terminal output, message probes included
};

TEST_P(Playback, TriggerPlaysTheStoredShortcut) {
  start_with_user();
  store_shortcuts(d(), "Typist",
                  {{0, "HELLO"}, {1, "ONE~TWO"}, {2, "/GO TOP~"}, {3, "~"}, {4, "~~"},
                   {5, k60}, {9, "NINE"}});
  const PlayCase cases[] = {
      {"everything submitted: message 20", '#', {"/GO TOP"}, "", "#\b<20|#|/GO TOP~>"},
      {"letters without '~' stay, then a space", '!', {}, "HELLO ", "!\bHELLO "},
      {"text on both sides of one '~'", '@', {"ONE"}, "TWO ", "@\bONE~TWO "},
      {"a single '~' submits an empty line", '$', {""}, "", "$\b<20|$|~>"},
      {"two '~' submit two empty lines", '%', {"", ""}, "", "%\b<20|%|~~>"},
      {"60 characters and a space", '^', {}, k60 + " ", "^\b" + k60 + " "},
      {"')' plays slot 9", ')', {}, "NINE ", ")\bNINE "},
      {"an empty slot plays nothing", '&', {}, "&", "&"},
  };
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.description);
    d().type(0, std::string(1, c.trigger));
    std::string screen = d().screen(0);
    // Line breaks after a message are the message file's, not ours.
    while (!screen.empty() && (screen.back() == '\n' || screen.back() == '\r')) screen.pop_back();
    EXPECT_EQ(screen, c.screen);
    EXPECT_EQ(d().submitted(0), c.submitted);
    EXPECT_EQ(d().line(0), c.line);
    d().type(0, "\x01\r");  // fresh line
    d().discard(0);
  }
}

TEST_P(Playback, UserWithoutARecordKeepsTheTrigger) {
  start_with_user();
  store_shortcuts(d(), "Someone", {{0, "HELLO~"}});
  d().type(0, "!");
  EXPECT_EQ(d().line(0), "!");
  EXPECT_EQ(d().screen(0), "!");
  EXPECT_TRUE(d().submitted(0).empty());
  d().type(0, "x\r");
  EXPECT_EQ(d().submitted(0), std::vector<std::string>{"!x"});
}

// The played line starts with no colour: a colour chosen before the trigger
// belonged to the line that was replaced.
TEST_P(Playback, PlayedLineStartsWithNoColour) {
  start_with_user();
  store_shortcuts(d(), "Typist", {{0, "HELLO"}});
  d().type(0, "\t!");
  EXPECT_EQ(d().line(0), "HELLO ");
  const channel_state s = state();
  EXPECT_EQ(s.flags & zapmod::kForegroundPending, 0);
  EXPECT_EQ(s.fg_index, 0);
  d().type(0, "x");
  EXPECT_EQ(d().line(0), "HELLO x");
}

INSTANTIATE_FOR_EVERY_FLAVOUR(Playback);

}  // namespace
}  // namespace keys_test
