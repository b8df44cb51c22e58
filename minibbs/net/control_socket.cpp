// The control socket's listener, its connections and the commands' client side.
#include "minibbs/net/control_socket.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace minibbs::net {
namespace {

// No client's tag can equal this: a client is tagged with its descriptor, a non-negative int.
constexpr uint64_t kListenTag = ~uint64_t(0);

// Shared by the listener and the commands' side, so both refuse the same paths. On false only
// `error` is of use.
bool socket_address(const std::filesystem::path& file, sockaddr_un* addr, std::string* error) {
  const std::string s = file.string();
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // The path must leave room for its ending NUL, which the zeroed struct supplies. With Linux's
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (s.size() >= sizeof addr->sun_path) {
    *error = "the control socket's path " + s + " is longer than " +
             std::to_string(sizeof addr->sun_path - 1) + " bytes; use a shorter data directory";
    return false;
  }
  std::memcpy(addr->sun_path, s.data(), s.size());
  return true;
}

// A client that connects at all: a live server is on the socket.
bool someone_listens(const sockaddr_un& addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting is the whole probe: it closes without a request, which a server using this class
  // sees as an input end in read_from.
  const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return live;
}

}  // namespace

ControlSocket::~ControlSocket() {
  for (auto& c : clients_) close(c.fd);
  // open() keeps this descriptor only once bind and listen have succeeded, so an open() refused
  // because another server answers leaves that server's file alone.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool ControlSocket::open(const std::filesystem::path& dir, Handler handler, std::string* error) {
  handler_ = std::move(handler);
  const auto file = dir / kControlSocketName;
  sockaddr_un addr;
  if (!socket_address(file, &addr, error)) return false;
  struct stat st {};
  // lstat looks at the entry itself: a symbolic link, even one to a socket, counts as no socket
  // and is left in place.
  if (lstat(file.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = file.string() + " is there and is no socket; move it away";
      return false;
    }
    if (someone_listens(addr)) {
      *error = "a server already answers on " + file.string();
      return false;
    }
    // bind fails on a path that exists, so the stale file has to go first.
    unlink(file.c_str());  // left by a server that is gone
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::string("cannot make the control socket: ") + std::strerror(errno);
    return false;
  }
  // Made 0600 from the start: no moment in which another user could connect.
  const mode_t saved = umask(0177);
  // bind creates the file with mode 0777 less the umask: 0777 & ~0177 = 0600. The umask belongs to
  // the whole process, so it is put back straight after.
  const int bound = bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  umask(saved);
  if (bound != 0 || listen(listen_fd_, 16) != 0) {
    *error = "cannot listen on " + file.string() + ": " + std::strerror(bound != 0 ? bind_errno : errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Set before the epoll steps: if they fail, the destructor still closes the listener and removes
  // this file.
  path_ = file;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  if (epoll_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
    *error = std::string("cannot watch the control socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void ControlSocket::serve() {
  epoll_event events[kMaxControlClients + 1];
  // The array holds eight clients and the listener. The zero timeout makes this a poll, and an
  // error (-1) simply skips the loop.
  const int n = epoll_wait(epoll_fd_, events, int(kMaxControlClients + 1), 0);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kListenTag) {
      accept_clients();
      continue;
    }
    const int fd = int(events[i].data.u64);
    // Looked up by descriptor, because accepting earlier in this batch may have dropped the
    // client; an event that matches nobody is passed over.
    for (std::size_t k = 0; k < clients_.size(); ++k) {
      if (clients_[k].fd != fd) continue;
      Client& c = clients_[k];
      if (!c.answered) read_from(c);
      // A reply just made is tried at once, without another turn of the loop. drop() erases from
      // the vector, so `c` and `k` are not used after it.
      if (c.answered && !write_to(c)) drop(k);
      break;
    }
  }
}

void ControlSocket::accept_clients() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Usually EAGAIN, the queue being empty. The listener is level-triggered, so connections still
    // waiting are reported again on the next serve().
    if (fd < 0) return;
    // Only the server's own user (and root) may command it, whatever the
    // file's mode has become.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the peer connected; the client does not supply
    // them in its request.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != geteuid() && cred.uid != 0)) {
      static constexpr char refused[] = "ERROR not allowed: another user\n";
      [[maybe_unused]] ssize_t w = ::send(fd, refused, sizeof refused - 1, MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    // New clients go to the back, so index 0 is the oldest. Making room before the push keeps the
    // list within kMaxControlClients.
    if (clients_.size() >= kMaxControlClients) drop(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint64_t(fd);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      continue;
    }
    clients_.push_back(Client{fd, {}, {}, 0, false});
  }
}

// Gathers input across calls until there is one answer to give: the handler's reply or an error.
// On EAGAIN the partial line stays in `c.in` for the next event.
void ControlSocket::read_from(Client& c) {
  char buf[512];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // gone before a whole line: answered into the void, then dropped
      answer(c, "ERROR the request ended without a newline\n");
      return;
    }
    c.in.append(buf, std::size_t(n));
    if (const auto nl = c.in.find('\n'); nl != std::string::npos) {
      // A view into `c.in`, good for the handler's call because the buffer is not touched
      // meanwhile. Bytes after the newline are ignored.
      std::string_view line(c.in.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      answer(c, handler_(line));
      return;
    }
    // Checked only while no newline has come: 1024 buffered bytes may still grow, 1025 are
    // refused.
    if (c.in.size() > kMaxControlRequest) {
      answer(c, "ERROR the request is longer than " + std::to_string(kMaxControlRequest) + " bytes\n");
      return;
    }
  }
}

// Turns the connection from reading to writing for good: `answered` is never cleared, and the
// epoll set now reports room to write instead of input.
void ControlSocket::answer(Client& c, std::string reply) {
  c.answered = true;
  c.out = std::move(reply);
  c.sent = 0;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = uint64_t(c.fd);
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Continues from `c.sent`, so a long reply may take several events. False covers both a finished
// reply and a failed send, since the client is dropped either way.
bool ControlSocket::write_to(Client& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // room later
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    c.sent += std::size_t(n);
  }
  return false;  // all written: the close tells the client the reply is whole
}

void ControlSocket::drop(std::size_t i) {
  // What the client sent past its request is read away first: closing with
  // unread input would reset the connection and could lose the reply.
  char sink[4096];
  // Bounded at 16 reads of 4096 bytes, 64 KiB in all, so a client that keeps sending cannot hold
  // the loop here.
  for (int rounds = 0; rounds < 16 && recv(clients_[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++rounds) {
  }
  close(clients_[i].fd);  // also takes it out of the epoll set
  // Erasing keeps the others in order of arrival, which drop(0) relies on.
  clients_.erase(clients_.begin() + std::ptrdiff_t(i));
}

std::optional<std::string> ask_server(const std::filesystem::path& dir, std::string_view request,
                                      std::string* error) {
  // An empty error beside nullopt is how the caller tells "no server runs here" from a failure.
  error->clear();
  sockaddr_un addr;
  if (!socket_address(dir / kControlSocketName, &addr, error)) return std::nullopt;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may change errno.
    const int e = errno;
    close(fd);
    if (e != ENOENT && e != ECONNREFUSED) {
      *error = "cannot reach the server on " + (dir / kControlSocketName).string() + ": " + std::strerror(e);
    }
    return std::nullopt;  // no server there (or, with an error, none that lets us in)
  }
  // A server that stops answering must not hang the command for ever.
  timeval limit{30, 0};
  // The limit holds for each send or recv, not the whole exchange; one that runs out fails with
  // EAGAIN and ends in the error paths below.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string line(request);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("the server did not take the request: ") + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    done += std::size_t(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("no whole answer from the server: ") + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    // The server's close marks the end of the reply, which carries no length.
    if (n == 0) break;
    reply.append(buf, std::size_t(n));
  }
  close(fd);
  // An empty reply, from a server that closed without answering, fails this test too. An "ERROR"
  // reply passes and is returned as a reply.
  if (reply.rfind("OK", 0) != 0 && reply.rfind("ERROR", 0) != 0) {
    *error = "the server's answer was not understood";
    return std::nullopt;
  }
  return reply;
}

}  // namespace minibbs::net
