// The WebSocket handshake, the frame codec and the line over it: what a
// client may and may not send, and what it receives back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minibbs/http/web_line.h"
#include "minibbs/http/websocket.h"

namespace {

using namespace minibbs::http;

// The span only borrows the characters. A temporary such as client_frame(...) passed straight in
// lives until the end of the full expression, so it outlasts a feed() or send() call, but the span
// must not be kept in a variable. A literal holding a zero byte must come as a std::string with
// its length, or the view ends at that byte.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A client frame: masked unless told otherwise.
std::string client_frame(uint8_t first, std::string_view payload, bool masked = true,
                         uint64_t claimed_length = ~uint64_t(0)) {
  // All ones stands for "use the real payload size". Any other value goes into the header as it is
  // while the payload stays untouched, so a test can announce a huge frame without building one.
  const uint64_t n = claimed_length == ~uint64_t(0) ? payload.size() : claimed_length;
  std::string f(1, char(first));
  // The mask bit shares the second byte with the seven-bit length, so it is ORed into whichever
  // length form is written below.
  const char m = masked ? char(0x80) : 0;
  // Lengths up to 125 sit in the byte itself; 126 and 127 announce two or eight length bytes,
  // highest first. A payload of 300 is written as 126, 0x01, 0x2C.
  if (n < 126) {
    f += char(m | char(n));
  } else if (n < 65536) {
    f += char(m | 126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  } else {
    f += char(m | 127);
    for (int s = 56; s >= 0; s -= 8) f += char((n >> s) & 0xFF);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  // The key index restarts at 0 with each frame, as each frame carries its own key. An unmasked
  // frame has neither key nor XOR.
  for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

// A server frame read back: opcode and payload; "" when the bytes are no frame.
struct ServerFrame {
  // -1 lies outside the four-bit opcodes, so a frame left at its defaults fails a comparison with
  // a real opcode.
  int opcode = -1;
  std::string payload;
};
// Splits what the server sent into frames, walking the view forward by header plus payload each
// time. Bytes that break the rules add one default frame and end the walk, so a test should look
// at the opcode as well as at the number of frames.
std::vector<ServerFrame> server_frames(std::string_view wire) {
  std::vector<ServerFrame> frames;
  while (!wire.empty()) {
    // A server frame must have no reserved bit (0x70), must be final (0x80) and must not be
    // masked. A fragmented server message therefore counts as malformed here.
    if (wire.size() < 2 || (uint8_t(wire[0]) & 0x70) || !(uint8_t(wire[0]) & 0x80) ||
        (uint8_t(wire[1]) & 0x80)) {
      frames.push_back({});
      return frames;
    }
    uint64_t n = uint8_t(wire[1]) & 0x7F;
    std::size_t at = 2;
    // The comma keeps both assignments under the one if: the length comes from two bytes and the
    // payload then starts at offset 4. For 0x01 0x2C that gives 300.
    if (n == 126) n = uint64_t(uint8_t(wire[2])) << 8 | uint8_t(wire[3]), at = 4;
    else if (n == 127) {
      n = 0;
      for (std::size_t k = 2; k < 10; ++k) n = n << 8 | uint8_t(wire[k]);
      at = 10;
    }
    frames.push_back({uint8_t(wire[0]) & 0x0F, std::string(wire.substr(at, n))});
    wire.remove_prefix(at + n);
  }
  return frames;
}

// Records what the codec reports. Payload pieces are joined without a mark between them, so tests
// compare the whole text and not how it was delivered. Close codes go into a list, so that a
// second close report would show up.
struct Collect : FrameSink {
  std::string text, binary, sent;
  int pongs = 0;
  std::vector<uint16_t> closed;
  void on_payload(bool is_text, std::span<const uint8_t> b) override {
    (is_text ? text : binary).append(b.begin(), b.end());
  }
  void on_send(std::span<const uint8_t> b) override { sent.append(b.begin(), b.end()); }
  void on_pong() override { ++pongs; }
  void on_closed(uint16_t code, std::string_view) override { closed.push_back(code); }
};

// A close code travels with its high byte first: 1005 becomes 0x03 0xED. The braces build a string
// of two characters; parentheses would pick the constructor taking a count and a character.
std::string close_payload(uint16_t code) { return {char(code >> 8), char(code & 0xFF)}; }

TEST(WebSocketHandshake, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

Request upgrade_request(std::vector<Header> extra, std::string method = "GET") {
  Request r;
  r.method = method;
  r.target = "/ws";
  r.headers = {{"Host", "bbs.example:8080"},
               {"Upgrade", "websocket"},
               {"Connection", "Upgrade"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"Sec-WebSocket-Version", "13"}};
  for (auto& h : extra) {
    // Looked up afresh for each extra, since push_back and erase invalidate earlier iterators.
    // Names are compared exactly, so an extra must be spelled as in the base set to replace its
    // header.
    auto same = std::find_if(r.headers.begin(), r.headers.end(), [&](auto& o) { return o.name == h.name; });
    if (same == r.headers.end()) r.headers.push_back(h);
    else if (h.value == "<none>") r.headers.erase(same);
    else same->value = h.value;
  }
  return r;
}

TEST(WebSocketHandshake, SubprotocolIsTheClientsFirstOfOurs) {
  // The client's order decides: in "chat, plain, telnet" the unknown chat is skipped and plain
  // wins over telnet. With no offer, or none that is known, the line runs as binary but the
  // response must not name a subprotocol the client did not ask for.
  const struct {
    std::vector<Header> extra;
    Subprotocol chosen;
    std::string header;  // in the 101, "" for none
  } cases[] = {
      {{}, Subprotocol::binary, ""},
      {{{"Sec-WebSocket-Protocol", "telnet"}}, Subprotocol::telnet, "telnet"},
      {{{"Sec-WebSocket-Protocol", "chat, plain, telnet"}}, Subprotocol::plain, "plain"},
      {{{"Sec-WebSocket-Protocol", "binary"}}, Subprotocol::binary, "binary"},
      {{{"Sec-WebSocket-Protocol", "chat"}}, Subprotocol::binary, ""},
  };
  for (const auto& c : cases) {
    const Handshake h = websocket_handshake(upgrade_request(c.extra), {});
    ASSERT_EQ(h.status, 101) << h.error;
    EXPECT_EQ(h.subprotocol, c.chosen);
    EXPECT_EQ(h.response.find("HTTP/1.1 101 Switching Protocols\r\n"), 0u);
    // This is the answer to the fixed key in upgrade_request. The leading line break makes sure
    // the name starts a header line.
    EXPECT_NE(h.response.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    // Compares presence with expectation, so a header sent without need fails just as a missing
    // one does.
    EXPECT_EQ(h.response.find("Sec-WebSocket-Protocol:") != std::string::npos, !c.header.empty());
    if (!c.header.empty()) {
      EXPECT_NE(h.response.find("Sec-WebSocket-Protocol: " + c.header + "\r\n"), std::string::npos);
    }
  }
}

TEST(WebSocketHandshake, RefusalsAndTheirStatus) {
  const OriginPolicy own{}, listed{{"https://bbs.example"}}, any{{"*"}};
  // A missing or foreign Upgrade and a wrong version give 426, other handshake faults 400 or 405,
  // and a refused origin 403. Under own, the origin's host and port must match as a whole, so
  // "bbs.example:8080.evil" fails, while letter case and http or https make no difference.
  const struct {
    std::vector<Header> extra;
    std::string method;
    const OriginPolicy* policy;
    int status;
  } cases[] = {
      {{{"Upgrade", "<none>"}, {"Connection", "<none>"}}, "GET", &own, 426},  // plain HTTP to /ws
      {{{"Upgrade", "h2c"}}, "GET", &own, 426},
      {{{"Sec-WebSocket-Version", "8"}}, "GET", &own, 426},
      {{}, "POST", &own, 405},
      {{{"Connection", "keep-alive"}}, "GET", &own, 400},
      {{{"Sec-WebSocket-Key", "short=="}}, "GET", &own, 400},
      {{{"Sec-WebSocket-Key", "<none>"}}, "GET", &own, 400},
      {{{"Origin", "http://evil.example"}}, "GET", &own, 403},
      {{{"Origin", "http://bbs.example:8080.evil"}}, "GET", &own, 403},
      {{{"Origin", "null"}}, "GET", &own, 403},
      {{{"Origin", "http://bbs.example:8080"}}, "GET", &own, 101},
      {{{"Origin", "HTTPS://BBS.example:8080"}}, "GET", &own, 101},
      {{{"Origin", "http://bbs.example:8080"}}, "GET", &listed, 403},
      {{{"Origin", "https://bbs.example"}}, "GET", &listed, 101},
      {{{"Origin", "http://anything"}}, "GET", &any, 101},
  };
  for (const auto& c : cases) {
    const Handshake h = websocket_handshake(upgrade_request(c.extra, c.method), *c.policy);
    EXPECT_EQ(h.status, c.status) << (c.extra.empty() ? c.method : c.extra[0].name + ": " + c.extra[0].value);
    // A 426 has to tell the client which version would be accepted.
    if (c.status == 426) {
      EXPECT_NE(h.response.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
    }
    if (c.status != 101) {
      EXPECT_EQ(h.response.find("HTTP/1.1 " + std::to_string(c.status)), 0u);
    }
  }
}

// The refusal names the origin for the log: as printable text of bounded length.
TEST(WebSocketHandshake, AHostileOriginIsNamedAsBoundedPrintableText) {
  const std::string origin = "http://evil.example/\xc2\x9b" "2J" + std::string(6000, 'o');
  const Handshake h = websocket_handshake(upgrade_request({{"Origin", origin}}), {});
  ASSERT_EQ(h.status, 403);
  EXPECT_LT(h.error.size(), 400u);
  EXPECT_NE(h.error.find("http://evil.example/??2J"), std::string::npos) << h.error;
  // Holds whether char is signed or not: a byte from 0x80 up is either negative and below 0x20, or
  // above 0x7e.
  for (char c : h.error) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << int(static_cast<unsigned char>(c));
}

// Listening on loopback, a page may open a line only under a loopback name:
// a DNS-rebinding page (its own name pointed at 127.0.0.1) sends its own
// name as Host and as Origin, same-origin as far as those two go.
TEST(WebSocketHandshake, OnLoopbackOnlyLoopbackHostNames) {
  OriginPolicy loopback;
  loopback.loopback_hosts_only = true;
  // Copied after the flag is set, so this policy has both the loopback limit and a list. The
  // bbs.example rows show that a listed origin is accepted even though its Host is no loopback
  // name.
  OriginPolicy listed = loopback;
  listed.allowed = {"https://bbs.example"};
  const struct {
    std::string host, origin;  // origin "": none sent
    const OriginPolicy* policy;
    int status;
  } cases[] = {
      {"localhost:8080", "http://localhost:8080", &loopback, 101},
      {"LOCALHOST:8080", "http://localhost:8080", &loopback, 101},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", &loopback, 101},
      {"127.3.4.5", "http://127.3.4.5", &loopback, 101},
      {"[::1]:8080", "http://[::1]:8080", &loopback, 101},
      {"127.0.0.1:8080", "", &loopback, 101},                       // not a browser
      {"evil.example:8080", "http://evil.example:8080", &loopback, 403},  // rebinding
      {"evil.example:8080", "", &loopback, 403},
      {"localhost.evil.example", "http://localhost.evil.example", &loopback, 403},
      {"127.0.0.1.evil.example", "http://127.0.0.1.evil.example", &loopback, 403},
      {"128.0.0.1:8080", "http://128.0.0.1:8080", &loopback, 403},
      {"[::2]:8080", "http://[::2]:8080", &loopback, 403},
      {"127.0.0.1:8080", "http://evil.example", &loopback, 403},     // loopback Host, foreign page
      {"bbs.example", "https://bbs.example", &listed, 101},          // the sysop's list decides
      {"bbs.example", "http://evil.example", &listed, 403},
  };
  for (const auto& c : cases) {
    std::vector<Header> extra = {{"Host", c.host}};
    // An empty origin means the header is left out, which is a different request from one with an
    // empty Origin value.
    if (!c.origin.empty()) extra.push_back({"Origin", c.origin});
    EXPECT_EQ(websocket_handshake(upgrade_request(extra), *c.policy).status, c.status) << c.host << " " << c.origin;
  }
  EXPECT_TRUE(is_loopback_host("::1"));  // as a bind address
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_FALSE(is_loopback_host("0.0.0.0"));
  EXPECT_FALSE(is_loopback_host("::"));
  EXPECT_FALSE(is_loopback_host("[::1"));
}

TEST(FrameCodec, DataFramesArriveUnmaskedHoweverTheBytesAreCut) {
  // The explicit length 7 keeps the leading zero byte, which would otherwise end the string at
  // once. The 300-byte frame brings in the two-byte length form.
  const std::string wire = client_frame(0x82, std::string("\x00\xff\x10 bin", 7)) +
                           client_frame(0x81, "h\xc3\xa9llo") + client_frame(0x82, std::string(300, 'x'));
  // Both ends are included, so one of the two feeds may be empty. In between, the cut falls at
  // each place inside headers, length bytes, mask keys and the two bytes of é, which the codec
  // must carry over to the next feed.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    Collect out;
    FrameCodec codec(out);
    codec.feed(bytes(std::string_view(wire).substr(0, cut)));
    codec.feed(bytes(std::string_view(wire).substr(cut)));
    EXPECT_EQ(out.binary, std::string("\x00\xff\x10 bin", 7) + std::string(300, 'x')) << cut;
    EXPECT_EQ(out.text, "h\xc3\xa9llo") << cut;
    EXPECT_TRUE(out.closed.empty() && out.sent.empty()) << cut;
  }
}

TEST(FrameCodec, FragmentsWithAPingBetweenMakeOneMessage) {
  Collect out;
  FrameCodec codec(out);
  // "é" is cut between the fragments.
  codec.feed(bytes(client_frame(0x01, "caf\xc3") + client_frame(0x89, "are you there") +
                   client_frame(0x00, "\xa9 ") + client_frame(0x80, "ok") + client_frame(0x8A, "")));
  // Opcode 1 without the final bit opens the message, 0x00 continues it and 0x80 ends it. The ping
  // in the middle must neither end the message nor leak into its text.
  EXPECT_EQ(out.text, "caf\xc3\xa9 ok");
  EXPECT_TRUE(out.closed.empty());
  const auto frames = server_frames(out.sent);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0xA);
  EXPECT_EQ(frames[0].payload, "are you there");
  // Counts the pong received from the client; the one sent in answer to its ping is the frame
  // checked above.
  EXPECT_EQ(out.pongs, 1);
}

TEST(FrameCodec, ProtocolFaultsCloseWithTheirCode) {
  const std::string big_message =
      [] {
        std::string s = client_frame(0x02, std::string(kMaxFramePayload, 'a'));
        // Here n is the payload already in the string. The loop still runs when n equals
        // kMaxMessage, so the last frame takes the total over the limit, while each single frame
        // stays at the largest permitted size.
        for (std::size_t n = kMaxFramePayload; n <= kMaxMessage; n += kMaxFramePayload)
          s += client_frame(0x00, std::string(kMaxFramePayload, 'a'));
        return s;
      }();
  // Each wire breaks one rule. Some sit just past an edge: a ping of 126 bytes is one over what a
  // control frame may carry, and 2^63 sets the top length bit, which the protocol forbids, so it
  // is a protocol error and not merely too big.
  const struct {
    std::string name, wire;
    uint16_t code;
  } cases[] = {
      {"unmasked", client_frame(0x82, "hi", false), kCloseProtocolError},
      {"reserved bit", client_frame(0xC2, "hi"), kCloseProtocolError},
      {"unknown opcode", client_frame(0x83, "hi"), kCloseProtocolError},
      {"continuation alone", client_frame(0x80, "hi"), kCloseProtocolError},
      {"new message inside one", client_frame(0x02, "a") + client_frame(0x82, "b"), kCloseProtocolError},
      {"fragmented ping", client_frame(0x09, "p"), kCloseProtocolError},
      {"long ping", client_frame(0x89, std::string(126, 'p')), kCloseProtocolError},
      {"close of one byte", client_frame(0x88, "x"), kCloseProtocolError},
      {"close code 1005", client_frame(0x88, close_payload(1005)), kCloseProtocolError},
      {"bad UTF-8", client_frame(0x81, "\xc3\x28"), kCloseBadData},
      {"overlong UTF-8", client_frame(0x81, "\xc0\xaf"), kCloseBadData},
      {"surrogate", client_frame(0x81, "\xed\xa0\x80"), kCloseBadData},
      {"text ends mid-character", client_frame(0x81, "ab\xe2\x82"), kCloseBadData},
      {"bad close reason", client_frame(0x88, close_payload(1000) + "\xff"), kCloseBadData},
      // Refused from the header alone: the payload need not come.
      {"oversize frame", client_frame(0x82, "", true, kMaxFramePayload + 1), kCloseTooBig},
      {"2^63 frame", client_frame(0x82, "", true, uint64_t(1) << 63), kCloseProtocolError},
      {"oversize message", big_message, kCloseTooBig},
      {"endless empty continuations", [] {
         std::string s = client_frame(0x02, "a");
         // One opening frame plus kMaxMessageFrames continuations is one frame too many. The
         // message holds a single byte, so the limit on its size cannot be what stops it.
         for (std::size_t n = 0; n < kMaxMessageFrames; ++n) s += client_frame(0x00, "");
         return s;
       }(), kCloseTooBig},
  };
  for (const auto& c : cases) {
    Collect out;
    FrameCodec codec(out);
    // The valid frame behind the fault proves that nothing is delivered once the codec has closed.
    codec.feed(bytes(c.wire + client_frame(0x82, "after")));
    ASSERT_EQ(out.closed, std::vector<uint16_t>{c.code}) << c.name;
    EXPECT_TRUE(codec.finished()) << c.name;
    EXPECT_EQ(out.binary.find("after"), std::string::npos) << c.name;
    const auto frames = server_frames(out.sent);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].opcode, 8) << c.name;
    // Just the code is compared, because a reason text may follow it.
    EXPECT_EQ(frames[0].payload.substr(0, 2), close_payload(c.code)) << c.name;
  }
}

TEST(FrameCodec, AMessageIsBoundedInFramesAndTime) {
  {  // the most frames a message may have, and another message after it
    std::string wire = client_frame(0x01, "a");
    // The opening frame, the middle ones numbered 2 to kMaxMessageFrames - 1 and the final one
    // make exactly the limit. Odd numbers carry a "b": with a limit of 8 those are 3, 5 and 7,
    // which is 8 / 2 - 1 as expected below.
    for (std::size_t n = 2; n < kMaxMessageFrames; ++n) wire += client_frame(0x00, n % 2 ? "b" : "");
    wire += client_frame(0x80, "c") + client_frame(0x82, "next");
    Collect out;
    FrameCodec codec(out);
    codec.feed(bytes(wire));
    EXPECT_TRUE(out.closed.empty());
    EXPECT_EQ(out.text, "a" + std::string(kMaxMessageFrames / 2 - 1, 'b') + "c");
    EXPECT_EQ(out.binary, "next");
  }
  {  // a message may span one age check, not two; whole messages between checks never count
    Collect out;
    FrameCodec codec(out);
    EXPECT_TRUE(codec.check_message_age());
    codec.feed(bytes(client_frame(0x82, "whole")));
    EXPECT_TRUE(codec.check_message_age());
    // A message left open passes the first check that sees it; a second check finding the same one
    // still open fails.
    codec.feed(bytes(client_frame(0x02, "begun")));
    EXPECT_TRUE(codec.check_message_age());
    codec.feed(bytes(client_frame(0x80, "ended") + client_frame(0x02, "again")));
    EXPECT_TRUE(codec.check_message_age());  // another message than the one seen open before
    // More data for the open message does not make it younger, so the next check closes the
    // connection.
    codec.feed(bytes(client_frame(0x00, "more")));
    EXPECT_TRUE(out.closed.empty());
    EXPECT_FALSE(codec.check_message_age());
    EXPECT_EQ(out.closed, std::vector<uint16_t>{kClosePolicy});
    const auto frames = server_frames(out.sent);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.substr(0, 2), close_payload(kClosePolicy));
    codec.feed(bytes(client_frame(0x80, "late")));
    EXPECT_EQ(out.binary, "wholebegunendedagainmore");
  }
}

TEST(FrameCodec, CloseHandshakeFromEitherSide) {
  {  // the client closes: the code is echoed, nothing more is read
    Collect out;
    FrameCodec codec(out);
    codec.feed(bytes(client_frame(0x88, close_payload(1001) + "bye") + client_frame(0x82, "late")));
    EXPECT_EQ(out.closed, std::vector<uint16_t>{1001});
    const auto frames = server_frames(out.sent);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 8);
    // The echo holds the code alone; the client's reason "bye" is not sent back.
    EXPECT_EQ(frames[0].payload, close_payload(1001));
    EXPECT_TRUE(out.binary.empty());
  }
  {  // we close: no data after it, the client's answer finishes the connection
    Collect out;
    FrameCodec codec(out);
    // Closing sends the close frame but does not report on_closed yet. That waits for the client's
    // answer, and data arriving in between is discarded.
    codec.close(kCloseNormal, "goodbye");
    codec.send_binary(bytes("dropped"));
    codec.feed(bytes(client_frame(0x82, "in flight")));
    EXPECT_TRUE(out.binary.empty() && out.closed.empty());
    codec.feed(bytes(client_frame(0x88, "")));
    // The client's close has no code, so the one we sent is reported. Its answer is not answered
    // again, which is why a single frame is on the wire.
    EXPECT_EQ(out.closed, std::vector<uint16_t>{kCloseNormal});
    const auto frames = server_frames(out.sent);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, close_payload(kCloseNormal) + "goodbye");
  }
}

TEST(FrameCodec, ServerFramesUseEachLengthForm) {
  // The sizes sit on both sides of each switch: 125 and 126 for the two-byte length, 65535 and
  // 65536 for the eight-byte one.
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u, 70000u}) {
    Collect out;
    FrameCodec codec(out);
    codec.send_binary(bytes(std::string(n, 'z')));
    const auto frames = server_frames(out.sent);
    ASSERT_EQ(frames.size(), 1u) << n;
    EXPECT_EQ(frames[0].opcode, 2);
    EXPECT_EQ(frames[0].payload, std::string(n, 'z'));
  }
}

struct LineOut : LineSink {
  std::string data, sent, closed;
  std::vector<std::pair<int, int>> sizes;
  std::vector<std::string> types;
  void on_data(std::span<const uint8_t> b) override { data.append(b.begin(), b.end()); }
  void on_send(std::span<const uint8_t> b) override { sent.append(b.begin(), b.end()); }
  void on_window_size(int c, int r) override { sizes.emplace_back(c, r); }
  void on_terminal_type(std::string_view n) override { types.emplace_back(n); }
  void on_closed(std::string_view why) override { closed = why; }
  void on_error(minibbs::telnet::Error, std::string_view) override {}
  // Joins the payloads of one opcode and then empties the sent bytes, frames of other opcodes
  // included. Each call thus sees what was sent since the last one.
  std::string payloads(int opcode) {
    std::string all;
    for (const auto& f : server_frames(sent))
      if (f.opcode == opcode) all += f.payload;
    sent.clear();
    return all;
  }
};

TEST(WebLine, TelnetSubprotocolsCarryTheTelnetStreamInBinaryFrames) {
  for (Subprotocol p : {Subprotocol::telnet, Subprotocol::binary}) {
    LineOut out;
    WebLine line(out, p);
    line.start();
    // WILL ECHO, WILL SGA, DO NAWS, DO TERMINAL-TYPE
    EXPECT_EQ(out.payloads(2), "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x1f\xff\xfd\x18");
    // The client agrees to ECHO and NAWS and reports its window: 0x00 0x84 is 132 columns, 0x00
    // 0x32 is 50 rows. The length 15 keeps the zero bytes.
    line.feed(bytes(client_frame(
        0x82, std::string("\xff\xfd\x01\xff\xfb\x1f\xff\xfa\x1f\x00\x84\x00\x32\xff\xf0", 15))));
    // The page's answer to TERMINAL-TYPE: WILL, then IS with its name when asked.
    line.feed(bytes(client_frame(0x82, "\xff\xfb\x18")));
    // SEND is the sole output since the opening offers, so the client's agreement to ECHO and NAWS
    // drew no reply. Answering agreements could make both sides reply for ever.
    EXPECT_EQ(out.payloads(2), "\xff\xfa\x18\x01\xff\xf0");  // SEND
    line.feed(bytes(client_frame(0x82, std::string("\xff\xfa\x18\x00XTERM-256COLOR\xff\xf0", 20))));
    EXPECT_EQ(out.types, std::vector<std::string>{"XTERM-256COLOR"});
    // In telnet CR NUL stands for a bare CR and a doubled 0xFF for one data byte, so these six
    // bytes arrive as four.
    line.feed(bytes(client_frame(0x82, std::string("hi\r\0\xff\xff", 6))));
    line.feed(bytes(client_frame(0x81, "\xc3\xa9")));  // text from a client: a byte per code point
    EXPECT_EQ(out.data, "hi\r\xff\xe9");
    EXPECT_EQ(out.sizes, (std::vector<std::pair<int, int>>{{132, 50}}));
    out.sent.clear();
    line.send(bytes("a\xff\rb"));
    // The reverse on the way out: 0xFF is doubled and a CR not followed by LF gets a NUL.
    EXPECT_EQ(out.payloads(2), std::string("a\xff\xff\r\0b", 6));
  }
}

TEST(WebLine, PlainCarriesLatin1AsTextFrames) {
  LineOut out;
  WebLine line(out, Subprotocol::plain);
  line.start();
  EXPECT_TRUE(out.sent.empty());  // no telnet
  line.send(bytes("\x1b[1m\xb0\xff\r\n"));
  // Each byte from 0x80 up becomes two bytes of UTF-8, so 0xB0 turns into C2 B0. 0xFF is an
  // ordinary character here and is not doubled, and CR LF passes unchanged.
  EXPECT_EQ(out.payloads(1), "\x1b[1m\xc2\xb0\xc3\xbf\r\n");
  // The é is cut between two frames, so the conversion to bytes has to keep its first half until
  // the second arrives.
  line.feed(bytes(client_frame(0x01, "x\xc3") + client_frame(0x80, "\xa9\xe2\x82\xac\r")));
  EXPECT_EQ(out.data, "x\xe9?\r");  // U+20AC has no byte
}

// The host echoes typed text while the line is still handing it on.
TEST(WebLine, EchoFromInsideTheTypedDataLeavesTheTypedDataWhole) {
  for (Subprotocol p : {Subprotocol::plain, Subprotocol::telnet}) {
    struct Echo : LineOut {
      WebLine* line = nullptr;
      void on_data(std::span<const uint8_t> b) override {
        // Sends before reading b. If the line reused the buffer behind b for output, this longer
        // text would overwrite or move the typed bytes before they are appended.
        line->send(bytes("echo of a longer text than the typed one"));
        data.append(b.begin(), b.end());
      }
    } out;
    WebLine line(out, p);
    // The line needs its sink at construction, so the pointer back can be set only afterwards, and
    // it must be set before the first feed.
    out.line = &line;
    line.feed(bytes(client_frame(0x81, "Sysop\r")));
    EXPECT_EQ(out.data, "Sysop\r") << subprotocol_name(p);
  }
}

TEST(WebLine, KeepalivePingsAndGivesUpOnASilentClient) {
  LineOut out;
  WebLine line(out, Subprotocol::plain);
  EXPECT_TRUE(line.keepalive());
  EXPECT_EQ(server_frames(out.sent).back().opcode, 9);
  line.feed(bytes(client_frame(0x8A, "")));  // the pong
  // The pong counts as a sign of life since the first ping, so this call succeeds and starts a new
  // wait.
  EXPECT_TRUE(line.keepalive());
  EXPECT_FALSE(line.keepalive());  // nothing since the last ping
}

TEST(WebLine, KeepaliveClosesAMessageHeldOpenFromPingToPing) {
  LineOut out;
  WebLine line(out, Subprotocol::plain);
  line.feed(bytes(client_frame(0x01, "Sy")));
  EXPECT_TRUE(line.keepalive());
  line.feed(bytes(client_frame(0x00, "so")));  // heard from, yet the message is the same
  // Returns true although it closes the line, because the client was heard from. A caller has to
  // look at finished() as well as at the result.
  EXPECT_TRUE(line.keepalive());
  EXPECT_TRUE(line.finished());
  EXPECT_NE(out.closed.find("(1008)"), std::string::npos) << out.closed;
  // The close frame is the last one sent; no ping may follow it.
  EXPECT_EQ(server_frames(out.sent).back().opcode, 8);
}

}  // namespace
