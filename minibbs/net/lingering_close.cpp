// Sockets on their way out, read and dropped until the peer closes.
#include "minibbs/net/lingering_close.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace minibbs::net {

namespace {

// Reads what waits and drops it: true once the peer has closed (or the
// socket failed), false while it may still send.
bool read_away(int fd) {
  char sink[4096];
  for (int i = 0; i < 4; ++i) {  // bounded: a peer that floods waits for its deadline
    const ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  return false;
}

}  // namespace

void LingeringCloses::add(int fd, bool watched, Clock::time_point now) {
  if (fd < 0) return;
  if (int(waiting_.size()) >= kMaxLingering || shutdown(fd, SHUT_WR) != 0) {
    close(fd);  // closing leaves the epoll set too
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = tag_base_ + uint64_t(fd);
  if (epoll_ctl(epoll_fd_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(fd);
    return;
  }
  waiting_.push_back({fd, now + kLingerTime});
}

void LingeringCloses::ready(uint64_t tag) {
  const int fd = int(tag - tag_base_);
  const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.fd == fd; });
  if (it == waiting_.end()) return;
  if (read_away(fd)) close_at(std::size_t(it - waiting_.begin()));
}

void LingeringCloses::expire(Clock::time_point now) {
  while (!waiting_.empty() && waiting_.front().close_by <= now) close_at(0);
}

std::optional<LingeringCloses::Clock::time_point> LingeringCloses::next_deadline() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().close_by;
}

void LingeringCloses::drain_for(std::chrono::milliseconds most) {
  const auto until = Clock::now() + most;
  while (!waiting_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> fds;
    for (const auto& w : waiting_) fds.push_back({w.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), int(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
    for (std::size_t i = fds.size(); i-- > 0;)
      if (fds[i].revents && read_away(fds[i].fd)) close_at(i);
  }
  close_all();
}

void LingeringCloses::close_all() {
  for (const auto& w : waiting_) close(w.fd);
  waiting_.clear();
}

void LingeringCloses::close_at(std::size_t i) {
  close(waiting_[i].fd);
  waiting_.erase(waiting_.begin() + std::ptrdiff_t(i));
}

}  // namespace minibbs::net
