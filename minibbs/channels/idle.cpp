// Idle deadlines: a heap of one live entry per armed channel. A key only
// stores its time; the entry, when it falls due, finds the deadline moved and
// queues itself again for the new one.
#include "minibbs/channels/idle.h"

#include <algorithm>

namespace minibbs {

IdleClock::duration idle_warning_after(std::chrono::seconds limit) {
  const IdleClock::duration minute_before = limit - std::chrono::seconds(60);
  const IdleClock::duration three_quarters = std::chrono::duration_cast<IdleClock::duration>(limit) * 3 / 4;
  return std::max(minute_before, three_quarters);
}

void IdleDeadlines::arm(int channel, std::chrono::seconds limit, IdleClock::time_point now) {
  State& s = channels_[std::size_t(channel)];
  s.limit = limit;
  s.last_key = now;
  s.warned = false;
  if (limit.count() > 0) push(channel, now + idle_warning_after(limit));
  else ++s.generation;  // whatever is queued is stale
}

void IdleDeadlines::disarm(int channel) { arm(channel, std::chrono::seconds(0), IdleClock::time_point{}); }

IdleClock::duration IdleDeadlines::idle_for(int channel, IdleClock::time_point now) const {
  const State& s = channels_[std::size_t(channel)];
  return now > s.last_key ? now - s.last_key : IdleClock::duration{};
}

std::optional<IdleClock::time_point> IdleDeadlines::next() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().due;
}

void IdleDeadlines::push(int channel, IdleClock::time_point due) {
  State& s = channels_[std::size_t(channel)];
  heap_.push(Entry{due, channel, ++s.generation});
}

std::optional<IdleDeadlines::Due> IdleDeadlines::take_due(IdleClock::time_point now) {
  while (!heap_.empty() && heap_.top().due <= now) {
    const Entry e = heap_.top();
    heap_.pop();
    State& s = channels_[std::size_t(e.channel)];
    if (e.generation != s.generation || s.limit.count() <= 0) continue;  // re-armed or disarmed
    if (s.warned && s.last_key == s.warned_key) {
      const auto cut_at = s.last_key + s.limit;
      if (now < cut_at) {
        push(e.channel, cut_at);
        continue;
      }
      const Due due{e.channel, Event::cut, s.limit};
      arm(e.channel, std::chrono::seconds(0), now);
      return due;
    }
    s.warned = false;  // a key came after the warning (or none was given yet)
    const auto warn_at = s.last_key + idle_warning_after(s.limit);
    if (now < warn_at) {
      push(e.channel, warn_at);
      continue;
    }
    s.warned = true;
    s.warned_key = s.last_key;
    push(e.channel, s.last_key + s.limit);
    return Due{e.channel, Event::warn, s.limit};
  }
  return std::nullopt;
}

}  // namespace minibbs
