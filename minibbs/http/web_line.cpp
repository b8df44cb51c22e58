// The WebSocket line: frames to the caller's bytes and back.
#include "minibbs/http/web_line.h"

namespace minibbs::http {

void WebLine::start() {
  if (carries_telnet()) telnet_.start();
}

void WebLine::feed(std::span<const uint8_t> socket_bytes) { codec_.feed(socket_bytes); }

void WebLine::on_payload(bool text, std::span<const uint8_t> bytes) {
  std::span<const uint8_t> data = bytes;
  if (text) {
    // Text from any client means code points U+0000-U+00FF as bytes.
    text_in_bytes_.clear();
    text_in_.decode(bytes, text_in_bytes_);
    data = {reinterpret_cast<const uint8_t*>(text_in_bytes_.data()), text_in_bytes_.size()};
  }
  if (carries_telnet()) telnet_.feed(data);
  else if (!data.empty()) sink_.on_data(data);
}

void WebLine::send(std::span<const uint8_t> bytes) {
  if (carries_telnet()) {
    telnet_.send(bytes);
    return;
  }
  text_out_.clear();
  latin1_to_utf8(bytes, text_out_);
  codec_.send_text({reinterpret_cast<const uint8_t*>(text_out_.data()), text_out_.size()});
}

void WebLine::on_closed(uint16_t code, std::string_view why) {
  sink_.on_closed(std::string(why) + " (" + std::to_string(code) + ")");
}

bool WebLine::keepalive() {
  const bool heard = codec_.take_activity();
  // A message held open past its time is closed here; the close frame goes
  // out and the end is reported as for any other fault.
  if (!codec_.check_message_age()) return true;
  if (pinged_ && !heard) return false;
  codec_.send_ping();
  pinged_ = true;
  return true;
}

}  // namespace minibbs::http
