// The host's own commands, and the operator's hang-up and lock as the shell sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_types.h"
#include "minibbs/storage/accounts.h"
#include "tests/shell/shell_rig.h"

namespace shell_tests {
namespace {

TEST(Operator, HangingUpAnAccountEndsJustItsSessionAndALockedAccountCannotLogOn) {
  Rig r;
  r.make_account("Ann", "ann-pass-1");
  r.make_account("Ben", "ben-pass-1");
  for (auto [channel, id] : {std::pair{0, "Ann"}, std::pair{1, "Ben"}}) {
    ASSERT_TRUE(r.shell->on_connect(channel, "127.0.0.1"));
    r.type(channel, id);
    r.type(channel, std::string(id) == "Ann" ? "ann-pass-1" : "ben-pass-1");
  }
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0) && r.host->logged_on(1));
  r.take_screen(0);
  EXPECT_EQ(r.shell->hang_up_account("ANN", "Your account has been locked."), 0);
  EXPECT_TRUE(contains(r.take_screen(0), "Your account has been locked."));
  EXPECT_TRUE(r.hung_up[0]);
  EXPECT_FALSE(r.host->logged_on(0));
  EXPECT_TRUE(r.host->logged_on(1));
  EXPECT_FALSE(r.hung_up[1]);
  EXPECT_EQ(r.shell->hang_up_account("Ann", "again"), -1);  // nobody on
  EXPECT_EQ(r.shell->where(0), "");

  std::string error;
  auto accounts = AccountStore::open(r.host->data_dir() / kAccountsFile, &error);
  ASSERT_TRUE(accounts) << error;
  ASSERT_TRUE(accounts->set_locked("ann", true));
  EXPECT_FALSE(r.host->log_on(0, "Ann", &error));
  EXPECT_EQ(error, "the account \"Ann\" is locked");
  r.hung_up.clear();
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.type(0, "Ann");
  r.type(0, "ann-pass-1");
  r.finish_jobs();
  EXPECT_TRUE(contains(r.take_screen(0), "The account Ann is locked."));
  EXPECT_FALSE(r.host->logged_on(0));
  EXPECT_TRUE(r.hung_up[0]);
}

TEST(HostCommands, ActOnlyForLoggedOnCallersAndLeaveTheModule) {
  Rig r;
  r.make_account("Frank", "frank-pass");
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  // Before logon a command is no command: "/#" is taken as a user-id.
  EXPECT_FALSE(r.shell->on_command(0, "/#"));
  r.type(0, "/#");
  EXPECT_TRUE(contains(r.take_screen(0), "Password: "));
  r.type(0, "x");
  r.finish_jobs();
  r.advance(seconds(10));
  r.type(0, "Frank");
  r.type(0, "frank-pass");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  r.take_screen(0);

  // Somewhere else than the top level (as inside a module): /GO TOP comes back.
  r.host->set_session_state(0, 7);
  EXPECT_TRUE(r.shell->on_command(0, "/go   top"));
  EXPECT_EQ(r.host->session_state(0), 0);
  EXPECT_TRUE(contains(r.take_screen(0), "TOP MENU"));

  EXPECT_TRUE(r.shell->on_command(0, "/#"));
  const std::string who = r.take_screen(0);
  EXPECT_TRUE(contains(who, "Frank")) << who;
  EXPECT_TRUE(contains(who, "Top menu")) << who;

  // Expert mode: the session flag the menus read, and the top menu shrinks to its prompt.
  EXPECT_TRUE(r.shell->on_command(0, "/EXPERT"));
  EXPECT_EQ(r.host->session_flags(0) & bbs::kSessionExpert, bbs::kSessionExpert);
  r.take_screen(0);
  r.type(0, "");
  const std::string prompt = r.take_screen(0);
  EXPECT_TRUE(contains(prompt, "Your choice")) << prompt;
  EXPECT_FALSE(contains(prompt, "TOP MENU")) << prompt;
  EXPECT_TRUE(r.shell->on_command(0, "/expert"));
  EXPECT_EQ(r.host->session_flags(0) & bbs::kSessionExpert, 0u);

  EXPECT_FALSE(r.shell->on_command(0, "/ZAPCODES"));  // the module's, not the host's
  EXPECT_FALSE(r.shell->on_command(0, "hello"));
  // /GO EXIT asks first: anything but Enter or Y stays, with the prompt again.
  r.take_screen(0);
  EXPECT_TRUE(r.shell->on_command(0, "/GO EXIT"));
  EXPECT_TRUE(contains(r.take_screen(0), "Log off now?"));
  r.type(0, "n");
  EXPECT_FALSE(r.hung_up[0]);
  const std::string stayed = r.take_screen(0);
  EXPECT_TRUE(contains(stayed, "Your choice")) << stayed;
  EXPECT_TRUE(r.shell->on_command(0, "/GO EXIT"));
  r.type(0, "");  // Enter: yes
  EXPECT_TRUE(r.hung_up[0]);
  EXPECT_FALSE(r.host->logged_on(0));
}

// The terminal kind: the client's type, the caller's own /TERM setting over
// it (kept in accounts.db), and an operator's setting for another account.
TEST(HostCommands, TerminalKindFromTypeAndTheAccountSetting) {
  Rig r;
  r.make_account("Frank", "frank-pass");
  r.make_account("Olga", "olga-pass", {"SYSOP", "NORMAL"});
  for (int ch : {0, 1}) {
    ASSERT_TRUE(r.shell->on_connect(ch, "127.0.0.1"));
    r.host->set_terminal_type(ch, "SYNCTERM");
  }
  for (auto [ch, id, pw] : {std::tuple{0, "Frank", "frank-pass"}, std::tuple{1, "Olga", "olga-pass"}}) {
    r.type(ch, id);
    r.type(ch, pw);
  }
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0) && r.host->logged_on(1));
  EXPECT_EQ(r.host->terminal_kind(0), "ansi-bbs");
  r.take_screen(0);
  r.type(0, "/term xterm");
  EXPECT_EQ(r.host->terminal_kind(0), "xterm");
  EXPECT_EQ(r.host->find_account("frank")->terminal, "xterm");
  EXPECT_TRUE(contains(r.take_screen(0), "served as xterm"));
  r.type(0, "/TERM ANSI Olga");  // not an operator
  EXPECT_TRUE(contains(r.take_screen(0), "Only an operator"));
  EXPECT_EQ(r.host->terminal_kind(1), "ansi-bbs");
  r.type(1, "/TERM AUTO Frank");
  EXPECT_EQ(r.host->terminal_kind(0), "ansi-bbs");  // by the client's type again
  EXPECT_EQ(r.host->find_account("Frank")->terminal, "");
  // A bad setting is told in one wording, for one's own and another's account.
  r.type(1, "/TERM VT52 Frank");
  EXPECT_TRUE(contains(r.take_screen(1), "\"VT52\" is no terminal setting: XTERM, ANSI or AUTO."));
  r.type(0, "/term vt52");
  EXPECT_TRUE(contains(r.take_screen(0), "\"VT52\" is no terminal setting: XTERM, ANSI or AUTO."));
  EXPECT_EQ(r.host->find_account("Frank")->terminal, "");
  // Without ANSI the caller is plain whatever the type.
  ASSERT_TRUE(r.host->set_account_ansi("Frank", false));
  EXPECT_EQ(r.host->terminal_kind(0), "plain");
}

}  // namespace
}  // namespace shell_tests
