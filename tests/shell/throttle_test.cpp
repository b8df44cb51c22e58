// The failed-logon throttle, on given time points.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "minibbs/shell/throttle.h"

namespace {

using namespace minibbs::server;
using std::chrono::seconds;

TEST(LogonThrottle, DelaysGrowAndAnAddressWithManyFailuresIsRefusedForAWhile) {
  LogonThrottle t;
  const std::chrono::steady_clock::time_point t0{};
  EXPECT_EQ(t.delay_after(1, "a", t0), seconds(2));
  EXPECT_EQ(t.delay_after(2, "a", t0), seconds(4));
  for (int i = 0; i < 5; ++i) t.record_failure("a", t0);
  EXPECT_EQ(t.delay_after(1, "a", t0), seconds(7));  // each recent failure adds a second
  EXPECT_EQ(t.delay_after(2, "b", t0), seconds(4));  // other addresses are not slowed
  EXPECT_FALSE(t.blocked("a", t0));
  for (int i = 0; i < 5; ++i) t.record_failure("a", t0 + seconds(60));
  EXPECT_TRUE(t.blocked("a", t0 + seconds(60)));
  EXPECT_FALSE(t.blocked("b", t0 + seconds(60)));
  // The first five expire 15 minutes after they were made; then it opens again.
  EXPECT_EQ(t.retry_after("a", t0 + seconds(60)), seconds(14 * 60));
  EXPECT_TRUE(t.blocked("a", t0 + seconds(15 * 60 - 1)));
  EXPECT_FALSE(t.blocked("a", t0 + seconds(15 * 60)));
  EXPECT_EQ(t.recent_failures("a", t0 + seconds(15 * 60)), 5);
  EXPECT_EQ(t.delay_after(2, "z", t0 + seconds(15 * 60)), seconds(4));
}

TEST(LogonThrottle, DelayIsCappedAndTheTableIsBounded) {
  LogonThrottle t;
  const std::chrono::steady_clock::time_point t0{};
  for (int i = 0; i < 9; ++i) t.record_failure("a", t0);
  EXPECT_EQ(t.delay_after(5, "a", t0), seconds(41));
  EXPECT_EQ(t.delay_after(50, "a", t0), seconds(41));  // the shift itself is bounded
  // A flood from many addresses pushes the oldest out rather than growing.
  // (all within the window, so nothing expires on its own)
  for (std::size_t i = 0; i < LogonThrottle::kMaxAddresses + 10; ++i) {
    t.record_failure("10.0." + std::to_string(i),
                     t0 + std::chrono::milliseconds(1 + static_cast<long>(i)));
  }
  EXPECT_EQ(t.recent_failures("a", t0 + seconds(10)), 0);
  EXPECT_EQ(t.recent_failures("10.0.0", t0 + seconds(10)), 0);
  EXPECT_EQ(t.recent_failures("10.0." + std::to_string(LogonThrottle::kMaxAddresses + 9),
                              t0 + seconds(10)), 1);
}

}  // namespace
