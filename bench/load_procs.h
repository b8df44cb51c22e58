// bench_load's callers split over child processes (--procs K): each child
// runs its own epoll loop with its share of the callers, and the parent
// starts every phase in all of them at once, gathers their samples and
// merges them. One process doing the client side of every ssh caller would
// queue one caller's echo behind the others' decryption; real callers each
// have their own machine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace bench_load {

using ns_t = int64_t;

// One timed keystroke: when it was written, how long its echo took, and
// whether a caller of the logon burst typed it (not one of "the others").
struct Sample {
  ns_t sent;
  double us;
  bool burst_caller;
};

// What one generator process saw in one typing phase.
struct PhaseFigures {
  ns_t typed_until = 0;
  ns_t burst_from = 0, burst_to = 0;  // the logon burst's window; burst_to 0: not all logged on
  int64_t keys_sent = 0, writes = 0, bursts = 0, stray = 0, unanswered = 0;
  double cpu_s = 0;        // the process's own CPU during the phase
  double cpu_total_s = 0;  // its CPU since it started
  std::vector<Sample> samples;
};

struct LogonFigures {
  int32_t ready = 0, failed = 0;
};

// Sorted latencies (µs).
struct Stats {
  std::vector<double> us;
  double q(double p) const {
    if (us.empty()) return 0;
    return us[std::min(us.size() - 1, std::size_t(p * double(us.size())))];
  }
  double max() const { return us.empty() ? 0 : us.back(); }
  double mean() const;
};

// Every process's phase as one: samples pooled (quantiles are taken over the
// pool, never averaged), counts summed, the burst window from the first
// process's start to the last one's end.
struct MergedPhase {
  PhaseFigures totals;  // samples left empty
  Stats all, burst_window;
  double cpu_s_max = 0;  // the busiest process's CPU during the phase
};
MergedPhase merge_phases(std::vector<PhaseFigures> parts);

// Share k of n things split `parts` ways: its first index and its count.
std::pair<int, int> share_of(int n, int parts, int k);

// The child's end of its two pipes to the parent.
class ParentLink {
 public:
  ParentLink(int from_parent, int to_parent) : in_(from_parent), out_(to_parent) {}
  void send(const LogonFigures& f);
  void send(const PhaseFigures& f);
  // The start time of the next phase; `meanwhile` runs (briefly) until it comes.
  ns_t wait_for_start(const std::function<void()>& meanwhile);

 private:
  int in_, out_;
};

// The parent's side: forks the children, starts their phases, gathers their
// figures. A child that exits early, fails or sends nothing fails the run.
class Workers {
 public:
  // Each child runs body(k, link) and exits with what it returns.
  Workers(int count, const std::function<int(int k, ParentLink& link)>& body);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void start_all(ns_t t0);
  std::vector<LogonFigures> logons();
  std::vector<PhaseFigures> phases();
  // Waits for every child to exit; any exit but 0 fails the run.
  void finish();

 private:
  struct Child {
    int pid = -1;
    int to_child = -1, from_child = -1;
  };
  [[noreturn]] void fail(std::size_t k, const char* what);
  void read_from(std::size_t k, void* to, std::size_t n);

  std::vector<Child> children_;
};

}  // namespace bench_load
