// A running form driven by typed bytes: editing, moving, choices, MIN= and
// verification, the DONE actions, the escape filter, and what reaches the
// screen.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "minibbs/forms/form.h"
#include "screen.h"

namespace {

using namespace minibbs::forms;
using forms_test::Screen;
using namespace std::string_literals;

// Row 0 is a title; the fields stand at column 9 of rows 1..4, DONE at row 5.
constexpr std::string_view kTemplate =
    "\x1b[1;36mTest form\x1b[0m\n"
    "Notice  [___]\n"      // LGN: NO/YES, holds 3
    "Key     [_____]\n"    // SYS, MIN=1, holds 5
    "Help    [____]\n"     // HLP, MIN=2, holds 4
    "Note\t [________]\n"  // NOTE, holds 8 (the tab reaches column 8)
    "[____] Tab: next field\n";
constexpr std::string_view kFieldList =
    "LGN(ALT=NO ALT=YES MULTICHOICE) SYS(MIN=1) HLP(MIN=2) NOTE "
    "DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)";
const std::string kAnswers = "LGN=YES\0SYS=SYSOP\0HLP=/ZH\0NOTE=hi\0\0"s;
enum { LGN, SYS, HLP, NOTE, DONE };

class FormKeys : public ::testing::Test {
 protected:
  std::unique_ptr<Form> open(const std::string& answers = kAnswers) {
    std::string error;
    auto fields = parse_field_spec(kFieldList, &error);
    EXPECT_TRUE(fields) << error;
    auto form = Form::create(kTemplate, *fields, answers.data(), answers.size(), &error);
    EXPECT_NE(form, nullptr) << error;
    if (form) screen.feed(form->draw());
    return form;
  }
  // Feeds `keys`; the output goes to the screen and is returned.
  std::string type(Form& form, std::string_view keys) {
    std::string out;
    for (char k : keys) form.feed(static_cast<uint8_t>(k), out);
    screen.feed(out);
    return out;
  }
  Screen screen;
};

TEST_F(FormKeys, DrawShowsEveryValueAtItsMarkerAndHighlightsTheFirstField) {
  auto form = open();
  EXPECT_EQ(screen.at(1, 8, 5), "[YES]");
  EXPECT_EQ(screen.at(2, 8, 7), "[SYSOP]");
  EXPECT_EQ(screen.at(3, 8, 6), "[/ZH_]");
  EXPECT_EQ(screen.at(4, 9, 10), "[hi______]");
  EXPECT_EQ(screen.at(5, 0, 22), "[SAVE] Tab: next field");
  EXPECT_TRUE(screen.reversed(1, 9) && screen.reversed(1, 11));
  EXPECT_FALSE(screen.reversed(2, 9));
  EXPECT_EQ(screen.row(), 1);
  EXPECT_EQ(screen.col(), 9);
}

TEST_F(FormKeys, TypingAndBackspaceSendOnlyTheChange) {
  auto form = open();
  type(*form, "\t");
  ASSERT_EQ(form->current_field(), SYS);
  EXPECT_EQ(type(*form, "\b"), "\b \b");
  EXPECT_EQ(type(*form, "\x7f\b\b\b"), "\b \b\b \b\b \b\b \b");
  EXPECT_EQ(type(*form, "\b"), "");  // nothing left to take out
  EXPECT_EQ(type(*form, "k"), "k");
  EXPECT_EQ(type(*form, "ey12"), "ey12");
  EXPECT_EQ(type(*form, "X"), "\a");  // the field holds 5
  EXPECT_EQ(form->answer(SYS), "key12");
  EXPECT_EQ(screen.at(2, 9, 5), "key12");
  EXPECT_EQ(screen.col(), 14);
  type(*form, "\t");
  EXPECT_EQ(form->current_field(), HLP);
  EXPECT_EQ(form->answer(SYS), "key12");
}

TEST_F(FormKeys, MovingBetweenFields) {
  const struct {
    const char* keys;
    int field;  // starting from SYS
  } cases[] = {
      {"\t", HLP},        {"\r", HLP},        {"\x1b[B", HLP},   {"\x0e", HLP},
      {"\x1bOB", HLP},    {"\x1b[Z", LGN},    {"\x1b[A", LGN},   {"\x10", LGN},
      {"\x1bOA", LGN},    {"\x10\x10", DONE}, {"\t\t\t\t", LGN},  // wraps both ways
      {"\r\n", HLP},      {"\n", HLP},        {"\r\r", NOTE},     // CR LF is one Enter
      {"\x1b[1;5B", HLP},                                         // modifiers do not matter
  };
  for (const auto& c : cases) {
    auto form = open();
    type(*form, "\t");
    type(*form, c.keys);
    EXPECT_EQ(form->current_field(), c.field) << testing::PrintToString(c.keys);
  }
}

TEST_F(FormKeys, ChoiceFieldsCycleAndChooseByLetter) {
  const struct {
    const char* keys;
    int choice;  // starting from YES
  } cases[] = {
      {" ", 0}, {"  ", 1}, {"\x1b[C", 0}, {"\x1b[D", 0}, {"\x1b[D\x1b[D", 1},
      {"n", 0}, {"Ny", 1}, {"z", 1},      {"\b", 1},     {"\x1bOC", 0},
  };
  for (const auto& c : cases) {
    auto form = open();
    type(*form, c.keys);
    EXPECT_EQ(form->choice(LGN), c.choice) << testing::PrintToString(c.keys);
    EXPECT_EQ(form->answer(LGN), c.choice ? "YES" : "NO");
    EXPECT_EQ(screen.at(1, 9, 3), c.choice ? "YES" : "NO ");
  }
  auto form = open();
  EXPECT_EQ(type(*form, "z"), "\a");  // no alternative starts with z
  EXPECT_EQ(form->choice(SYS), -1);
  EXPECT_EQ(form->choice(99), -1);
}

TEST_F(FormKeys, MinimumRefusesLeavingUntilMet) {
  auto form = open();
  type(*form, "\t\t\b\b\bx");
  ASSERT_EQ(form->answer(HLP), "x");
  for (const char* leave : {"\t", "\x1b[A", "\r"}) {
    type(*form, leave);
    EXPECT_EQ(form->current_field(), HLP) << testing::PrintToString(leave);
    EXPECT_EQ(form->message(), "Help needs at least 2 characters.");
    EXPECT_EQ(screen.line(23).substr(0, 33), "Help needs at least 2 characters.");
    EXPECT_EQ(screen.row(), 3);  // the cursor went back to the field
    EXPECT_EQ(screen.col(), 10);
  }
  type(*form, "y");
  EXPECT_EQ(form->message(), "");
  EXPECT_EQ(screen.line(23), std::string(80, ' '));
  EXPECT_EQ(form->answer(HLP), "xy");
  type(*form, "\t");
  EXPECT_EQ(form->current_field(), NOTE);
}

TEST_F(FormKeys, TheStatusLineIsTheScreensLastRow) {
  const struct { int cols, rows, status_row; } cases[] = {{100, 30, 29}, {0, 0, 23}, {-1, 40, 39}};
  for (const auto& c : cases) {
    auto form = open();
    form->set_screen_size(c.cols, c.rows);
    screen = Screen(100, 40);
    screen.feed(form->draw());
    type(*form, "\t\t\b\b\b\t");
    EXPECT_EQ(screen.line(c.status_row).substr(0, 7), "Help ne") << c.cols << "x" << c.rows;
  }
}

TEST_F(FormKeys, VerifyMayRewriteOrRefuseTheAnswer) {
  auto form = open();
  std::vector<int> seen;
  form->set_verify([&](int16_t field, char* answer) -> int16_t {
    seen.push_back(field);
    if (answer[0] == '!') return 0;
    if (answer[0] == '*') {
      std::memset(answer, 'Z', kVerifyBufferSize);  // no NUL left: must still be bounded
      return 1;
    }
    for (char* p = answer; *p; ++p) *p = static_cast<char>(std::toupper(*p));
    return 1;
  });
  type(*form, "\t\t\tabc\t");  // NOTE "hiabc" becomes "HIABC"
  EXPECT_EQ(seen, (std::vector<int>{LGN, SYS, HLP, NOTE}));
  EXPECT_EQ(form->answer(NOTE), "HIABC");
  EXPECT_EQ(screen.at(4, 10, 8), "HIABC___");

  type(*form, "\x10\b\b\b\b\b!");
  type(*form, "\t");
  EXPECT_EQ(form->current_field(), NOTE);
  EXPECT_EQ(form->message(), "Note: this answer is not accepted.");

  type(*form, "\b*\t");
  EXPECT_EQ(form->answer(NOTE), "ZZZZZZZZ");  // cut to what the field holds
  EXPECT_EQ(screen.at(4, 9, 10), "[ZZZZZZZZ]");
  EXPECT_EQ(form->current_field(), DONE);
}

TEST_F(FormKeys, DoneSavesQuitsOrGoesBackToEditing) {
  const struct {
    const char* keys;  // typed at DONE
    Form::Status status;
    int field;
  } cases[] = {
      {"\r", Form::Status::saved, DONE},
      {" \r", Form::Status::quit, DONE},
      {"q\r", Form::Status::quit, DONE},
      {"  \r", Form::Status::running, LGN},  // EDIT
      {"e\r", Form::Status::running, LGN},
      {"e\r\x10\r", Form::Status::saved, DONE},  // EDIT puts DONE back on SAVE
      {"s", Form::Status::running, DONE},        // choosing is not acting
      {"\x18", Form::Status::quit, DONE},        // Ctrl-X leaves from anywhere
  };
  for (const auto& c : cases) {
    auto form = open();
    type(*form, "\x10");
    ASSERT_EQ(form->current_field(), DONE);
    type(*form, c.keys);
    EXPECT_EQ(form->status(), c.status) << testing::PrintToString(c.keys);
    EXPECT_EQ(form->current_field(), c.field) << testing::PrintToString(c.keys);
  }

  // Once ended, the form takes no more keys.
  auto form = open();
  type(*form, "\x18");
  std::string out;
  EXPECT_EQ(form->feed('\t', out), Form::Status::quit);
  EXPECT_EQ(out, "");
}

TEST_F(FormKeys, SaveChecksEveryFieldAndStopsAtTheFirstThatFails) {
  auto form = open("LGN=NO\0SYS=S\0NOTE=n\0\0"s);  // HLP starts empty
  int calls = 0;
  form->set_verify([&](int16_t, char*) -> int16_t { return ++calls, 1; });
  type(*form, "\x10\r");
  EXPECT_EQ(form->status(), Form::Status::running);
  EXPECT_EQ(form->current_field(), HLP);
  EXPECT_EQ(form->message(), "Help needs at least 2 characters.");
  EXPECT_EQ(screen.row(), 3);
  EXPECT_EQ(screen.col(), 9);
  EXPECT_TRUE(screen.reversed(3, 9));
  EXPECT_FALSE(screen.reversed(5, 1));

  calls = 0;
  type(*form, "ok\x10\x10\x10\r");
  EXPECT_EQ(form->status(), Form::Status::saved);
  EXPECT_EQ(calls, 3 + 4);  // leaving HLP, SYS, LGN, then all four on SAVE
  EXPECT_EQ(form->answer(HLP), "ok");
  EXPECT_EQ(form->choice(LGN), 0);
}

TEST_F(FormKeys, EscapeSequencesAndStrayBytesNeverReachAField) {
  const std::string cases[] = {
      "\x1b[200~",                              // bracketed paste start
      "\x1b[?25h",                              // private parameters
      "\x1b[15~",                               // F5
      "\x1bOP",                                 // F1 (SS3)
      "\x1bx",                                  // Meta-x
      "\x1b[1$p",                               // an intermediate byte
      "\x1b[" + std::string(10000, '7') + "m",  // an endless parameter run
      "\x1b\x1b[5~",                            // ESC twice
      "\x80\xff\xe9",                           // bytes above 127
      "\x01\x02\x03\x07\x1a\x1c\x00"s,          // other control characters
      "\x1b[C\x1b[D",                           // Left and Right do nothing in a text field
  };
  for (const auto& seq : cases) {
    auto form = open();
    type(*form, "\x10\x10");
    ASSERT_EQ(form->current_field(), NOTE);
    type(*form, seq + "z");
    EXPECT_EQ(form->answer(NOTE), "hiz") << testing::PrintToString(seq);
    EXPECT_EQ(form->current_field(), NOTE) << testing::PrintToString(seq);
  }
  // A sequence cut short by a control byte: the sequence goes, the byte acts.
  auto form = open();
  type(*form, "\x10\x10\x1b[12\r");
  EXPECT_EQ(form->answer(NOTE), "hi");
  EXPECT_EQ(form->current_field(), DONE);
}

TEST_F(FormKeys, StoredValuesCannotDriveTheTerminal) {
  auto form = open("NOTE=a\x1b[2Jb\0\0"s);
  EXPECT_EQ(form->answer(NOTE), "a\x1b[2Jb");  // kept as given
  EXPECT_EQ(screen.at(4, 10, 8), "a.[2Jb__");
}

// The screen built from the form's small updates must always equal a fresh
// full draw of the same state; random keys also must never overfill a field.
TEST_F(FormKeys, UpdatesKeepTheScreenEqualToAFullRedraw) {
  std::mt19937 rng(4711);
  const std::string keys[] = {"a",    "Z",    "7",      " ",      "\b",     "\x7f",   "\t",
                              "\r",   "\n",   "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[Z",
                              "\x0e", "\x10", "\x0c",   "y",      "n",      "q",      "e",
                              "s",    "\x1b", "[",      "\x80"};
  auto form = open();
  for (int i = 0; i < 5000; ++i) {
    if (form->status() != Form::Status::running) {
      screen = Screen();
      form = open();
    }
    // Mostly keys, now and then any byte at all.
    const std::string raw(1, static_cast<char>(rng() & 0xff));
    type(*form, rng() % 8 ? keys[rng() % std::size(keys)] : raw);
    if (form->status() != Form::Status::running) continue;
    Screen fresh;
    fresh.feed(form->draw());
    ASSERT_EQ(screen, fresh) << "after key " << i << "\nupdated:\n"
                             << screen.dump() << "redrawn:\n"
                             << fresh.dump();
    for (int f = 0; f < form->field_count(); ++f) {
      ASSERT_LT(static_cast<int>(form->answer(f).size()), form->field(f).width);
    }
  }
  EXPECT_EQ(screen.overflow(), 0);
}

TEST_F(FormKeys, DefaultVerifyAppliesTheMinimum) {
  auto form = open();
  EXPECT_EQ(form->default_verify(HLP, "ab"), 1);
  EXPECT_EQ(form->default_verify(HLP, "a"), 0);
  EXPECT_EQ(form->default_verify(NOTE, ""), 1);
  EXPECT_EQ(form->default_verify(-1, "abc"), 0);
  EXPECT_EQ(form->default_verify(DONE + 1, "abc"), 0);
  EXPECT_EQ(form->default_verify(SYS, nullptr), 0);
}

}  // namespace
