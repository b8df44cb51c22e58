// Failed-logon bookkeeping.
#include "minibbs/shell/throttle.h"

#include <algorithm>

namespace minibbs::server {

void LogonThrottle::expire(std::deque<time_point>& q, time_point now) const {
  while (!q.empty() && now - q.front() >= kWindow) q.pop_front();
}

int LogonThrottle::recent_failures(const std::string& address, time_point now) const {
  auto it = failures_.find(address);
  if (it == failures_.end()) return 0;
  expire(it->second, now);
  return static_cast<int>(it->second.size());
}

LogonThrottle::seconds LogonThrottle::delay_after(int failures_in_call, const std::string& address,
                                                  time_point now) const {
  const int shift = std::clamp(failures_in_call, 1, 5);
  const long total = (1L << shift) + recent_failures(address, now);
  return seconds(std::min(total, 60L));
}

void LogonThrottle::record_failure(const std::string& address, time_point now) {
  if (failures_.size() >= kMaxAddresses && !failures_.count(address)) {
    // Full: forget expired addresses; if none expired, the one whose latest
    // failure is oldest. A flood from many addresses cannot grow the table.
    for (auto it = failures_.begin(); it != failures_.end();) {
      expire(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    if (failures_.size() >= kMaxAddresses) {
      auto oldest = std::min_element(failures_.begin(), failures_.end(), [](auto& a, auto& b) {
        return a.second.back() < b.second.back();
      });
      failures_.erase(oldest);
    }
  }
  auto& q = failures_[address];
  expire(q, now);
  q.push_back(now);
  while (q.size() > static_cast<std::size_t>(kAddressLimit)) q.pop_front();
}

bool LogonThrottle::blocked(const std::string& address, time_point now) const {
  return recent_failures(address, now) >= kAddressLimit;
}

LogonThrottle::seconds LogonThrottle::retry_after(const std::string& address,
                                                  time_point now) const {
  if (!blocked(address, now)) return seconds(0);
  const auto& q = failures_.at(address);
  return std::chrono::ceil<seconds>(q.front() + kWindow - now);
}

}  // namespace minibbs::server
