// The server side of RFC 6455, owning no socket: the opening handshake (which
// request may become a WebSocket, with which subprotocol) and the frame codec
// (bytes in, payload and control events out; payload in, frames out).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/http/http.h"

namespace minibbs::http {

// What the connection carries. telnet and binary: the telnet port's byte
// stream (negotiation included) in binary frames. plain: text frames, bytes
// 128-255 as U+0080-U+00FF, no telnet.
enum class Subprotocol : uint8_t { binary, telnet, plain };
std::string_view subprotocol_name(Subprotocol p);

// Which pages may open a WebSocket: a browser always names the page's origin,
// so checking it keeps other sites' pages from opening a line in a visitor's
// name. Clients other than browsers send no Origin and are let in.
struct OriginPolicy {
  // Origins allowed instead of the page's own ("http://host:port" as the
  // browser writes it, compared without case); "*" allows any.
  std::vector<std::string> allowed;
  // With no `allowed` list, a server listening on loopback only: an upgrade
  // must name a loopback Host, so a page of another site whose name was made
  // to point at 127.0.0.1 (DNS rebinding) is not the page's own origin.
  bool loopback_hosts_only = false;
  bool allows(std::string_view origin, std::string_view host) const;
};

// Whether a Host header (or a bind address) names this machine's loopback:
// "localhost", an address in 127.0.0.0/8 or ::1 ("[::1]:8080"), with or
// without a port.
bool is_loopback_host(std::string_view host);

struct Handshake {
  int status = 0;            // 101 when the request became a WebSocket
  std::string response;      // the whole HTTP response to send
  std::string error;         // why it did not, for the log
  Subprotocol subprotocol = Subprotocol::binary;
};

// Sec-WebSocket-Accept for a client's key: base64(SHA-1(key + GUID)).
std::string accept_key(std::string_view client_key);

// Answers a request for the WebSocket path: 101 with the chosen subprotocol,
// 426 for a request that asks no upgrade (or another version), 400 for a
// malformed one, 403 for a foreign origin (or a Host that is not loopback
// under loopback_hosts_only), 405 for a method other than GET.
Handshake websocket_handshake(const Request& request, const OriginPolicy& origins);

// RFC 6455 close codes used here.
enum CloseCode : uint16_t {
  kCloseNormal = 1000,
  kCloseGoingAway = 1001,
  kCloseProtocolError = 1002,
  kCloseBadData = 1007,
  kClosePolicy = 1008,
  kCloseTooBig = 1009,
};

// Bounds on what a client may send: a data frame's payload, a whole
// (possibly fragmented) message, and the frames of one message (so that
// empty continuation frames cannot keep a message going without end).
// Larger ones close the connection with 1009. A message is also bounded in
// time: one still open at the second keepalive after it began is closed
// with 1008 (check_message_age).
inline constexpr std::size_t kMaxFramePayload = 64 * 1024;
inline constexpr std::size_t kMaxMessage = 256 * 1024;
inline constexpr std::size_t kMaxMessageFrames = 1024;

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Payload of a data message, unmasked, possibly in pieces (a frame may be
  // handed on as it arrives). `text`: the message is a text message.
  virtual void on_payload(bool text, std::span<const uint8_t> bytes) = 0;
  virtual void on_send(std::span<const uint8_t> bytes) = 0;   // frames for the loop to write
  virtual void on_pong() = 0;
  // The connection is finished: the client closed it (our answer has been
  // sent through on_send) or it broke the protocol (our close frame with
  // `code` has been sent). Nothing more is read after this.
  virtual void on_closed(uint16_t code, std::string_view why) = 0;
};

class FrameCodec {
 public:
  explicit FrameCodec(FrameSink& sink) : sink_(sink) {}

  // Parses received bytes; stops at the first protocol fault.
  void feed(std::span<const uint8_t> bytes);

  // Frames from the server (never masked, never fragmented).
  void send_binary(std::span<const uint8_t> payload);
  void send_text(std::span<const uint8_t> utf8);
  void send_ping();
  // Sends our close frame once; later data is not sent.
  void close(uint16_t code, std::string_view reason = {});

  bool close_sent() const { return close_sent_; }
  bool finished() const { return state_ == State::finished; }
  // Called at every keepalive: false, and the connection closed (1008), when
  // the fragmented message open now was open at the previous call already.
  bool check_message_age();
  // Whether anything (a frame or a part of one) arrived since the last call.
  bool take_activity() {
    const bool a = activity_;
    activity_ = false;
    return a;
  }

 private:
  enum class State : uint8_t { header, extended_length, mask, payload, finished };

  void send_frame(uint8_t opcode, std::span<const uint8_t> payload);
  void start_frame();
  void control_frame();
  void fault(uint16_t code, std::string_view why);
  bool check_text(std::span<const uint8_t> bytes, bool final);

  FrameSink& sink_;
  State state_ = State::header;
  std::array<uint8_t, 14> header_{};
  std::size_t header_length_ = 0;  // bytes of header_ filled
  std::size_t header_need_ = 2;    // bytes the header has in all
  bool fin_ = false;
  uint8_t opcode_ = 0;
  uint64_t payload_length_ = 0;
  uint64_t payload_done_ = 0;
  std::array<uint8_t, 4> mask_{};
  bool in_message_ = false;        // a fragmented data message is open
  bool message_text_ = false;
  std::size_t message_length_ = 0;
  std::size_t message_frames_ = 0;
  uint64_t messages_ = 0;          // data messages begun, to tell them apart
  uint64_t open_at_check_ = 0;     // messages_ + 1 of the one open at the last age check, or 0
  uint32_t utf8_need_ = 0;         // continuation bytes still owed by the text message
  uint32_t utf8_code_ = 0;         // the code point being decoded (for range checks)
  uint32_t utf8_min_ = 0;
  std::array<uint8_t, 125> control_{};  // a control frame's payload, collected whole
  bool close_sent_ = false;
  bool activity_ = false;
  std::vector<uint8_t> chunk_;     // unmasked payload of one feed call
  std::vector<uint8_t> frame_out_;
};

// UTF-8 for text frames: bytes as the code points U+0000-U+00FF.
void latin1_to_utf8(std::span<const uint8_t> bytes, std::string& out);

// The reverse, streaming: valid UTF-8 (the codec checked it) to bytes, a code
// point above U+00FF as '?'. Holds a sequence cut between frames.
class Utf8ToLatin1 {
 public:
  void decode(std::span<const uint8_t> utf8, std::string& out);

 private:
  uint32_t code_ = 0;
  int need_ = 0;
};

}  // namespace minibbs::http
