// The logon dialogue and NEW through a real host, the password jobs run in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_types.h"
#include "minibbs/storage/accounts.h"
#include "tests/shell/shell_rig.h"

namespace shell_tests {
namespace {

TEST(Logon, RightPasswordLogsOnAsClassSixAtTheTopLevel) {
  Rig r;
  r.make_account("Sysop", "secret-1", {"SYSOP", "NORMAL"});
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  EXPECT_TRUE(contains(r.take_screen(0), "User-ID: "));
  EXPECT_NE(r.host->session_class(0), 6);  // no shortcut may act at the prompts
  r.type(0, "sysop");                      // user-ids match without regard to case
  EXPECT_TRUE(contains(r.take_screen(0), "Password: "));
  r.type(0, "secret-1");
  EXPECT_FALSE(r.host->logged_on(0));  // not before the worker has verified
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  EXPECT_EQ(r.host->userid(0), "Sysop");
  EXPECT_EQ(r.host->session_class(0), 6);
  EXPECT_EQ(r.host->session_state(0), 0);
  EXPECT_EQ(r.host->session_flags(0) & bbs::kSessionConfig, bbs::kSessionConfig);
  const std::string screen = r.take_screen(0);
  EXPECT_TRUE(contains(screen, "Welcome, Sysop!")) << screen;
  EXPECT_TRUE(contains(screen, "TOP MENU")) << screen;
  EXPECT_FALSE(contains(screen, "secret-1"));  // masked echo
  for (const auto& l : r.logged) EXPECT_FALSE(contains(l, "secret-1")) << l;
}

// One session per account: a second logon, in any case, is told where the
// first one is and asked whether to end it; no asks for the user-id again,
// and once the first has hung up, it goes in. Yes ends the other session.
TEST(Logon, AnAccountAlreadyOnIsToldItsLineAndMayEndThatSession) {
  Rig r;
  r.make_account("Alice", "right-one");
  for (int ch : {0, 1}) {
    ASSERT_TRUE(r.shell->on_connect(ch, "127.0.0.1"));
    r.type(ch, ch == 0 ? "alice" : "ALICE");
    r.type(ch, "right-one");
    r.finish_jobs();
  }
  ASSERT_TRUE(r.host->logged_on(0));
  EXPECT_FALSE(r.host->logged_on(1));
  const std::string screen = r.take_screen(1);
  EXPECT_TRUE(contains(screen, "Alice is already on line 1.")) << screen;
  EXPECT_TRUE(contains(screen, "End that session and log on here (y/N)? ")) << screen;
  r.type(1, "");
  EXPECT_TRUE(contains(r.take_screen(1), "User-ID: "));
  EXPECT_EQ(r.host->channel_of_user("ALICE"), 0);
  r.host->disconnect(0);
  EXPECT_EQ(r.host->channel_of_user("alice"), -1);
  r.type(1, "Alice");
  r.type(1, "right-one");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(1));
  EXPECT_EQ(r.host->channel_of_user("alice"), 1);
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.type(0, "alice");
  r.type(0, "right-one");
  r.finish_jobs();
  r.type(0, "maybe");
  EXPECT_TRUE(contains(r.take_screen(0), "Please answer Y or N: "));
  r.type(0, "y");
  EXPECT_TRUE(contains(r.take_screen(1), "Alice has logged on again on line 1: this session is ended."));
  EXPECT_TRUE(r.host->logged_on(0));
  EXPECT_EQ(r.host->channel_of_user("alice"), 0);
}

TEST(Logon, ThreeWrongPasswordsEndTheCallAfterGrowingDelays) {
  Rig r;
  r.make_account("Alice", "right-one");
  ASSERT_TRUE(r.shell->on_connect(0, "10.1.1.1"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    r.take_screen(0);
    r.type(0, attempt == 2 ? "nobody" : "Alice");  // an unknown user-id fails the same way
    r.type(0, "wrong-one");
    r.finish_jobs();
    EXPECT_TRUE(contains(r.screen[0], "Wrong user-id or password."));
    EXPECT_FALSE(r.host->logged_on(0));
    if (attempt < 3) {
      // Nothing is asked until the delay is over; lines typed meanwhile are dropped.
      EXPECT_FALSE(contains(r.take_screen(0), "User-ID: "));
      r.type(0, "Alice");
      r.advance(r.delays.back() - seconds(1));
      EXPECT_FALSE(contains(r.screen[0], "User-ID: "));
      r.advance(seconds(1));
      EXPECT_TRUE(contains(r.screen[0], "User-ID: "));
      EXPECT_FALSE(r.hung_up[0]);
    }
  }
  EXPECT_TRUE(r.hung_up[0]);
  ASSERT_EQ(r.delays.size(), 2u);
  EXPECT_LT(r.delays[0], r.delays[1]);
  EXPECT_EQ(r.throttle.recent_failures("10.1.1.1", r.now()), 3);
}

TEST(Logon, AnAddressWithTooManyFailuresIsRefusedAtConnect) {
  Rig r;
  for (int i = 0; i < LogonThrottle::kAddressLimit; ++i) r.throttle.record_failure("10.9.9.9", r.now());
  EXPECT_FALSE(r.shell->on_connect(0, "10.9.9.9"));
  EXPECT_TRUE(contains(r.take_screen(0), "Too many failed logons"));
  EXPECT_TRUE(r.shell->on_connect(1, "10.9.9.8"));
}

// Two checks started together from one /64 with one attempt left before
// the limit: the second waits for the first's answer instead of running
// beside it; that answer is the tenth failure, so the second is refused.
TEST(Logon, ChecksRunningAtOnceFromOneSlash64CannotPassTheLimit) {
  Rig r;
  r.make_account("Alice", "right-one");
  for (int i = 0; i < LogonThrottle::kAddressLimit - 1; ++i) r.throttle.record_failure("2001:db8:5:5::1", r.now());
  ASSERT_TRUE(r.shell->on_connect(0, "2001:db8:5:5::a"));
  ASSERT_TRUE(r.shell->on_connect(1, "2001:db8:5:5:ffff::b"));
  for (int ch : {0, 1}) {
    r.type(ch, "Alice");
    r.type(ch, "wrong-one");
  }
  EXPECT_EQ(r.jobs.size(), 1u);
  EXPECT_FALSE(r.hung_up[1]);  // waiting, not refused yet
  r.finish_jobs();
  EXPECT_EQ(r.throttle.recent_failures("2001:db8:5:5::", r.now()), LogonThrottle::kAddressLimit);
  EXPECT_TRUE(contains(r.take_screen(1), "Too many failed logons from your address"));
  EXPECT_TRUE(r.hung_up[1]);
  EXPECT_TRUE(r.hung_up[0]);  // the address is blocked now: that was the call's last attempt
}

// With the right password the waiting check goes on at once.
TEST(Logon, AWaitingCheckGoesOnWhenARightPasswordFreesItsPlace) {
  Rig r;
  r.make_account("Alice", "right-one");
  r.make_account("Bob", "bobs-own");
  for (int i = 0; i < LogonThrottle::kAddressLimit - 1; ++i) r.throttle.record_failure("10.7.7.7", r.now());
  ASSERT_TRUE(r.shell->on_connect(0, "10.7.7.7"));
  ASSERT_TRUE(r.shell->on_connect(1, "10.7.7.7"));
  r.type(0, "Alice");
  r.type(0, "right-one");
  r.type(1, "Bob");
  r.type(1, "bobs-own");
  EXPECT_EQ(r.jobs.size(), 1u);
  r.finish_jobs();
  EXPECT_TRUE(r.host->logged_on(0));
  EXPECT_TRUE(r.host->logged_on(1));
}

// The ssh user-id NEW signs up inside the session; going back to the logon
// from there and giving a right password logs on with a welcome.
TEST(Logon, NewOverATransportThatAuthenticatesCanStillLogOnInstead) {
  Rig r;
  r.make_account("Alice", "right-one");
  ASSERT_TRUE(r.shell->on_accept(0, "127.0.0.1"));
  r.shell->check_logon(0, "new", "");
  r.shell->start_session(0);
  EXPECT_TRUE(contains(r.take_screen(0), "New user-id: "));
  r.type(0, "");
  EXPECT_TRUE(contains(r.take_screen(0), "User-ID: "));
  r.type(0, "Alice");
  r.type(0, "right-one");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  EXPECT_TRUE(contains(r.take_screen(0), "Welcome, Alice!"));
}

TEST(Logon, AnAddressThatMadeItsHourlyAccountsIsToldWhyAtNew) {
  Rig r;
  for (int i = 0; i < LogonThrottle::kDefaultSignUpsPerHour; ++i) r.throttle.start_sign_up("10.4.4.4", r.now());
  ASSERT_TRUE(r.shell->on_connect(0, "10.4.4.4"));
  r.take_screen(0);
  r.type(0, "new");
  const std::string screen = r.take_screen(0);
  EXPECT_TRUE(contains(screen, "No more new accounts from your address for now (at most 3 an hour)")) << screen;
  EXPECT_TRUE(contains(screen, "User-ID: ")) << screen;
  EXPECT_FALSE(contains(screen, "New user-id")) << screen;
}

TEST(Logon, NewCreatesAnAccountWithTheColourAnswerAndLogsItOn) {
  Rig r;
  r.make_account("Taken", "whatever");
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.type(0, "new");
  r.type(0, "TAKEN");  // unique without regard to case
  EXPECT_TRUE(contains(r.take_screen(0), "That user-id is taken."));
  r.type(0, std::string(30, 'x'));
  EXPECT_TRUE(contains(r.take_screen(0), "at most 29 characters"));
  r.type(0, "Carol Ann");
  EXPECT_TRUE(contains(r.take_screen(0), "A user-id has no blanks."));
  r.type(0, "Carol_Ann");
  r.advance(seconds(1));  // no answer to the cursor-position request: "no" is the default
  EXPECT_TRUE(contains(r.take_screen(0), "ANSI colour (y/N)? "));
  r.type(0, "maybe");
  EXPECT_TRUE(contains(r.take_screen(0), "Please answer Y or N"));
  r.type(0, "n");
  r.type(0, "short");
  EXPECT_TRUE(contains(r.take_screen(0), "needs 6 to 64 characters"));
  r.type(0, "pass-word");
  r.type(0, "pass-wort");
  EXPECT_TRUE(contains(r.take_screen(0), "The two differ."));
  r.type(0, "pass-word");
  r.type(0, "pass-word");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0)) << r.screen[0];
  EXPECT_EQ(r.host->userid(0), "Carol_Ann");
  EXPECT_EQ(r.host->account_record(0)[bbs::kAccountAnsiByte] & 1, 0);
  EXPECT_EQ(r.host->session_flags(0) & bbs::kSessionConfig, 0u);
  const auto account = r.host->find_account("CAROL_ANN");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->password_hash.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(verify_password("pass-word", account->password_hash), Verdict::right);
  EXPECT_EQ(verify_password("pass-wort", account->password_hash), Verdict::wrong);
}

TEST(Logon, ATerminalThatReportsItsCursorMakesYesTheColourDefault) {
  struct Case {
    const char* description;
    const char* terminal_type;
    bool reports;  // answers ESC [ 6 n
    bool asked;    // is sent ESC [ 6 n
  };
  for (const Case& t : {Case{"xterm that answers", "xterm", true, true},
                        Case{"silent xterm", "xterm", false, true},
                        // No escape byte at all for these, the question included.
                        Case{"a terminal of no type", "", false, false},
                        Case{"a BSD telnet without TERM", "UNKNOWN", false, false},
                        Case{"a dumb terminal", "dumb", false, false}}) {
    SCOPED_TRACE(t.description);
    Rig r;
    r.host->set_terminal_type(0, t.terminal_type);
    ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
    r.type(0, "new");
    std::string before_logon = r.take_screen(0);
    r.type(0, "Dora");
    const std::string asked = r.take_screen(0);
    EXPECT_EQ(contains(asked, "\x1b[6n"), t.asked);
    before_logon += asked;
    if (t.reports) r.host->receive(0, "\x1b[12;40R");  // consumed whole, never part of a line
    r.advance(seconds(1));
    const std::string question = r.take_screen(0);
    EXPECT_TRUE(contains(question, t.reports ? "(Y/n)? " : "(y/N)? "));
    before_logon += question;
    r.type(0, "");  // the default
    r.type(0, "pass-word");
    r.type(0, "pass-word");
    before_logon += r.take_screen(0);
    r.finish_jobs();
    ASSERT_TRUE(r.host->logged_on(0));
    EXPECT_EQ(r.host->account_record(0)[bbs::kAccountAnsiByte] & 1, t.reports ? 1 : 0);
    // The greeting and the dialogue are plain for every caller, their
    // terminal's question apart.
    if (t.asked) before_logon.erase(before_logon.find("\x1b[6n"), 4);
    EXPECT_EQ(before_logon.find('\x1b'), std::string::npos) << testing::PrintToString(before_logon);
  }
}

TEST(Logon, AHashMadeWithWeakerLimitsIsReplacedAtLogon) {
  Rig r;
  r.make_account("Dave", "unused");
  char weak[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str(weak, "pw-1234", 7, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
  ASSERT_TRUE(r.host->set_password_hash("Dave", weak));
  EXPECT_EQ(verify_password("pw-1234", weak), Verdict::right_rehash);
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.type(0, "Dave");
  r.type(0, "pw-1234");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  const auto stored = r.host->find_account("Dave")->password_hash;
  EXPECT_NE(stored, weak);
  EXPECT_EQ(verify_password("pw-1234", stored), Verdict::right);
}

TEST(Logon, ACallerWhoHangsUpWhileTheWorkerRunsIsNotLoggedOnLater) {
  Rig r;
  r.make_account("Erin", "erin-pass");
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.type(0, "Erin");
  r.type(0, "erin-pass");
  r.host->hang_up(0);
  r.shell->on_disconnect(0);
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.2"));  // the next caller on the line
  r.finish_jobs();
  EXPECT_FALSE(r.host->logged_on(0));
}

}  // namespace
}  // namespace shell_tests
