// Which callers count as one address, the count each address holds, and
// which address gives a place up to a newcomer.
#include <gtest/gtest.h>

#include "minibbs/net/admission.h"

namespace {

using namespace minibbs;
using namespace minibbs::net;

TEST(AddressKey, IPv4AloneIPv6ByItsSlash64MappedIPv4AsIPv4) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"127.0.0.5", "127.0.0.5"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff::9", "2001:db8:1:2::/64"},   // written another way, the same /64
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},        // the next /64 is another address
      {"::1", "::/64"},
      {"::ffff:192.0.2.9", "192.0.2.9"},               // an IPv4 caller on a dual-stack socket
      {"?", "?"},                                       // not an address: its own key
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.address), c.key) << c.address;
  EXPECT_EQ(address_key("::ffff:192.0.2.9"), address_key("192.0.2.9"));
}

TEST(AddressCounts, AdmitsUpToTheLimitPerKeyAndAgainAfterARelease) {
  AddressCounts counts(2);
  EXPECT_TRUE(counts.admit("10.0.0.1"));
  EXPECT_TRUE(counts.admit("10.0.0.1"));
  EXPECT_FALSE(counts.admit("10.0.0.1"));
  EXPECT_TRUE(counts.admit("10.0.0.2"));  // another address is not held back
  EXPECT_EQ(counts.held("10.0.0.1"), 2);
  counts.release("10.0.0.1");
  EXPECT_TRUE(counts.admit("10.0.0.1"));
  // A release of a key never admitted changes nothing.
  counts.release("10.9.9.9");
  EXPECT_EQ(counts.held("10.9.9.9"), 0);

  AddressCounts unlimited(0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(unlimited.admit("10.0.0.1"));
}

// Places held by callers not logged on: who gives one up to a newcomer.
TEST(YieldingHolder, TheAddressHoldingTwoMoreThanTheNewcomersGivesUpItsOldest) {
  const std::size_t none = ~std::size_t(0);
  const struct {
    const char* what;
    std::vector<Holder> holders;
    const char* newcomer;
    std::size_t gives;  // index, or none
  } cases[] = {
      {"nothing held", {}, "c", none},
      {"the busiest address, its oldest", {{"a", 5}, {"b", 1}, {"a", 3}, {"a", 4}}, "c", 2},
      {"one each: nobody holds two more", {{"a", 1}, {"b", 2}, {"d", 3}}, "c", none},
      {"only one more than the newcomer's", {{"a", 1}, {"a", 2}, {"c", 3}}, "c", none},
      {"two more than the newcomer's", {{"a", 7}, {"a", 2}, {"c", 3}, {"a", 9}}, "c", 1},
      {"the newcomer's own address is the busiest", {{"a", 1}, {"a", 2}, {"b", 3}}, "a", none},
      {"equally busy: the older holder's address", {{"a", 5}, {"a", 6}, {"b", 8}, {"b", 2}}, "c", 3},
      {"busier beats older", {{"b", 1}, {"b", 2}, {"a", 5}, {"a", 6}, {"a", 7}}, "c", 2},
  };
  for (const auto& c : cases) {
    const std::size_t got = yielding_holder(c.holders, c.newcomer);
    EXPECT_EQ(got == c.holders.size() ? none : got, c.gives) << c.what;
  }
}

}  // namespace
