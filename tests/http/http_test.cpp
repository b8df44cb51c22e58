// The HTTP request reader: whole requests however the bytes are cut, the
// statuses of malformed and oversize heads, and the header helpers.
#include <gtest/gtest.h>

#include <string>

#include "minibbs/http/http.h"

namespace {

using namespace minibbs::http;

// Only a view: the text must outlive the call that reads it.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The doubled blank before "websocket", the two-item Connection list and the repeated protocol
// header are there for the trimming, token and joining checks below.
constexpr std::string_view kUpgrade =
    "GET /ws?x=1 HTTP/1.1\r\nHost: bbs.example:8080\r\nUpgrade:  websocket \r\n"
    "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Protocol: plain\r\n"
    "Sec-WebSocket-Protocol: telnet\r\n\r\n";

TEST(HttpRequest, ReadsTheSameRequestHoweverTheBytesAreCut) {
  // A frame right behind the head stays for the WebSocket.
  const std::string wire = std::string(kUpgrade) + "\x81\x85";
  // Cut 0 starts with an empty feed, and the last cut delivers everything in the first one.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    RequestReader r;
    // Once the head is complete the second part is not fed, so the leftover below depends on where
    // the cut fell.
    if (r.feed(bytes(std::string_view(wire).substr(0, cut))) == RequestReader::State::reading)
      r.feed(bytes(std::string_view(wire).substr(cut)));
    ASSERT_EQ(r.state(), RequestReader::State::done) << cut;
    const Request& q = r.request();
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.path(), "/ws");
    EXPECT_EQ(q.minor_version, 1);
    EXPECT_EQ(q.header("host"), "bbs.example:8080");
    EXPECT_EQ(q.header("UPGRADE"), "websocket");
    // Headers with the same name are joined with a comma and a blank, in the order they arrived.
    EXPECT_EQ(q.header("Sec-WebSocket-Protocol"), "plain, telnet");
    EXPECT_TRUE(has_token(*q.header("connection"), "upgrade"));
    EXPECT_FALSE(q.header("Origin"));
    const std::size_t head = kUpgrade.size();
    // A cut inside the head leaves both frame bytes. From the end of the head on, only those
    // already fed remain: one byte past it leaves just \x81.
    EXPECT_EQ(std::string(r.leftover().begin(), r.leftover().end()),
              wire.substr(head, cut >= head ? cut - head : std::string::npos)) << cut;
  }
}

// Host is demanded of HTTP/1.1 but not of 1.0, and a line may end in a line feed alone.
TEST(HttpRequest, BareLineFeedsAndHttp10WithoutHost) {
  RequestReader r;
  ASSERT_EQ(r.feed(bytes("GET / HTTP/1.0\nAccept: */*\n\n")), RequestReader::State::done);
  EXPECT_EQ(r.request().minor_version, 0);
  EXPECT_EQ(r.request().header("accept"), "*/*");
}

TEST(HttpRequest, MalformedHeadsGetTheirStatus) {
  // The target alone exceeds the limit for the whole head, which is answered with 414 instead of
  // the general 431.
  const std::string long_target = "GET /" + std::string(kMaxRequestHead, 'a') + " HTTP/1.1\r\n";
  // Host comes on top of kMaxHeaders numbered headers, which makes exactly one too many.
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (std::size_t i = 0; i < kMaxHeaders; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  many += "\r\n";
  // Filled past the byte limit with no blank line at the end, so the refusal cannot wait for the
  // head to be complete.
  std::string big = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (big.size() <= kMaxRequestHead) big += "Cookie: " + std::string(100, 'c') + "\r\n";
  // A well-formed version with another major number gets 505, while a misspelt protocol name is
  // plain bad syntax and gets 400.
  const struct {
    std::string wire;
    int status;
  } cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTX/1.1\r\nHost: h\r\n\r\n", 400},
      {"\r\n\r\n", 400},
      {long_target, 414},
      {many, 431},
      {big, 431},
  };
  for (const auto& c : cases) {
    // Failure is final for a reader, so each case needs a new one.
    RequestReader r;
    EXPECT_EQ(r.feed(bytes(c.wire)), RequestReader::State::failed) << c.wire.substr(0, 60);
    EXPECT_EQ(r.status(), c.status) << c.wire.substr(0, 60) << ": " << r.error();
    EXPECT_FALSE(r.error().empty());
    // Nothing more is taken after a failure.
    EXPECT_EQ(r.feed(bytes("GET / HTTP/1.1\r\nHost: h\r\n\r\n")), RequestReader::State::failed);
  }
}

TEST(HttpRequest, AHeadFedByteByByteStopsAtTheBound) {
  RequestReader r;
  // The header value never ends, so only the size limit can stop the reader.
  std::string line = "GET / HTTP/1.1\r\nX: ";
  for (char c : line) r.feed(bytes(std::string_view(&c, 1)));
  std::size_t fed = line.size();
  // The second condition ends the loop even if the reader never fails; the checks below then
  // report it instead of the test hanging.
  while (r.state() == RequestReader::State::reading && fed < 4 * kMaxRequestHead) {
    r.feed(bytes("y"));
    ++fed;
  }
  EXPECT_EQ(r.state(), RequestReader::State::failed);
  EXPECT_EQ(r.status(), 431);
  // fed includes the byte that caused the failure, hence the one extra.
  EXPECT_LE(fed, kMaxRequestHead + 1);
}

TEST(HttpResponse, ErrorsAreCompleteResponsesThatClose) {
  // Extra header lines are passed without their line end; the response adds it.
  const std::string extra[] = {"Allow: GET, HEAD"};
  const std::string r = http_error(405, "only GET", extra);
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(r.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
  // The 4 skips the blank line between head and body. The stated length is then compared with the
  // bytes really there.
  const std::string body = r.substr(r.find("\r\n\r\n") + 4);
  EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(body, "405 Method Not Allowed: only GET\n");
  // With the last argument true the body is left out but its length still stated: "<p>hi</p>" is 9
  // bytes, and the response ends at the blank line.
  const std::string head = http_response(200, "text/html", "<p>hi</p>", {}, true);
  EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST(HttpHeaders, TokenListsIgnoreCaseAndBlanks) {
  EXPECT_TRUE(has_token("keep-alive ,  UPGRADE", "upgrade"));
  // Tokens match as a whole, never by their beginning.
  EXPECT_FALSE(has_token("upgrade-insecure", "upgrade"));
  // Items are trimmed, and those left empty are dropped.
  EXPECT_EQ(split_list(" a, ,b ,"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
