// How failed logons slow a caller down: a growing delay between the attempts
// of one call, the call ended after the third failure, and an address with
// many recent failures refused for a while. Pure logic on given time points.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace minibbs::server {

class LogonThrottle {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using seconds = std::chrono::seconds;

  static constexpr int kAttemptsPerCall = 3;        // the third failure ends the call
  static constexpr int kAddressLimit = 10;          // failures that close an address ...
  static constexpr seconds kWindow{15 * 60};        // ... within this time
  static constexpr std::size_t kMaxAddresses = 4096;  // memory bound of the table

  // Delay before the next prompt after `failures_in_call` failed attempts
  // (1 or 2) of this call: 2 s, 4 s, plus one second for each recent failure
  // from the same address, at most 60 s in all.
  seconds delay_after(int failures_in_call, const std::string& address, time_point now) const;

  void record_failure(const std::string& address, time_point now);
  // True while the address has kAddressLimit failures within kWindow.
  bool blocked(const std::string& address, time_point now) const;
  // How long until blocked() turns false (zero when it is false).
  seconds retry_after(const std::string& address, time_point now) const;
  // Recent failures from the address.
  int recent_failures(const std::string& address, time_point now) const;

 private:
  void expire(std::deque<time_point>& q, time_point now) const;

  // Per address the times of its recent failures, oldest first, at most kAddressLimit.
  mutable std::unordered_map<std::string, std::deque<time_point>> failures_;
};

}  // namespace minibbs::server
