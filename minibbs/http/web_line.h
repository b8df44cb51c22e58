// A caller's line over a WebSocket, owning no socket: the frame codec plus
// what the chosen subprotocol carries (the telnet stream through the telnet
// parser, or plain text), and the keepalive ping. Socket bytes in; the
// caller's typed bytes, window size and the end of the line out.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "minibbs/http/websocket.h"
#include "minibbs/telnet/telnet.h"

namespace minibbs::http {


class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void on_data(std::span<const uint8_t> bytes) = 0;  // what the caller typed
  virtual void on_send(std::span<const uint8_t> bytes) = 0;  // socket bytes to write
  virtual void on_window_size(int columns, int rows) = 0;
  // The terminal type the client answered to TERMINAL-TYPE (telnet carried).
  virtual void on_terminal_type(std::string_view name) = 0;
  // The WebSocket is finished (closed by the client or broken); after the
  // close frame already given to on_send the socket may close.
  virtual void on_closed(std::string_view why) = 0;
  virtual void on_error(telnet::Error e, std::string_view detail) = 0;  // in the telnet stream carried
};

class WebLine final : FrameSink {
 public:
  WebLine(LineSink& sink, Subprotocol subprotocol)
      : sink_(sink), subprotocol_(subprotocol), codec_(*this), telnet_out_(*this), telnet_(telnet_out_) {}

  Subprotocol subprotocol() const { return subprotocol_; }
  bool carries_telnet() const { return subprotocol_ != Subprotocol::plain; }

  // Sends the opening telnet requests (for the telnet-carrying subprotocols).
  void start();
  void feed(std::span<const uint8_t> socket_bytes);
  // Output for the caller, as for a telnet caller (IAC doubled and CR NUL
  // when telnet is carried).
  void send(std::span<const uint8_t> bytes);
  // The host hung up: a close frame goes out.
  void hang_up() { codec_.close(kCloseNormal, "goodbye"); }
  // Called at the ping interval (ServeOptions::web_ping_seconds): sends a ping; false when
  // nothing at all came from the client since the previous call's ping.
  // A fragmented message open at the previous call and still open closes
  // the WebSocket (1008) instead.
  bool keepalive();
  bool finished() const { return codec_.finished(); }

 private:
  // FrameSink
  void on_payload(bool text, std::span<const uint8_t> bytes) override;
  void on_send(std::span<const uint8_t> bytes) override { sink_.on_send(bytes); }
  void on_pong() override {}
  void on_closed(uint16_t code, std::string_view why) override;

  // What the telnet parser reports: its output is framed, the rest passed on.
  struct TelnetOut final : telnet::ParserEvents {
    WebLine& line;
    explicit TelnetOut(WebLine& l) : line(l) {}
    void on_data(std::span<const uint8_t> b) override { line.sink_.on_data(b); }
    void on_send(std::span<const uint8_t> b) override { line.codec_.send_binary(b); }
    void on_window_size(int c, int r) override { line.sink_.on_window_size(c, r); }
    void on_terminal_type(std::string_view n) override { line.sink_.on_terminal_type(n); }
    void on_error(telnet::Error e, std::string_view d) override { line.sink_.on_error(e, d); }
  };

  LineSink& sink_;
  Subprotocol subprotocol_;
  FrameCodec codec_;
  TelnetOut telnet_out_;
  telnet::Parser telnet_;
  Utf8ToLatin1 text_in_;
  // Apart, because the echo of typed text is sent while that text is handed on.
  std::string text_in_bytes_, text_out_;
  bool pinged_ = false;
};

}  // namespace minibbs::http
