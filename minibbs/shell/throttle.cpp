// Failed-logon and sign-up bookkeeping.
#include "minibbs/shell/throttle.h"

#include "minibbs/channels/address_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace minibbs::shell {

// Counts recent events per address key in time-ordered queues, and builds the logon and sign-up
// limits on those counts. count() and at_least() drop times that have left the window, while
// oldest() drops nothing, so it is called after one of them. A password check reserves a place in
// admit() and ends in settle(), which gives the place back and records a failure. Sign-ups are
// counted at the start and taken back if they fail.
void RecentCounts::expire(std::deque<time_point>& q, time_point now) const {
  while (!q.empty() && now - q.front() >= window_) q.pop_front();
}

int RecentCounts::count(const std::string& key, time_point now) const {
  auto it = times_.find(key);
  if (it == times_.end()) return 0;
  // An event as old as the window is already out: with 900 s, one from second 0 no longer counts
  // at second 900.
  expire(it->second, now);
  return static_cast<int>(it->second.size());
}

void RecentCounts::add(const std::string& key, time_point at) {
  if (times_.size() >= kMaxKeys && !times_.count(key)) {
    // Full: forget expired keys; if none expired, the one whose latest
    // event is oldest. A flood from many addresses cannot grow the table.
    for (auto it = times_.begin(); it != times_.end();) {
      expire(it->second, at);
      it = it->second.empty() ? times_.erase(it) : std::next(it);
    }
    if (times_.size() >= kMaxKeys) {
      auto oldest = std::min_element(times_.begin(), times_.end(), [](auto& a, auto& b) {
        return a.second.back() < b.second.back();
      });
      times_.erase(oldest);
    }
  }
  auto& q = times_[key];
  expire(q, at);
  // Sorted insertion keeps front() the oldest even when times arrive out of order, which expire()
  // and oldest() rely on.
  q.insert(std::upper_bound(q.begin(), q.end(), at), at);
  while (q.size() > per_key_cap_) q.pop_front();
}

void RecentCounts::remove(const std::string& key, time_point at) {
  auto it = times_.find(key);
  if (it == times_.end()) return;
  auto& q = it->second;
  // Only an exact match is removed, and just one of equal times.
  if (auto hit = std::find(q.begin(), q.end(), at); hit != q.end()) q.erase(hit);
  if (q.empty()) times_.erase(it);
}

RecentCounts::time_point RecentCounts::oldest(const std::string& key) const {
  auto it = times_.find(key);
  return it == times_.end() || it->second.empty() ? time_point{} : it->second.front();
}

bool RecentCounts::forget(const std::string& key) { return times_.erase(key) > 0; }

std::vector<std::pair<std::string, int>> RecentCounts::at_least(int n, time_point now) const {
  std::vector<std::pair<std::string, int>> out;
  for (auto& [key, q] : times_) {
    expire(q, now);
    if (int(q.size()) >= n) out.emplace_back(key, int(q.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool LogonThrottle::unblock(const std::string& address) { return failures_.forget(address_key(address)); }

std::vector<std::pair<std::string, LogonThrottle::seconds>> LogonThrottle::blocked_addresses(time_point now) const {
  std::vector<std::pair<std::string, seconds>> out;
  // at_least() has just expired the queues, so oldest() gives a time within the window. With the
  // oldest failure 600.5 s ago, 299.5 s remain and ceil makes it 300.
  for (const auto& [key, count] : failures_.at_least(kAddressLimit, now))
    out.emplace_back(key, std::chrono::ceil<seconds>(failures_.oldest(key) + kWindow - now));
  return out;
}

int LogonThrottle::recent_failures(const std::string& address, time_point now) const {
  return failures_.count(address_key(address), now);
}

LogonThrottle::seconds LogonThrottle::delay_after(int failures_in_call, const std::string& address,
                                                  time_point now) const {
  const int shift = std::clamp(failures_in_call, 1, 5);
  // The second failure of a call, with 3 recent ones from the address, gives 4 + 3 = 7 s.
  const long total = (1L << shift) + recent_failures(address, now);
  return seconds(std::min(total, 60L));
}

LogonThrottle::Admission LogonThrottle::admit(const std::string& address, time_point now) {
  const std::string key = address_key(address);
  const int failures = failures_.count(key, now);
  if (failures >= kAddressLimit) return Admission::refused;
  auto it = under_way_.find(key);
  // With 7 failures and 3 checks under way the sum is 10, so the caller waits and nothing is
  // reserved.
  if (failures + (it == under_way_.end() ? 0 : it->second) >= kAddressLimit) return Admission::wait;
  ++under_way_[key];
  return Admission::go;
}

void LogonThrottle::settle(const std::string& address, bool failed, time_point now) {
  const std::string key = address_key(address);
  // The entry goes at zero, so the map holds only addresses with checks under way.
  if (auto it = under_way_.find(key); it != under_way_.end() && --it->second <= 0) under_way_.erase(it);
  if (failed) failures_.add(key, now);
}

void LogonThrottle::record_failure(const std::string& address, time_point now) {
  failures_.add(address_key(address), now);
}

bool LogonThrottle::blocked(const std::string& address, time_point now) const {
  return recent_failures(address, now) >= kAddressLimit;
}

LogonThrottle::seconds LogonThrottle::retry_after(const std::string& address,
                                                  time_point now) const {
  if (!blocked(address, now)) return seconds(0);
  return std::chrono::ceil<seconds>(failures_.oldest(address_key(address)) + kWindow - now);
}

bool LogonThrottle::sign_up_open(const std::string& address, time_point now) const {
  return sign_up_limit_ <= 0 || sign_ups_.count(address_key(address), now) < sign_up_limit_;
}

bool LogonThrottle::start_sign_up(const std::string& address, time_point now) {
  if (!sign_up_open(address, now)) return false;
  if (sign_up_limit_ > 0) sign_ups_.add(address_key(address), now);
  return true;
}

void LogonThrottle::sign_up_failed(const std::string& address, time_point started) {
  // `started` must be the `now` given to start_sign_up(), since remove() looks for that exact
  // time.
  sign_ups_.remove(address_key(address), started);
}

}  // namespace minibbs::shell
