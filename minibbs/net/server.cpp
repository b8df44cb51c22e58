// The event loop: one turn of reads, host work, timers and one write per
// connection, closing connections, signals and shutdown; run() and its last
// set-up steps. The first steps: server_start.cpp. Listening and placing
// callers on lines: accept.cpp.
#include "minibbs/net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "minibbs/net/server_loop.h"
#include "minibbs/net/ssh_transport.h"
#include "minibbs/net/telnet_transport.h"
#include "minibbs/net/web_listener.h"
#include "minibbs/storage/data_dir.h"

namespace minibbs::net {

using namespace minibbs::shell;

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
constexpr uint64_t kSignalTag = ~uint64_t(0), kWorkersTag = kSignalTag - 1, kControlTag = kSignalTag - 2,
                   kHandshakesTag = kSignalTag - 3;
constexpr uint64_t kListenTag = kSignalTag - 16;  // + the listener's index
constexpr uint64_t kWebTag = uint64_t(1) << 32;   // + the web port's HTTP connection
constexpr uint64_t kLingerTag = uint64_t(2) << 32;  // + the descriptor of a socket closing gently

// Connections still in their handshake served per turn (telnet's
// negotiation, ssh's authentication; ssh's key exchange steps only start
// here, they run on the handshake thread); the others wait for the next
// turn (epoll reports them again), so a burst of logons cannot make one turn
// long for the callers already on.
constexpr int kHandshakesPerTurn = 2;
// How long a closing connection may take to write what is queued.

}  // namespace

Server::Server(const ServeOptions& options, Clock& clock)
    : options_(options), clock_(clock), admitted_(options.max_per_address), throttle_(options.sign_ups_per_hour) {}

Server::~Server() {
  connections_.clear();  // transports before the listeners they came from
  lingering_.reset();
  ssh_.reset();
  web_.reset();
  for (auto& l : listeners_)
    if (l.fd >= 0) close(l.fd);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

void Server::logon_answer(int channel, LogonAnswer answer) {
  if (channel < 0 || channel >= host_->channel_count()) return;
  if (Connection* c = at(channel); c && c->transport && c->state.takes_logons()) {
    c->transport->logon_answer(answer);
    c->check_queue();
  }
}

void Server::start_closing(Connection& c, std::string why) {
  if (!c.state.start_closing(std::move(why), clock_.now() + kCloseTime)) return;
  if (c.transport) c.transport->finish();
  waiting_.push_back(c.slot);
  watch(c, c.want_write_);
  mark_for_turn_end(c);
}

void Server::input_over(Connection& c) {
  input_over_.push_back(c.slot);
  mark_for_turn_end(c);
}

void Server::close_lines_said_all() {
  std::erase_if(input_over_, [&](int slot) {
    Connection* c = at(slot);
    if (!c || !c->input_over || c->state.closing() || c->state.end() != ConnectionState::End::none) return true;
    if (!c->on_line() || c->state.stage() != ConnectionState::Stage::open) return false;
    if (!shell_->waits_for_input_only(c->channel) || c->transport->queued() > 0 || c->transport->wants_write())
      return false;
    // As a hang-up (a form open saves nothing, the module's hang-up routine
    // runs), but the transport ends cleanly: everything said has been sent.
    c->state.mark_host_hung_up();
    host_->hang_up(c->channel);
    shell_->on_disconnect(c->channel, "the caller hung up");
    start_closing(*c, "hung up");
    return true;
  });
}

void Server::mark_for_turn_end(Connection& c) {
  if (c.marked_) return;
  c.marked_ = true;
  marked_slots_.push_back(c.slot);
}

void Server::watch(Connection& c, bool write) {
  const int fd = c.transport ? c.transport->fd() : -1;
  c.want_write_ = write;
  c.want_read_ = !c.transport || c.transport->wants_read();
  if (fd < 0) return;  // closed already (and so out of the epoll set)
  // Input is read while closing too (and dropped): a transport may wait
  // for the peer's end (ssh), and a peer's hang-up ends the wait at once.
  epoll_event ev{};
  ev.events = (c.want_read_ ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u);
  ev.data.u64 = uint64_t(c.slot);
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

// Hangs the channel up in the host (a form ends, the module's hang-up routine
// runs) unless it already was, then closes the socket.
void Server::close_connection(int slot, std::string_view why) {
  auto& owned = connections_[std::size_t(slot)];
  if (!owned) return;
  Connection& c = *owned;
  if (!c.quiet) server_log().write({LogLevel::info, c.channel, {}, c.peer + " closed (" + std::string(why) + ")"});
  if (c.on_line() && !c.state.host_hung_up()) {
    c.state.mark_host_hung_up();
    c.state.close_now();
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
  if (!marked_slots_.empty()) return 0;  // output made while the last turn closed connections
  // A line whose input ended closes once its output has gone: look again soon.
  if (!input_over_.empty()) next = std::min(next.value_or(clock_.now() + kInputOverLook), clock_.now() + kInputOverLook);
  for (int slot : waiting_) {
    const auto& c = connections_[std::size_t(slot)];
    if (!c) continue;
    if (const auto by = c->state.deadline(); by && (!next || *by < *next)) next = *by;
  }
  if (web_) {
    if (auto w = web_->next_deadline(); w && (!next || *w < *next)) next = *w;
  }
  if (lingering_) {
    if (auto l = lingering_->next_deadline(); l && (!next || *l < *next)) next = *l;
  }
  for (const SilentWatch& u : unheard_)
    if (!next || u.by < *next) next = u.by;
  if (!next) return 1000;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - clock_.now()).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
}

// One write per connection per turn; then whatever must close, closes.
// Output made while this runs (a caller leaving tells the others) waits for
// the next turn, so no connection is written twice in one.
void Server::finish_turn() {
  const auto now = clock_.now();
  if (!unheard_.empty()) cut_silent(now);
  for (int slot : waiting_) {
    Connection* c = at(slot);
    if (!c) continue;
    if (const auto by = c->state.deadline(); by && now >= *by) mark_for_turn_end(*c);
  }
  work_.swap(marked_slots_);
  for (int slot : work_)
    if (Connection* c = at(slot)) c->marked_ = false;
  for (int slot : work_) {
    Connection* c = at(slot);
    if (!c || c->marked_) continue;  // gone, or given more output already: next turn
    c->marked_ = true;  // written now: anything more waits for the next turn
    if (TurnEnd before = before_write(c->state, now); before.step == TurnEnd::Step::close) {
      close_connection(slot, before.why);
      continue;
    }
    const bool wrote = c->transport->write_once();
    const bool pending = wrote && (c->transport->queued() > 0 || c->transport->wants_write());
    if (TurnEnd after = after_write(c->state, wrote, pending, c->transport->finished(), now);
        after.step == TurnEnd::Step::close) {
      // A write that fails after the caller's input ended is the caller's hang-up.
      close_connection(slot, !wrote && c->input_over ? "hung up" : after.why);
      continue;
    }
    if (pending != c->want_write_ || c->transport->wants_read() != c->want_read_) watch(*c, pending);
  }
  for (int slot : work_)
    if (Connection* c = at(slot)) c->marked_ = false;
  // Output given meanwhile to connections already written this turn.
  for (int slot : work_)
    if (Connection* c = at(slot); c && (c->state.end() != ConnectionState::End::none ||
                                        (c->transport->queued() > 0 && !c->want_write_)))
      mark_for_turn_end(*c);
  work_.clear();
  close_lines_said_all();
  if (lingering_) lingering_->expire(now);
  std::erase_if(waiting_, [&](int slot) {
    const Connection* c = at(slot);
    return !c || !c->state.waits();
  });
}

void Server::shut_down() {
  log_line("shutting down");
  for (auto& c : connections_) {
    if (c && c->on_line()) host_->goodbye(c->channel, "\n\nThe system is shutting down. Goodbye.\n");
  }
  for (auto& c : connections_) {
    if (c && c->transport && c->state.end() != ConnectionState::End::gone) {
      c->state.close_now();  // input from now on is dropped
      c->transport->finish();
    }
  }
  // A short grace for the notices to leave (and for ssh clients to close
  // after our close, or they may not show them), without waiting on anybody.
  for (int round = 0; round < 20; ++round) {
    bool waiting = false;
    for (auto& c : connections_) {
      if (!c || !c->transport || c->state.end() == ConnectionState::End::gone) continue;
      if (c->transport->queued() > 0 || c->transport->wants_write()) {
        if (!c->transport->write_once()) c->state.transport_ended("write failed");
      }
      if (c->state.end() != ConnectionState::End::gone && !c->transport->finished()) c->transport->readable();
      waiting = waiting || (c->state.end() != ConnectionState::End::gone &&
                            (c->transport->queued() > 0 || !c->transport->finished()));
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
      },
      throttle_, [this] { return clock_.now(); }});
  std::string error;
  if (!control_.open(options_.data_dir, [this](std::string_view request) {
        if (!options_.control_commands) return std::string("ERROR no commands here\n");
        return options_.control_commands(*control_context_, request);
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

bool Server::start() {
  if (!open_log() || !start_host() || !lock_data_dir()) return false;
  if (!load_module() || !open_protocols() || !catch_signals() || !open_ports() || !make_event_queue()) {
    host_->shut_down();
    return false;
  }
  return true;
}

int Server::run() {
  if (!start()) return 1;
  serve_turns();
  shut_down();
  return 0;
}

bool Server::catch_signals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_line(std::string("cannot make the signal pipe: ") + std::strerror(errno), LogLevel::error);
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// The shell and the lines, then the control socket and the listening ports.
bool Server::open_ports() {
  shell_ = std::make_unique<BbsShell>(*host_, *this, throttle_);
  connections_.resize(static_cast<std::size_t>(host_->channel_count() + kBusySlots));
  host_->set_shell(shell_.get());
  if (!open_control_socket()) return false;
  if (options_.port > 0 && !listen_on(options_.port, Kind::telnet)) return false;
  if (options_.ssh_port > 0 && !listen_on(options_.ssh_port, Kind::ssh)) return false;
  if (options_.web_port > 0 && !listen_on(options_.web_port, Kind::web)) return false;
  return true;
}

// The epoll set with the fixed descriptors and the web port's connections.
bool Server::make_event_queue() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    log_line(std::string("cannot make the event queue: ") + std::strerror(errno), LogLevel::error);
    return false;
  }
  lingering_.emplace(epoll_fd_, kLingerTag);
  std::vector<std::pair<int, uint64_t>> fixed = {{g_signal_pipe[0], kSignalTag},
                                                 {workers_->fd(), kWorkersTag},
                                                 {control_.fd(), kControlTag}};
  for (std::size_t i = 0; i < listeners_.size(); ++i) fixed.emplace_back(listeners_[i].fd, kListenTag + i);
  if (ssh_ && ssh_->handshakes_fd() >= 0) fixed.emplace_back(ssh_->handshakes_fd(), kHandshakesTag);
  for (auto [fd, tag] : fixed) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      log_line(std::string("cannot watch a descriptor: ") + std::strerror(errno), LogLevel::error);
      return false;
    }
  }
  // An IPv6 address in brackets, so "::" and the port stay apart: [::]:23.
  std::string ports = "telnet " + peer_text(options_.bind, options_.port);
  if (options_.ssh_port > 0) ports += ", ssh " + peer_text(options_.bind, options_.ssh_port);
  if (options_.web_port > 0) {
    ports += ", web " + peer_text(options_.bind, options_.web_port);
    web_->attach(epoll_fd_, kWebTag, [this](WebCall call) {
      place_call(call.fd, call.address, call.port,
                 [&](TransportEvents& events) { return web_->make_transport(call, events); },
                 /*heard=*/true);
    });
  }
  log_line("listening on " + ports + " with " + std::to_string(options_.channels) + " lines");
  return true;
}

// Each turn costs what the connections with something to do cost: epoll
// names the readable ones, and only connections given output (or closing)
// are written or closed at the end of the turn.
void Server::serve_turns() {
  std::vector<epoll_event> events(256);
  for (;;) {
    const int ready = epoll_wait(epoll_fd_, events.data(), int(events.size()), wait_timeout());
    if (ready < 0 && errno != EINTR) {
      log_line(std::string("epoll_wait failed: ") + std::strerror(errno), LogLevel::error);
      return;
    }
    if (!take_events(std::span(events.data(), std::size_t(std::max(ready, 0))))) return;
    end_turn();
    if (ready == int(events.size())) events.resize(events.size() * 2);
  }
}

void Server::end_turn() {
  host_->run_cycle();
  run_timers();
  finish_turn();
  if (web_) web_->finish_turn(clock_.now());
}

bool Server::take_events(std::span<const epoll_event> events) {
  bool stop = false;
  int handshakes = kHandshakesPerTurn;
  std::vector<bool> accept_now(listeners_.size(), false);
  for (const epoll_event& event : events) {
    const uint64_t tag = event.data.u64;
    if (tag == kSignalTag) {
      stop = !take_signals();  // SIGINT or SIGTERM; SIGHUP reopens the log
    } else if (tag == kControlTag) {
      control_.serve();
    } else if (tag == kWorkersTag) {
      for (const auto& r : workers_->take()) shell_->on_password_result(r);
    } else if (tag == kHandshakesTag) {
      ssh_->deliver_handshakes();
    } else if (tag >= kListenTag && tag < kListenTag + listeners_.size()) {
      accept_now[tag - kListenTag] = true;
    } else if (web_ && web_->owns(tag)) {
      web_->ready(tag, event.events, clock_.now());
    } else if (lingering_->owns(tag)) {
      lingering_->ready(tag);
    } else if (tag < connections_.size()) {
      if (Connection* c = at(int(tag))) connection_ready(*c, event.events, handshakes);
    }
  }
  if (stop) return false;
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    if (accept_now[i]) accept_callers(listeners_[i]);
  return true;
}

void Server::connection_ready(Connection& c, uint32_t got, int& handshakes) {
  if (c.state.end() == ConnectionState::End::gone) return;  // closed earlier in this turn
  if (got & EPOLLOUT) mark_for_turn_end(c);
  if (!c.heard && (got & EPOLLIN)) c.heard = sent_something(c.transport->fd());
  if (c.state.stage() == ConnectionState::Stage::opening && handshakes-- <= 0) return;  // next turn
  if (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    c.call_transport([&] { c.transport->readable(); });
  }
}

int serve(const ServeOptions& options) {
  SystemClock clock;
  Server server(options, clock);
  return server.run();
}

}  // namespace minibbs::net
