// The transport seam: how a caller's connection turns socket bytes into the
// caller's bytes and events, and the caller's output into socket bytes.
//
// The event loop (server.cpp) owns the listening sockets and the epoll set.
// It accepts a socket, makes a Transport for it (telnet, ssh, web, ...) and
// from then on drives the connection only through the Transport interface:
//
//   start()        once, right after accept
//   readable()     whenever epoll reports the socket readable, hung up or in error
//   send(bytes)    the host's output for the caller
//   write_once()   at most once per loop turn, when queued() > 0 or wants_write()
//   finish()       the host has hung the caller up: end the session cleanly
//   refuse(text)   instead of start(): all lines are busy; tell the caller
//                  `text` and end
//
// The transport reports back through TransportEvents, which the loop's
// connection implements: typed bytes, the terminal's size and type, the
// session opening, authentication questions, and the connection's end.
//
// Rules every transport keeps, because the loop's guarantees rest on them:
// - Nothing blocks. The socket is non-blocking, and what one readable() call
//   reads is bounded, so no caller starves the others: one recv of at most
//   kReadChunk bytes for a byte-stream transport; for ssh, at most
//   kMessagesPerCall messages and as many kReadChunk reads of channel data
//   and one more (libssh reads the socket itself).
// - The caller's output is written only in write_once(), which the loop
//   calls at most once per connection per turn; send() only encodes and
//   queues. (ssh's protocol answers, an authentication reply or the close of
//   the session, are written by libssh as they are made.)
// - queued() tells how many bytes wait for the socket: the loop cuts a caller
//   off when it passes kOutputBound (a caller who stopped reading), so the
//   transport must not hide output in buffers it does not count.
// - Events may be reported from inside any call except the destructor; the
//   loop copes with a hang_up() reported from inside readable() or write_once().
// - The transport owns the socket it was given: its destructor closes it
//   (a library that closes it earlier makes fd() return -1 from then on; the
//   loop then stops watching it).
// - The host never learns the transport; name() is for who's online and the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minibbs/shell/events.h"

namespace minibbs::net {

// Output waiting for a caller beyond this is not kept: the caller is cut off.
inline constexpr std::size_t kOutputBound = 256 * 1024;
// Socket bytes read from one connection per readable() call.
inline constexpr std::size_t kReadChunk = 4096;

// A notice as a terminal shows it, CR LF before and after.
inline std::string on_a_line_of_its_own(std::string_view notice) {
  return "\r\n" + std::string(notice) + "\r\n";
}

class TransportEvents {
 public:
  virtual ~TransportEvents() = default;
  // Bytes the caller typed, decoded (telnet: unescaped, CR LF as CR).
  virtual void typed(std::string_view bytes) = 0;
  // The caller's terminal size in characters, as the client said it
  // (0 or absurd values are ignored by the receiver).
  virtual void window_size(int columns, int rows) = 0;
  // The caller's terminal type ("xterm-256color"), as the client said it.
  virtual void terminal_type(std::string_view name) = 0;
  // The caller sees output from now on. A transport that does not
  // authenticate (telnet) reports this from start(); the caller then gets the
  // logon dialogue. One that does (ssh) reports it once the caller is
  // authenticated and asked for a shell; the caller then goes straight on.
  virtual void session_open() = 0;
  // Output was queued outside any call from the loop (a keepalive ping):
  // write this turn. After each of its calls (start, readable, send,
  // logon_answer, refuse, finish) the loop looks at queued() and
  // wants_write() itself, so output queued inside one needs no word.
  virtual void output_ready() = 0;
  // The caller sends nothing more (telnet, web: the peer shut its side of
  // the socket; ssh: the channel's EOF, as `ssh host < file` sends it). Not
  // a hang-up: what was typed is handled and its answer delivered (the
  // goodbye of a log-off among them); the line closes once the host waits
  // for nothing but input.
  virtual void input_ended() {}
  // The connection is over (the peer closed it, a read or protocol error).
  // `why` goes to the log. The transport is destroyed soon after; it need do
  // nothing more.
  virtual void hang_up(std::string_view why) = 0;
  // A fault of the peer worth a log line (the receiver limits how many).
  virtual void fault(std::string_view what) = 0;

  // For transports that authenticate. The answer comes later, by
  // Transport::logon_answer, one per question and in order; ask the next
  // question only after the answer to the last. The logon throttle, failure
  // count and decoy check are the logon dialogue's own. The password is
  // wiped by the receiver.
  virtual void check_password(std::string_view userid, std::string password) = 0;
  // The authorised public keys of an account, as OpenSSH's authorized_keys
  // lines ("ssh-ed25519 AAAA... comment"); none for an unknown user-id.
  virtual std::vector<std::string> authorized_keys(std::string_view userid) = 0;
  // The transport verified a signature made with one of authorized_keys(userid).
  virtual void key_accepted(std::string_view userid) = 0;
  // An authentication attempt (a password, a refused key) worth a log line
  // each: the transport bounds how many one connection makes.
  virtual void auth_attempt(std::string_view what) { (void)what; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // "telnet", "ssh", "web": for who's online and the log.
  virtual std::string_view name() const = 0;
  // The socket now; -1 once it has been closed.
  virtual int fd() const = 0;
  virtual void start() = 0;
  // The socket is readable, hung up or in error: read (at most kReadChunk
  // socket bytes) and report what it meant.
  virtual void readable() = 0;
  // The host's output for the caller (LF already CR LF): encode and queue.
  // Output before session_open() may be dropped.
  virtual void send(std::string_view bytes) = 0;
  // Bytes queued for the socket, for the output bound.
  virtual std::size_t queued() const = 0;
  // Whether the loop should watch the socket for room to write.
  virtual bool wants_write() const = 0;
  // False while the transport takes no input (ssh while a password is being
  // checked): the loop stops watching the socket for it until this turns
  // true again (checked after each call into the transport).
  virtual bool wants_read() const { return true; }
  // Writes what it can, once. False when the connection failed.
  virtual bool write_once() = 0;
  // The host has hung the caller up: queue whatever ends the session cleanly
  // (ssh: exit status, EOF, close). The loop writes what is queued, then
  // destroys the transport (after a few seconds at most).
  virtual void finish() = 0;
  // After finish(): false while the transport still waits for the peer to
  // end its side (ssh waits for the client to close after its own close).
  // The loop closes a finishing connection once nothing is queued, nothing
  // waits to be written and this is true, or after a few seconds anyway.
  virtual bool finished() const { return true; }
  // All lines are busy: tell the caller `notice` (one sentence, no line
  // ends: a terminal transport puts it on a line of its own) and end (like
  // finish()).
  // The caller gets no session. A transport that must first complete a
  // handshake to say anything may take a few turns.
  virtual void refuse(std::string_view notice) = 0;
  // The connection is closed this turn, the host's session or not: queue
  // what can be said at once (a byte stream: `notice` on a line of its own;
  // ssh: the disconnect's message, once past the key exchange).
  virtual void end_now(std::string_view notice) { refuse(notice); }
  // The answer to the last TransportEvents::check_password.
  virtual void logon_answer(shell::LogonAnswer answer) { (void)answer; }
  // The connection is over and the transport about to go: ends the protocol
  // (ssh: the disconnect) and hands the socket to the loop, which closes it
  // gently (lingering_close.h) so the last words are not lost to a reset.
  // -1 when there is no socket left to hand over. The transport uses the
  // socket no more.
  virtual int release_socket() { return -1; }
};

// Base of the transports that are a byte protocol over the socket (telnet,
// WebSocket): the socket reads and writes, the output queue and its count;
// the protocol only decodes what arrived and encodes what goes out.
class StreamTransport : public Transport {
 public:
  StreamTransport(int socket_fd, TransportEvents& events) : fd_(socket_fd), events_(events) {}
  ~StreamTransport() override;

  int fd() const override { return fd_; }
  // One recv of at most kReadChunk bytes, handed to decode(); end of stream
  // is input_ended() (the peer may still read), a read error hang_up().
  void readable() override;
  // Not after the end of the stream: epoll would report it every turn.
  bool wants_read() const override { return !input_over_; }
  std::size_t queued() const override { return out_.size() - sent_; }
  bool wants_write() const override { return queued() > 0; }
  // One send of what is queued.
  bool write_once() override;
  int release_socket() override { return std::exchange(fd_, -1); }

 protected:
  // Socket bytes that arrived: report the caller's bytes and events.
  virtual void decode(std::span<const uint8_t> bytes) = 0;
  // Queues protocol bytes for the socket (encoded output, replies).
  void queue(std::string_view bytes);
  void queue(std::span<const uint8_t> bytes) {
    queue(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  TransportEvents& events() { return events_; }

 private:
  int fd_;
  TransportEvents& events_;
  bool input_over_ = false;  // the peer has shut its side: nothing more to read
  std::string out_;      // socket bytes not yet written ...
  std::size_t sent_ = 0;  // ... from this offset
};

}  // namespace minibbs::net
