// Fuzz target: what a client sends the web listener. The input is cut into
// chunks (a header byte: length - 1 in the low six bits) fed to the HTTP
// request reader; once a request is whole, the WebSocket handshake answers
// it (the subprotocol offered by the request decides the mode) and the rest
// goes to the caller's line over the frame codec.
// Checks: the reader never holds a head over its bound; what the server
// writes is always whole, well-formed server frames, with at most one close
// frame and nothing after it; typed data never outgrows what was received.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "minibbs/http/http.h"
#include "minibbs/http/web_line.h"
#include "minibbs/http/websocket.h"

namespace {

using namespace minibbs::http;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "web_fuzz: %s\n", what.c_str());
  std::abort();
}

struct Out final : LineSink {
  std::string sent;
  std::size_t typed = 0;
  bool closed = false;
  void on_data(std::span<const uint8_t> b) override { typed += b.size(); }
  void on_send(std::span<const uint8_t> b) override { sent.append(b.begin(), b.end()); }
  void on_window_size(int, int) override {}
  void on_terminal_type(std::string_view) override {}
  void on_closed(std::string_view) override {
    if (closed) fail("closed twice");
    closed = true;
  }
  void on_error(minibbs::telnet::Error, std::string_view) override {}
};

// Walks the server's frames: unmasked, FIN set, known opcodes, one close last.
void check_frames(std::string_view wire) {
  bool close_seen = false;
  while (!wire.empty()) {
    if (close_seen) fail("a frame after the close frame");
    if (wire.size() < 2) fail("a cut frame header");
    const uint8_t b0 = uint8_t(wire[0]), b1 = uint8_t(wire[1]);
    if (b0 != 0x81 && b0 != 0x82 && b0 != 0x88 && b0 != 0x89 && b0 != 0x8A)
      fail("bad first header byte " + std::to_string(b0));
    if (b1 & 0x80) fail("a masked server frame");
    uint64_t n = b1 & 0x7F;
    std::size_t at = 2;
    if (n == 126) {
      if (wire.size() < 4) fail("a cut frame header");
      n = uint64_t(uint8_t(wire[2])) << 8 | uint8_t(wire[3]);
      at = 4;
    } else if (n == 127) {
      if (wire.size() < 10) fail("a cut frame header");
      n = 0;
      for (std::size_t k = 2; k < 10; ++k) n = n << 8 | uint8_t(wire[k]);
      at = 10;
    }
    if ((b0 & 0x08) && n > 125) fail("a control frame over 125 bytes");
    if (wire.size() - at < n) fail("a cut frame payload");
    close_seen = b0 == 0x88;
    wire.remove_prefix(at + std::size_t(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RequestReader reader;
  Out out;
  std::unique_ptr<WebLine> line;
  std::size_t received = 0;
  const OriginPolicy origins{};
  std::size_t i = 0;
  while (i < size) {
    const std::size_t n = std::min<std::size_t>((data[i] & 0x3F) + 1, size - i - 1);
    const std::span<const uint8_t> chunk(data + i + 1, n);
    i += n + 1;
    if (line) {
      received += n;
      line->feed(chunk);
      continue;
    }
    if (reader.feed(chunk) == RequestReader::State::failed) {
      if (reader.status() < 400 || reader.status() > 505) fail("odd status");
      return 0;
    }
    if (reader.state() != RequestReader::State::done) continue;
    const Request& request = reader.request();
    if (request.target.size() > kMaxRequestHead) fail("a head over the bound was taken");
    const Handshake h = websocket_handshake(request, origins);
    if (h.status != 101) {
      if (h.response.find("HTTP/1.1 " + std::to_string(h.status) + " ") != 0) fail("bad refusal");
      return 0;
    }
    line = std::make_unique<WebLine>(out, h.subprotocol);
    line->start();
    const auto rest = reader.leftover();
    received += rest.size();
    line->feed(rest);
  }
  if (line) {
    line->send(std::span<const uint8_t>(data, size));
    line->keepalive();
    line->hang_up();
    check_frames(out.sent);
    if (out.typed > received) fail("typed more than was received");
    if (line->finished() != out.closed) fail("finished without saying so");
  }
  return 0;
}
