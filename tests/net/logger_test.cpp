// The server's log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "minibbs/net/logger.h"

namespace {

using namespace minibbs::shell;
using namespace minibbs::net;

// One event is one line whatever it holds, numbered as the screens number lines.
TEST(LogLine, NamesTimeLevelLineAndUserAndStaysOneLine) {
  std::tm t{};
  t.tm_year = 124, t.tm_mon = 4, t.tm_mday = 1, t.tm_hour = 20, t.tm_min = 15, t.tm_sec = 9;
  const std::time_t when = timegm(&t);  // the log's times are UTC, whatever the zone
  struct Case {
    LogEvent event;
    const char* expected;
  } const cases[] = {
      {{LogLevel::info, 0, "Sysop", "logged on from 127.0.0.1"},
       "2024-05-01 20:15:09 UTC INFO line 1 Sysop: logged on from 127.0.0.1"},
      {{LogLevel::warning, 41, "", "failed logon 1 from 10.0.0.7"},
       "2024-05-01 20:15:09 UTC WARNING line 42: failed logon 1 from 10.0.0.7"},
      {{LogLevel::error, -1, "", "cannot listen"}, "2024-05-01 20:15:09 UTC ERROR: cannot listen"},
      {{LogLevel::info, 2, "Bo\nb", "notice: a\r\nINFO forged\x1b[2J\x7f"},
       "2024-05-01 20:15:09 UTC INFO line 3 Bo\\x0ab: notice: a\\x0d\\x0aINFO forged\\x1b[2J\\x7f"},
      // C1 controls, as raw bytes and as UTF-8 (U+009B is an 8-bit CSI), and other non-ASCII.
      {{LogLevel::info, -1, "\xc3\xa9", "origin \x9b" "2J \xc2\x9b" "2J caf\xc3\xa9 \xff"},
       "2024-05-01 20:15:09 UTC INFO \\xc3\\xa9: origin \\x9b" "2J \\xc2\\x9b" "2J caf\\xc3\\xa9 \\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(when, c.event), c.expected);
}

// A caller's 20,000-byte string makes a line of the cap at most, marked as
// cut, and an escape is never cut in half.
TEST(LogLine, LongTextIsCutAtTheCapAndMarked) {
  const std::string plain(20000, 'a'), escaped(20000, '\x9b');
  for (const std::string* text : {&plain, &escaped}) {
    const std::string line = format_log_line(0, {LogLevel::info, 0, "Bob", *text});
    EXPECT_LE(line.size(), kMaxLogLine);
    EXPECT_GT(line.size(), kMaxLogLine - 8);
    ASSERT_EQ(line.substr(line.size() - kCutMark.size()), kCutMark);
    const std::string body = line.substr(0, line.size() - kCutMark.size());
    if (text == &escaped) {
      EXPECT_EQ(body.substr(body.size() - 4), "\\x9b");
    }
  }
  const std::string user_too_long = format_log_line(0, {LogLevel::info, 0, plain, "text"});
  EXPECT_LE(user_too_long.size(), kMaxLogLine);
  EXPECT_EQ(user_too_long.substr(user_too_long.size() - kCutMark.size()), kCutMark);
  // Just under the cap: whole, no mark.
  const std::string fits = format_log_line(0, {LogLevel::info, -1, "", std::string(900, 'b')});
  EXPECT_EQ(fits.find(kCutMark), std::string::npos);
  EXPECT_EQ(fits.substr(fits.size() - 900), std::string(900, 'b'));
}

// The first refusal of an address is logged; the rest of the interval is one
// count line per address and reason, and a refusal after it starts again.
TEST(RefusalSummary, OneLinePerAddressAndReasonPerInterval) {
  using namespace std::chrono_literals;
  RefusalSummary summary;
  const RefusalSummary::time_point t0{};
  EXPECT_TRUE(summary.first("127.0.0.5", "too many from this address", t0));
  for (int i = 0; i < 4812; ++i) EXPECT_FALSE(summary.first("127.0.0.5", "too many from this address", t0 + 1s));
  EXPECT_TRUE(summary.first("127.0.0.5", "all lines are busy", t0 + 2s));  // another reason
  EXPECT_TRUE(summary.first("127.0.0.6", "too many from this address", t0 + 2s));
  EXPECT_FALSE(summary.first("127.0.0.6", "too many from this address", t0 + 3s));
  EXPECT_TRUE(summary.due(t0 + 59s).empty());
  EXPECT_EQ(summary.due(t0 + RefusalSummary::kInterval),
            std::vector<std::string>{"127.0.0.5: 4,812 more connections refused in the last 60 s "
                                     "(too many from this address)"});
  EXPECT_EQ(summary.due(t0 + 2s + RefusalSummary::kInterval),
            std::vector<std::string>{"127.0.0.6: 1 more connection refused in the last 60 s "
                                     "(too many from this address)"});
  EXPECT_TRUE(summary.first("127.0.0.5", "too many from this address", t0 + 61s));

  // A refusal that comes after the interval but before due() ends the count
  // there: it is not lost.
  EXPECT_FALSE(summary.first("127.0.0.5", "too many from this address", t0 + 62s));
  EXPECT_TRUE(summary.first("127.0.0.5", "too many from this address", t0 + 200s));
  EXPECT_EQ(summary.due(t0 + 200s),
            std::vector<std::string>{"127.0.0.5: 1 more connection refused in the last 60 s "
                                     "(too many from this address)"});
}

// However many addresses flood, the table stays bounded: those beyond it are
// counted together.
TEST(RefusalSummary, AddressesBeyondTheTableAreCountedTogether) {
  RefusalSummary summary;
  const RefusalSummary::time_point t0{};
  for (std::size_t i = 0; i < RefusalSummary::kMaxAddresses; ++i)
    ASSERT_TRUE(summary.first("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "busy", t0));
  EXPECT_TRUE(summary.first("10.9.0.1", "busy", t0));   // the first beyond: logged as "other addresses"
  EXPECT_FALSE(summary.first("10.9.0.2", "busy", t0));
  EXPECT_FALSE(summary.first("10.9.0.3", "busy", t0));
  const auto lines = summary.due(t0 + RefusalSummary::kInterval);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "other addresses: 2 more connections refused in the last 60 s (busy)");
}

}  // namespace
