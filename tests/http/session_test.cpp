// A web connection from request to answer: which request gets which status,
// the page's files, the upgrade, and whose address a caller has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "minibbs/http/web_session.h"

namespace {

using namespace minibbs::http;
namespace fs = std::filesystem;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Both phases' events, on one wire.
struct Out : RequestSink, LineSink {
  // One object takes the callbacks of the HTTP phase and of the line that follows, so a test sees
  // the answer in sent and the caller's decoded input in data.
  std::string sent, data, upgraded_from;
  int status = 0;
  void on_data(std::span<const uint8_t> b) override { data.append(b.begin(), b.end()); }
  void on_send(std::span<const uint8_t> b) override { sent.append(b.begin(), b.end()); }
  void on_window_size(int, int) override {}
  void on_terminal_type(std::string_view) override {}
  void on_closed(std::string_view) override {}
  void on_error(minibbs::telnet::Error, std::string_view) override {}
  // Only the address is noted. A non-empty one is how run() knows that the request became a line.
  void on_upgraded(const std::string& address, Subprotocol) override { upgraded_from = address; }
  void on_http_done(int s, std::string_view) override { status = s; }
};

// A page directory with every file the site serves.
class WebSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    root_ = fs::temp_directory_path() / ("minibbs_site_" + std::to_string(::getpid()));
    // These are the paths on disk. The address a file is served under can differ: the terminal
    // library's script is fetched as /xterm/xterm.mjs, and asking for its node_modules path gives
    // 404.
    for (const char* f : {"index.html", "minibbs.js", "minibbs.css", "favicon.ico",
                          "node_modules/@xterm/xterm/lib/xterm.mjs", "node_modules/@xterm/xterm/css/xterm.css",
                          "node_modules/@xterm/addon-fit/lib/addon-fit.mjs"}) {
      // Opening a file for writing does not create directories, so its parents must be there
      // first.
      fs::create_directories((root_ / f).parent_path());
      // The text names its file, so an answer shows which one was served. The temporary stream is
      // closed at the end of the statement, before the site is loaded.
      std::ofstream(root_ / f) << "contents of " << f;
    }
    std::string error;
    site_ = Site::load(root_, &error);
    ASSERT_TRUE(site_) << error;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Feeds the bytes; an upgrade opens the line at once.
  Out run(std::string_view wire, std::string peer = "192.0.2.7") {
    // Declared before the session that reports to it, so it is destroyed after it.
    Out out;
    WebSession session(out, &*site_, settings_, std::move(peer));
    session.feed(bytes(wire));
    // The line is opened after feed() has returned, not from inside the upgrade callback.
    if (!out.upgraded_from.empty()) {
      const auto opened = session.open_line(out);
      // Bytes that came in behind the request head are already read from the wire. They must be
      // handed to the line here or they would be lost.
      if (!opened.behind_request.empty()) opened.line->feed(opened.behind_request);
    }
    return out;
  }

  fs::path root_;
  std::optional<Site> site_;
  WebSettings settings_{{}, {"127.0.0.1"}};
};

TEST_F(WebSessionTest, RequestsGetTheirAnswer) {
  // index.html holds "contents of index.html", 12 + 10 = 22 bytes, which is the length the HEAD
  // row expects.
  const struct {
    std::string wire;
    int status;
    std::string in_answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200, "contents of index.html"},
      {"GET /index.html?x HTTP/1.1\r\nHost: h\r\n\r\n", 200, "Content-Type: text/html"},
      {"GET /xterm/xterm.mjs HTTP/1.1\r\nHost: h\r\n\r\n", 200, "Content-Type: text/javascript"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n", 200, "image/x-icon"},
      {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 200, "Content-Length: 22\r\n"},
      {"GET /node_modules/@xterm/xterm/lib/xterm.mjs HTTP/1.1\r\nHost: h\r\n\r\n", 404, "no such page"},
      {"GET /../../etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 405, "Allow: GET, HEAD"},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 413, ""},
      {"GET /ws HTTP/1.1\r\nHost: h\r\n\r\n", 426, "Upgrade: websocket"},
      {"GET / HTTP/1.1\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    const Out out = run(c.wire);
    EXPECT_EQ(out.status, c.status) << c.wire;
    // Position 0 means the status line is the very first thing sent.
    EXPECT_EQ(out.sent.find("HTTP/1.1 " + std::to_string(c.status) + " "), 0u) << c.wire;
    EXPECT_NE(out.sent.find(c.in_answer), std::string::npos) << c.wire;
  }
  // HEAD states the length GET would have but must not send the body itself.
  EXPECT_EQ(run("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n").sent.find("contents"), std::string::npos);
}

TEST_F(WebSessionTest, UpgradeMakesALineAndTakesTheFramesBehindIt) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: plain\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n";
  // 0x81 is a final text frame and 0x82 a masked payload of 2 bytes. Four mask bytes follow, and
  // XOR with zero leaves "hi" readable. The braces keep the zero bytes, at which a plain literal
  // would be cut off.
  const std::string frame = {char(0x81), char(0x82), 0, 0, 0, 0, 'h', 'i'};  // zero mask
  Out out = run(upgrade + frame);
  EXPECT_EQ(out.sent.find("HTTP/1.1 101 "), 0u);
  // The frame was fed together with the request, so its text can only arrive through the bytes
  // kept behind the head.
  EXPECT_EQ(out.data, "hi");
  EXPECT_EQ(out.upgraded_from, "192.0.2.7");  // not a trusted proxy: its header is ignored
  // The same request from the listed proxy: now the address in the header replaces the peer's.
  out = run(upgrade, "127.0.0.1");
  EXPECT_EQ(out.upgraded_from, "203.0.113.9");
}

// Each proxy appends the address it saw, so only the last entry comes from the trusted one;
// earlier entries may be the client's invention. If that entry is not a valid address, the peer's
// own is used.
TEST(ForwardedAddress, OnlyTheTrustedProxysLastAddressCounts) {
  const std::vector<std::string> proxies{"127.0.0.1", "::1"};
  const struct {
    std::string peer, header, address;
  } cases[] = {
      {"127.0.0.1", "198.51.100.1, 203.0.113.9", "203.0.113.9"},  // the first is the client's word
      {"::1", "2001:db8::5", "2001:db8::5"},
      {"127.0.0.1", "not-an-address", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      // A port after the address, brackets around IPv6, as proxies write them.
      {"127.0.0.1", "1.2.3.4:5678", "1.2.3.4"},
      {"127.0.0.1", "[2001:db8::1]", "2001:db8::1"},
      {"127.0.0.1", "198.51.100.1, [2001:db8::1]:443", "2001:db8::1"},
      {"127.0.0.1", "2001:db8::1:443", "2001:db8::1:443"},  // no brackets: all of it is the address
      // Garbage around them still counts as no address.
      {"127.0.0.1", "[2001:db8::1", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::1]x", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::1]:", "127.0.0.1"},
      {"127.0.0.1", "[1.2.3.4]", "127.0.0.1"},
      {"127.0.0.1", "1.2.3.4:65536", "127.0.0.1"},
      {"127.0.0.1", "1.2.3.4:-1", "127.0.0.1"},
      {"127.0.0.1", "1.2.3.4:80:80", "127.0.0.1"},
      {"127.0.0.1", "[]:80", "127.0.0.1"},
      {"127.0.0.1", "host.example:80", "127.0.0.1"},
      {"192.0.2.1", "203.0.113.9", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    Request r;
    r.headers.push_back({"X-Forwarded-For", c.header});
    EXPECT_EQ(forwarded_address(c.peer, r, proxies), c.address) << c.peer << " " << c.header;
  }
}

// Loading fails as a whole when a file cannot be read, and the message gives the full path, so
// whoever runs the host can see which directory was searched.
TEST(Site, AMissingFileIsNamed) {
  std::string error;
  EXPECT_FALSE(Site::load("/nonexistent-minibbs-web", &error));
  EXPECT_NE(error.find("/nonexistent-minibbs-web/index.html"), std::string::npos) << error;
}

}  // namespace
