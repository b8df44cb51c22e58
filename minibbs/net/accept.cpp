// Listening sockets and callers placed on lines: the listeners of the three
// ports, each accepted socket given its transport, a line or the busy notice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "minibbs/net/admission.h"
#include "minibbs/net/server_loop.h"
#include "minibbs/net/ssh_transport.h"
#include "minibbs/net/telnet_transport.h"
#include "minibbs/net/web_listener.h"

namespace minibbs::net {

using namespace minibbs::shell;
namespace {

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string peer_name(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, host, sizeof host);
  } else if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    // An IPv4 caller on a dual-stack "::" socket is shown, throttled and
    // unblocked as the IPv4 address it is.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) inet_ntop(AF_INET, &v6.s6_addr[12], host, sizeof host);
    else inet_ntop(AF_INET6, &v6, host, sizeof host);
  }
  return host;
}

const char* kind_name(int kind) { return kind == 0 ? "telnet" : kind == 1 ? "ssh" : "web"; }

// Events of a transport that is told to refuse and dropped in the same turn.
class Unheard final : public TransportEvents {
 public:
  void typed(std::string_view) override {}
  void window_size(int, int) override {}
  void terminal_type(std::string_view) override {}
  void session_open() override {}
  void output_ready() override {}
  void hang_up(std::string_view) override {}
  void fault(std::string_view) override {}
  void check_password(std::string_view, std::string password) override { wipe(password); }
  std::vector<std::string> authorized_keys(std::string_view) override { return {}; }
  void key_accepted(std::string_view) override {}
};

constexpr std::string_view kBusyNotice = "All lines are busy. Please call again later.";
constexpr std::string_view kTooManyNotice =
    "Too many connections from your address. Hang up another line and call again.";
constexpr std::string_view kLineGivenNotice =
    "All lines are busy, and your address holds several of them without logging on: "
    "this line goes to a caller from another address. Please call again later.";
constexpr std::string_view kLineGivenReason = "line given to a caller from another address";

}  // namespace

bool sent_something(int fd) {
  char b;
  return fd >= 0 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool Server::summarise(std::string_view address, std::string_view reason, unsigned whole, std::string_view verb) {
  const bool written = refusals_.first(address_key(address), reason, clock_.now(), whole, verb);
  if (!summary_timer_) {
    // One flush every few seconds while anything is counted: the count
    // lines come within that of their interval's end.
    summary_timer_ = true;
    call_later(std::chrono::seconds(5), [this] { flush_summary(); });
  }
  return written;
}

void Server::flush_summary() {
  for (const auto& line : refusals_.due(clock_.now())) log_line(line);
  summary_timer_ = refusals_.size() > 0;
  if (summary_timer_) call_later(std::chrono::seconds(5), [this] { flush_summary(); });
}

bool Server::log_refusal(const std::string& address, const std::string& peer, std::string_view reason,
                         std::string_view via) {
  if (!summarise(address, reason)) return false;
  log_line(peer + ": " + std::string(reason) + ", refused (" + std::string(via) + ")");
  return true;
}

void Server::refused(Connection& c, std::string_view reason) {
  c.quiet = !log_refusal(c.address, c.peer, reason, c.transport ? c.transport->name() : "?");
  c.connect_line.clear();
}

void Server::refused(int channel, std::string_view address, std::string_view reason) {
  Connection* c = channel >= 0 && channel < host_->channel_count() ? at(channel) : nullptr;
  if (c) refused(*c, reason);
  else log_refusal(std::string(address), std::string(address), reason, "?");
}

void Server::logged_on(int channel) {
  Connection* c = channel >= 0 && channel < host_->channel_count() ? at(channel) : nullptr;
  if (!c || !c->quiet) return;
  // Left out as one of many that did not log on: it did, so its lines count again.
  c->quiet = false;
  refusals_.uncount(address_key(c->address), kUnloggedReason);
  server_log().write({LogLevel::info, c->channel, {}, std::exchange(c->connect_line, {})});
}

bool Server::listen_on(int port_number, Kind kind) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(port_number);
  if (int r = getaddrinfo(options_.bind.c_str(), port.c_str(), &hints, &found); r != 0) {
    log_line("cannot use bind address \"" + options_.bind + "\": " + gai_strerror(r), LogLevel::error);
    return false;
  }
  int listen_fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "::" takes IPv4 callers too, whatever net.ipv6.bindv6only says.
    const int zero = 0;
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0 && set_nonblocking(fd)) {
      listen_fd = fd;
      break;
    }
    const int e = errno;
    close(fd);
    errno = e;
  }
  freeaddrinfo(found);
  if (listen_fd < 0) {
    log_line("cannot listen on " + peer_text(options_.bind, port_number) + " (" +
             kind_name(int(kind)) + "): " + std::strerror(errno), LogLevel::error);
    return false;
  }
  listeners_.push_back(Listener{listen_fd, kind, port_number});
  return true;
}

std::unique_ptr<Transport> Server::make_transport(Kind kind, int fd, TransportEvents& events) {
  if (kind == Kind::ssh) return ssh_->make_transport(fd, events);
  // (web connections become transports only when upgraded, by WebListener)
  return make_telnet_transport(fd, events);
}

void Server::accept_callers(const Listener& l) {
  // A bounded share a turn: a flood of connections waits in the backlog
  // (the listener stays readable) while the callers on get their turn.
  constexpr int kAcceptsPerTurn = 16;
  for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: nobody else waiting; other errors: try next turn
    const std::string address = peer_name(addr);
    const int port = addr.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (l.kind == Kind::web) {
      web_->accept(fd, address, port, clock_.now());  // a line only once it is a WebSocket
      continue;
    }
    place_call(fd, address, port, [&](TransportEvents& events) { return make_transport(l.kind, fd, events); });
  }
}

Connection* Server::open_connection(int slot, int channel, int fd, const std::string& address, int port,
                                    const std::function<std::unique_ptr<Transport>(TransportEvents&)>& make,
                                    const std::function<void(Connection&)>& before_transport) {
  auto& owned = connections_[std::size_t(slot)];
  owned = std::make_unique<Connection>(*this, slot, channel, address, port);
  Connection& c = *owned;
  before_transport(c);
  c.transport = make(c);  // owns fd from here on
  if (!c.transport) {
    owned.reset();
    return nullptr;  // logged by the ssh listener
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = uint64_t(slot);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    log_line(c.peer + ": cannot watch the connection (" + std::strerror(errno) + "), refused");
    owned.reset();
    return nullptr;
  }
  return &c;
}

void Server::place_call(int fd, const std::string& address, int port,
                        const std::function<std::unique_ptr<Transport>(TransportEvents&)>& make,
                        bool heard) {
  const std::string peer = peer_text(address, port);
  const std::string key = address_key(address);
  // Before a line is taken: one address may hold only so many, whatever
  // the way in, so that no single address can keep everyone else out.
  if (!admitted_.admit(key)) {
    refuse_call(fd, address, port, make, kTooManyNotice, "too many from this address");
    return;
  }
  const int lines = host_->channel_count();
  int slot = -1;
  for (int i = 0; i < lines && slot < 0; ++i)
    if (!at(i)) slot = i;
  if (slot < 0) slot = free_line_for(key);
  if (slot < 0) {
    admitted_.release(key);  // a caller told the lines are busy holds none
    refuse_call(fd, address, port, make, kBusyNotice, "all lines are busy");
    return;
  }
  Connection* opened = open_connection(slot, slot, fd, address, port, make, [&](Connection& c) {
    c.admission_key = key;  // released when the connection goes, however it goes
    c.heard = heard;
  });
  if (!opened) return;
  Connection& c = *opened;
  const std::string via(c.transport->name());
  host_->set_channel_output(slot, &c);   // the host's output for the line goes to its connection
  host_->set_screen_size(slot, 80, 24);  // until the caller's terminal tells its own
  host_->set_transport(slot, via);
  host_->set_peer_address(slot, address);
  host_->set_terminal_type(slot, "");
  waiting_.push_back(slot);
  if (!shell_->on_accept(slot, address)) {  // refused through refused(): logged or counted there
    c.state.mark_host_hung_up();  // the shell has said why, where the transport can show it
    start_closing(c, "refused: too many failed logons");
    return;
  }
  // Past a few a minute from one address, a connection's lines wait until
  // it logs on: a churn of connections that never do writes count lines only.
  c.connect_line = peer + " connected (" + via + ")";
  c.quiet = !summarise(address, kUnloggedReason,
                       options_.max_per_address > 0 ? kWholeUnloggedPerMinute : kWholeUnloggedShared,
                       "left out of the log");
  if (!c.quiet) server_log().write({LogLevel::info, slot, {}, std::exchange(c.connect_line, {})});
  c.call_transport([&] { c.transport->start(); });
  // A connection that never sends a byte is cut long before the logon limit.
  if (!c.heard) unheard_.push_back({slot, c.call, clock_.now() + kSilentTime});
}

void Server::cut_silent(std::chrono::steady_clock::time_point now) {
  std::erase_if(unheard_, [&](const SilentWatch& u) {
    Connection* c = at(u.slot);
    if (!c || c->call != u.call || c->heard || c->state.closing()) return true;  // gone or heard from
    if (now < u.by) return false;
    c->hang_up("time-out: nothing sent within " + std::to_string(kSilentTime.count()) + " s");
    return true;
  });
}

bool Server::logging_on(const Connection& c) const {
  return c.on_line() && !c.state.closing() && c.state.end() == ConnectionState::End::none &&
         !host_->logged_on(c.channel);
}

// Every line is taken. Lines held by callers still logging on are shared
// out by address (yielding_holder), so that many addresses stalling their
// logons cannot keep out a caller who would log on. Callers who have logged
// on keep their lines.
int Server::free_line_for(const std::string& key) {
  std::vector<Holder> holders;
  std::vector<Connection*> held_by;
  for (int i = 0; i < host_->channel_count(); ++i)
    if (Connection* c = at(i); c && logging_on(*c)) {
      holders.push_back({c->admission_key, c->call});
      held_by.push_back(c);
    }
  const std::size_t chosen = yielding_holder(holders, key);
  if (chosen == holders.size()) return -1;
  Connection* oldest = held_by[chosen];
  const int slot = oldest->slot;
  refused(*oldest, kLineGivenReason);  // its close, too, is counted after the first
  oldest->transport->end_now(kLineGivenNotice);
  oldest->transport->write_once();
  close_connection(slot, "told: " + std::string(kLineGivenReason));
  return slot;
}

void Server::refuse_call(int fd, const std::string& address, int port,
                         const std::function<std::unique_ptr<Transport>(TransportEvents&)>& make,
                         std::string_view notice, std::string_view reason) {
  const std::string peer = peer_text(address, port);
  int slot = -1;
  for (int i = host_->channel_count(); i < int(connections_.size()) && slot < 0; ++i)
    if (!at(i)) slot = i;
  if (slot < 0) {
    // No spare slot either: what the transport can say at once (telnet:
    // the notice), one write, and the connection goes.
    Unheard unheard;
    std::string via = "?";
    if (auto t = make(unheard)) {
      via = t->name();
      t->refuse(notice);
      t->write_once();
      close_gently(*t, false);
    }
    log_refusal(address, peer, reason, via);
    return;
  }
  Connection* opened = open_connection(slot, -1, fd, address, port, make, [](Connection&) {});
  if (!opened) return;
  Connection& c = *opened;
  refused(c, reason);
  c.transport->refuse(notice);
  c.state.mark_host_hung_up();
  c.state.start_closing("told: " + std::string(reason), clock_.now() + kBusyTime);
  waiting_.push_back(slot);
  c.check_queue();
}

}  // namespace minibbs::net
