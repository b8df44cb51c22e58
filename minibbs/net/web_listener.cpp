// The web port's HTTP connections, until answered or upgraded, and the pings of its lines.
#include "minibbs/net/web_listener.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "minibbs/http/websocket.h"
#include "minibbs/net/admission.h"
#include "minibbs/net/server_loop.h"
#include "minibbs/net/web_transport.h"
#include "minibbs/text/caller_text.h"

namespace minibbs::net {

using namespace minibbs::text;

// An HTTP connection: the request read, the answer written, then closed
// (or upgraded and handed to the loop).
struct WebListener::Pending final : http::RequestSink {
  int fd = -1;
  std::string address;
  int port = 0;
  std::string peer;
  std::unique_ptr<http::WebSession> session;
  std::string out;
  std::size_t sent = 0;
  bool answered = false;  // close once `out` is written
  bool upgraded = false;
  bool draining = false;  // answer written and our side shut: reading to the client's end
  int status = 0;
  std::string what;
  time_point deadline{};
  uint64_t accepted = 0;  // this connection among all the port took: the oldest goes first

  void on_send(std::span<const uint8_t> b) override { out.append(b.begin(), b.end()); }
  void on_http_done(int s, std::string_view w) override {
    answered = true;
    status = s;
    what = caller_text(w, kMaxCallerHeader);  // a path or method of the caller's, for the log
  }
  void on_upgraded(const std::string&, http::Subprotocol) override { upgraded = true; }
};

WebListener::WebListener(const ServeOptions& options)
    : ping_interval_(options.web_ping_seconds),
      proxies_(options.web_proxies),
      pending_per_address_(options.max_per_address > 0),
      pending_(kMaxPending) {
  settings_.origins.allowed = options.web_origins;
  settings_.origins.loopback_hosts_only = http::is_loopback_host(options.bind);
  settings_.proxies = options.web_proxies;
  const auto root = options.web_root.empty() ? http::Site::find_root() : options.web_root;
  std::string error;
  site_ = http::Site::load(root, &error);
  if (!site_) log_line(error + "; the web page is answered 503 until it is there");
}

WebListener::~WebListener() { shut_down(); }

void WebListener::attach(int epoll_fd, uint64_t tag_base, std::function<void(WebCall)> adopt) {
  epoll_fd_ = epoll_fd;
  tag_base_ = tag_base;
  adopt_ = std::move(adopt);
}

void WebListener::accept(int fd, std::string address, int port, time_point now) {
  std::size_t index = 0;
  while (index < kMaxPending && pending_[index]) ++index;
  const std::string peer = peer_text(address, port);
  auto refuse = [&](std::string_view reason) {
    if (!refused_ || refused_(address, reason)) log_line(peer + ": " + std::string(reason) + ", refused (web)");
    close(fd);
  };
  if (pending_per_address_ && std::find(proxies_.begin(), proxies_.end(), address) == proxies_.end()) {
    const std::string key = address_key(address);
    std::size_t held = 0;
    for (const auto& p : pending_) held += p && address_key(p->address) == key;
    if (held >= kMaxPendingPerAddress)
      return refuse("more than " + std::to_string(kMaxPendingPerAddress) + " web requests at once from this address");
  }
  if (index == kMaxPending) index = free_slot_for(address_key(address));
  if (index == kMaxPending) return refuse("more than " + std::to_string(kMaxPending) + " web requests at once");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag_base_ + index;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    log_line(peer + ": cannot watch the connection (" + std::strerror(errno) + "), closed");
    close(fd);
    return;
  }
  auto p = std::make_unique<Pending>();
  p->fd = fd;
  p->address = address;
  p->port = port;
  p->peer = peer;
  p->session = std::make_unique<http::WebSession>(*p, site_ ? &*site_ : nullptr, settings_, address);
  p->deadline = now + kRequestTime;
  p->accepted = ++accepted_;
  pending_[index] = std::move(p);
}

void WebListener::ready(uint64_t tag, uint32_t events, time_point now) {
  const std::size_t index = std::size_t(tag - tag_base_);
  Pending* p = pending_[index].get();
  if (!p) return;
  if (!p->answered && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    uint8_t buf[kReadChunk];
    const ssize_t n = recv(p->fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return close_pending(index, n == 0 ? "hung up before a whole request" : std::strerror(errno));
    if (n > 0) p->session->feed(std::span<const uint8_t>(buf, std::size_t(n)));
  } else if (p->draining && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    // What the client still sends is read and dropped: closing with unread
    // input would reset the connection and could lose the answer on its way.
    uint8_t buf[kReadChunk];
    const ssize_t n = recv(p->fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return close_pending(index, std::to_string(p->status) + " " + p->what);
    return;
  }
  if (p->upgraded) {
    // The socket goes to the loop, which watches it under a line's tag.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p->fd, nullptr);
    WebCall call{p->fd, p->session->address(), p->peer, p->port, std::move(p->session)};
    p->fd = -1;
    pending_[index].reset();
    adopt_(std::move(call));
    return;
  }
  if (p->answered && p->sent == 0) p->deadline = now + kAnswerTime;
}

// Every slot is taken. Requests not yet whole are shared out by address as
// the lines are (yielding_holder): the one given up is answered 503, and the
// newcomer takes its slot. A trusted proxy's requests are many callers' and
// are never given up.
std::size_t WebListener::free_slot_for(const std::string& key) {
  std::vector<Holder> holders;
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < kMaxPending; ++i) {
    const Pending* p = pending_[i].get();
    if (!p || p->answered || p->upgraded ||
        std::find(proxies_.begin(), proxies_.end(), p->address) != proxies_.end())
      continue;
    holders.push_back({address_key(p->address), p->accepted});
    slots.push_back(i);
  }
  const std::size_t chosen = yielding_holder(holders, key);
  if (chosen == holders.size()) return kMaxPending;
  const std::size_t oldest = slots[chosen];
  Pending& p = *pending_[oldest];
  constexpr std::string_view kGivenUp = "web request given up for a caller from another address";
  if (!refused_ || refused_(p.address, kGivenUp)) log_line(p.peer + ": " + std::string(kGivenUp) + ", refused (web)");
  const std::string busy = http::http_error(503, "too many requests at once from your address");
  [[maybe_unused]] ssize_t n = ::send(p.fd, busy.data(), busy.size(), MSG_NOSIGNAL);
  close(p.fd);  // logged by the refusal's count, not a line each
  pending_[oldest].reset();
  return oldest;
}

void WebListener::close_pending(std::size_t index, const std::string& why) {
  Pending* p = pending_[index].get();
  if (!p) return;
  // A bad request, an unfinished one or one that came too late is a
  // refusal: one line whole per address and answer, the rest counted.
  if (p->status >= 400 || p->status == 0) {
    const std::string reason = p->status ? "web " + std::to_string(p->status) : "web request unfinished";
    if (!refused_ || refused_(p->address, reason)) log_line(p->peer + ": web " + why);
  }
  if (p->fd >= 0) close(p->fd);  // leaves the epoll set with it
  pending_[index].reset();
}

void WebListener::finish_turn(time_point now) {
  for (std::size_t i = 0; i < kMaxPending; ++i) {
    Pending* p = pending_[i].get();
    if (!p) continue;
    if (p->sent < p->out.size()) {
      const ssize_t n = ::send(p->fd, p->out.data() + p->sent, p->out.size() - p->sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_pending(i, std::string("write failed: ") + std::strerror(errno));
        continue;
      }
      if (n > 0) p->sent += std::size_t(n);
      epoll_event ev{};
      ev.events = p->sent < p->out.size() ? uint32_t(EPOLLOUT) : 0u;
      ev.data.u64 = tag_base_ + i;
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, p->fd, &ev);
    }
    if (p->answered && p->sent == p->out.size() && !p->draining) {
      p->draining = true;
      shutdown(p->fd, SHUT_WR);
      p->deadline = std::min(p->deadline, now + kDrainTime);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = tag_base_ + i;
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, p->fd, &ev);
    } else if (now >= p->deadline) {
      if (p->draining) {
        close_pending(i, std::to_string(p->status) + " " + p->what);
        continue;
      }
      if (!p->answered) {
        const std::string late = http::http_error(408, "the request took too long");
        [[maybe_unused]] ssize_t n = ::send(p->fd, late.data(), late.size(), MSG_NOSIGNAL);
      }
      close_pending(i, p->answered ? "answer unsent in time" : "no whole request in time");
    }
  }
  if (now >= next_ping_) {
    if (next_ping_ != time_point{}) {
      // A line that drops out while pinged is unhooked by its destructor later.
      const std::vector<WebTransport*> lines(lines_.begin(), lines_.end());
      for (WebTransport* t : lines) t->keepalive();
    }
    next_ping_ = now + ping_interval_;
  }
}

std::optional<WebListener::time_point> WebListener::next_deadline() const {
  std::optional<time_point> next;
  if (!lines_.empty()) next = next_ping_;
  for (const auto& p : pending_)
    if (p && (!next || p->deadline < *next)) next = p->deadline;
  return next;
}

void WebListener::shut_down() {
  for (std::size_t i = 0; i < kMaxPending; ++i)
    if (pending_[i]) {
      if (pending_[i]->fd >= 0) close(pending_[i]->fd);
      pending_[i].reset();
    }
}

std::unique_ptr<Transport> WebListener::make_transport(WebCall& call, TransportEvents& events) {
  return std::make_unique<WebTransport>(*this, call, events);
}

}  // namespace minibbs::net
