// One connection to the web port, owning no socket: it reads an HTTP
// request, answers it (a page file, or an error) or upgrades it to a
// WebSocket and hands over the caller's line (WebLine). Also works out
// the caller's address: the peer's, or X-Forwarded-For's when the peer is a
// trusted proxy.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/http/http.h"
#include "minibbs/http/site.h"
#include "minibbs/http/web_line.h"
#include "minibbs/http/websocket.h"

namespace minibbs::http {

struct WebSettings {
  OriginPolicy origins;              // --web-origin
  std::vector<std::string> proxies;  // --web-proxy: peers whose X-Forwarded-For is believed
};

// The caller's address for the logon throttle and the log: the last
// (nearest) address of X-Forwarded-For when the peer is one of `proxies`
// and that address is a valid IPv4 or IPv6 address (a port after it, and
// brackets around IPv6, are dropped); else the peer's.
std::string forwarded_address(std::string_view peer, const Request& request,
                              const std::vector<std::string>& proxies);

// Whether the request came through one of `proxies` (the peer is one, and
// it says whom it forwards for).
bool forwarded_by_proxy(std::string_view peer, const Request& request,
                        const std::vector<std::string>& proxies);

// What the HTTP phase reports. The line phase reports to a LineSink (web_line.h).
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  // Socket bytes to write: an answer.
  virtual void on_send(std::span<const uint8_t> bytes) = 0;
  // The request may become a caller's line, from `address`, carrying
  // `subprotocol`: open_line() goes on (the 101 answer, the line).
  virtual void on_upgraded(const std::string& address, Subprotocol subprotocol) = 0;
  // An HTTP exchange is over (status given for the log): once what was given
  // to on_send is written, the socket closes.
  virtual void on_http_done(int status, std::string_view what) = 0;
};

class WebSession {
 public:
  WebSession(RequestSink& sink, const Site* site, const WebSettings& settings, std::string peer)
      : sink_(sink), site_(site), settings_(settings), peer_(std::move(peer)) {}

  // The HTTP phase's socket bytes; once it is over, nothing more is read here.
  void feed(std::span<const uint8_t> bytes);
  // What an upgrade hands over: the caller's line, started, and the frames
  // the client sent right behind its request, for the line to read once the
  // connection is on a line of the BBS.
  struct OpenedLine {
    std::unique_ptr<WebLine> line;
    std::vector<uint8_t> behind_request;
  };
  // Once, after on_upgraded: sends the 101 answer through `sink` and hands
  // the line over, its events going to `sink`. The session is done with then.
  OpenedLine open_line(LineSink& sink);
  bool http_over() const { return http_over_; }
  const std::string& address() const { return address_; }

 private:
  void answer(const Request& request);
  void respond(int status, std::string_view what, const std::string& response);

  RequestSink& sink_;
  const Site* site_;
  const WebSettings& settings_;
  std::string peer_;
  std::string address_;
  RequestReader reader_;
  std::string upgrade_response_;  // the 101, until open_line()
  Subprotocol subprotocol_ = Subprotocol::binary;
  bool http_over_ = false;
};

}  // namespace minibbs::http
