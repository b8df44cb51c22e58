// The server's log lines.
#include <gtest/gtest.h>

#include <ctime>

#include "minibbs/net/logger.h"

namespace {

using namespace minibbs::server;

// One event is one line whatever it holds, numbered as the screens number lines.
TEST(LogLine, NamesTimeLevelLineAndUserAndStaysOneLine) {
  std::tm t{};
  t.tm_year = 124, t.tm_mon = 4, t.tm_mday = 1, t.tm_hour = 20, t.tm_min = 15, t.tm_sec = 9;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  struct Case {
    LogEvent event;
    const char* expected;
  } const cases[] = {
      {{LogLevel::info, 0, "Sysop", "logged on from 127.0.0.1"},
       "2024-05-01 20:15:09 INFO line 1 Sysop: logged on from 127.0.0.1"},
      {{LogLevel::warning, 41, "", "failed logon 1 from 10.0.0.7"},
       "2024-05-01 20:15:09 WARNING line 42: failed logon 1 from 10.0.0.7"},
      {{LogLevel::error, -1, "", "cannot listen"}, "2024-05-01 20:15:09 ERROR: cannot listen"},
      {{LogLevel::info, 2, "Bo\nb", "notice: a\r\nINFO forged\x1b[2J\x7f"},
       "2024-05-01 20:15:09 INFO line 3 Bo\\x0ab: notice: a\\x0d\\x0aINFO forged\\x1b[2J\\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(when, c.event), c.expected);
}

}  // namespace
