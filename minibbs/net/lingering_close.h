// Sockets on their way out: our side shut for writing, what the peer still
// sends read and dropped, closed when the peer closes or after a short time.
//
// A plain close() of a TCP socket whose receive queue holds unread bytes
// sends a reset instead of a FIN, and a client that is still sending (telnet
// option answers, ssh packets in flight) can then lose the last thing the
// server wrote: the busy notice, a goodbye, an ssh disconnect message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace minibbs::net {

class LingeringCloses {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a peer gets to close after our last words.
  static constexpr std::chrono::milliseconds kLingerTime{2000};
  // Sockets lingering at once; past this a socket is closed at once, so a
  // flood of refused connections costs no more descriptors than this.
  static constexpr int kMaxLingering = 32;

  // `tag_base` + the socket's descriptor is its epoll data.
  LingeringCloses(int epoll_fd, uint64_t tag_base) : epoll_fd_(epoll_fd), tag_base_(tag_base) {}
  ~LingeringCloses() { close_all(); }
  LingeringCloses(const LingeringCloses&) = delete;
  LingeringCloses& operator=(const LingeringCloses&) = delete;

  // Takes the socket: shuts our side for writing (what the kernel still
  // holds goes before the FIN) and waits for the peer's end. `watched`:
  // the socket is in the epoll set already (it is changed to our tag).
  void add(int fd, bool watched, Clock::time_point now);
  bool owns(uint64_t tag) const { return tag >= tag_base_ && tag < tag_base_ + (uint64_t(1) << 31); }
  // Epoll reported the socket: read and drop; closed at the peer's end.
  void ready(uint64_t tag);
  // Closes those whose time is up.
  void expire(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;
  std::size_t size() const { return waiting_.size(); }
  // At shutdown: a last bounded wait for the peers' ends, then every close.
  void drain_for(std::chrono::milliseconds most);
  void close_all();

 private:
  struct Waiting {
    int fd;
    Clock::time_point close_by;
  };
  void close_at(std::size_t i);
  int epoll_fd_;
  uint64_t tag_base_;
  std::vector<Waiting> waiting_;  // in order of their deadlines (each kLingerTime after its add)
};

}  // namespace minibbs::net
