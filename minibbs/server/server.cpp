// The event loop and the connections.
#include "minibbs/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "minibbs/server/data_dir.h"
#include "minibbs/server/control_commands.h"
#include "minibbs/server/control_socket.h"
#include "minibbs/server/logger.h"
#include "minibbs/server/passwords.h"
#include "minibbs/server/shell.h"
#include "minibbs/telnet/telnet.h"

namespace minibbs::server {
namespace {

int g_signal_pipe[2] = {-1, -1};

// The pipe carries 'h' for SIGHUP (the log file is opened again) and 's'
// for the signals that stop the server.
extern "C" void on_signal(int signo) {
  const char b = signo == SIGHUP ? 'h' : 's';
  const int saved = errno;
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void log_line(std::string_view line, LogLevel level = LogLevel::info) {
  server_log().write({level, -1, {}, line});
}

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string peer_name(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, host, sizeof host);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, host, sizeof host);
  }
  return host;
}

class Server;

// One caller's connection: its socket, telnet parser and output buffer.
class Connection final : public telnet::Sink {
 public:
  Connection(Server& server, int socket_fd, int line, std::string from, int port)
      : server_(server), fd(socket_fd), channel(line), address(std::move(from)),
        peer(address + ":" + std::to_string(port)), parser(*this) {}
  ~Connection() override {
    if (fd >= 0) close(fd);
  }

  void on_data(std::span<const uint8_t> bytes) override;
  void on_send(std::span<const uint8_t> bytes) override;
  void on_window_size(int columns, int rows) override;
  void on_terminal_type(std::string_view name) override;
  void on_error(telnet::Error e, std::string_view detail) override;

  // Writes once what is waiting; false when the connection failed.
  bool write_once();
  bool pending() const { return sent < out.size(); }

  Server& server_;
  int fd;
  int channel;
  std::string address;  // the caller's address, for the logon throttle
  std::string peer;     // address:port, for the log
  telnet::Parser parser;
  std::string out;        // telnet bytes not yet written ...
  std::size_t sent = 0;   // ... from this offset
  bool closing = false;   // flush what is waiting, then close
  bool cut_off = false;   // over the output bound: close at once
  bool hung_up = false;   // the host has hung the channel up already
  const char* reason = "closed by the host";  // logged when a closing connection goes
  int errors_logged = 0;  // protocol faults logged (a few per connection)
  bool queued = false;    // on the server's list of connections to write or close this turn
  bool want_write = false;  // the socket is watched for room to write
  std::chrono::steady_clock::time_point close_by{};
};

class Server final : public Sink, public ShellServices {
 public:
  explicit Server(const ServeOptions& options) : options_(options) {}
  int run();

  // Host Sink
  void on_output(int channel, std::string_view bytes) override;
  void on_hang_up(int channel) override;
  // ShellServices
  void submit(PasswordJob job) override { workers_->submit(std::move(job)); }
  void call_later(std::chrono::milliseconds delay, std::function<void()> fn) override {
    timers_.emplace(clock_.now() + delay, std::move(fn));
  }
  std::chrono::steady_clock::time_point now() const override { return clock_.now(); }
  void log(std::string_view line) override { log_line(line); }
  void log_event(LogLevel level, int channel, std::string_view user, std::string_view text) override {
    server_log().write({level, channel, user, text});
  }

  Host& host() { return *host_; }
  bool host_ready() const { return host_ready_; }
  // Puts the connection on this turn's list of those to write or close.
  void touch(Connection& c);

 private:
  bool listen_socket();
  void accept_callers();
  void read_from(Connection& c);
  void close_connection(int channel, const char* why);
  void run_timers();
  int poll_timeout() const;
  void shut_down();
  // Watches the socket for input (unless closing) and, while output waits
  // after a short write, for room to write.
  void watch(Connection& c, bool write);
  void finish_turn();
  bool open_control_socket();
  // The signal pipe: false when a stopping signal came.
  bool take_signals();

  const ServeOptions& options_;
  SystemClock clock_;
  std::unique_ptr<Host> host_;
  std::optional<DataDirLock> data_lock_;  // one server per data directory
  std::unique_ptr<PasswordWorker> workers_;
  LogonThrottle throttle_;
  std::unique_ptr<BbsShell> shell_;
  std::unique_ptr<ControlContext> control_context_;
  ControlSocket control_;
  std::vector<std::unique_ptr<Connection>> connections_;  // by channel
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  bool host_ready_ = false;
  std::vector<int> touched_;  // channels to write or close at the end of the turn
  std::vector<int> work_;     // the list being worked through
  std::vector<int> closing_;  // channels closing, to be closed by their deadline
};

// Epoll data for the three fixed descriptors; connections carry their channel.
constexpr uint64_t kListenTag = ~uint64_t(0), kSignalTag = kListenTag - 1, kWorkersTag = kListenTag - 2,
                   kControlTag = kListenTag - 3;

void Connection::on_data(std::span<const uint8_t> bytes) {
  if (closing || cut_off) return;
  server_.host().receive(channel, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                   bytes.size()));
}

void Connection::on_send(std::span<const uint8_t> bytes) {
  if (cut_off) return;
  server_.touch(*this);
  if (out.size() - sent + bytes.size() > kOutputBound) {
    cut_off = true;  // acted on after this turn's calls have returned
    return;
  }
  if (sent > 0 && sent == out.size()) {
    out.clear();
    sent = 0;
  }
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Connection::on_window_size(int columns, int rows) {
  // 0 means "unknown" in NAWS; absurd sizes are a client's fault. Either way
  // the last good size (or 80x24) stays.
  if (columns < 20 || rows < 5 || columns > 1000 || rows > 1000) return;
  server_.host().set_screen_size(channel, columns, rows);
}

void Connection::on_terminal_type(std::string_view name) {
  server_.host().set_terminal_type(channel, name);
  log_line(peer + ": terminal type " + std::string(name) + ", served as " +
           server_.host().terminal_kind(channel));
}

void Connection::on_error(telnet::Error e, std::string_view detail) {
  if (errors_logged++ < 3) {
    log_line(peer + ": telnet " + std::string(telnet::error_name(e)) + ": " + std::string(detail),
             LogLevel::warning);
  }
}

bool Connection::write_once() {
  if (!pending()) return true;
  const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  sent += static_cast<std::size_t>(n);
  if (sent == out.size()) {
    out.clear();
    sent = 0;
  }
  return true;
}

void Server::on_output(int channel, std::string_view bytes) {
  if (channel < 0 || channel >= static_cast<int>(connections_.size())) return;
  if (auto& c = connections_[static_cast<std::size_t>(channel)]; c) c->parser.send(bytes);
}

void Server::on_hang_up(int channel) {
  if (channel < 0 || channel >= static_cast<int>(connections_.size())) return;
  auto& c = connections_[static_cast<std::size_t>(channel)];
  if (!c || c->closing) return;
  c->hung_up = true;
  c->closing = true;
  c->close_by = clock_.now() + std::chrono::seconds(5);
  closing_.push_back(channel);
  watch(*c, c->want_write);
  touch(*c);
  shell_->on_disconnect(channel, "");  // the host hung up: it has logged why
}

void Server::touch(Connection& c) {
  if (c.queued) return;
  c.queued = true;
  touched_.push_back(c.channel);
}

void Server::watch(Connection& c, bool write) {
  epoll_event ev{};
  ev.events = (c.closing ? 0u : uint32_t(EPOLLIN)) | (write ? uint32_t(EPOLLOUT) : 0u);
  ev.data.u64 = uint64_t(c.channel);
  c.want_write = write;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Descriptors the server holds besides one per line: the listening socket,
// the signal pipe, the workers' eventfd, the standard streams, three SQLite
// files with their logs, and room for a refused caller.
constexpr rlim_t kSpareDescriptors = 32;

// Raises the soft descriptor limit to what the lines need when the hard
// limit allows. Without enough, accept would fail on every turn: the loop
// would spin and new callers would wait unanswered. False with a message.
bool enough_descriptors(int channels, std::string* error) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return true;  // nothing known: go on
  const rlim_t need = rlim_t(channels) + kSpareDescriptors;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < need) {
    rlimit raised = r;
    raised.rlim_cur = (r.rlim_max == RLIM_INFINITY || r.rlim_max >= need) ? need : r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < need) {
    *error = std::to_string(channels) + " lines need " + std::to_string(need) +
             " file descriptors, but the limit is " + std::to_string(r.rlim_cur) +
             " (ulimit -n); give fewer --channels or raise the limit";
    return false;
  }
  return true;
}

bool Server::listen_socket() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  if (int r = getaddrinfo(options_.bind.c_str(), port.c_str(), &hints, &found); r != 0) {
    log_line("cannot use bind address \"" + options_.bind + "\": " + gai_strerror(r), LogLevel::error);
    return false;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 64) == 0 && set_nonblocking(fd)) {
      listen_fd_ = fd;
      break;
    }
    const int e = errno;
    close(fd);
    errno = e;
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    log_line("cannot listen on " + options_.bind + ":" + port + ": " + std::strerror(errno), LogLevel::error);
    return false;
  }
  log_line("listening on " + options_.bind + ":" + port + " with " +
           std::to_string(options_.channels) + " lines");
  return true;
}

void Server::accept_callers() {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: nobody else waiting; other errors: try next turn
    const std::string address = peer_name(addr);
    const int port = addr.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int channel = -1;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      if (!connections_[i]) {
        channel = static_cast<int>(i);
        break;
      }
    }
    if (channel < 0) {
      static constexpr char busy[] = "\r\nAll lines are busy. Please call again later.\r\n";
      [[maybe_unused]] ssize_t n = ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
      close(fd);
      log_line(address + ":" + std::to_string(port) + ": all lines are busy, refused");
      continue;
    }
    auto& c = connections_[static_cast<std::size_t>(channel)];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint64_t(channel);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      log_line(address + ":" + std::to_string(port) + ": cannot watch the connection (" +
               std::strerror(errno) + "), refused");
      close(fd);
      continue;
    }
    c = std::make_unique<Connection>(*this, fd, channel, address, port);
    server_log().write({LogLevel::info, channel, {}, c->peer + " connected"});
    host_->set_screen_size(channel, 80, 24);  // until the caller's telnet tells its own
    host_->set_transport(channel, "telnet");
    host_->set_terminal_type(channel, "");
    c->parser.start();
    if (!shell_->on_connect(channel, address)) {
      c->closing = true;
      c->hung_up = true;
      c->reason = "refused: too many failed logons";
      c->close_by = clock_.now() + std::chrono::seconds(5);
      closing_.push_back(channel);
      watch(*c, false);
      touch(*c);
    }
  }
}

void Server::read_from(Connection& c) {
  uint8_t buf[kReadChunk];
  const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n > 0) {
    c.parser.feed(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    close_connection(c.channel, n == 0 ? "hung up" : std::strerror(errno));
  }
}

// Hangs the channel up in the host (a form ends, the module's hang-up routine
// runs) unless it already was, then closes the socket.
void Server::close_connection(int channel, const char* why) {
  auto& c = connections_[static_cast<std::size_t>(channel)];
  if (!c) return;
  server_log().write({LogLevel::info, channel, {}, c->peer + " closed (" + std::string(why) + ")"});
  if (!c->hung_up) {
    c->hung_up = true;
    c->closing = true;
    host_->hang_up(channel);
    shell_->on_disconnect(channel, std::string_view(why) == "hung up" ? "the caller hung up" : why);
  }
  c.reset();
}

void Server::run_timers() {
  const auto now = clock_.now();
  // Timers added while these run (a new delay) wait for a later turn.
  std::vector<std::function<void()>> due;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  for (auto& fn : due) fn();
}

int Server::poll_timeout() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  if (!timers_.empty()) next = timers_.begin()->first;
  if (auto h = host_->next_deadline(); h && (!next || *h < *next)) next = *h;
  if (!touched_.empty()) return 0;  // output made while the last turn closed connections
  for (int channel : closing_) {
    const auto& c = connections_[static_cast<std::size_t>(channel)];
    if (c && c->closing && (!next || c->close_by < *next)) next = c->close_by;
  }
  if (!next) return 1000;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - clock_.now()).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
}

// One write per connection per turn; then whatever must close, closes.
// Output made while this runs (a caller leaving tells the others) waits for
// the next turn, so no connection is written twice in one.
void Server::finish_turn() {
  const auto now = clock_.now();
  for (int channel : closing_) {
    auto& c = connections_[static_cast<std::size_t>(channel)];
    if (c && c->closing && now >= c->close_by) touch(*c);
  }
  work_.swap(touched_);
  for (int channel : work_)
    if (auto& c = connections_[static_cast<std::size_t>(channel)]) c->queued = false;
  for (int channel : work_) {
    auto& c = connections_[static_cast<std::size_t>(channel)];
    if (!c || c->queued) continue;  // gone, or given more output already: next turn
    c->queued = true;  // written now: anything more waits for the next turn
    if (c->cut_off) {
      close_connection(channel, "stopped reading: output over the bound");
      continue;
    }
    if (!c->write_once()) {
      close_connection(channel, "write failed");
      continue;
    }
    if (c->closing && (!c->pending() || now >= c->close_by)) {
      close_connection(channel, c->pending() ? "time-out: output unsent after 5 s" : c->reason);
      continue;
    }
    if (c->pending() != c->want_write) watch(*c, c->pending());
  }
  for (int channel : work_)
    if (auto& c = connections_[static_cast<std::size_t>(channel)]) c->queued = false;
  // Output given meanwhile to connections already written this turn.
  for (int channel : work_)
    if (auto& c = connections_[static_cast<std::size_t>(channel)]; c && c->pending() && !c->want_write)
      touch(*c);
  work_.clear();
  std::erase_if(closing_, [&](int channel) {
    const auto& c = connections_[static_cast<std::size_t>(channel)];
    return !c || !c->closing;
  });
}

void Server::shut_down() {
  log_line("shutting down");
  for (auto& c : connections_) {
    if (c) c->parser.send(std::string_view("\r\n\r\nThe system is shutting down. Goodbye.\r\n"));
  }
  // A short grace for the notices to leave, without waiting on anybody.
  for (int round = 0; round < 20; ++round) {
    bool waiting = false;
    for (auto& c : connections_) {
      if (c && c->pending()) {
        if (!c->write_once()) c->out.clear(), c->sent = 0;
        waiting = waiting || c->pending();
      }
    }
    if (!waiting) break;
    poll(nullptr, 0, 50);
  }
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i]) close_connection(static_cast<int>(i), "shutdown");
  }
  host_->shut_down();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool Server::open_control_socket() {
  control_context_ = std::make_unique<ControlContext>(ControlContext{
      *host_, *shell_,
      [](int channel, std::string_view user, std::string_view text) {
        server_log().write({LogLevel::info, channel, user, text});
      }});
  std::string error;
  if (!control_.open(options_.data_dir, [this](std::string_view request) {
        return run_control_command(*control_context_, request);
      }, &error)) {
    log_line(error, LogLevel::error);
    return false;
  }
  return true;
}

bool Server::take_signals() {
  char got[64];
  bool stop = false;
  for (ssize_t n; (n = read(g_signal_pipe[0], got, sizeof got)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (got[i] != 'h') {
        stop = true;
        continue;
      }
      std::string error;
      if (server_log().reopen(&error)) log_line("log file opened again (SIGHUP)");
      else log_line(error, LogLevel::error);
    }
  }
  return !stop;
}

int Server::run() {
  if (!options_.log_file.empty()) {
    if (std::string error; !server_log().open(options_.log_file, &error)) {
      std::cerr << "minibbs serve: " << error << "\n";
      return 1;
    }
  }
  if (std::string error; !enough_descriptors(options_.channels, &error)) {
    log_line(error, LogLevel::error);
    return 1;
  }
  try {
    HostOptions ho;
    ho.data_dir = options_.data_dir;
    ho.channels = options_.channels;
    ho.flavour = options_.flavour;
    ho.clock = &clock_;
    ho.idle = options_.idle;
    ho.log = [](std::string_view line) { log_line(line, LogLevel::warning); };
    ho.event = [](int channel, std::string_view user, std::string_view text) {
      server_log().write({LogLevel::info, channel, user, text});
    };
    host_ = std::make_unique<Host>(std::move(ho));
  } catch (const HostError& e) {
    log_line(e.what(), LogLevel::error);
    return 1;
  }
  // After the host opened the files, so a directory it cannot use is named for that.
  if (std::string error; !(data_lock_ = DataDirLock::take(options_.data_dir, &error))) {
    log_line(error);
    return 1;
  }
  if (!options_.module.empty()) {
    std::string error;
    if (!host_->load_module(options_.module, &error)) {
      log_line(error, LogLevel::error);
      return 1;
    }
    log_line("module " + options_.module.string() + " loaded: \"" + host_->module_title() + "\"");
  }
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_line(std::string("cannot make the signal pipe: ") + std::strerror(errno), LogLevel::error);
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  workers_ = std::make_unique<PasswordWorker>(2);
  shell_ = std::make_unique<BbsShell>(*host_, *this, throttle_);
  connections_.resize(static_cast<std::size_t>(host_->channel_count()));
  host_->set_sink(this);
  host_->set_shell(shell_.get());
  if (!open_control_socket() || !listen_socket()) {
    host_->shut_down();
    return 1;
  }

  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    log_line(std::string("cannot make the event queue: ") + std::strerror(errno), LogLevel::error);
    host_->shut_down();
    return 1;
  }
  for (auto [fd, tag] : {std::pair{listen_fd_, kListenTag}, std::pair{g_signal_pipe[0], kSignalTag},
                         std::pair{workers_->fd(), kWorkersTag}, std::pair{control_.fd(), kControlTag}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      log_line(std::string("cannot watch a descriptor: ") + std::strerror(errno), LogLevel::error);
      host_->shut_down();
      return 1;
    }
  }

  // Each turn costs what the connections with something to do cost: epoll
  // names the readable ones, and only connections given output (or closing)
  // are written or closed at the end of the turn.
  std::vector<epoll_event> events(256);
  for (;;) {
    const int ready = epoll_wait(epoll_fd_, events.data(), int(events.size()), poll_timeout());
    if (ready < 0 && errno != EINTR) {
      log_line(std::string("epoll_wait failed: ") + std::strerror(errno), LogLevel::error);
      break;
    }
    bool stop = false, accept_now = false;
    for (int i = 0; i < ready; ++i) {
      const uint64_t tag = events[std::size_t(i)].data.u64;
      const uint32_t got = events[std::size_t(i)].events;
      if (tag == kSignalTag) {
        stop = !take_signals();  // SIGINT or SIGTERM; SIGHUP reopens the log
      } else if (tag == kControlTag) {
        control_.serve();
      } else if (tag == kWorkersTag) {
        for (const auto& r : workers_->take()) shell_->on_password_result(r);
      } else if (tag == kListenTag) {
        accept_now = true;
      } else if (tag < connections_.size()) {
        auto& c = connections_[std::size_t(tag)];
        if (!c) continue;  // closed earlier in this turn
        if (got & EPOLLOUT) touch(*c);
        if (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_from(*c);
      }
    }
    if (stop) break;
    if (accept_now) accept_callers();
    host_->run_cycle();
    run_timers();
    finish_turn();
    if (ready == int(events.size())) events.resize(events.size() * 2);
  }
  close(epoll_fd_);
  epoll_fd_ = -1;
  shut_down();
  return 0;
}

}  // namespace

int serve(const ServeOptions& options) {
  Server server(options);
  return server.run();
}

}  // namespace minibbs::server
