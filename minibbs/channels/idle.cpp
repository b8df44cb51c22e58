// Idle deadlines: a heap of one live entry per armed channel. A key only
// stores its time; the entry, when it falls due, finds the deadline moved and
// queues itself again for the new one. An entry left behind by a re-arm or a
// hang-up is stale; the stale ones are swept out once they outnumber the live.
#include "minibbs/channels/idle.h"

#include <algorithm>
#include <functional>

namespace minibbs {

namespace {
// Stale entries tolerated beyond the live ones before a sweep: a sweep costs
// one pass over the heap, so it comes at most once per this many pushes.
constexpr std::size_t kSweepSlack = 64;
}  // namespace

IdleClock::duration idle_warning_after(std::chrono::seconds limit) {
  const IdleClock::duration minute_before = limit - std::chrono::seconds(60);
  const IdleClock::duration three_quarters = std::chrono::duration_cast<IdleClock::duration>(limit) * 3 / 4;
  return std::max(minute_before, three_quarters);
}

void IdleDeadlines::arm(int channel, std::chrono::seconds limit, IdleClock::time_point now) {
  State& s = channels_[std::size_t(channel)];
  if (s.limit.count() > 0) --armed_;
  s.limit = limit;
  s.last_key = now;
  s.warned = false;
  if (limit.count() > 0) {
    ++armed_;
    push(channel, now + idle_warning_after(limit));
  } else {
    ++s.generation;  // whatever is queued is stale
  }
}

void IdleDeadlines::disarm(int channel) { arm(channel, std::chrono::seconds(0), IdleClock::time_point{}); }

IdleClock::duration IdleDeadlines::idle_for(int channel, IdleClock::time_point now) const {
  const State& s = channels_[std::size_t(channel)];
  return now > s.last_key ? now - s.last_key : IdleClock::duration{};
}

std::optional<IdleClock::time_point> IdleDeadlines::next() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.front().due;
}

bool IdleDeadlines::stale(const Entry& e) const {
  const State& s = channels_[std::size_t(e.channel)];
  return e.generation != s.generation || s.limit.count() <= 0;
}

void IdleDeadlines::push(int channel, IdleClock::time_point due) {
  State& s = channels_[std::size_t(channel)];
  if (heap_.size() >= 2 * armed_ + kSweepSlack) compact();
  heap_.push_back(Entry{due, channel, ++s.generation});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
}

void IdleDeadlines::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
  heap_.pop_back();
}

void IdleDeadlines::compact() {
  std::erase_if(heap_, [this](const Entry& e) { return stale(e); });
  std::make_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
  if (heap_.capacity() > 2 * heap_.size() + kSweepSlack) heap_.shrink_to_fit();
}

std::optional<IdleDeadlines::Due> IdleDeadlines::take_due(IdleClock::time_point now) {
  while (!heap_.empty() && heap_.front().due <= now) {
    const Entry e = heap_.front();
    pop();
    if (stale(e)) continue;  // re-armed or disarmed
    State& s = channels_[std::size_t(e.channel)];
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
