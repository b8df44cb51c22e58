// What a caller's telnet stream reports, passed to its connection the same
// way wherever the stream arrives: the telnet port's parser, and the web
// line, which carries the same stream inside the WebSocket.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "minibbs/net/transport.h"
#include "minibbs/telnet/telnet.h"

namespace minibbs::net {

// `Events` is the interface the stream reports through (telnet::ParserEvents,
// http::LineSink); the transport adds what else it needs (on_send, ...).
template <class Events>
class TelnetToConnection : public Events {
 public:
  explicit TelnetToConnection(TransportEvents& connection) : connection_(connection) {}

  void on_data(std::span<const uint8_t> bytes) override {
    if (!ended_) connection_.typed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void on_window_size(int columns, int rows) override { connection_.window_size(columns, rows); }
  void on_terminal_type(std::string_view name) override {
    connection_.terminal_type(name);  // made caller text where every transport's arrives
  }
  void on_error(telnet::Error e, std::string_view detail) override {
    connection_.fault("telnet " + std::string(telnet::error_name(e)) + ": " + std::string(detail));
  }

 protected:
  bool ended_ = false;  // finished or refused: nothing more goes either way

 private:
  TransportEvents& connection_;
};

}  // namespace minibbs::net
