// How failed logons slow a caller down: a growing delay between the attempts
// of one call, the call ended after the third failure, and an address with
// many recent failures refused for a while; and how many accounts one
// address may make an hour. Pure logic on given time points.
//
// Addresses are counted by their key (address_key, channels/address_key.h): an IPv4 address as it
// is, an IPv6 address by its /64, since one subscriber gets a whole /64.
// An attempt counts from the moment it starts, not when its answer comes
// back, so attempts running at once can never pass the limit together: with
// the failures and the checks under way at the limit, the next check waits
// for one of those to end (a right password frees its place).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace minibbs::shell {

// Times of recent events per key, within a window, with a bounded table.
class RecentCounts {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  RecentCounts(std::chrono::seconds window, std::size_t per_key_cap)
      : window_(window), per_key_cap_(per_key_cap) {}

  int count(const std::string& key, time_point now) const;
  void add(const std::string& key, time_point at);
  // Forgets one event recorded at `at` (an attempt that turned out well).
  void remove(const std::string& key, time_point at);
  // When the oldest recent event of the key leaves the window.
  time_point oldest(const std::string& key) const;
  // Forgets every event of the key; false when it had none.
  bool forget(const std::string& key);
  // Each key with at least `at_least` recent events, and their count.
  std::vector<std::pair<std::string, int>> at_least(int at_least, time_point now) const;
  std::chrono::seconds window() const { return window_; }

  static constexpr std::size_t kMaxKeys = 4096;  // memory bound of the table

 private:
  void expire(std::deque<time_point>& q, time_point now) const;
  std::chrono::seconds window_;
  std::size_t per_key_cap_;
  mutable std::unordered_map<std::string, std::deque<time_point>> times_;
};

class LogonThrottle {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using seconds = std::chrono::seconds;

  static constexpr int kAttemptsPerCall = 3;        // the third failure ends the call
  static constexpr int kAddressLimit = 10;          // failures that close an address ...
  static constexpr seconds kWindow{15 * 60};        // ... within this time
  static constexpr int kDefaultSignUpsPerHour = 3;  // new accounts per address an hour
  static constexpr std::size_t kMaxAddresses = RecentCounts::kMaxKeys;

  explicit LogonThrottle(int sign_ups_per_hour = kDefaultSignUpsPerHour)
      : sign_up_limit_(sign_ups_per_hour) {}

  // Delay before the next prompt after `failures_in_call` failed attempts
  // (1 or 2) of this call: 2 s, 4 s, plus one second for each recent failure
  // from the same address, at most 60 s in all.
  seconds delay_after(int failures_in_call, const std::string& address, time_point now) const;

  enum class Admission : uint8_t {
    go,       // counted as under way: start the check, settle() its answer
    wait,     // failures and checks under way at the limit: ask again once one ends
    refused,  // the address is blocked
  };
  // A password check from `address` is about to start.
  Admission admit(const std::string& address, time_point now);
  // The answer of an admitted check: a failure counts from now on.
  void settle(const std::string& address, bool failed, time_point now);
  // A failure counted without a check under way.
  void record_failure(const std::string& address, time_point now);
  // True while the address has kAddressLimit failures within kWindow.
  bool blocked(const std::string& address, time_point now) const;
  // The operator lifts the block of an address (or of its IPv6 /64): its
  // failures are forgotten. False when it had none.
  bool unblock(const std::string& address);
  // The blocked address keys and how long each stays blocked.
  std::vector<std::pair<std::string, seconds>> blocked_addresses(time_point now) const;
  // How long until blocked() turns false (zero when it is false).
  seconds retry_after(const std::string& address, time_point now) const;
  // Recent failures from the address.
  int recent_failures(const std::string& address, time_point now) const;

  // A NEW account from `address` is about to be made: false (nothing
  // counted) when the address made its hourly share already; else counted
  // until sign_up_failed() takes it back. 0 in the limit: no limit.
  bool start_sign_up(const std::string& address, time_point now);
  void sign_up_failed(const std::string& address, time_point started);
  // Whether a sign-up from the address would be taken now.
  bool sign_up_open(const std::string& address, time_point now) const;
  int sign_up_limit() const { return sign_up_limit_; }

 private:
  RecentCounts failures_{kWindow, std::size_t(kAddressLimit)};
  // Checks under way per address key (each connection has one at most).
  std::unordered_map<std::string, int> under_way_;
  int sign_up_limit_;
  RecentCounts sign_ups_{seconds(3600), 1024};
};

}  // namespace minibbs::shell
