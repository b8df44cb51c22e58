// The failed-logon throttle, on given time points.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "minibbs/net/admission.h"
#include "minibbs/shell/throttle.h"

namespace {

using namespace minibbs;
using namespace minibbs::shell;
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

// The throttle counts by the same key as the lines per address.
TEST(ThrottleKey, IPv4AsItIsAndIPv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 caller on a dual-stack socket
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.address), c.key) << c.address;
}

// Every address of a /64 shares one count; the next /64 has its own.
TEST(LogonThrottle, AnIPv6Slash64IsOneAddress) {
  LogonThrottle t;
  const std::chrono::steady_clock::time_point t0{};
  for (int i = 0; i < LogonThrottle::kAddressLimit; ++i) t.record_failure("2001:db8:0:7::" + std::to_string(i + 1), t0);
  EXPECT_TRUE(t.blocked("2001:db8:0:7:abcd::99", t0));
  EXPECT_EQ(t.admit("2001:db8:0:7:1:2:3:4", t0), LogonThrottle::Admission::refused);
  EXPECT_EQ(t.admit("2001:db8:0:8::1", t0), LogonThrottle::Admission::go);
}

// Checks count from their start: twelve at once never pass the limit of
// ten; the two over it wait until an answer frees a place (a right one), or
// are refused once the failures alone reach the limit.
TEST(LogonThrottle, ChecksUnderWayCountTowardsTheLimit) {
  using Admission = LogonThrottle::Admission;
  LogonThrottle t;
  const std::chrono::steady_clock::time_point t0{};
  int going = 0, waiting = 0;
  for (int i = 0; i < 12; ++i) {
    const Admission a = t.admit("10.0.0.1", t0);
    going += a == Admission::go;
    waiting += a == Admission::wait;
  }
  EXPECT_EQ(going, LogonThrottle::kAddressLimit);
  EXPECT_EQ(waiting, 2);
  t.settle("10.0.0.1", true, t0);  // a failure keeps its place
  EXPECT_EQ(t.admit("10.0.0.1", t0), Admission::wait);
  t.settle("10.0.0.1", false, t0);  // a right password frees one
  EXPECT_EQ(t.admit("10.0.0.1", t0), Admission::go);
  EXPECT_EQ(t.admit("10.0.0.1", t0), Admission::wait);
  for (int i = 0; i < LogonThrottle::kAddressLimit - 1; ++i) t.settle("10.0.0.1", true, t0);
  EXPECT_EQ(t.recent_failures("10.0.0.1", t0), LogonThrottle::kAddressLimit);
  EXPECT_EQ(t.admit("10.0.0.1", t0), Admission::refused);
  EXPECT_EQ(t.admit("10.0.0.2", t0), Admission::go);
}

TEST(LogonThrottle, SignUpsPerAddressAnHour) {
  const std::chrono::steady_clock::time_point t0{};
  LogonThrottle t;  // the default: three an hour
  for (int i = 0; i < LogonThrottle::kDefaultSignUpsPerHour; ++i)
    EXPECT_TRUE(t.start_sign_up("2001:db8::" + std::to_string(i + 1), t0));
  EXPECT_FALSE(t.sign_up_open("2001:db8::ff", t0));
  EXPECT_FALSE(t.start_sign_up("2001:db8::ff", t0));
  EXPECT_TRUE(t.sign_up_open("10.0.0.2", t0));
  t.sign_up_failed("2001:db8::1", t0);  // an account that could not be made counts not
  EXPECT_TRUE(t.sign_up_open("2001:db8::ff", t0));
  EXPECT_TRUE(t.start_sign_up("2001:db8::ff", t0 + seconds(10)));
  EXPECT_FALSE(t.sign_up_open("2001:db8::ff", t0 + seconds(3599)));
  EXPECT_TRUE(t.sign_up_open("2001:db8::ff", t0 + seconds(3600)));  // the first ones expired
  LogonThrottle unlimited(0);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(unlimited.start_sign_up("10.0.0.3", t0));
}

}  // namespace
