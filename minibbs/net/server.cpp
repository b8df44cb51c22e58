// The event loop: one turn of reads, host work, timers and one write per
// connection, closing connections, signals and shutdown. Listening and
// placing callers on lines: accept.cpp.
#include "minibbs/net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>

#include "minibbs/net/server_loop.h"
#include "minibbs/net/ssh_transport.h"
#include "minibbs/net/telnet_transport.h"
#include "minibbs/net/web_listener.h"
#include "minibbs/ops/data_dir.h"

namespace minibbs::server {

void log_line(std::string_view line, LogLevel level) { server_log().write({level, -1, {}, line}); }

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

// Epoll data of the fixed descriptors; connections carry their slot.
constexpr uint64_t kSignalTag = ~uint64_t(0), kWorkersTag = kSignalTag - 1, kControlTag = kSignalTag - 2;
constexpr uint64_t kListenTag = kSignalTag - 16;  // + the listener's index
constexpr uint64_t kWebTag = uint64_t(1) << 32;   // + the web port's HTTP connection
constexpr uint64_t kLingerTag = uint64_t(2) << 32;  // + the descriptor of a socket closing gently

// Callers told that the lines are busy wait in this many spare slots while
// their transport says so (ssh needs its key exchange first); beyond them a
// caller is closed at once.
constexpr int kBusySlots = 8;
// Connections still in their handshake (ssh: key exchange, about 0.7 ms of
// CPU per step that signs) served per turn; the others wait for the next
// turn (epoll reports them again), so a burst of logons cannot make one turn
// long for the callers already on.
constexpr int kHandshakesPerTurn = 2;
// How long a closing connection may take to write what is queued.
constexpr std::chrono::seconds kCloseTime{5};

// Descriptors an ssh connection holds: its socket and libssh's duplicate.
constexpr rlim_t kSshDescriptors = 2;
// Descriptors the server holds besides the lines': the listening sockets, the
// signal pipe, the workers' eventfd, the standard streams, three SQLite files
// with their logs, the spare slots of callers told the lines are busy, and
// the sockets closing gently.
constexpr rlim_t kSpareDescriptors = 24 + kSshDescriptors * kBusySlots + LingeringCloses::kMaxLingering;

// Raises the soft descriptor limit to what the lines need when the hard
// limit allows. Without enough, accept would fail on every turn: the loop
// would spin and new callers would wait unanswered. False with a message.
bool enough_descriptors(int channels, bool ssh, std::string* error) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return true;  // nothing known: go on
  const rlim_t need = (ssh ? kSshDescriptors : 1) * rlim_t(channels) + kSpareDescriptors;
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

}  // namespace

Server::Server(const ServeOptions& options) : options_(options) {}

Server::~Server() {
  connections_.clear();  // transports before the listeners they came from
  lingering_.reset();
  ssh_.reset();
  web_.reset();
  for (auto& l : listeners_)
    if (l.fd >= 0) close(l.fd);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

void Server::on_output(int channel, std::string_view bytes) {
  if (channel < 0 || channel >= host_->channel_count()) return;
  if (Connection* c = at(channel)) c->send(bytes);
}

void Server::on_hang_up(int channel) {
  if (channel < 0 || channel >= host_->channel_count()) return;
  Connection* c = at(channel);
  if (!c || c->closing) return;
  c->hung_up = true;
  start_closing(*c, "closed by the host");
  shell_->on_disconnect(channel, "");  // the host hung up: it has logged why
}

void Server::logon_answer(int channel, LogonAnswer answer) {
  if (channel < 0 || channel >= host_->channel_count()) return;
  if (Connection* c = at(channel); c && c->transport && !c->closing && !c->gone) {
    c->transport->logon_answer(answer);
    c->after_call();
  }
}

void Server::start_closing(Connection& c, std::string why) {
  if (c.closing) return;
  c.closing = true;
  c.reason = std::move(why);
  c.close_by = clock_.now() + kCloseTime;
  if (c.transport) c.transport->finish();
  waiting_.push_back(c.slot);
  watch(c, c.want_write);
  touch(c);
}

void Server::touch(Connection& c) {
  if (c.queued) return;
  c.queued = true;
  touched_.push_back(c.slot);
}

void Server::watch(Connection& c, bool write) {
  const int fd = c.transport ? c.transport->fd() : -1;
  c.want_write = write;
  if (fd < 0) return;  // closed already (and so out of the epoll set)
  // Input is read while closing too (and dropped): a transport may wait
  // for the peer's end (ssh), and a peer's hang-up ends the wait at once.
  epoll_event ev{};
  ev.events = uint32_t(EPOLLIN) | (write ? uint32_t(EPOLLOUT) : 0u);
  ev.data.u64 = uint64_t(c.slot);
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

// Hangs the channel up in the host (a form ends, the module's hang-up routine
// runs) unless it already was, then closes the socket.
void Server::close_connection(int slot, std::string_view why) {
  auto& owned = connections_[std::size_t(slot)];
  if (!owned) return;
  Connection& c = *owned;
  server_log().write({LogLevel::info, c.channel, {}, c.peer + " closed (" + std::string(why) + ")"});
  if (c.on_line() && !c.hung_up) {
    c.hung_up = true;
    c.closing = true;
    host_->hang_up(c.channel);
    shell_->on_disconnect(c.channel, why == "hung up" ? "the caller hung up" : why);
  }
  if (c.transport) close_gently(*c.transport, true);
  owned.reset();
}

void Server::close_gently(Transport& t, bool watched) {
  const int fd = t.release_socket();
  if (fd < 0) return;
  if (lingering_) lingering_->add(fd, watched, clock_.now());
  else close(fd);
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

int Server::wait_timeout() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  if (!timers_.empty()) next = timers_.begin()->first;
  if (auto h = host_->next_deadline(); h && (!next || *h < *next)) next = *h;
  if (!touched_.empty()) return 0;  // output made while the last turn closed connections
  for (int slot : waiting_) {
    const auto& c = connections_[std::size_t(slot)];
    if (!c) continue;
    const auto by = c->closing ? c->close_by : c->open_by;
    if (!next || by < *next) next = by;
  }
  if (web_) {
    if (auto w = web_->next_deadline(); w && (!next || *w < *next)) next = *w;
  }
  if (lingering_) {
    if (auto l = lingering_->next_deadline(); l && (!next || *l < *next)) next = *l;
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
  for (int slot : waiting_) {
    Connection* c = at(slot);
    if (!c) continue;
    if (c->closing ? now >= c->close_by : (!c->opened && now >= c->open_by)) touch(*c);
  }
  work_.swap(touched_);
  for (int slot : work_)
    if (Connection* c = at(slot)) c->queued = false;
  for (int slot : work_) {
    Connection* c = at(slot);
    if (!c || c->queued) continue;  // gone, or given more output already: next turn
    c->queued = true;  // written now: anything more waits for the next turn
    if (c->gone) {
      close_connection(slot, c->reason);
      continue;
    }
    if (c->cut_off) {
      close_connection(slot, "stopped reading: output over the bound");
      continue;
    }
    if (!c->closing && !c->opened && now >= c->open_by) {
      close_connection(slot, "time-out: no session within " + std::to_string(kOpenTime.count()) + " s");
      continue;
    }
    if (!c->transport->write_once()) {
      close_connection(slot, "write failed");
      continue;
    }
    if (c->gone) {  // the write met the end of the connection
      close_connection(slot, c->reason);
      continue;
    }
    const bool pending = c->transport->queued() > 0 || c->transport->wants_write();
    if (c->closing && ((!pending && c->transport->finished()) || now >= c->close_by)) {
      close_connection(slot, pending ? "time-out: output unsent after " + std::to_string(kCloseTime.count()) + " s"
                                     : c->reason);
      continue;
    }
    if (pending != c->want_write) watch(*c, pending);
  }
  for (int slot : work_)
    if (Connection* c = at(slot)) c->queued = false;
  // Output given meanwhile to connections already written this turn.
  for (int slot : work_)
    if (Connection* c = at(slot); c && (c->gone || c->cut_off ||
                                        (c->transport->queued() > 0 && !c->want_write)))
      touch(*c);
  work_.clear();
  if (lingering_) lingering_->expire(now);
  std::erase_if(waiting_, [&](int slot) {
    const Connection* c = at(slot);
    return !c || (!c->closing && c->opened);
  });
}

void Server::shut_down() {
  log_line("shutting down");
  for (auto& c : connections_) {
    if (c && c->on_line()) host_->goodbye(c->channel, "\n\nThe system is shutting down. Goodbye.\n");
  }
  for (auto& c : connections_) {
    if (c && c->transport && !c->gone) {
      c->closing = true;  // input from now on is dropped
      c->transport->finish();
    }
  }
  // A short grace for the notices to leave (and for ssh clients to close
  // after our close, or they may not show them), without waiting on anybody.
  for (int round = 0; round < 20; ++round) {
    bool waiting = false;
    for (auto& c : connections_) {
      if (!c || !c->transport || c->gone) continue;
      if (c->transport->queued() > 0 || c->transport->wants_write()) {
        if (!c->transport->write_once()) c->gone = true;
      }
      if (!c->gone && !c->transport->finished()) c->transport->readable();
      waiting = waiting || (!c->gone && (c->transport->queued() > 0 || !c->transport->finished()));
    }
    if (!waiting) break;
    poll(nullptr, 0, 50);
  }
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i]) close_connection(static_cast<int>(i), "shutdown");
  }
  // The goodbyes' last chance to arrive before the process ends.
  if (lingering_) lingering_->drain_for(std::chrono::milliseconds(500));
  if (web_) web_->shut_down();
  host_->shut_down();
  for (auto& l : listeners_)
    if (l.fd >= 0) close(l.fd), l.fd = -1;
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
  if (std::string error; !enough_descriptors(options_.channels, options_.ssh_port > 0, &error)) {
    log_line(error, LogLevel::error);
    return 1;
  }
  // First, while this process is small and has no other thread: the
  // password helper is forked from it.
  workers_ = std::make_unique<PasswordWorker>(2);
  try {
    HostOptions ho;
    ho.data_dir = options_.data_dir;
    ho.channels = options_.channels;
    ho.flavour = options_.flavour;
    ho.clock = &clock_;
    ho.idle = options_.idle;
    ho.xterm_utf8 = options_.xterm_utf8;
    ho.log = [](std::string_view line) { log_line(line, LogLevel::warning); };
    ho.event = [](int channel, std::string_view user, std::string_view text) {
      server_log().write({LogLevel::info, channel, user, text});
    };
    host_ = std::make_unique<Host>(std::move(ho));
  } catch (const HostError& e) {
    log_line(e.what(), LogLevel::error);
    return 1;
  }
  auto fail = [&] {
    host_->shut_down();
    return 1;
  };
  // After the host opened the files, so a directory it cannot use is named for that.
  if (std::string error; !(data_lock_ = DataDirLock::take(options_.data_dir, &error))) {
    log_line(error, LogLevel::error);
    return 1;
  }
  if (!options_.module.empty()) {
    std::string error;
    if (!host_->load_module(options_.module, &error)) {
      log_line(error, LogLevel::error);
      return fail();
    }
    log_line("module " + options_.module.string() + " loaded: \"" + host_->module_title() + "\"");
  }
  if (options_.ssh_port > 0) {
    std::string error;
    ssh_ = SshListener::open(options_.data_dir, &error);
    if (!ssh_) {
      log_line(error, LogLevel::error);
      return fail();
    }
    log_line("ssh host key " + ssh_->key_file().string() + ": " + ssh_->fingerprint());
  }
  if (options_.web_port > 0) web_ = std::make_unique<WebListener>(options_);
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_line(std::string("cannot make the signal pipe: ") + std::strerror(errno), LogLevel::error);
    return fail();
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  shell_ = std::make_unique<BbsShell>(*host_, *this, throttle_);
  connections_.resize(static_cast<std::size_t>(host_->channel_count() + kBusySlots));
  host_->set_sink(this);
  host_->set_shell(shell_.get());
  if (!open_control_socket() || !listen_on(options_.port, Kind::telnet)) return fail();
  if (options_.ssh_port > 0 && !listen_on(options_.ssh_port, Kind::ssh)) return fail();
  if (options_.web_port > 0 && !listen_on(options_.web_port, Kind::web)) return fail();

  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    log_line(std::string("cannot make the event queue: ") + std::strerror(errno), LogLevel::error);
    return fail();
  }
  lingering_.emplace(epoll_fd_, kLingerTag);
  std::vector<std::pair<int, uint64_t>> fixed = {{g_signal_pipe[0], kSignalTag},
                                                 {workers_->fd(), kWorkersTag},
                                                 {control_.fd(), kControlTag}};
  for (std::size_t i = 0; i < listeners_.size(); ++i) fixed.emplace_back(listeners_[i].fd, kListenTag + i);
  for (auto [fd, tag] : fixed) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      log_line(std::string("cannot watch a descriptor: ") + std::strerror(errno), LogLevel::error);
      return fail();
    }
  }
  std::string ports = "telnet " + options_.bind + ":" + std::to_string(options_.port);
  if (options_.ssh_port > 0) ports += ", ssh " + options_.bind + ":" + std::to_string(options_.ssh_port);
  if (options_.web_port > 0) {
    ports += ", web " + options_.bind + ":" + std::to_string(options_.web_port);
    web_->attach(epoll_fd_, kWebTag, [this](WebCall call) {
      place_call(call.fd, call.address, call.port,
                 [&](TransportEvents& events) { return web_->make_transport(call, events); });
    });
  }
  log_line("listening on " + ports + " with " + std::to_string(options_.channels) + " lines");

  // Each turn costs what the connections with something to do cost: epoll
  // names the readable ones, and only connections given output (or closing)
  // are written or closed at the end of the turn.
  std::vector<epoll_event> events(256);
  for (;;) {
    const int ready = epoll_wait(epoll_fd_, events.data(), int(events.size()), wait_timeout());
    if (ready < 0 && errno != EINTR) {
      log_line(std::string("epoll_wait failed: ") + std::strerror(errno), LogLevel::error);
      break;
    }
    bool stop = false;
    int handshakes = kHandshakesPerTurn;
    std::vector<bool> accept_now(listeners_.size(), false);
    for (int i = 0; i < ready; ++i) {
      const uint64_t tag = events[std::size_t(i)].data.u64;
      const uint32_t got = events[std::size_t(i)].events;
      if (tag == kSignalTag) {
        stop = !take_signals();  // SIGINT or SIGTERM; SIGHUP reopens the log
      } else if (tag == kControlTag) {
        control_.serve();
      } else if (tag == kWorkersTag) {
        for (const auto& r : workers_->take()) shell_->on_password_result(r);
      } else if (tag >= kListenTag && tag < kListenTag + listeners_.size()) {
        accept_now[tag - kListenTag] = true;
      } else if (web_ && web_->owns(tag)) {
        web_->ready(tag, got, clock_.now());
      } else if (lingering_->owns(tag)) {
        lingering_->ready(tag);
      } else if (tag < connections_.size()) {
        Connection* c = at(int(tag));
        if (!c || c->gone) continue;  // closed earlier in this turn
        if (got & EPOLLOUT) touch(*c);
        if (!c->opened && !c->closing && handshakes-- <= 0) continue;  // next turn
        if (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          c->transport->readable();
          c->after_call();
        }
      }
    }
    if (stop) break;
    for (std::size_t i = 0; i < listeners_.size(); ++i)
      if (accept_now[i]) accept_callers(listeners_[i]);
    host_->run_cycle();
    run_timers();
    finish_turn();
    if (web_) web_->finish_turn(clock_.now());
    if (ready == int(events.size())) events.resize(events.size() * 2);
  }
  shut_down();
  return 0;
}

int serve(const ServeOptions& options) {
  Server server(options);
  return server.run();
}

}  // namespace minibbs::server
