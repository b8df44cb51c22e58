// Idle time-outs at each stage, on the manual clock: the warning, the cut as
// a hang-up, exempt operators, no limit, and a caller held at the More prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "minibbs/channels/host_state.h"
#include "tests/host/host_fixture.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using minibbs::IdleLimits;
using testing_support::BbsDriver;
using std::chrono::seconds;

// Drives a host with idle limits through a clock that moves only when a test advances it, and
// checks the warning, the cut and their side effects. The helper builds the limits in seconds; the
// driver takes them at construction, so they are fixed before anyone connects. Reading the screen
// also empties it, so a check sees what was sent since the last read or discard. Idle time counts
// from the last key, or from logon when that came later.
IdleLimits limits(int logon, int session, bool exempt = false) {
  return IdleLimits{seconds(logon), seconds(session), exempt};
}

TEST(IdleWarning, AMinuteBeforeTheEndOrAtThreeQuartersOfAShortLimit) {
  // The later of the two moments wins: 600 s gives 540 (a minute before the end) over 450 (three
  // quarters), while 180 s gives 135 over 120.
  EXPECT_EQ(minibbs::idle_warning_after(seconds(600)), seconds(540));
  EXPECT_EQ(minibbs::idle_warning_after(seconds(240)), seconds(180));  // both rules meet
  EXPECT_EQ(minibbs::idle_warning_after(seconds(180)), seconds(135));
  EXPECT_EQ(minibbs::idle_warning_after(seconds(8)), seconds(6));
}

enum class Stage { logon_prompts, logged_on, in_a_form };
struct StageCase {
  const char* description;
  Stage stage;
  int limit;    // of the stage, seconds
  int warning;  // when the warning comes
  const char* left;  // what the warning says is left
};
// GoogleTest finds this overload by the argument's namespace and prints the description in a
// failure instead of the raw bytes of the struct.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.description; }

class IdleStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(IdleStages, WarnThenCutAsAHangUp) {
  const StageCase& c = GetParam();
  // The other stage's limit is far away, so only this stage's can act.
  BbsDriver d(Flavour::server, 4, c.stage == Stage::logon_prompts ? limits(c.limit, 5000) : limits(5000, c.limit));
  ASSERT_EQ(load_plugin(d, {}), "");
  // Connecting without logging on leaves channel 1 at the logon prompts, where the logon limit
  // applies; the later stages build on this same connection.
  d.host().caller_connected(1);
  if (c.stage != Stage::logon_prompts) d.log_on(1, {.userid = "Alice"});
  if (c.stage == Stage::in_a_form) {
    d.host().enter_module(1);
    d.type(1, "form\r");
    ASSERT_TRUE(d.host().form_running(1));
    d.type(1, "zz");  // typed, never saved
  }
  // Logon, menu and form output goes away here, so a bell found later can come only from the
  // warning.
  d.discard_screen(1);
  // Stopping 1 ms short and then adding that 1 ms pins the warning to its exact time, neither
  // early nor late.
  d.advance(seconds(c.warning) - std::chrono::milliseconds(1));
  EXPECT_FALSE(has(d.screen(1), "\a"));
  d.advance(std::chrono::milliseconds(1));
  // Kept in a variable because a second read would find the screen empty.
  const std::string warning = d.screen(1);
  EXPECT_TRUE(has(warning, "\a")) << warning;
  EXPECT_TRUE(has(warning, std::string("closes in ") + c.left + " unless you type")) << warning;
  if (c.stage == Stage::in_a_form) {
    EXPECT_TRUE(d.host().form_running(1)) << "the warning does not end the form";
  }

  // The rest runs from the warning to the limit, for example 600 - 540 = 60 s. It would come out
  // too short if the warning itself restarted the idle count.
  d.advance(seconds(c.limit - c.warning) - std::chrono::milliseconds(1));
  EXPECT_FALSE(d.hang_up_requested(1));
  d.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(has(d.screen(1), "this line is closed")) << "the caller is told";
  EXPECT_TRUE(d.hang_up_requested(1));
  EXPECT_FALSE(d.host().logged_on(1));
  // The module's hang-up routine runs just for logged-on callers, so a cut at the logon prompts
  // leaves its counter at 0.
  EXPECT_EQ(d.host().text_variable("PROBE_HANGUPS"), c.stage == Stage::logon_prompts ? "0" : "1");
  if (c.stage == Stage::in_a_form) {
    EXPECT_FALSE(d.host().form_running(1));
    // The field starts as "bob" and the unsaved "zz" was added to it; the cut still hands that
    // text to the form's done routine.
    EXPECT_EQ(d.host().text_variable("PROBE_FORM"), "0 0 bobzz") << "done 0, nothing saved";
  }
  bool logged = false;
  for (const auto& l : d.log()) logged = logged || (has(l, "channel 1: ") && has(l, "cut off"));
  EXPECT_TRUE(logged);
  EXPECT_FALSE(d.hang_up_requested(0)) << "other lines are left alone";
}

// The last column is limit minus warning: 180 - 135 leaves 45 seconds, 600 - 540 leaves a minute.
const StageCase kStageCases[] = {
    {"LogonPrompts", Stage::logon_prompts, 180, 135, "45 seconds"},
    {"LoggedOn", Stage::logged_on, 600, 540, "1 minute"},
    {"InAForm", Stage::in_a_form, 600, 540, "1 minute"},
};
INSTANTIATE_TEST_SUITE_P(Host, IdleStages, ::testing::ValuesIn(kStageCases),
                         [](const auto& i) { return std::string(i.param.description); });

TEST(Idle, AKeyMovesTheDeadlineOnAndLogonStartsTheSessionLimit) {
  BbsDriver d(Flavour::server, 2, limits(60, 600));
  d.host().caller_connected(0);
  d.advance(seconds(50));
  EXPECT_TRUE(has(d.screen(0), "\a"));  // warned at 45 s
  d.type(0, "a");
  // The key came at 50 s, so the new warning falls at 95 s and the new end at 110 s; at 100 s the
  // caller has been warned but not cut.
  d.advance(seconds(50));  // 100 s: past the first deadline
  EXPECT_FALSE(d.hang_up_requested(0));
  EXPECT_EQ(d.host().idle_for(0), seconds(50));
  EXPECT_TRUE(has(d.screen(0), "\a")) << "warned again 45 s after the key";
  d.log_on(0, {.userid = "Ann"});
  // 500 s is short of the session warning at 540 s, so neither a bell nor a cut may show yet.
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
    d.log_on(1, {.userid = "Ann"});
    // One step past the 600 s limit jumps over the warning time as well. Ann holds no SYSOP key,
    // so she is cut in both rounds.
    d.advance(seconds(601));
    EXPECT_EQ(d.hang_up_requested(0), !exempt);
    EXPECT_TRUE(d.hang_up_requested(1));
  }
}

TEST(Idle, ZeroMeansNoLimitAndAHangUpStopsTheClock) {
  BbsDriver d(Flavour::server, 2, limits(60, 0));
  d.log_on(0, {.userid = "Ann"});
  d.host().caller_connected(1);
  // The driver's hang-up is the caller's side; hang_up_requested reports the host's wish to close
  // the line, and that must stay false although the 60 s logon limit passes.
  d.hang_up(1);  // the caller left on their own
  d.advance(seconds(100000));
  EXPECT_FALSE(d.hang_up_requested(0));
  EXPECT_FALSE(d.hang_up_requested(1));
  EXPECT_FALSE(d.host().next_deadline()) << "nothing left to wait for";
}

TEST(Idle, TheWarningReachesACallerHeldAtTheMorePrompt) {
  BbsDriver d(Flavour::server, 1, limits(60, 600));
  d.log_on(0, {.userid = "Ann"});
  // Five rows leave pages of four lines, so the 20-line listing stops at the prompt. Ordinary
  // output would queue behind it; the warning must not.
  d.host().set_screen_size(0, 80, 5);
  std::string listing;
  for (int i = 0; i < 20; ++i) listing += "line " + std::to_string(i) + "\n";
  d.host().send_paged(0, listing);
  d.discard_screen(0);
  d.advance(seconds(540));
  EXPECT_TRUE(has(d.screen(0), "closes in 1 minute"));
}

}  // namespace
}  // namespace host_tests
