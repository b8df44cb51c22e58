// The WebSocket transport: a caller's line over a WebSocket, once the web
// port's HTTP connection has been upgraded and put on a line of the BBS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minibbs/http/web_line.h"
#include "minibbs/net/telnet_events.h"
#include "minibbs/net/transport.h"
#include "minibbs/net/web_listener.h"
#include "minibbs/telnet/telnet.h"

namespace minibbs::net {

// The terminal type of a web line until its client names one.
constexpr std::string_view kBrowserTerminal = "xterm-256color";

// A caller's line over a WebSocket, on the loop's byte-stream transport base.
class WebTransport final : public StreamTransport, private TelnetToConnection<http::LineSink> {
 public:
  // The 101 answer and the line's opening are queued at once, so that a
  // caller refused before start() (lines busy, an address shut for failed
  // logons) reads why.
  WebTransport(WebListener& listener, WebCall& call, TransportEvents& events)
      : StreamTransport(call.fd, events), TelnetToConnection(events), listener_(listener) {
    listener_.lines_.insert(this);
    auto opened = call.session->open_line(*this);  // the HTTP phase ends here
    line_ = std::move(opened.line);
    behind_request_ = std::move(opened.behind_request);
    call.session.reset();
  }
  ~WebTransport() override { listener_.lines_.erase(this); }

  std::string_view name() const override { return "web"; }
  void start() override {
    if (!behind_request_.empty()) line_->feed(std::exchange(behind_request_, {}));
    // A browser's terminal is xterm-family; a client that answers the
    // TERMINAL-TYPE question (the page does) names its own type after this.
    events().terminal_type(kBrowserTerminal);
    events().session_open();
  }
  void send(std::string_view bytes) override {
    if (ended_) return;
    line_->send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  void finish() override {
    if (ended_) return;
    ended_ = true;
    line_->hang_up();
  }
  void refuse(std::string_view notice) override {
    send(on_a_line_of_its_own(notice));
    finish();
  }
  // A connection the client closed: our close frame goes first, then the end is reported.
  bool wants_write() const override { return queued() > 0 || closed_; }
  bool write_once() override {
    const bool ok = StreamTransport::write_once();
    if (ok && closed_ && queued() == 0 && !reported_) {
      reported_ = true;
      events().hang_up(why_);
    }
    return ok;
  }
  // Every ping interval (--web-ping); a client that said nothing since the last ping is gone.
  void keepalive() {
    if (ended_ || closed_) return;
    if (!line_->keepalive())
      events().hang_up("no answer to ping for " + std::to_string(listener_.ping_interval_.count()) + " s");
    else
      events().output_ready();  // the ping, queued outside any call from the loop
  }

 private:
  void decode(std::span<const uint8_t> bytes) override { line_->feed(bytes); }
  // http::LineSink (the caller's events: TelnetToConnection). Inside a call
  // from the loop, which looks at queued() after it (keepalive() says so itself).
  void on_send(std::span<const uint8_t> bytes) override { queue(bytes); }
  void on_closed(std::string_view why) override {
    closed_ = true;
    why_ = "websocket " + std::string(why);
  }

  WebListener& listener_;
  std::unique_ptr<http::WebLine> line_;
  std::vector<uint8_t> behind_request_;  // frames the client sent with its request, for start()
  bool closed_ = false;    // the WebSocket is over (client's close or a fault)
  bool reported_ = false;
  std::string why_;
};

}  // namespace minibbs::net
