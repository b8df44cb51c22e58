/*
 * Splits a load run over forked processes and brings their results back over a pair of pipes per
 * child. A child waits for a start time on one pipe and writes raw structs on the other; the
 * parent sends the start time to the children, reads their figures in child order and can merge
 * them into one phase. The pipes carry no message types, so the parent must ask for logons and
 * phases in the order in which the children send them. A child that ends early shows up as end of
 * file, which stops the parent's run.
 */
#include "bench/load_procs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench_load {
namespace {

// The fixed part of a phase's message; the samples follow it.
struct PhaseHeader {
  ns_t typed_until, burst_from, burst_to;
  int64_t keys_sent, writes, bursts, stray, unanswered;
  double cpu_s, cpu_total_s;
  // Tells the reader how many Sample records to take from the pipe after this header.
  uint64_t samples;
};

void write_all(int fd, const void* from, std::size_t n) {
  const auto* p = static_cast<const char*>(from);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::fprintf(stderr, "bench_load: a generator process could not write to the parent: %s\n",
                   std::strerror(errno));
      _exit(1);
    }
    p += w;
    n -= std::size_t(w);
  }
}

// false on end of file or error.
bool read_all(int fd, void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

}  // namespace

double Stats::mean() const {
  double s = 0;
  for (double v : us) s += v;
  return us.empty() ? 0 : s / double(us.size());
}

MergedPhase merge_phases(std::vector<PhaseFigures> parts) {
  MergedPhase m;
  PhaseFigures& t = m.totals;
  bool burst_done = true;
  for (const PhaseFigures& p : parts) {
    t.typed_until = std::max(t.typed_until, p.typed_until);
    // Zero means this process saw no burst, so it must not win the minimum: starts of 0, 500 and
    // 300 merge to 300.
    if (p.burst_from) t.burst_from = t.burst_from ? std::min(t.burst_from, p.burst_from) : p.burst_from;
    if (p.burst_from && !p.burst_to) burst_done = false;
    t.burst_to = std::max(t.burst_to, p.burst_to);
    t.keys_sent += p.keys_sent;
    t.writes += p.writes;
    t.bursts += p.bursts;
    t.stray += p.stray;
    t.unanswered += p.unanswered;
    t.cpu_s += p.cpu_s;
    t.cpu_total_s += p.cpu_total_s;
    m.cpu_s_max = std::max(m.cpu_s_max, p.cpu_s);
  }
  // The maximum alone would hide an unfinished burst: ends of 900 and 0 give 900, which goes back
  // to 0 here.
  if (!burst_done) t.burst_to = 0;
  // A keystroke of the others (not the burst's own callers) is in the
  // burst's window if written while any process's burst was still logging
  // on (an unfinished window stays open).
  for (const PhaseFigures& p : parts) {
    for (const Sample& s : p.samples) {
      m.all.us.push_back(s.us);
      if (!s.burst_caller && t.burst_from && s.sent >= t.burst_from && (t.burst_to == 0 || s.sent <= t.burst_to))
        m.burst_window.us.push_back(s.us);
    }
  }
  // Stats::q and Stats::max pick by position, so they need ascending order.
  std::sort(m.all.us.begin(), m.all.us.end());
  std::sort(m.burst_window.us.begin(), m.burst_window.us.end());
  return m;
}

// The first `extra` shares get one item more. For n = 10 and parts = 4, base is 2 and extra is 2,
// giving (0,3), (3,3), (6,2) and (8,2). `parts` must not be zero.
std::pair<int, int> share_of(int n, int parts, int k) {
  const int base = n / parts, extra = n % parts;
  return {k * base + std::min(k, extra), base + (k < extra ? 1 : 0)};
}

void ParentLink::send(const LogonFigures& f) { write_all(out_, &f, sizeof f); }

void ParentLink::send(const PhaseFigures& f) {
  const PhaseHeader h{f.typed_until, f.burst_from, f.burst_to, f.keys_sent, f.writes, f.bursts,
                      f.stray,       f.unanswered, f.cpu_s,    f.cpu_total_s, f.samples.size()};
  write_all(out_, &h, sizeof h);
  write_all(out_, f.samples.data(), f.samples.size() * sizeof(Sample));
}

ns_t ParentLink::wait_for_start(const std::function<void()>& meanwhile) {
  for (;;) {
    pollfd p{in_, POLLIN, 0};
    // A zero timeout returns at once, so `meanwhile` keeps running; a start is noticed only
    // between its calls. A hangup also counts as ready, and the read then finds end of file.
    if (poll(&p, 1, 0) > 0) {
      ns_t t0 = 0;
      if (!read_all(in_, &t0, sizeof t0)) _exit(1);  // the parent is gone
      return t0;
    }
    meanwhile();
  }
}

Workers::Workers(int count, const std::function<int(int k, ParentLink& link)>& body) {
  const pid_t parent = getpid();
  for (int k = 0; k < count; ++k) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "bench_load: pipe: %s\n", std::strerror(errno));
      std::exit(1);
    }
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      std::fprintf(stderr, "bench_load: fork: %s\n", std::strerror(errno));
      std::exit(1);
    }
    if (pid == 0) {
      // A child outlives no parent: it goes with it, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no signal would come; a changed parent pid
      // reveals that.
      if (getppid() != parent) _exit(1);
      // The fork copied the parent's pipe ends for earlier children. Kept open here, they would
      // stop those children from seeing end of file when the parent closes its own.
      for (const Child& c : children_) {
        close(c.to_child);
        close(c.from_child);
      }
      close(down[1]);
      close(up[0]);
      ParentLink link(down[0], up[1]);
      const int rc = body(k, link);
      std::fflush(nullptr);
      // _exit skips the exit handlers and static destructors inherited from the parent, hence the
      // flush by hand just before.
      _exit(rc);
    }
    close(down[0]);
    // While the parent held this write end, reading from a dead child would block instead of
    // reporting end of file.
    close(up[1]);
    children_.push_back({pid, down[1], up[0]});
  }
}

Workers::~Workers() {
  for (Child& c : children_) {
    // A pid of -1 marks a child already reaped; passing it to kill would signal every process the
    // user may signal.
    if (c.pid > 0) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, nullptr, 0);
    }
    close(c.to_child);
    close(c.from_child);
  }
}

void Workers::fail(std::size_t k, const char* what) {
  Child& c = children_[k];
  std::string how = what;
  int status = 0;
  // Its pipe closed: it has ended or is about to; give it a moment.
  for (int i = 0; i < 50 && c.pid > 0; ++i) {
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      how += WIFEXITED(status) ? ", exit status " + std::to_string(WEXITSTATUS(status))
                               : ", killed by signal " + std::to_string(WTERMSIG(status));
      c.pid = -1;
      break;
    }
    // 50 tries 20 ms apart make about one second; a child still running after that is killed
    // below.
    usleep(20000);
  }
  std::fprintf(stderr, "bench_load: generator process %zu of %zu failed (%s)\n", k + 1, children_.size(),
               how.c_str());
  for (Child& other : children_)
    if (other.pid > 0) {
      kill(other.pid, SIGKILL);
      waitpid(other.pid, nullptr, 0);
      other.pid = -1;
    }
  std::exit(1);
}

void Workers::read_from(std::size_t k, void* to, std::size_t n) {
  if (!read_all(children_[k].from_child, to, n)) fail(k, "it ended before sending its figures");
}

void Workers::start_all(ns_t t0) {
  for (const Child& c : children_) write_all(c.to_child, &t0, sizeof t0);
}

std::vector<LogonFigures> Workers::logons() {
  std::vector<LogonFigures> all(children_.size());
  for (std::size_t k = 0; k < children_.size(); ++k) read_from(k, &all[k], sizeof all[k]);
  return all;
}

std::vector<PhaseFigures> Workers::phases() {
  std::vector<PhaseFigures> all(children_.size());
  for (std::size_t k = 0; k < children_.size(); ++k) {
    PhaseHeader h{};
    read_from(k, &h, sizeof h);
    // Checked before the vector is sized from it, so a garbled header cannot ask for a huge
    // allocation.
    if (h.samples > (uint64_t(1) << 32)) fail(k, "it sent a sample count beyond any run");
    PhaseFigures& f = all[k];
    f = {h.typed_until, h.burst_from, h.burst_to, h.keys_sent, h.writes, h.bursts, h.stray, h.unanswered,
         h.cpu_s,       h.cpu_total_s, std::vector<Sample>(std::size_t(h.samples))};
    read_from(k, f.samples.data(), f.samples.size() * sizeof(Sample));
  }
  return all;
}

void Workers::finish() {
  for (std::size_t k = 0; k < children_.size(); ++k) {
    Child& c = children_[k];
    int status = 0;
    if (waitpid(c.pid, &status, 0) != c.pid) fail(k, "waitpid failed");
    // Once reaped, the number may be reused by the system, so the destructor must not signal it.
    c.pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_load: generator process %zu of %zu failed at its end (%s %d)\n", k + 1,
                   children_.size(), WIFEXITED(status) ? "exit status" : "signal",
                   WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      std::exit(1);
    }
  }
}

}  // namespace bench_load
