// Idle time-outs: one deadline per channel in a heap, so a cycle looks only
// at the earliest one and a key costs one stored time. The host arms a
// channel when a caller connects (the logon limit) and again at logon (the
// session limit, also while a form runs); when a deadline falls due the host
// warns the caller or cuts the line (host.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

namespace minibbs {

using IdleClock = std::chrono::steady_clock;

// How long a channel may go without a key. Zero: no limit.
struct IdleLimits {
  std::chrono::seconds logon{0};    // at the logon prompts
  std::chrono::seconds session{0};  // logged on, in a form too
  bool exempt_operators = false;    // holders of the operator key have no limit
};

// When the warning comes for a limit: a minute before the end, or at three
// quarters of a limit shorter than four minutes, whichever is later.
IdleClock::duration idle_warning_after(std::chrono::seconds limit);

class IdleDeadlines {
 public:
  enum class Event : uint8_t { warn, cut };
  struct Due {
    int channel;
    Event event;
    std::chrono::seconds limit;  // the limit in force on the channel
  };

  explicit IdleDeadlines(std::size_t channels) : channels_(channels) {}

  // Starts the channel's clock at `now` with `limit` (zero: none).
  void arm(int channel, std::chrono::seconds limit, IdleClock::time_point now);
  void disarm(int channel);
  // A key: the deadline moves on (the heap entry is corrected when it falls due).
  void key(int channel, IdleClock::time_point now) { channels_[std::size_t(channel)].last_key = now; }
  // Time since the channel's last key (or since it was armed).
  IdleClock::duration idle_for(int channel, IdleClock::time_point now) const;
  bool armed(int channel) const { return channels_[std::size_t(channel)].limit.count() > 0; }

  std::optional<IdleClock::time_point> next() const;
  // The next warning or cut due at `now`, if any; stale entries are dropped and
  // moved deadlines re-queued on the way.
  std::optional<Due> take_due(IdleClock::time_point now);

 private:
  struct State {
    std::chrono::seconds limit{0};
    IdleClock::time_point last_key{};
    IdleClock::time_point warned_key{};  // last_key when the warning went out
    bool warned = false;
    uint64_t generation = 0;  // of the heap entry in force
  };
  struct Entry {
    IdleClock::time_point due;
    int channel;
    uint64_t generation;
    bool operator>(const Entry& o) const { return due > o.due; }
  };
  void push(int channel, IdleClock::time_point due);

  std::vector<State> channels_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
};

}  // namespace minibbs
