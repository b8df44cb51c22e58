// The telnet transport, and the socket reads and writes every byte-stream
// transport shares.
#include "minibbs/net/telnet_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "minibbs/net/telnet_events.h"
#include "minibbs/telnet/telnet.h"

namespace minibbs::net {

// Carries bytes between a socket and the telnet parser. readable() passes one received chunk to
// decode(), which feeds the parser; typed text goes on to the connection, while protocol bytes
// come back through on_send() into the queue that write_once() drains. The base owns the
// descriptor and closes it here unless release_socket() has left -1.
StreamTransport::~StreamTransport() {
  if (fd_ >= 0) close(fd_);
}

void StreamTransport::readable() {
  uint8_t buf[kReadChunk];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    decode(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
  } else if (n == 0 && input_over_) {
    events_.hang_up("hung up");  // reported again though unwatched: both sides are shut
  } else if (n == 0) {
    // Turns wants_read() false while queued output can still be written.
    input_over_ = true;
    events_.input_ended();
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    events_.hang_up(std::strerror(errno));
  }
}

void StreamTransport::queue(std::string_view bytes) {
  if (sent_ > 0 && sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
  out_.append(bytes);
}

bool StreamTransport::write_once() {
  if (queued() == 0) return true;
  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which by default ends
  // the process.
  const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // A short send keeps the rest: with 5000 bytes queued and 3000 taken, queued() is 2000 and the
  // next call starts at offset 3000.
  sent_ += static_cast<std::size_t>(n);
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
  return true;
}

namespace {

class TelnetTransport final : public StreamTransport, private TelnetToConnection<telnet::ParserEvents> {
 public:
  TelnetTransport(int socket_fd, TransportEvents& events)
      : StreamTransport(socket_fd, events), TelnetToConnection(events), parser_(*this) {}

  std::string_view name() const override { return "telnet"; }
  void start() override {
    // Anything the parser sends here is queued ahead of output that session_open() brings about.
    parser_.start();
    events().session_open();
  }
  void send(std::string_view bytes) override {
    if (!ended_) parser_.send(bytes);
  }
  void finish() override { ended_ = true; }
  void refuse(std::string_view notice) override {
    // Goes straight to the parser, so the notice is queued even after finish() has set ended_.
    parser_.send(on_a_line_of_its_own(notice));
    ended_ = true;
  }

 private:
  // Still fed once ended_ is set; on_data() then drops the typed text.
  void decode(std::span<const uint8_t> bytes) override { parser_.feed(bytes); }
  // telnet::ParserEvents (the rest: TelnetToConnection). Only ever inside a
  // call from the loop, which looks at queued() after it.
  void on_send(std::span<const uint8_t> bytes) override { queue(bytes); }

  telnet::Parser parser_;
};

}  // namespace

std::unique_ptr<Transport> make_telnet_transport(int socket_fd, TransportEvents& events) {
  return std::make_unique<TelnetTransport>(socket_fd, events);
}

}  // namespace minibbs::net
