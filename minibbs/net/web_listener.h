// The web port: HTTP connections until they are answered or upgraded, and
// the WebSocket transport that an upgraded connection becomes on a line.
// A page request never takes a line; only a WebSocket does, from the
// caller's address as the trusted proxy forwarded it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "minibbs/http/site.h"
#include "minibbs/http/web_session.h"
#include "minibbs/net/server.h"
#include "minibbs/net/transport.h"

namespace minibbs::net {

class WebTransport;

// An upgraded connection, for the loop to put on a line.
struct WebCall {
  int fd = -1;
  std::string address;  // the caller's (forwarded) address
  std::string peer;     // the socket's peer address:port, for the log
  int port = 0;
  std::unique_ptr<http::WebSession> session;
};

class WebListener {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // HTTP connections held at once; one more is closed at once.
  static constexpr std::size_t kMaxPending = 64;
  // Of those, held by one address (a trusted proxy's: no limit; none either
  // when the sysop lifts the limit of lines per address), so that no single
  // address can fill them.
  static constexpr std::size_t kMaxPendingPerAddress = 8;
  // Time for a request's head to arrive, and for its answer to be written.
  static constexpr std::chrono::seconds kRequestTime{5}, kAnswerTime{30};
  // A refused connection, for the log's count of refusals.
  using RefusedHook = std::function<void(const std::string& address, const std::string& peer,
                                         std::string_view reason)>;
  // After the answer, how long the client may take to close its side.
  static constexpr std::chrono::seconds kDrainTime{2};

  // Reads the page's files; without them the page is answered 503 (logged),
  // WebSocket callers are still taken.
  explicit WebListener(const ServeOptions& options);
  ~WebListener();

  // Pending HTTP connections are watched in `epoll_fd` with tags from
  // `tag_base` on; `adopt` takes the upgraded ones.
  void attach(int epoll_fd, uint64_t tag_base, std::function<void(WebCall)> adopt);
  void on_refused(RefusedHook hook) { refused_ = std::move(hook); }
  bool owns(uint64_t tag) const { return tag >= tag_base_ && tag < tag_base_ + kMaxPending; }
  void accept(int fd, std::string address, int port, time_point now);
  void ready(uint64_t tag, uint32_t events, time_point now);
  // Writes the pending answers once, closes what is done or late, pings the lines.
  void finish_turn(time_point now);
  std::optional<time_point> next_deadline() const;
  void shut_down();

  std::unique_ptr<Transport> make_transport(WebCall& call, TransportEvents& events);

 private:
  friend class WebTransport;
  struct Pending;
  void close_pending(std::size_t index, const std::string& why);
  // With every slot taken: frees one for a newcomer from the address `key`
  // (the request given up is answered why); its index, or kMaxPending.
  std::size_t free_slot_for(const std::string& key);

  std::chrono::seconds ping_interval_;
  http::WebSettings settings_;
  std::optional<http::Site> site_;
  int epoll_fd_ = -1;
  uint64_t tag_base_ = 0;
  std::function<void(WebCall)> adopt_;
  RefusedHook refused_;
  std::vector<std::string> proxies_;
  bool pending_per_address_;  // kMaxPendingPerAddress applies
  std::vector<std::unique_ptr<Pending>> pending_;
  uint64_t accepted_ = 0;
  std::set<WebTransport*> lines_;  // for the keepalive pings
  time_point next_ping_{};
};

}  // namespace minibbs::net
