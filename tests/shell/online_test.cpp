// Who's online: where each caller is, how long idle, by which transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shell/shell_rig.h"

namespace shell_tests {
namespace {

TEST(WhoIsOnline, ShowsWhereHowLongIdleAndHowButNoNamesAtTheLogonPrompts) {
  Rig r;
  r.make_account("Frank", "frank-pass");
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.host->set_terminal_type(0, "xterm-256color");
  r.type(0, "Frank");
  r.type(0, "frank-pass");
  // Typing the password only queues a job in the rig; Frank is logged on when this runs it and
  // hands the result to the shell.
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  ASSERT_TRUE(r.shell->on_connect(1, "127.0.0.2"));
  r.host->set_transport(1, "ssh");
  r.type(1, "Mallory");  // a user-id typed at the prompt is nobody's business
  // Both callers have now been idle for 42 seconds; the "/#" below sets Frank back to 0 and leaves
  // channel 1 at 42.
  r.advance(seconds(42));
  // Empties what the logon wrote, so that the text taken after "/#" is the table alone.
  r.take_screen(0);
  r.type(0, "/#");

  const auto online = r.shell->online();
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(online[0].userid, "Frank");
  EXPECT_EQ(online[0].where, "Top menu");
  EXPECT_EQ(online[0].idle, seconds(0)) << "Frank just typed";
  EXPECT_EQ(online[1].userid, "");
  EXPECT_EQ(online[1].where, "Logging on");
  EXPECT_EQ(online[1].idle, seconds(42));

  const std::string who = r.take_screen(0);
  EXPECT_TRUE(contains(who, "Line  User-ID  Where       Idle     How")) << who;
  EXPECT_TRUE(contains(who, "1     Frank    Top menu    0:00     telnet xterm-256color")) << who;
  EXPECT_TRUE(contains(who, "2     -        Logging on  0:42     ssh")) << who;
  EXPECT_FALSE(contains(who, "Mallory"));
}

TEST(WhoIsOnline, LongIdleTimesAndLongWheresKeepTheTableInEightyColumns) {
  // 3 * 3600 + 2 * 60 + 1 is 10921 seconds, which must come out with an hours part as 3:02:01.
  const std::vector<OnlineCaller> callers = {
      {1, std::string(29, 'u'), "Form: " + std::string(40, 'w'), seconds(3 * 3600 + 2 * 60 + 1), "web",
       std::string(40, 't'), "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"},
  };
  const std::string table = format_online(callers);
  EXPECT_TRUE(contains(table, " 3:02:01 ")) << table;
  // The length leaves out the newline; text after the last newline would not be measured.
  for (std::size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 79u) << table.substr(start, end - start);
  // Callers never see one another's addresses; the operator's table shows them whole.
  EXPECT_FALSE(contains(table, "2001:db8")) << table;
  const std::string operators = format_online(callers, /*with_addresses=*/true);
  EXPECT_TRUE(contains(operators, "From")) << operators;
  EXPECT_TRUE(contains(operators, " 2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff\n")) << operators;
}

}  // namespace
}  // namespace shell_tests
