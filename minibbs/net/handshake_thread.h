// The costly steps of handshakes (ssh: the key exchange's X25519 and the
// host key's signature, about 0.7 ms of CPU each) run on one thread of their
// own, so a burst of logons does not make the loop's turns long for the
// callers already on. One thread, not a pool: a flood of handshakes costs
// the machine one core at most.
//
// A step is handed over whole: while it runs, what it works on (a libssh
// session) belongs to the thread, and the loop touches it not at all until
// the step's result comes back through fd() and deliver(), on the loop.
// Nothing else of the server runs here: no host, no module, no log.
// The password helper is forked again if it dies, with this thread running:
// the child uses neither OpenSSL nor libssh, so no lock this thread holds at
// that moment can stall it (malloc's and the padding pool's are fork-safe).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace minibbs::net {

class HandshakeThread {
 public:
  using Ticket = uint64_t;
  // Runs on the thread; its result goes to `Done`.
  using Work = std::function<int()>;
  // Runs on the loop, in deliver(), with the work's result.
  using Done = std::function<void(int result)>;
  // Runs on the loop for a step whose owner went away (abandon()) once the
  // thread is done with what the step worked on: frees it.
  using Drop = std::function<void()>;

  HandshakeThread();
  // Waits for the step that runs (one step, about a millisecond), then drops
  // every step left. Owners go first: a step not abandoned by then is dropped
  // too.
  ~HandshakeThread();
  HandshakeThread(const HandshakeThread&) = delete;
  HandshakeThread& operator=(const HandshakeThread&) = delete;

  // Queues a step; the thread starts with the first. Steps run in order.
  Ticket run(Work work, Done done, Drop drop);
  // The step's owner is going: `done` will not be called; `drop` is, on the
  // loop, once the thread no longer works on the step (at once if it has not
  // started).
  void abandon(Ticket ticket);
  // Readable while finished steps wait for deliver(); -1 if none could be made.
  int fd() const { return ready_fd_; }
  // On the loop: each finished step's `done` (or `drop`), in the order they
  // finished; also clears fd()'s readiness.
  void deliver();
  // Steps queued, running or finished and not yet delivered.
  std::size_t pending() const { return steps_.size(); }

 private:
  struct Step {
    Done done;
    Drop drop;
    bool abandoned = false;  // loop only
  };
  void serve();
  void serve_one_here();
  void finish(Ticket ticket, int result);

  int ready_fd_ = -1;  // eventfd
  Ticket next_ = 1;
  std::unordered_map<Ticket, Step> steps_;  // loop only

  std::mutex lock_;  // guards the three below
  std::condition_variable wake_;
  std::deque<std::pair<Ticket, Work>> queue_;
  std::deque<std::pair<Ticket, int>> finished_;
  bool stopping_ = false;
  std::thread thread_;  // started with the first step
};

}  // namespace minibbs::net
