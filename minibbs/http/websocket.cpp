// The WebSocket handshake and frame codec.
#include "minibbs/http/websocket.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "minibbs/text/caller_text.h"

namespace minibbs::http {

using namespace minibbs::text;
namespace {

// Upgrades an HTTP request to a WebSocket, then turns socket bytes into payload and payload into
// frames. websocket_handshake() returns a ready response, either the 101 or a refusal.
// FrameCodec::feed() is a state machine: header bytes collect until start_frame() accepts them,
// data is unmasked and passed on as it arrives, and complete control frames go to control_frame().
// Broken input ends in fault(). Once close_sent_ is set no further frame goes out, and once the
// state is finished no more input is read.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A key is 16 bytes in base64: 22 characters and "==".
bool valid_client_key(std::string_view key) {
  // The size test comes first, because substr(22) throws on a string shorter than that.
  return key.size() == 24 && key.substr(22) == "==" &&
         std::all_of(key.begin(), key.begin() + 22, base64_char);
}

// One step of UTF-8 checking: false on a byte that cannot come next.
// need/code/min carry a sequence across calls.
bool utf8_step(uint8_t b, uint32_t& need, uint32_t& code, uint32_t& min) {
  // The lead byte sets how many bytes follow and the smallest code point that length may carry. E0
  // 80 AF decodes to 0x2F, below its min of 0x800, and is refused at the last byte.
  if (need == 0) {
    if (b < 0x80) return true;
    if (b >= 0xC2 && b <= 0xDF) need = 1, code = b & 0x1Fu, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) need = 2, code = b & 0x0Fu, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) need = 3, code = b & 0x07u, min = 0x10000;
    else return false;
    return true;
  }
  if ((b & 0xC0) != 0x80) return false;
  code = (code << 6) | (b & 0x3Fu);
  // Overlong forms, surrogates and code points past U+10FFFF are refused
  // when the sequence is complete.
  if (--need == 0) return code >= min && (code < 0xD800 || code > 0xDFFF) && code <= 0x10FFFF;
  return true;
}

bool valid_utf8(std::span<const uint8_t> bytes) {
  uint32_t need = 0, code = 0, min = 0;
  for (uint8_t b : bytes)
    if (!utf8_step(b, need, code, min)) return false;
  return need == 0;
}

// 1004 to 1006 and 1015 are left out: the protocol reserves them, and they may not appear in a
// close frame.
bool valid_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

std::string_view subprotocol_name(Subprotocol p) {
  switch (p) {
    case Subprotocol::telnet: return "telnet";
    case Subprotocol::plain: return "plain";
    case Subprotocol::binary: break;
  }
  return "binary";
}

bool OriginPolicy::allows(std::string_view origin, std::string_view host) const {
  // With Host "localhost:8080" the origin must be exactly that text behind one of the schemes,
  // port included; an origin of "null" fails.
  if (allowed.empty()) {
    // The page's own origin: the scheme, then exactly the Host it was asked by.
    for (std::string_view scheme : {"http://", "https://"})
      if (origin.size() > scheme.size() && iequals(origin.substr(0, scheme.size()), scheme))
        return iequals(origin.substr(scheme.size()), host);
    return false;
  }
  // A list replaces the own-origin rule, so the page's own origin has to be listed too.
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return a == "*" || iequals(a, origin); });
}

// Reduces the host to a bare name before testing it: brackets are stripped, a single colon starts
// a port, and two or more mean a whole IPv6 address. "localhost:8080" becomes "localhost" and
// "[::1]:8080" becomes "::1". The port is not examined, and an empty host gives false.
bool is_loopback_host(std::string_view host) {
  std::string name;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') > 1) {
    name = host;  // a bare IPv6 address (a bind address)
  } else {
    name = host.substr(0, host.find(':'));
  }
  if (iequals(name, "localhost")) return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, name.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, name.c_str(), v6) == 1 && std::memcmp(v6, kLoopback6, 16) == 0;
}

// Hashes the key as the text received, not decoded. SHA-1 gives 20 bytes, hence 28 base64
// characters; the extra byte in `encoded` is for the NUL that EVP_EncodeBlock appends and does not
// count in n.
std::string accept_key(std::string_view client_key) {
  std::string input(client_key);
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, int(length));
  return std::string(reinterpret_cast<const char*>(encoded), std::size_t(n));
}

// Sends nothing itself: the result holds the status and the full response. The first failed check
// returns, so the code after it may rely on it, as accept_key(*key) does at the end.
Handshake websocket_handshake(const Request& request, const OriginPolicy& origins) {
  Handshake h;
  auto refuse = [&](int status, std::string why, std::vector<std::string> extra = {}) {
    h.status = status;
    h.error = why;
    h.response = http_error(status, why, extra);
    return h;
  };
  if (request.method != "GET")
    return refuse(405, "a WebSocket is opened with GET", {"Allow: GET"});
  const auto upgrade = request.header("Upgrade");
  if (!upgrade || !has_token(*upgrade, "websocket"))
    return refuse(426, "this address takes WebSocket connections only",
                  {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13"});
  if (request.minor_version < 1) return refuse(400, "a WebSocket needs HTTP/1.1");
  const auto connection = request.header("Connection");
  if (!connection || !has_token(*connection, "upgrade"))
    return refuse(400, "the upgrade request lacks \"Connection: Upgrade\"");
  const auto version = request.header("Sec-WebSocket-Version");
  if (!version || *version != "13")
    return refuse(426, "only WebSocket version 13 is spoken",
                  {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13"});
  const auto key = request.header("Sec-WebSocket-Key");
  if (!key || request.header_count("Sec-WebSocket-Key") != 1 || !valid_client_key(*key))
    return refuse(400, "missing or malformed Sec-WebSocket-Key");
  // Without a list, the Origin check below only compares Origin with Host, and a foreign name that
  // resolves to loopback would match itself. So Host must first be a loopback name, given exactly
  // once; the count is tested before the optional is dereferenced.
  if (origins.allowed.empty() && origins.loopback_hosts_only &&
      (request.header_count("Host") != 1 || !is_loopback_host(*request.header("Host"))))
    return refuse(403, "this server listens on loopback and takes loopback Host names only");
  // A request without Origin passes, as clients other than browsers may send none.
  if (const auto origin = request.header("Origin");
      origin && (request.header_count("Origin") != 1 ||
                 !origins.allows(*origin, request.header("Host").value_or(""))))
    return refuse(403, "pages from origin " + caller_text(*origin, kMaxCallerHeader) +
                           " may not open a line here");

  // The first of the client's subprotocols that is ours; none offered is
  // binary. When none of those offered is ours the answer names none, which
  // tells the client so.
  std::string chosen;
  // The client's order decides: "chat, plain, telnet" picks plain. Names are compared with case.
  if (const auto offered = request.header("Sec-WebSocket-Protocol")) {
    for (const auto& name : split_list(*offered)) {
      for (Subprotocol p : {Subprotocol::telnet, Subprotocol::binary, Subprotocol::plain}) {
        if (name == subprotocol_name(p)) {
          h.subprotocol = p;
          chosen = name;
          break;
        }
      }
      if (!chosen.empty()) break;
    }
  }
  h.status = 101;
  h.response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept_key(*key) + "\r\n";
  if (!chosen.empty()) h.response += "Sec-WebSocket-Protocol: " + chosen + "\r\n";
  h.response += "\r\n";
  return h;
}

void FrameCodec::feed(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) activity_ = true;
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::finished) {
    if (state_ == State::header) {
      header_[header_length_++] = bytes[i++];
      if (header_length_ == 2) {
        const uint8_t len7 = header_[1] & 0x7F;
        // 126 adds 2 length bytes, 127 adds 8, the mask 4: a second byte of 0xFE gives 2 + 2 + 4 =
        // 8. An unmasked short frame needs only 2 and is refused at once.
        header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      }
      if (header_length_ >= 2 && header_length_ == header_need_) start_frame();
      continue;
    }
    // Payload: unmask what is here, hand data on, collect control payload.
    const std::size_t take =
        std::size_t(std::min<uint64_t>(payload_length_ - payload_done_, bytes.size() - i));
    const bool control = (opcode_ & 0x08) != 0;
    chunk_.resize(take);
    // The mask index runs on from payload_done_, so a frame split across reads decodes correctly:
    // after 5 bytes the next one uses mask byte 5 & 3 = 1.
    for (std::size_t k = 0; k < take; ++k)
      chunk_[k] = bytes[i + k] ^ mask_[(payload_done_ + k) & 3];
    if (control) std::memcpy(control_.data() + payload_done_, chunk_.data(), take);
    payload_done_ += take;
    i += take;
    const bool frame_done = payload_done_ == payload_length_;
    if (!control) {
      // The text ends only with the last byte of the final frame, so a UTF-8 sequence may span
      // frames. A chunk that fails is not passed on.
      if (message_text_ && !check_text(chunk_, fin_ && frame_done)) return;
      // Data goes out in pieces, not whole messages, and is dropped once our close has been sent.
      if (!close_sent_ && take > 0) sink_.on_payload(message_text_, chunk_);
      if (frame_done && fin_) in_message_ = false;
    } else if (frame_done) {
      control_frame();
    }
    if (frame_done && state_ != State::finished) state_ = State::header, header_length_ = 0;
  }
}

// Checks the header before any payload is read, so a frame over a limit is refused on its declared
// length alone. The message fields change for data frames only, since control frames may come
// between the fragments of a message.
void FrameCodec::start_frame() {
  const uint8_t b0 = header_[0], b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  if (b0 & 0x70) return fault(kCloseProtocolError, "reserved bits set (no extension was agreed)");
  if (opcode_ != kContinuation && opcode_ != kText && opcode_ != kBinary && opcode_ != kClose &&
      opcode_ != kPing && opcode_ != kPong)
    return fault(kCloseProtocolError, "unknown opcode " + std::to_string(opcode_));
  if (!(b1 & 0x80)) return fault(kCloseProtocolError, "unmasked frame from the client");
  const uint8_t len7 = b1 & 0x7F;
  std::size_t at = 2;
  if (len7 == 126) {
    payload_length_ = uint64_t(header_[2]) << 8 | header_[3];
    at = 4;
  } else if (len7 == 127) {
    payload_length_ = 0;
    for (std::size_t k = 2; k < 10; ++k) payload_length_ = payload_length_ << 8 | header_[k];
    if (payload_length_ >> 63) return fault(kCloseProtocolError, "frame length over 2^63");
    at = 10;
  } else {
    payload_length_ = len7;
  }
  // The mask follows the length, at offset 2, 4 or 10.
  std::memcpy(mask_.data(), header_.data() + at, 4);
  payload_done_ = 0;
  if (opcode_ & 0x08) {
    if (!fin_) return fault(kCloseProtocolError, "fragmented control frame");
    if (payload_length_ > 125) return fault(kCloseProtocolError, "control frame over 125 bytes");
  } else {
    if (opcode_ == kContinuation && !in_message_)
      return fault(kCloseProtocolError, "continuation frame outside a message");
    if (opcode_ != kContinuation && in_message_)
      return fault(kCloseProtocolError, "new message inside a fragmented one");
    if (payload_length_ > kMaxFramePayload)
      return fault(kCloseTooBig, "frame of " + std::to_string(payload_length_) + " bytes (at most " +
                                     std::to_string(kMaxFramePayload) + ")");
    if (opcode_ != kContinuation) {
      in_message_ = true;
      message_text_ = opcode_ == kText;
      message_length_ = 0;
      message_frames_ = 0;
      utf8_need_ = 0;
      ++messages_;
    }
    message_length_ += std::size_t(payload_length_);
    if (message_length_ > kMaxMessage)
      return fault(kCloseTooBig, "message over " + std::to_string(kMaxMessage) + " bytes");
    // Empty frames add nothing to the length, so the number of frames has its own limit.
    if (++message_frames_ > kMaxMessageFrames)
      return fault(kCloseTooBig, "message of more than " + std::to_string(kMaxMessageFrames) + " frames");
  }
  state_ = State::payload;
  // feed() reaches its payload branch only when another byte is there, so an empty frame would
  // otherwise stay open until the next one.
  if (payload_length_ == 0) {
    // Nothing to wait for: an empty frame ends here.
    if (opcode_ & 0x08) {
      control_frame();
    } else if (fin_) {
      if (message_text_ && !check_text({}, true)) return;
      in_message_ = false;
    }
    if (state_ != State::finished) state_ = State::header, header_length_ = 0;
  }
}

// Closes a message that is open at two checks in a row. messages_ + 1 identifies it and leaves 0
// for "none open": if the third message is open at both checks, both see 4. A newer open message
// starts the wait afresh. False means this call closed the connection.
bool FrameCodec::check_message_age() {
  if (state_ == State::finished) return true;
  if (in_message_ && open_at_check_ == messages_ + 1) {
    fault(kClosePolicy, "message still open after a ping interval");
    return false;
  }
  open_at_check_ = in_message_ ? messages_ + 1 : 0;
  return true;
}

bool FrameCodec::check_text(std::span<const uint8_t> bytes, bool final) {
  for (uint8_t b : bytes) {
    if (!utf8_step(b, utf8_need_, utf8_code_, utf8_min_)) {
      fault(kCloseBadData, "text message that is not UTF-8");
      return false;
    }
  }
  if (final && utf8_need_ != 0) {
    fault(kCloseBadData, "text message ends inside a UTF-8 sequence");
    return false;
  }
  return true;
}

void FrameCodec::control_frame() {
  const std::span<const uint8_t> payload(control_.data(), std::size_t(payload_length_));
  if (opcode_ == kPing) {
    if (!close_sent_) send_frame(kPong, payload);
    return;
  }
  if (opcode_ == kPong) {
    sink_.on_pong();
    return;
  }
  // Close: answer with the same code (or none), then the connection is done.
  uint16_t code = kCloseNormal;
  if (payload.size() == 1) return fault(kCloseProtocolError, "close frame of one byte");
  if (payload.size() >= 2) {
    // High byte first: 0x03 0xE8 is 1000.
    code = uint16_t(payload[0] << 8 | payload[1]);
    if (!valid_close_code(code))
      return fault(kCloseProtocolError, "close code " + std::to_string(code) + " is not allowed");
    if (!valid_utf8(payload.subspan(2))) return fault(kCloseBadData, "close reason that is not UTF-8");
  }
  // If our close went out first, this frame is the answer to it and gets none.
  if (!close_sent_) {
    close_sent_ = true;
    uint8_t echo[2] = {uint8_t(code >> 8), uint8_t(code)};
    send_frame(kClose, payload.empty() ? std::span<const uint8_t>() : std::span<const uint8_t>(echo));
  }
  state_ = State::finished;
  sink_.on_closed(code, "closed by the client");
}

// Gives the client a short reason and the sink the detailed one. close() does nothing if a close
// has already gone out; the state is finished before on_closed, so a feed() from there reads
// nothing.
void FrameCodec::fault(uint16_t code, std::string_view why) {
  close(code, code == kCloseTooBig    ? "too big"
              : code == kCloseBadData ? "not UTF-8"
              : code == kClosePolicy  ? "too slow"
                                      : "protocol error");
  state_ = State::finished;
  sink_.on_closed(code, why);
}

// Builds one unmasked, unfragmented frame, as a server may send it. frame_out_ is reused, so the
// span given to on_send holds only until the next frame.
void FrameCodec::send_frame(uint8_t opcode, std::span<const uint8_t> payload) {
  frame_out_.clear();
  frame_out_.push_back(uint8_t(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame_out_.push_back(uint8_t(n));
  } else if (n < 65536) {
    // A payload of 300 bytes gives 126, 1, 44.
    frame_out_.insert(frame_out_.end(), {126, uint8_t(n >> 8), uint8_t(n)});
  } else {
    frame_out_.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame_out_.push_back(uint8_t(uint64_t(n) >> shift));
  }
  frame_out_.insert(frame_out_.end(), payload.begin(), payload.end());
  sink_.on_send(frame_out_);
}

void FrameCodec::send_binary(std::span<const uint8_t> payload) {
  if (!close_sent_) send_frame(kBinary, payload);
}

void FrameCodec::send_text(std::span<const uint8_t> utf8) {
  if (!close_sent_) send_frame(kText, utf8);
}

void FrameCodec::send_ping() {
  if (!close_sent_) send_frame(kPing, {});
}

// Only starts the close: input is still read until the client's close frame or a fault. 123 bytes
// of reason and 2 of code make the 125 a control frame may hold.
void FrameCodec::close(uint16_t code, std::string_view reason) {
  if (close_sent_) return;
  close_sent_ = true;
  std::vector<uint8_t> payload{uint8_t(code >> 8), uint8_t(code)};
  payload.insert(payload.end(), reason.begin(), reason.begin() + std::min<std::size_t>(reason.size(), 123));
  send_frame(kClose, payload);
}

// Appends to `out` without clearing it; 0xE9 becomes C3 A9.
void latin1_to_utf8(std::span<const uint8_t> bytes, std::string& out) {
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out += char(b);
    } else {
      out += char(0xC0 | (b >> 6));
      out += char(0x80 | (b & 0x3F));
    }
  }
}

// Does no checking of its own and relies on input that is valid UTF-8, as the codec ensures for
// text messages. need_ and code_ carry a sequence cut between calls: C3 in one and A9 in the next
// give 0xE9. A code point over 0xFF becomes "?".
void Utf8ToLatin1::decode(std::span<const uint8_t> utf8, std::string& out) {
  for (uint8_t b : utf8) {
    if (need_ == 0) {
      if (b < 0x80) out += char(b);
      else if (b >= 0xF0) need_ = 3, code_ = b & 0x07u;
      else if (b >= 0xE0) need_ = 2, code_ = b & 0x0Fu;
      else need_ = 1, code_ = b & 0x1Fu;
      continue;
    }
    code_ = (code_ << 6) | (b & 0x3Fu);
    if (--need_ == 0) out += code_ <= 0xFF ? char(code_) : '?';
  }
}

}  // namespace minibbs::http
