// The character interceptor seen through the host: what each key does to the
// input line, the terminal and the submitted lines.
#include <cstdlib>
#include <random>

#include "host/channel_io.h"
#include "tests/module/keys_fixture.h"

namespace keys_test {
namespace {

const std::string kControlLetters = "CDEGKNOPQTUVWXY";  // entry i belongs to Ctrl-<letter i>

std::string preview(const std::string& text) { return "\x1b[s" + text + "\x1b[u"; }
const char* const kFgText[] = {"",
                               "\x1b[0;30m\x1b[0;37mBLACK",
                               "\x1b[0;34mBLUE",
                               "\x1b[0;32mGREEN",
                               "\x1b[0;36mCYAN",
                               "\x1b[0;31mRED",
                               "\x1b[0;35mMAGENTA",
                               "\x1b[0;33mBROWN",
                               "\x1b[0;37mGRAY",
                               "\x1b[1;30mMD.GRAY",
                               "\x1b[1;34mLT.BLUE",
                               "\x1b[1;32mLT.GREEN",
                               "\x1b[1;36mLT.CYAN",
                               "\x1b[1;31mLT.RED",
                               "\x1b[1;35mPINK",
                               "\x1b[1;33mYELLOW",
                               "\x1b[1;37mWHITE"};
const char* const kBgText[] = {"",
                               "\x1b[40mBLACK   ",
                               "\x1b[44mBLUE    ",
                               "\x1b[42mGREEN   ",
                               "\x1b[46mCYAN    ",
                               "\x1b[41mRED     ",
                               "\x1b[45mMAGENTA ",
                               "\x1b[43mBROWN   ",
                               "\x1b[47mGRAY    "};

using Interceptor = KeysTest;

// Every code typed after "ab", compared with what the key table promises.
// Line feed and Ctrl-Z submit the module's own command words and are tested
// below.
TEST_P(Interceptor, EveryCodeAfterTwoLetters) {
  config_record c = base_config();
  for (int i = 0; i < 15; ++i) set_control(c, i, std::string("CMD") + kControlLetters[i]);
  start_with_user(c);

  for (int code = 0; code < 256; ++code) {
    if (code == 10 || code == 26) continue;
    SCOPED_TRACE("code " + std::to_string(code));
    d().type(0, "ab");
    d().discard_screen(0);
    const std::string screen = key(char(code));
    const std::string line = d().line(0);
    const std::vector<std::string> lines = d().submitted(0);
    const auto control = kControlLetters.find(char(code + '@'));

    if (code >= 32 && code < 127 && code != '`') {
      EXPECT_EQ(line, std::string("ab") + char(code));
      EXPECT_EQ(screen, std::string(1, char(code)));
    } else if (code < 32 && control != std::string::npos) {
      EXPECT_EQ(lines, std::vector<std::string>{std::string("CMD") + kControlLetters[control]});
      EXPECT_EQ(line, "");
    } else if (code == kTab || code == kCtrlF) {
      EXPECT_EQ(screen, preview(kFgText[1]));
      EXPECT_EQ(line, "ab");
    } else if (code == '`') {
      EXPECT_EQ(screen, preview(kFgText[16]));
      EXPECT_EQ(line, "ab");
    } else if (code == kCtrlB) {
      EXPECT_EQ(screen, preview(kBgText[1]));
      EXPECT_EQ(line, "ab");
    } else if (code == kCtrlA || code == kEsc) {
      EXPECT_EQ(screen, kAbortText);
      EXPECT_EQ(line, "");
    } else if (code == kBs || code == kDel) {
      EXPECT_EQ(line, "a");
    } else if (code == kCtrlL) {
      EXPECT_EQ(screen, "\x1b[0m\x1b[2J\r\nab");
      EXPECT_EQ(line, "ab");
    } else if (code == kCtrlR) {
      EXPECT_EQ(screen, "\r\nab");
      EXPECT_EQ(line, "ab");
    } else if (code == '\r') {
      EXPECT_EQ(lines, std::vector<std::string>{"ab"});
      EXPECT_EQ(line, "");
    } else {  // NUL, Ctrl-S, 28..31 and everything above 127
      EXPECT_EQ(screen, "");
      EXPECT_EQ(line, "ab");
      EXPECT_TRUE(lines.empty());
    }
    // Next code on a fresh line; a Ctrl-A on an empty line does nothing.
    d().type(0, "\x01");
    d().discard(0);
  }
}

TEST_P(Interceptor, ControlKeyWithEmptyEntryLeavesTheLineAlone) {
  start_with_user();  // every entry empty
  for (char letter : kControlLetters) {
    SCOPED_TRACE(std::string("Ctrl-") + letter);
    d().type(0, "ab");
    d().discard_screen(0);
    EXPECT_EQ(key(char(letter - '@')), "");
    EXPECT_EQ(d().line(0), "ab");
    EXPECT_TRUE(d().submitted(0).empty());
    d().type(0, "\r");
    d().discard(0);
  }
}

TEST_P(Interceptor, ControlEntryOfThirtyCharactersIsSubmittedWhole) {
  config_record c = base_config();
  const std::string command(30, 'Z');
  set_control(c, 9, command);
  start_with_user(c);
  d().type(0, "x\x14");  // Ctrl-T
  EXPECT_EQ(d().submitted(0), std::vector<std::string>{command});
}

// The two command words reach the module's own global commands.
TEST_P(Interceptor, LineFeedSubmitsTheDisableWord) {
  start_with_user();
  d().type(0, "ab\n");
  EXPECT_FALSE(d().interceptor_installed(0));
  EXPECT_TRUE(d().submitted(0).empty());  // the module took the line
  EXPECT_EQ(d().line(0), "");
}

TEST_P(Interceptor, CtrlZSubmitsTheHelpWord) {
  config_record c = base_config();
  set_control(c, 9, "/GO TOP", "Top of the board");
  start_with_user(c);
  d().type(0, "ab\x1a");
  const std::string listing = module_tests::probes(d().screen(0));
  EXPECT_EQ(listing.substr(0, 3), "<5>") << listing;
  EXPECT_NE(listing.find("<6|T|Top of the board"), std::string::npos) << listing;
  EXPECT_TRUE(d().submitted(0).empty());
  EXPECT_EQ(d().line(0), "");
}

TEST_P(Interceptor, TabPreviewsThenInsertsBeforeTheNextCharacter) {
  start_with_user();
  EXPECT_EQ(key(kTab), "\x1b[s\x1b[0;30m\x1b[0;37mBLACK\x1b[u");
  EXPECT_EQ(d().line(0), "");
  EXPECT_EQ(key('x'), kShownErase + fg(1) + "x");  // the echo in the line's colour
  EXPECT_EQ(d().line(0), "\x1b[0;30mx");
  EXPECT_EQ(positions(), std::vector<int>{7});
  EXPECT_EQ(state().flags & zapmod::kForegroundPending, 0);
}

struct CycleCase {
  const char* description;
  std::string keys;               // typed one by one on a fresh line
  std::vector<int> fg_after_key;  // fg_index after each key (foreground cases)
  std::vector<int> bg_after_key;  // bg_index after each key (background cases)
};

std::vector<int> upto(int n, int wrap_to) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  v.push_back(wrap_to);
  return v;
}

// Each key's preview replaces the last one; only the last choice is pending.
TEST_P(Interceptor, ColourKeysCycle) {
  const CycleCase cases[] = {
      {"seventeen Tabs wrap to entry 1", std::string(17, kTab), upto(16, 1), {}},
      {"seventeen Ctrl-F wrap to entry 1", std::string(17, kCtrlF), upto(16, 1), {}},
      {"grave accent on a fresh line chooses 16", "`", {16}, {}},
      {"grave accents go backwards", "```", {16, 15, 14}, {}},
      {"grave accent from entry 1 goes to 16", "\t`", {1, 16}, {}},
      {"nine Ctrl-B wrap to entry 1", std::string(9, kCtrlB), {}, upto(8, 1)},
  };
  start_with_user();
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.description);
    const bool background = !c.bg_after_key.empty();
    const std::vector<int>& expected = background ? c.bg_after_key : c.fg_after_key;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const std::string screen = key(c.keys[i]);
      const int index = background ? state().bg_index : state().fg_index;
      EXPECT_EQ(index, expected[i]) << "key " << i;
      const std::string shown = preview(background ? kBgText[index] : kFgText[index]);
      EXPECT_EQ(screen, (i == 0 ? "" : kShownErase) + shown) << "key " << i;
    }
    EXPECT_EQ(d().line(0), "");
    key('x');
    const std::string sequence = background ? bg(expected.back()) : fg(expected.back());
    EXPECT_EQ(d().line(0), sequence + "x");  // only the last choice goes in
    d().type(0, "\r");
    d().discard(0);
  }
}

TEST_P(Interceptor, ForegroundThenBackgroundGoInTogether) {
  start_with_user();
  d().type(0, "\t\x02x");
  EXPECT_EQ(d().line(0), fg(1) + bg(1) + "x");
  EXPECT_EQ(positions(), (std::vector<int>{7, -12}));
}

struct LineCase {
  const char* description;
  std::string keys;
  std::string line;
  std::vector<int> positions;
};

// Backspace never leaves part of a sequence in the line, and one key removes
// the character the user sees together with the colour that belonged to it.
TEST_P(Interceptor, BackspaceTakesColourOutWhole) {
  const LineCase cases[] = {
      {"a-b-Tab-c, one backspace deletes c", "ab\tc\b", "ab" + fg(1), {9}},
      {"a-b-Tab-c, second backspace takes the sequence and b", "ab\tc\b\b", "a", {}},
      {"DEL acts as backspace", "ab\tc\x7f\x7f", "a", {}},
      {"one background sequence and one character", "\x02x\b", "", {}},
      {"one foreground sequence and one character", "\tx\b", "", {}},
      // Eight characters that are not one sequence and one character: going
      // by the length alone would delete "abc" and two bytes of the sequence.
      {"length 8, background at the start", "\x02" "abc\b", bg(1) + "ab", {-5}},
      {"length 8, background after one character", "a\x02" "bc\b", "a" + bg(1) + "b", {-6}},
      {"length 8, background after two characters", "ab\x02" "c\b", "ab" + bg(1), {-7}},
      // Sequences side by side: both go before the backspace is returned.
      {"foreground and background inserted together", "\t\x02x\b\b", "", {}},
      {"coloured character replaced by another", "a\tb\b\tc\b", "a" + fg(1) + fg(2), {8, 15}},
      {"both sequences go with the character before them", "a\tb\b\tc\b\b", "", {}},
      // Five sequences side by side need 35 backspaces; one key injects at
      // most 30, so the fifth and the character wait for the next key.
      {"five sequences side by side, one key", "a\tb\b\tc\b\td\b\te\b\tf\b\b", "a" + fg(1), {8}},
      {"five sequences side by side, two keys", "a\tb\b\tc\b\td\b\te\b\tf\b\b\b", "", {}},
      {"backspace gives a pending colour up", "ab\t\bx", "ax", {}},
      {"backspace on an empty line", "\b", "", {}},
  };
  start_with_user();
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.description);
    d().type(0, c.keys);
    EXPECT_EQ(d().line(0), c.line);
    EXPECT_EQ(positions(), c.positions);
    d().type(0, "\r");
  }
}

// A sequence of the line: a foreground or background colour of the tables.
bool is_table_sequence(const std::string& s) {
  for (int i = 1; i <= 16; ++i)
    if (s == fg(i)) return true;
  for (int i = 1; i <= 8; ++i)
    if (s == bg(i)) return true;
  return false;
}

// After any key: the line holds only whole sequences, and every recorded
// position is the end of one of them, of its kind, in increasing order.
TEST_P(Interceptor, RecordedPositionsAlwaysEndWholeSequences) {
  start_with_user();
  const std::string alphabet = std::string("abcxyz") + kTab + kTab + kCtrlF + kGrave + kCtrlB +
                               kCtrlB + kBs + kBs + kBs + kDel + kCtrlR;
  std::mt19937 random(20261222);  // fixed seed: the same stream every run
  std::string typed;
  for (int n = 0; n < 3000; ++n) {
    char k = alphabet[random() % alphabet.size()];
    if (random() % 60 == 0) k = '\r';
    typed += k;
    d().type(0, std::string(1, k));
    d().discard(0);
    const std::string line = d().line(0);
    const std::vector<int> p = positions();
    ASSERT_LE(state().inserted_count, 30) << typed;
    int previous_end = 0;
    for (int position : p) {
      const int end = std::abs(position);
      const int length = position > 0 ? 7 : 5;
      ASSERT_GE(end - length, previous_end) << typed;
      ASSERT_LE(end, int(line.size())) << typed;
      const std::string s = line.substr(std::size_t(end - length), std::size_t(length));
      ASSERT_TRUE(is_table_sequence(s) && (s[2] == '4') == (position < 0)) << typed;
      previous_end = end;
    }
    for (std::size_t i = line.find('\x1b'); i != std::string::npos; i = line.find('\x1b', i + 1)) {
      const bool whole = is_table_sequence(line.substr(i, 7)) || is_table_sequence(line.substr(i, 5));
      ASSERT_TRUE(whole) << "broken sequence at " << i << " after " << typed;
    }
  }
}

// Every way a line is thrown away other than Enter forgets its colour state,
// so a backspace in the next line is not compared with the old positions.
TEST_P(Interceptor, LineStateStartsOverAfterTheLineIsReplaced) {
  const struct {
    const char* description;
    std::string keys;
  } cases[] = {
      {"Ctrl-A abort", "\x01"},
      {"ESC abort", "\x1b"},
      {"control entry", "\x03"},
      {"help word", "\x1a"},
  };
  config_record c = base_config();
  set_control(c, 0, "/GO TOP");
  start_with_user(c);
  for (const auto& e : cases) {
    SCOPED_TRACE(e.description);
    d().type(0, "ab\tc\t\x02");  // position 9 recorded, both colours pending
    d().type(0, e.keys);
    const channel_state s = state();
    EXPECT_EQ(s.inserted_count, 0);
    EXPECT_EQ(s.fg_index, 0);
    EXPECT_EQ(s.bg_index, 0);
    EXPECT_EQ(s.flags & (zapmod::kForegroundPending | zapmod::kBackgroundPending), 0);
    d().type(0, "abcdefghi\b");  // nine letters: the old position 9 would take seven more
    EXPECT_EQ(d().line(0), "abcdefgh");
    d().type(0, "\r");
    d().discard(0);
  }
}

// Thirty sequences fill the record; a character that finds both colours
// pending with 29 recorded keeps the foreground and gives the background up.
TEST_P(Interceptor, ThirtiethSequenceIsTheLast) {
  start_with_user();
  UserSpec other{"Neighbour"};
  log_on_swept(1, other);
  const channel_state neighbour = state(1);

  std::string expected;
  for (int i = 0; i < 29; ++i) {
    d().type(0, "\ta");
    expected += fg(i % 16 + 1) + "a";
  }
  ASSERT_EQ(state().inserted_count, 29);
  d().type(0, "\t\x02x");
  expected += fg(29 % 16 + 1) + "x";
  EXPECT_EQ(d().line(0), expected);
  const std::vector<int> p = positions();
  ASSERT_EQ(p.size(), 30u);
  EXPECT_EQ(p.back(), int(expected.size()) - 1);
  EXPECT_EQ(std::memcmp(&neighbour, state_bytes(1), sizeof neighbour), 0)
      << "the next channel's record was written";
  d().discard_screen(0);
  for (char k : {kTab, kCtrlF, kGrave, kCtrlB}) EXPECT_EQ(key(k), "") << int(k);
  EXPECT_EQ(d().line(0), expected);
}

// A terminal's ESC '[' sequences never reach the line, whatever their length.
TEST_P(Interceptor, TerminalSequencesAreDropped) {
  const struct {
    const char* description;
    std::string keys;
    std::string line;
    std::string screen;
  } cases[] = {
      {"cursor up on an empty line", "\x1b[A", "", ""},
      {"Delete on an empty line", "\x1b[3~", "", ""},
      {"Home on an empty line", "\x1b[1~", "", ""},
      {"Ctrl-Right on an empty line", "\x1b[1;5C", "", ""},
      {"cursor up mid-line aborts", "ab\x1b[A", "", "ab" + kAbortText},
      {"Delete mid-line aborts", "ab\x1b[3~", "", "ab" + kAbortText},
      {"typing goes on after the final byte", "\x1b[3~z", "z", "z"},
      {"ESC x: x is typed", "\x1bx", "x", "x"},
      {"ESC x mid-line: abort, then x", "ab\x1bx", "x", "ab" + kAbortText + "x"},
      {"a control byte ends the sequence and acts", "\x1b[2\t", "", preview(kFgText[1])},
      {"a typed byte 255 is dropped alone", "\xff" "12", "12", "12"},
      {"a typed byte 255 mid-line is dropped alone", "ab\xff" "1;A", "ab1;A", "ab1;A"},
      {"application cursor up on an empty line", "\x1bOA", "", ""},
      {"application cursor up mid-line aborts", "ab\x1bOA", "", "ab" + kAbortText},
      {"F1 (ESC O P), then typing goes on", "\x1bOPz", "z", "z"},
      {"ESC O and a control byte: the byte acts", "\x1bO\t", "", preview(kFgText[1])},
      {"a typed 'O' is ordinary", "OA", "OA", "OA"},
  };
  start_with_user();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    d().type(0, c.keys);
    EXPECT_EQ(d().line(0), c.line);
    EXPECT_EQ(d().screen(0), c.screen);
    d().type(0, "\x01\r");
    d().discard(0);
  }
}

// The filter's byte classes at their edges: finals run from '@' to '~',
// parameters and intermediates from ' ' to '?', and the byte after ESC 'O'
// from ' ' to '~'. Each sequence is dropped whole and the 'z' after it typed.
TEST_P(Interceptor, TerminalSequenceByteClassesAtTheirEdges) {
  const struct {
    const char* description;
    std::string keys;
  } cases[] = {
      {"'@' is a final byte", "\x1b[@"},
      {"'~' is a final byte", "\x1b[~"},
      {"' ' is an intermediate byte", "\x1b[2 q"},
      {"'/' is an intermediate byte", "\x1b[/p"},
      {"'0' is a parameter byte", "\x1b[0m"},
      {"'?' is a parameter byte", "\x1b[?1h"},
      {"ESC O takes ' '", "\x1bO "},
      {"ESC O takes '~'", "\x1bO~"},
  };
  start_with_user();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    d().type(0, c.keys + "z");
    EXPECT_EQ(d().line(0), "z");
    EXPECT_EQ(d().screen(0), "z");
    d().type(0, "\x01\r");
    d().discard(0);
  }
}

// An abort key on an empty line gives a chosen colour up, so the command
// typed next reaches the host as typed, with no colour sequence before it.
TEST_P(Interceptor, AbortOnAnEmptyLineGivesAPendingColourUp) {
  start_with_user();
  for (const char* colour : {"\t", "\x02", "\t\x02"}) {
    for (const char* abort : {"\x1b", "\x01"}) {
      SCOPED_TRACE(testing::PrintToString(std::string(colour) + abort));
      d().type(0, std::string(colour) + abort + "/GO ZAPMOD\r");
      EXPECT_EQ(d().submitted(0), std::vector<std::string>{"/GO ZAPMOD"});
    }
  }
}

// Near the line's limit a sequence goes in whole or not at all.
TEST_P(Interceptor, SequenceThatDoesNotFitIsGivenUp) {
  start_with_user();
  const std::size_t room = std::size_t(bbs::kMaxInputLine);
  const std::string no_room_for_7(room - 5, 'a');
  d().type(0, no_room_for_7 + "\tx");
  EXPECT_EQ(d().line(0), no_room_for_7 + "x");
  EXPECT_TRUE(positions().empty());
  d().type(0, "\r");

  const std::string room_for_5_not_7(room - 6, 'a');
  d().type(0, room_for_5_not_7 + "\t\x02x");
  EXPECT_EQ(d().line(0), room_for_5_not_7 + bg(1) + "x");
  EXPECT_EQ(positions(), std::vector<int>{-int(room) + 1});
}

TEST_P(Interceptor, LineEditingKeys) {
  const struct {
    const char* description;
    std::string keys;
    std::string screen;
    std::string line;
  } cases[] = {
      {"Ctrl-R retypes the line", "hello\x12", "hello\r\nhello", "hello"},
      {"Ctrl-R on an empty line", "\x12", "", ""},
      {"Ctrl-L clears the screen and retypes", "hello\x0c", "hello\x1b[0m\x1b[2J\r\nhello", "hello"},
      {"Ctrl-L on an empty line clears only", "\x0c", "\x1b[0m\x1b[2J", ""},
      {"Ctrl-A aborts", "ab\x01", "ab" + kAbortText, ""},
      {"Ctrl-A on an empty line", "\x01", "", ""},
      {"ESC on an empty line", "\x1b", "", ""},
  };
  start_with_user();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    d().type(0, c.keys);
    EXPECT_EQ(d().screen(0), c.screen);
    EXPECT_EQ(d().line(0), c.line);
    d().type(0, "\x01");
    d().discard_screen(0);
  }
}

TEST_P(Interceptor, RetypeShowsTheLineInItsColours) {
  start_with_user();
  d().type(0, "a\tb");
  d().discard_screen(0);
  // The host ends the black the echo left on before the new line.
  EXPECT_EQ(key(kCtrlR), "\x1b[0m\r\na" + fg(1) + "b");
  EXPECT_EQ(d().line(0), "a" + fg(1) + "b");
}

TEST_P(Interceptor, EnterGivesAPendingColourUp) {
  start_with_user();
  d().type(0, "ab\t");
  d().discard_screen(0);
  const std::string screen = key('\r');
  EXPECT_EQ(screen.substr(0, kShownErase.size()), kShownErase);
  EXPECT_EQ(d().submitted(0), std::vector<std::string>{"ab"});
  const channel_state s = state();
  EXPECT_EQ(s.fg_index, 0);
  EXPECT_EQ(s.flags & zapmod::kForegroundPending, 0);
  d().type(0, "x");
  EXPECT_EQ(d().line(0), "x");
}

TEST_P(Interceptor, ColourKeysNeedPermission) {
  const struct {
    const char* description;
    const char* colour_key;
    bool ansi;
  } cases[] = {
      {"caller without ANSI", "NORMAL", false},
      {"user without the colour key", "PAINTER", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    config_record config = base_config();
    put(config.colour_key, sizeof config.colour_key, c.colour_key);
    start_with_user(config, c.ansi);
    EXPECT_EQ(state().flags & zapmod::kColourAllowed, 0);
    d().type(0, "ab");
    d().discard_screen(0);
    for (char k : {kTab, kCtrlF, kCtrlB, kGrave}) EXPECT_EQ(key(k), "") << int(k);
    d().type(0, "c");
    EXPECT_EQ(d().line(0), "abc");
  }
}

// Only a non-letter from '!' to '^' first on a line touches personal_slot;
// the ten triggers start playback (nothing is stored here, so nothing plays).
TEST_P(Interceptor, FirstCharacterOfALine) {
  const struct {
    const char* description;
    std::string keys;
    std::string line;
    int slot;
    std::string line_after_x;  // one more ordinary character typed
  } cases[] = {
      {"'!' names shortcut 0", "!", "!", 0, "!x"},
      {"')' names shortcut 9", ")", ")", 9, ")x"},
      {"'7' is no trigger", "7", "7", 100, "7x"},
      {"'?' is no trigger and takes a pending colour", "\t?", fg(1) + "?", 100, fg(1) + "?x"},
      // The user has no shortcuts: playback plays nothing and gives the colour up.
      {"a trigger that plays nothing gives a pending colour up", "\t#", "#", 2, "#x"},
      {"'A' changes nothing", "A", "A", 2, "Ax"},
      {"'!' later in the line is ordinary", "a!", "a!", 2, "a!x"},
      {"'_' lies outside the range", "_", "_", 2, "_x"},
  };
  start_with_user();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    d().type(0, c.keys);
    EXPECT_EQ(d().line(0), c.line);
    EXPECT_EQ(state().personal_slot, c.slot);
    d().type(0, "x");
    EXPECT_EQ(d().line(0), c.line_after_x);
    d().type(0, "\r");
    d().discard(0);
  }
}

INSTANTIATE_FOR_EVERY_FLAVOUR(Interceptor);

}  // namespace
}  // namespace keys_test
