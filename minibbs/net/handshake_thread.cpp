#include "minibbs/net/handshake_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace minibbs::net {

HandshakeThread::HandshakeThread() : ready_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

HandshakeThread::~HandshakeThread() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    queue_.clear();  // never started: nothing of theirs is the thread's
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& [ticket, step] : steps_)
    if (step.drop) step.drop();
  if (ready_fd_ >= 0) close(ready_fd_);
}

HandshakeThread::Ticket HandshakeThread::run(Work work, Done done, Drop drop) {
  const Ticket ticket = next_++;
  steps_.emplace(ticket, Step{std::move(done), std::move(drop)});
  {
    std::lock_guard guard(lock_);
    queue_.emplace_back(ticket, std::move(work));
  }
  // Started here, not at construction: the server forks its password helper
  // first, while it has one thread.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      serve_one_here();  // no thread to be had: the step runs on the loop, as it would without one
      return ticket;
    }
  }
  wake_.notify_one();
  return ticket;
}

void HandshakeThread::abandon(Ticket ticket) {
  const auto it = steps_.find(ticket);
  if (it == steps_.end()) return;
  bool queued = false;
  {
    std::lock_guard guard(lock_);
    const auto q = std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) { return e.first == ticket; });
    if (q != queue_.end()) queue_.erase(q), queued = true;
  }
  if (!queued) {
    it->second.abandoned = true;  // running or finished: dropped when delivered
    return;
  }
  Drop drop = std::move(it->second.drop);
  steps_.erase(it);
  if (drop) drop();
}

void HandshakeThread::deliver() {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = read(ready_fd_, &count, sizeof count);
  std::deque<std::pair<Ticket, int>> finished;
  {
    std::lock_guard guard(lock_);
    finished.swap(finished_);
  }
  for (const auto& [ticket, result] : finished) {
    const auto it = steps_.find(ticket);
    if (it == steps_.end()) continue;
    Step step = std::move(it->second);
    steps_.erase(it);
    // A done may start the owner's next step (run() inserts): the entry is
    // gone before it is called.
    if (step.abandoned) {
      if (step.drop) step.drop();
    } else if (step.done) {
      step.done(result);
    }
  }
}

void HandshakeThread::serve_one_here() {
  std::pair<Ticket, Work> next;
  {
    std::lock_guard guard(lock_);
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  finish(next.first, next.second());
}

void HandshakeThread::finish(Ticket ticket, int result) {
  {
    std::lock_guard guard(lock_);
    finished_.emplace_back(ticket, result);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(ready_fd_, &one, sizeof one);
}

void HandshakeThread::serve() {
  for (;;) {
    std::pair<Ticket, Work> next;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    finish(next.first, next.second());
  }
}

}  // namespace minibbs::net
