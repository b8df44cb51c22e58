// Sessions that behave: idle time-outs at each stage on the manual clock,
// forms against the caller's screen size, and the More pager on the output path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "minibbs/host_impl.h"
#include "minibbs/pager.h"
#include "tests/host/host_fixture.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using minibbs::IdleLimits;
using testing_support::BbsDriver;
using std::chrono::seconds;

// Checks what a caller sees and what the host does when a line goes idle, when a form meets a
// screen too small for it, and when a long listing is paged. A driver logs callers on, types for
// them and moves a manual clock, so time limits are tested to the millisecond without waiting.
// Reading a channel's screen also empties it, so each check sees only the output since the last
// read or discard. The pager is tested first by itself, then through the host and a loaded module.
bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

IdleLimits limits(int logon, int session, bool exempt = false) {
  return IdleLimits{seconds(logon), seconds(session), exempt};
}

// ---- idle time-outs ----

TEST(IdleWarning, AMinuteBeforeTheEndOrAtThreeQuartersOfAShortLimit) {
  // The warning comes at the later of two moments: a minute before the end, or three quarters of
  // the way. For 600 s that is 540 against 450; for 180 s it is 120 against 135, so 135 wins.
  EXPECT_EQ(minibbs::idle_warning_after(seconds(600)), seconds(540));
  EXPECT_EQ(minibbs::idle_warning_after(seconds(240)), seconds(180));  // both rules meet
  EXPECT_EQ(minibbs::idle_warning_after(seconds(180)), seconds(135));
  EXPECT_EQ(minibbs::idle_warning_after(seconds(8)), seconds(6));
}

enum class Stage { logon_prompts, logged_on, in_a_form };
// The numbers of a row depend on each other: warning must be what idle_warning_after gives for
// limit, and left is limit minus warning in words, so 180 - 135 reads "45 seconds".
struct StageCase {
  const char* description;
  Stage stage;
  int limit;    // of the stage, seconds
  int warning;  // when the warning comes
  const char* left;  // what the warning says is left
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in StageCase's namespace;
// without it a failure prints the raw bytes of the struct.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.description; }

class IdleStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(IdleStages, WarnThenCutAsAHangUp) {
  const StageCase& c = GetParam();
  // The other stage's limit is far away, so only this stage's can act.
  BbsDriver d(Flavour::server, 4, c.stage == Stage::logon_prompts ? limits(c.limit, 5000) : limits(5000, c.limit));
  ASSERT_EQ(load_plugin(d, {}), "");
  d.host().caller_connected(1);
  if (c.stage != Stage::logon_prompts) d.log_on(1, {.userid = "Alice"});
  if (c.stage == Stage::in_a_form) {
    d.host().enter_module(1);
    d.type(1, "form\r");
    ASSERT_TRUE(d.host().form_running(1));
    d.type(1, "zz");  // typed, never saved
  }
  // Drops the output of logging on and opening the form, so that a bell found below can only be
  // the warning.
  d.discard_screen(1);
  // Stopping one millisecond short and then adding it pins the warning to its exact moment; the
  // cut-off is tested the same way.
  d.advance(seconds(c.warning) - std::chrono::milliseconds(1));
  EXPECT_FALSE(has(d.screen(1), "\a"));
  d.advance(std::chrono::milliseconds(1));
  // Kept in a string because several checks need the same text and a second read would come back
  // without it.
  const std::string warning = d.screen(1);
  EXPECT_TRUE(has(warning, "\a")) << warning;
  EXPECT_TRUE(has(warning, std::string("closes in ") + c.left + " unless you type")) << warning;
  if (c.stage == Stage::in_a_form) {
    EXPECT_TRUE(d.host().form_running(1)) << "the warning does not end the form";
  }

  // The clock already stands at the warning, so only the rest of the limit is added: 600 - 540
  // leaves 60 s, less the last millisecond.
  d.advance(seconds(c.limit - c.warning) - std::chrono::milliseconds(1));
  EXPECT_FALSE(d.hang_up_requested(1));
  d.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(has(d.screen(1), "this line is closed")) << "the caller is told";
  EXPECT_TRUE(d.hang_up_requested(1));
  EXPECT_FALSE(d.host().logged_on(1));
  // The plugin counts a hang-up only for a caller who had logged on; one cut off at the logon
  // prompts leaves its count at 0.
  EXPECT_EQ(d.host().text_variable("PROBE_HANGUPS"), c.stage == Stage::logon_prompts ? "0" : "1");
  if (c.stage == Stage::in_a_form) {
    EXPECT_FALSE(d.host().form_running(1));
    // The field opened with "bob" and "zz" was typed after it: the plugin is handed the text as it
    // stood, and the done value 0 tells it not to save.
    EXPECT_EQ(d.host().text_variable("PROBE_FORM"), "0 0 bobzz") << "done 0, nothing saved";
  }
  bool logged = false;
  for (const auto& l : d.log()) logged = logged || (has(l, "channel 1: ") && has(l, "cut off"));
  EXPECT_TRUE(logged);
  EXPECT_FALSE(d.hang_up_requested(0)) << "other lines are left alone";
}

const StageCase kStageCases[] = {
    {"LogonPrompts", Stage::logon_prompts, 180, 135, "45 seconds"},
    {"LoggedOn", Stage::logged_on, 600, 540, "1 minute"},
    {"InAForm", Stage::in_a_form, 600, 540, "1 minute"},
};
// The description becomes part of the test's name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Host, IdleStages, ::testing::ValuesIn(kStageCases),
                         [](const auto& i) { return std::string(i.param.description); });

TEST(Idle, AKeyMovesTheDeadlineOnAndLogonStartsTheSessionLimit) {
  BbsDriver d(Flavour::server, 2, limits(60, 600));
  d.host().caller_connected(0);
  d.advance(seconds(50));
  EXPECT_TRUE(has(d.screen(0), "\a"));  // warned at 45 s
  // Typed at 50 s, the key moves the warning to 95 s and the cut-off to 110 s, so at 100 s the
  // caller has been warned again but is still connected.
  d.type(0, "a");
  d.advance(seconds(50));  // 100 s: past the first deadline
  EXPECT_FALSE(d.hang_up_requested(0));
  EXPECT_EQ(d.host().idle_for(0), seconds(50));
  EXPECT_TRUE(has(d.screen(0), "\a")) << "warned again 45 s after the key";
  d.log_on(0, {.userid = "Ann"});
  // 500 s is far past the 60 s logon limit but short of the session warning at 540 s, so there
  // must be neither a cut-off nor a bell.
  d.advance(seconds(500));
  EXPECT_FALSE(d.hang_up_requested(0)) << "logged on: the session limit counts from logon";
  EXPECT_FALSE(has(d.screen(0), "\a"));
  d.advance(seconds(100));
  EXPECT_TRUE(d.hang_up_requested(0));
}

TEST(Idle, OperatorsMayBeExempt) {
  for (bool exempt : {true, false}) {
    SCOPED_TRACE(exempt ? "exempt" : "timed");
    BbsDriver d(Flavour::server, 2, limits(60, 600, exempt));
    d.log_on(0, {.userid = "Op", .keys = {"SYSOP"}});
    // Ann is the control in both rounds: she is cut off whether or not operators are exempt, which
    // shows the exemption is not given to everybody.
    d.log_on(1, {.userid = "Ann"});
    d.advance(seconds(601));
    EXPECT_EQ(d.hang_up_requested(0), !exempt);
    EXPECT_TRUE(d.hang_up_requested(1));
  }
}

TEST(Idle, ZeroMeansNoLimitAndAHangUpStopsTheClock) {
  BbsDriver d(Flavour::server, 2, limits(60, 0));
  d.log_on(0, {.userid = "Ann"});
  d.host().caller_connected(1);
  d.hang_up(1);  // the caller left on their own
  d.advance(seconds(100000));
  EXPECT_FALSE(d.hang_up_requested(0));
  EXPECT_FALSE(d.hang_up_requested(1));
  // An empty deadline proves that neither channel left a timer behind: Ann's session has no limit,
  // and the hang-up dropped the 60 s logon limit of channel 1.
  EXPECT_FALSE(d.host().next_deadline()) << "nothing left to wait for";
}

TEST(Idle, TheWarningReachesACallerHeldAtTheMorePrompt) {
  BbsDriver d(Flavour::server, 1, limits(60, 600));
  d.log_on(0, {.userid = "Ann"});
  d.host().set_screen_size(0, 80, 5);
  std::string listing;
  for (int i = 0; i < 20; ++i) listing += "line " + std::to_string(i) + "\n";
  // Twenty lines cannot fit on five rows, so the listing stops at the prompt. The warning has to
  // pass the text held there; queued behind it, it would not be seen until a key was pressed.
  d.host().send_paged(0, listing);
  d.discard_screen(0);
  d.advance(seconds(540));
  EXPECT_TRUE(has(d.screen(0), "closes in 1 minute"));
}

// ---- forms and the screen size ----

class FormSize : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs without the plugin.
  void SetUp() override {
    ASSERT_EQ(load_plugin(d, {}), "");
    d.log_on(0, {.userid = "Alice"});
    d.host().enter_module(0);
    d.discard_screen(0);
  }
  std::string form_result() { return d.host().text_variable("PROBE_FORM").value_or("(none)"); }
  BbsDriver d{Flavour::server};
};

// The probe template is "Name [_____]" and "Done [____]": 12 columns, 2 lines
// and the status line.
TEST_F(FormSize, AScreenSmallerThanTheTemplateRefusesTheFormWithDoneZero) {
  // One column short of the 12 needed, with rows to spare, so only the width can be the cause of
  // the refusal.
  d.host().set_screen_size(0, 11, 24);
  d.type(0, "form\r");
  EXPECT_FALSE(d.host().form_running(0));
  const std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "This form needs 12x3; your window is 11x24.")) << screen;
  EXPECT_FALSE(has(screen, "\x1b[2J")) << "the form was never drawn";
  EXPECT_EQ(form_result(), "0 0 bob");
  d.type(0, "x\r");
  EXPECT_EQ(d.module_exits(0), 1) << "the module's menu had the caller back";
}

TEST_F(FormSize, AScreenJustBigEnoughOpensIt) {
  // Exactly the size needed, 12 columns by 2 lines plus the status line: the limit itself is
  // allowed.
  d.host().set_screen_size(0, 12, 3);
  d.type(0, "form\r");
  EXPECT_TRUE(d.host().form_running(0));
}

TEST_F(FormSize, AResizeRedrawsTheFormOrEndsItWhenItNoLongerFits) {
  d.type(0, "form\r");
  d.type(0, "zz");
  d.discard_screen(0);
  d.host().set_screen_size(0, 40, 10);
  std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "\x1b[2J") && has(screen, "bobzz")) << "drawn again, typing kept: " << screen;
  d.host().set_screen_size(0, 40, 10);
  EXPECT_EQ(d.screen(0), "") << "the same size again changes nothing";
  d.host().set_screen_size(0, 10, 10);
  EXPECT_FALSE(d.host().form_running(0));
  screen = d.screen(0);
  EXPECT_TRUE(has(screen, "This form needs 12x3; your window is 10x10.")) << screen;
  EXPECT_EQ(form_result(), "0 0 bobzz");
}

TEST(FormTemplates, TheShippedFormsFitAnEightyByTwentyFourScreen) {
  BbsDriver d(Flavour::server);
  d.load_module();
  d.log_on(0, {.userid = "Sysop", .keys = {"SYSOP", "NORMAL"}});
  for (const char* choice : {"S\r", "P\r", "CONFIG\r"}) {
    SCOPED_TRACE(choice);
    d.host().enter_module(0);
    d.type(0, choice);
    EXPECT_TRUE(d.host().form_running(0)) << d.screen(0);
    d.type(0, "\x18");  // leave it
    // Leaving the form put the caller back at the module's menu, so the same choice can be typed
    // again without entering the module anew.
    d.host().set_screen_size(0, 60, 20);
    d.type(0, choice);
    EXPECT_FALSE(d.host().form_running(0));
    EXPECT_TRUE(has(d.screen(0), "your window is 60x20.")) << "refused on a smaller screen";
    // The size must go back up before the next round, or its form would be refused at the first
    // try; "x" then leaves the module, which the next round enters again.
    d.host().set_screen_size(0, 80, 24);
    d.type(0, "x\r");
  }
}

// ---- the More pager ----

std::string numbered(int lines) {
  std::string s;
  for (int i = 1; i <= lines; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Pager, PausesAfterAPageAndEnterSpaceAndQAct) {
  minibbs::Pager p;
  const minibbs::PageSize page{3, 80};
  std::string out;
  // The flag marks text as part of a listing: it is what can be paused and what Q drops. Text
  // written with false still waits behind a pause but survives Q.
  p.write(numbered(8), true, page, out);
  EXPECT_EQ(out, "line 1\nline 2\nline 3\n" + std::string(minibbs::kMorePrompt));
  ASSERT_TRUE(p.waiting());
  out.clear();
  p.write("Your choice: ", false, page, out);  // output after the listing waits its turn
  EXPECT_EQ(out, "");
  p.key('x', page, out);
  EXPECT_EQ(out, "") << "other keys do nothing";
  p.key(' ', page, out);
  EXPECT_TRUE(has(out, "line 4\nline 5\nline 6\n")) << out;
  EXPECT_FALSE(has(out, "line 7"));
  EXPECT_TRUE(p.waiting());
  out.clear();
  p.key('q', page, out);
  EXPECT_FALSE(p.waiting());
  EXPECT_FALSE(has(out, "line 7")) << "Q drops the rest of the listing";
  EXPECT_TRUE(out.ends_with("Your choice: ")) << "and nothing after it is lost: " << out;
}

TEST(Pager, CountsScreenLinesNotBytes) {
  struct Case {
    const char* description;
    std::string text;
    int page;
    bool pauses;
  };
  // In the colour case 79 letters and 11 bytes of sequences make 90 bytes, yet fill one 80-column
  // row. Counting bytes would give two rows, push "b" to a third and pause wrongly. A full page
  // pauses only if more text follows, so "a\nb\n" runs through.
  const Case cases[] = {
      {"a line wider than the screen takes two", std::string(100, 'a') + "\nb\nc", 2, true},
      {"colour sequences take no room", "\x1b[1;33m" + std::string(79, 'a') + "\x1b[0m\nb", 2, false},
      {"exactly a page does not pause", "a\nb\n", 2, false},
      {"non-stop", numbered(100), 0, false},
  };
  for (const auto& c : cases) {
    minibbs::Pager p;
    std::string out;
    p.write(c.text, true, minibbs::PageSize{c.page, 80}, out);
    EXPECT_EQ(p.waiting(), c.pauses) << c.description;
  }
}

TEST(Pager, PageLengthIsTheChannelModeWithinTheScreen) {
  // The smaller of the mode and the screen's rows less one is used: 20 against 23 gives 20, and 20
  // against 9 gives 9. Mode 0 stays 0 and is not raised to the screen's size.
  EXPECT_EQ(minibbs::page_size(20, 80, 24).lines, 20);
  EXPECT_EQ(minibbs::page_size(20, 80, 10).lines, 9);  // room for the prompt
  EXPECT_EQ(minibbs::page_size(0, 80, 24).lines, 0);
}

TEST(Pager, ThroughTheHostKeysGoToThePromptAndTheCountStartsAtEachKey) {
  BbsDriver d(Flavour::server);
  d.log_on(0, {.userid = "Ann"});
  d.host().set_screen_size(0, 80, 6);  // pages of 5
  d.discard_screen(0);
  d.host().send_paged(0, numbered(12));
  std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "line 5\r\n-- More --") && !has(screen, "line 6")) << screen;
  d.type(0, "ab");
  EXPECT_EQ(d.line(0), "") << "keys at the prompt are not typed into the line";
  d.type(0, "\r");
  screen = d.screen(0);
  EXPECT_TRUE(has(screen, "line 10\r\n-- More --") && !has(screen, "line 11")) << screen;
  d.type(0, "Q");
  d.type(0, "hi");
  EXPECT_EQ(d.line(0), "hi") << "after the prompt, keys are the line's again";
  // The three listings add up to 12 lines, more than two pages of 5, so a count that ran on across
  // the keys would bring up the prompt.
  for (int i = 0; i < 3; ++i) {
    d.type(0, "x");  // a key between listings: each starts a fresh page
    d.host().send_paged(0, numbered(4));
  }
  EXPECT_FALSE(has(d.screen(0), "More"));
  minibbs::svc::set_channel_mode(0, 0);
  d.host().send_paged(0, numbered(50));
  EXPECT_FALSE(has(d.screen(0), "More")) << "mode 0 is non-stop";
}

TEST(Pager, TheModulesPrintedOutputIsPagedAndItsNonStopListingIsNot) {
  BbsDriver d(Flavour::server);
  d.load_module();
  d.log_on(0, {.userid = "Sysop", .keys = {"SYSOP", "NORMAL"}});
  d.host().set_screen_size(0, 80, 8);
  d.type(0, "/ZAPON\r");
  d.discard_screen(0);
  // The fields fill 30 + 10 * 61 = 640 bytes and the rest stays zero. The zero fill also ends the
  // two strings, which are copied without their terminators.
  std::vector<uint8_t> record(1000, 0);  // the user-id, then ten shortcuts of 61 bytes
  std::memcpy(record.data(), "Sysop", 5);
  std::memcpy(record.data() + 30, "/GO TELE", 8);
  std::string error;
  ASSERT_TRUE(d.host().write_record("ZAPMOD.DAT", record, &error)) << error;
  d.type(0, "/ZAPLIST\r");  // twelve lines and more, at the module's default mode
  std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "-- More --")) << screen;
  // Two more pages bring the listing to its end; at a prompt still open, the next command would be
  // taken as pager keys and never reach the line.
  d.type(0, " ");
  d.type(0, " ");
  d.discard_screen(0);
  d.type(0, "/ZAPCODES\r");  // the module asks for mode 0 around this listing
  screen = d.screen(0);
  EXPECT_FALSE(has(screen, "-- More --")) << screen;
  // The mode is back at 20 after the listing, so the non-stop setting does not leak into the
  // module's later output.
  EXPECT_EQ(d.host().channel_mode(0), 20);
}

}  // namespace
}  // namespace host_tests
