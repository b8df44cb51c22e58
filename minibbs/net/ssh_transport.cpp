// The ssh transport: libssh's server session driven from the event loop
// without ever blocking it, the host key and the algorithm policy.
//
// A session goes: key exchange (ssh_handle_key_exchange until it is done,
// each call on the handshake thread, which has the session meanwhile),
// authentication (password questions answered late, off the loop, through
// the shell; keys checked at once), then one session channel with a pty and
// a shell request. Only the message API lets an answer come later, so no
// libssh callbacks are installed.
#include "minibbs/net/ssh_transport.h"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "minibbs/net/handshake_thread.h"
#include "minibbs/net/server_loop.h"
#include "minibbs/net/ssh_keys.h"
#include "minibbs/net/ssh_random.h"
#include "minibbs/shell/logon_refusals.h"
#include "minibbs/shell/passwords.h"
#include "minibbs/text/caller_text.h"

namespace minibbs::net {

using namespace minibbs::text;
using namespace minibbs::shell;

namespace fs = std::filesystem;

namespace {

// As OpenSSH's own defaults, most preferred first: a client takes the first
// of its own list that is here, so OpenSSH's clients keep curve25519,
// Ed25519 and chacha20-poly1305 (and with it no separate MAC). The NIST
// curves stay for clients that have no curve25519; the group exchange and
// the fixed groups of 2048 to 8192 bits for those that have neither (RFC
// 9142's SHOULD list). No compression: a keystroke line gains nothing from it.
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
    "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
constexpr const char* kHostKeyAlgorithms = "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";
// With the legacy option, last in each list, so that a client offering
// anything better still gets it. Strict key exchange stays on (libssh adds
// its marker whatever the lists).
constexpr const char* kLegacyKeyExchange = ",diffie-hellman-group14-sha1";
// Re-keys during a call run inside libssh's packet handling, on the loop:
// only the key exchanges that cost about a millisecond or a few are offered
// then (group14 about 4 ms, group16 15, group18 and the group exchange 90).
// RFC 9142 has every client offer curve25519 or group14; one that has only
// the large groups is refused at its first re-key, which OpenSSH's clients
// make after a gigabyte or more.
constexpr const char* kRekeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group14-sha256";
constexpr const char* kLegacyCiphers = ",aes256-cbc,aes192-cbc,aes128-cbc";
constexpr const char* kLegacyMacs = ",hmac-sha1";
constexpr const char* kLegacyHostKeys = ",ssh-rsa";
// Keys a caller may log on with (and, with the legacy option, RSA keys
// signing with SHA-1).
constexpr const char* kUserKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";

constexpr int kAuthMethods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY;
// Caller output handed to libssh per turn, so one busy caller cannot make a
// turn long (each byte is encrypted on the loop).
constexpr std::size_t kWritePerTurn = 64 * 1024;
// libssh messages handled per call: each may read the socket once.
constexpr int kMessagesPerCall = 16;
// Password and refused key attempts per connection, as OpenSSH's MaxAuthTries.
constexpr int kMaxAuthAttempts = 6;

class SshTransport final : public Transport {
 public:
  // `socket_fd` is ours; libssh has a duplicate of it, which it closes
  // when it likes (ssh_disconnect, errors): the socket itself stays open
  // until we close it, so its last packets can leave gently.
  // Key exchange steps run on `handshakes` (on the loop when null).
  SshTransport(ssh_session session, int socket_fd, TransportEvents& events, HandshakeThread* handshakes,
               const char* rekey_exchange)
      : s_(session), fd_(socket_fd), events_(events), handshakes_(handshakes), rekey_exchange_(rekey_exchange) {}
  ~SshTransport() override {
    if (kex_step_) {
      handshakes_->abandon(*kex_step_);  // the session is freed when the thread is done with it
    } else {
      close_session();
      ssh_free(s_);  // closes libssh's duplicate of the socket
    }
    if (fd_ >= 0) close(fd_);
  }

  std::string_view name() const override { return "ssh"; }
  int fd() const override { return fd_; }
  int release_socket() override {
    close_session();
    return std::exchange(fd_, -1);
  }
  void start() override { readable(); }
  void readable() override {
    if (ended_) return;
    if (pending_ || kex_step_) {
      // Input is not watched while a password is checked or a key exchange
      // step runs, but a hang-up or an error is still reported, every turn:
      // end at once, or the loop spins.
      if (peer_gone()) end("hung up");
      return;
    }
    if (stage_ == Stage::kex) {
      if (handshakes_) return start_kex_step();
      return key_exchange_step(ssh_handle_key_exchange(s_));
    }
    pump();
  }
  void send(std::string_view bytes) override {
    if (shell_ && !finishing_ && !ended_) out_.append(bytes);
  }
  std::size_t queued() const override { return out_.size(); }
  bool wants_read() const override { return !pending_ && !kex_step_; }
  bool wants_write() const override {
    return !ended_ && !kex_step_ && ((ssh_get_status(s_) & SSH_WRITE_PENDING) || close_due());
  }
  bool write_once() override {
    if (ended_ || kex_step_) return true;
    // Hand libssh more only when it has sent the last: what it takes it
    // keeps, however slow the socket, up to the client's window.
    if (ch_ && !out_.empty() && !(ssh_get_status(s_) & SSH_WRITE_PENDING)) {
      const std::size_t room = std::min<std::size_t>(ssh_channel_window_size(ch_), kWritePerTurn);
      const std::size_t n = std::min(out_.size(), room);
      if (n > 0) {
        const int w = ssh_channel_write(ch_, out_.data(), uint32_t(n));
        if (w == SSH_ERROR) {
          end(failure("write failed"));
          return true;
        }
        out_.erase(0, std::size_t(w));
      }
    }
    if (close_due()) {
      // A clean end: the exit status, EOF and close, after the last output.
      closed_ = true;
      ssh_channel_request_send_exit_status(ch_, 0);
      ssh_channel_send_eof(ch_);
      ssh_channel_close(ch_);
    }
    // libssh sends at once when the socket takes it; only what it had to
    // keep needs a flush (which polls, and may read input that epoll will
    // then not report again: hence the pump after it).
    if (ssh_get_status(s_) & SSH_WRITE_PENDING) {
      if (ssh_blocking_flush(s_, 0) == SSH_ERROR) {
        end(failure("write failed"));
        return true;
      }
      pump();
    }
    return true;
  }
  void finish() override {
    if (ended_ || finishing_) return;
    finishing_ = true;
    if (!shell_) end_quietly();  // no session to end cleanly: disconnect now
  }
  // Waiting for the client's close after ours, or, when refused, to say why
  // once the key exchange is through.
  bool finished() const override { return ended_ || (!closed_ && notice_.empty()); }
  void refuse(std::string_view notice) override {
    notice_ = notice;  // said in the disconnect, which the client shows on a line of its own
    readable();
  }
  // Closed this turn: past the key exchange the disconnect says why; a key
  // exchange not yet through cannot carry the notice, and ends bare.
  void end_now(std::string_view notice) override {
    notice_ = notice;
    if (!ended_ && !kex_step_ && stage_ == Stage::auth) ssh_session_set_disconnect_message(s_, notice_.c_str());
  }
  void logon_answer(LogonAnswer answer) override {
    if (!pending_) return;
    ssh_message m = std::exchange(pending_, nullptr);
    // Counted in the log once refused: a password that logs on is no "attempt".
    if (answer != LogonAnswer::accepted)
      events_.auth_attempt("ssh password attempt " + std::to_string(attempts_) + " of " +
                           std::to_string(kMaxAuthAttempts) + " refused");
    if (answer == LogonAnswer::refused && attempts_ >= kMaxAuthAttempts) {
      ssh_message_free(m);
      return too_many_attempts();
    }
    if (answer == LogonAnswer::accepted) {
      authenticated_ = true;
      ssh_message_auth_reply_success(m, 0);
    } else if (answer == LogonAnswer::last || answer == LogonAnswer::locked) {
      // No failure reply: the disconnect that follows says it, and the
      // client has nothing in flight to reset the connection with.
      static const std::string kLocked = locked_refusal();
      ssh_session_set_disconnect_message(s_, answer == LogonAnswer::last ? kLastAttemptRefusal.data()
                                                                        : kLocked.c_str());
    } else {
      ssh_message_auth_set_methods(m, kAuthMethods);
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
    // Reading stopped while the check was out: what came meanwhile waits in
    // libssh and the socket, and epoll reports the socket again only for
    // fresh bytes. After the last attempt nothing more is read: the host
    // ends the connection next.
    if (!ended_ && (answer == LogonAnswer::accepted || answer == LogonAnswer::refused)) pump();
  }

 private:
  enum class Stage : uint8_t { kex, auth };

  // One call of ssh_handle_key_exchange on the handshake thread: it reads
  // what the socket has and answers (the step that signs costs about 0.7 ms).
  // The session is the thread's until the result comes back here.
  void start_kex_step() {
    ssh_session s = s_;
    kex_step_ = handshakes_->run([s] { return ssh_handle_key_exchange(s); },
                                 [this](int result) {
                                   kex_step_.reset();
                                   key_exchange_step(result);
                                   events_.output_ready();  // the loop looks at reading and writing again
                                 },
                                 [s] { ssh_free(s); });
  }
  void key_exchange_step(int result) {
    if (ended_ || result == SSH_AGAIN) return;
    if (result != SSH_OK) return end(failure("key exchange failed"));
    if (ssh_options_set(s_, SSH_OPTIONS_KEY_EXCHANGE, rekey_exchange_) != SSH_OK)
      return end(failure("cannot set the re-key's algorithms"));
    stage_ = Stage::auth;
    ssh_set_auth_methods(s_, kAuthMethods);
    pump();
  }

  bool peer_gone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  bool close_due() const { return finishing_ && shell_ && !closed_ && ch_ && out_.empty() && !ended_; }

  // Why the session failed, for the log: a client's own disconnect is a
  // hang-up like a closed connection.
  std::string failure(const char* what) const {
    const std::string error = ssh_get_error(s_);
    if (error.rfind("Received SSH_MSG_DISCONNECT", 0) == 0) return "hung up";
    return std::string(what) + ": " + error;
  }

  // The connection is over: report it once.
  void end(std::string why) {
    if (ended_) return;
    ended_ = true;
    events_.hang_up(why);
  }
  void end_quietly() {
    if (ended_) return;
    ended_ = true;
    close_session();
    events_.hang_up("closed by the host");
  }
  void end_with_notice() { end_with_reason(notice_, "told the lines are busy"); }
  // Disconnects, telling the client `reason`; `why` goes to the log.
  void end_with_reason(const std::string& reason, std::string why) {
    if (ended_) return;
    ssh_session_set_disconnect_message(s_, reason.c_str());
    ended_ = true;
    close_session();
    events_.hang_up(why);
  }
  void too_many_attempts() {
    end_with_reason("Too many authentication attempts.",
                    "too many authentication attempts (" + std::to_string(attempts_) + ")");
  }

  // Ends the ssh session: the kept requests freed, the channel freed (before
  // ssh_disconnect, which frees channels too), the disconnect sent with the
  // message set for it. libssh writes a packet at once only when its own
  // poll has seen the socket writable since its last write; otherwise it
  // buffers it, and ssh_disconnect's close then drops it, so the client sees
  // a bare close instead of the notice (typically when the client's service
  // request came in one read with the end of the key exchange). One libssh
  // poll first makes the disconnect go out: ssh_message_get with nothing
  // queued polls once; what it reads is dropped, the session being over.
  void close_session() {
    if (kex_step_) return;  // the session is the handshake thread's: freed when it is done
    if (pending_) ssh_message_free(std::exchange(pending_, nullptr));
    if (ch_) ssh_channel_free(ch_), ch_ = nullptr;
    if (!ssh_is_connected(s_)) return;
    ssh_blocking_flush(s_, 0);  // the last answer, where the socket has room
    for (int i = 0; i <= kMessagesPerCall; ++i) {
      ssh_message m = ssh_message_get(s_);
      if (!m) break;
      ssh_message_free(m);
    }
    if (ssh_is_connected(s_)) ssh_disconnect(s_);
  }

  // Handles what libssh has for us: messages, then channel data; then
  // whether the session is still there.
  void pump() {
    // While a password is being checked nothing more is read: a client that
    // pipelines requests finds them waiting in its own socket, not in ours.
    // An answer given from inside a message's handling: the loop below goes on.
    if (ended_ || stage_ == Stage::kex || pending_ || pumping_) return;
    pumping_ = true;
    pump_messages();
    pumping_ = false;
  }
  void pump_messages() {
    for (int i = 0; i < kMessagesPerCall && !ended_ && !pending_; ++i) {
      ssh_message m = ssh_message_get(s_);
      if (!m) break;
      if (!notice_.empty()) {
        // Lines busy: told in the disconnect, once the client has asked for
        // its first service and waits for the answer. Sooner, its packets
        // could arrive after our close and reset the connection, and the
        // client would never show the notice.
        ssh_message_free(m);
        end_with_notice();
        return;
      }
      handle(m);
    }
    if (ended_) return;
    // The messages above may have read several packets of channel data:
    // take all of it (bounded), as epoll will not report it again.
    for (int i = 0; ch_ && shell_ && !finishing_ && !ended_ && i <= kMessagesPerCall; ++i) {
      char buf[kReadChunk];
      const int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, 0);
      if (n == SSH_ERROR) return end(failure("read failed"));
      if (n > 0) events_.typed(std::string_view(buf, std::size_t(n)));
      if (n < int(sizeof buf)) break;
    }
    if (ended_) return;
    if (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
      end(ssh_get_status(s_) & SSH_CLOSED_ERROR ? failure("connection failed") : "hung up");
    } else if (ch_ && !closed_ && ssh_channel_is_closed(ch_)) {
      end("hung up");
    } else if (ch_ && shell_ && !input_ended_ && ssh_channel_is_eof(ch_)) {
      // Only once the data before it has been read: libssh reports EOF when
      // its buffer is empty. The channel stays open for the output.
      input_ended_ = true;
      events_.input_ended();
    }
    // After our close the client closes the connection: OpenSSH's client
    // drops output it has not shown yet when the server disconnects first.
  }

  void handle(ssh_message m) {
    const int type = ssh_message_type(m);
    const int subtype = ssh_message_subtype(m);
    if (type == SSH_REQUEST_AUTH && !authenticated_ && ssh_message_auth_user(m) &&
        (subtype == SSH_AUTH_METHOD_PASSWORD || subtype == SSH_AUTH_METHOD_PUBLICKEY)) {
      if (subtype == SSH_AUTH_METHOD_PASSWORD) return password(m);  // kept until the answer
      public_key(m, ssh_message_auth_user(m));
      ssh_message_free(m);
      return;
    }
    if (type == SSH_REQUEST_AUTH) {
      ssh_message_auth_set_methods(m, kAuthMethods);
      ssh_message_reply_default(m);
    } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && authenticated_ &&
               !ch_ && !finishing_) {
      ch_ = ssh_message_channel_request_open_reply_accept(m);
      if (!ch_) events_.fault("ssh: cannot open the session channel");
    } else if (type == SSH_REQUEST_CHANNEL && ch_ && ssh_message_channel_request_channel(m) == ch_) {
      channel_request(m, subtype);
    } else {
      if (type == SSH_REQUEST_CHANNEL_OPEN) {
        events_.fault(subtype == SSH_CHANNEL_SESSION ? "ssh: a second session channel refused"
                                                     : "ssh: a forwarding channel refused");
      } else if (type == SSH_REQUEST_GLOBAL) {
        events_.fault("ssh: a global request (forwarding) refused");
      }
      ssh_message_reply_default(m);  // the service request is accepted this way too
    }
    ssh_message_free(m);
  }

  void channel_request(ssh_message m, int subtype) {
    switch (subtype) {
      case SSH_CHANNEL_REQUEST_PTY:
      case SSH_CHANNEL_REQUEST_WINDOW_CHANGE: {
        if (subtype == SSH_CHANNEL_REQUEST_PTY) {
          if (const char* term = ssh_message_channel_request_pty_term(m))
            events_.terminal_type(term);  // made caller text where every transport's arrives
        }
        events_.window_size(ssh_message_channel_request_pty_width(m),
                            ssh_message_channel_request_pty_height(m));
        if (subtype == SSH_CHANNEL_REQUEST_PTY) ssh_message_channel_request_reply_success(m);
        return;
      }
      case SSH_CHANNEL_REQUEST_SHELL:
        if (shell_ || finishing_) break;
        shell_ = true;
        ssh_message_channel_request_reply_success(m);
        events_.session_open();
        return;
      case SSH_CHANNEL_REQUEST_EXEC:
        events_.fault("ssh: exec request refused");
        break;
      case SSH_CHANNEL_REQUEST_SUBSYSTEM: {
        const char* name = ssh_message_channel_request_subsystem(m);
        events_.fault("ssh: subsystem request refused (" + caller_text(name ? name : "?", kMaxCallerName) +
                      ")");
        break;
      }
      case SSH_CHANNEL_REQUEST_X11:
        events_.fault("ssh: x11 request refused");
        break;
      default:
        break;  // env and the like: refused quietly
    }
    ssh_message_reply_default(m);
  }

  // A password request: counted and handed to the shell; kept until its
  // answer (logon_answer, which logs a refusal), which may come from inside
  // check_password.
  void password(ssh_message m) {
    if (++attempts_ > kMaxAuthAttempts) {
      ssh_message_free(m);
      return too_many_attempts();
    }
    const char* password = ssh_message_auth_password(m);
    pending_ = m;
    events_.check_password(ssh_message_auth_user(m), password ? std::string(password) : std::string());
  }

  void public_key(ssh_message m, const char* user) {
    ssh_key offered = ssh_message_auth_pubkey(m);
    bool known = false;
    if (offered) {
      for (const auto& line : events_.authorized_keys(user)) known = known || same_key(line, offered);
    }
    const auto state = ssh_message_auth_publickey_state(m);
    if (known && state == SSH_PUBLICKEY_STATE_NONE) {
      ssh_message_auth_reply_pk_ok_simple(m);  // "would you take this key?": yes
      return;
    }
    if (known && state == SSH_PUBLICKEY_STATE_VALID) {  // libssh checked the signature
      authenticated_ = true;
      ssh_message_auth_reply_success(m, 0);
      events_.key_accepted(user);
      return;
    }
    // Refused: a key not on the account (or none), or a bad signature.
    ++attempts_;
    const char* type = offered ? ssh_key_type_to_char(ssh_key_type(offered)) : nullptr;
    std::string what = "ssh key attempt ";
    what += std::to_string(attempts_);
    what += " of ";
    what += std::to_string(kMaxAuthAttempts);
    what += " refused (";
    what += caller_text(type ? type : "unknown", kMaxCallerName);
    if (offered) {
      what += ' ';
      what += fingerprint_of(offered);
    }
    what += ")";
    events_.auth_attempt(what);
    if (attempts_ >= kMaxAuthAttempts) return too_many_attempts();
    ssh_message_auth_set_methods(m, kAuthMethods);
    ssh_message_reply_default(m);
  }

  ssh_session s_;
  int fd_;  // the socket, watched by the loop; libssh works on a duplicate
  TransportEvents& events_;
  HandshakeThread* handshakes_;
  const char* rekey_exchange_;  // the key exchanges a re-key may use (static lists)
  std::optional<HandshakeThread::Ticket> kex_step_;  // a key exchange step runs on the handshake thread
  Stage stage_ = Stage::kex;
  ssh_channel ch_ = nullptr;
  ssh_message pending_ = nullptr;  // the password request with the shell: reading waits
  int attempts_ = 0;              // password and refused key attempts so far
  bool pumping_ = false;
  bool authenticated_ = false;
  bool shell_ = false;          // the shell request came: the session is open
  bool finishing_ = false;      // the host hung up: end after the last output
  bool closed_ = false;         // exit status, EOF and close sent
  bool input_ended_ = false;    // the client's EOF came (and was reported)
  bool ended_ = false;          // the connection is over (reported by hang_up)
  std::string notice_;          // lines busy: said in the disconnect after the key exchange
  std::string out_;             // caller output not yet handed to libssh
};

}  // namespace

SshAlgorithms ssh_algorithms(bool legacy) {
  if (!legacy) return {kKeyExchange, kRekeyExchange, kCiphers, kMacs, kHostKeyAlgorithms, kUserKeyTypes};
  static const std::string kex = std::string(kKeyExchange) + kLegacyKeyExchange,
                           rekey = std::string(kRekeyExchange) + kLegacyKeyExchange,
                           ciphers = std::string(kCiphers) + kLegacyCiphers,
                           macs = std::string(kMacs) + kLegacyMacs,
                           host_keys = std::string(kHostKeyAlgorithms) + kLegacyHostKeys,
                           user_keys = std::string(kUserKeyTypes) + kLegacyHostKeys;
  return {kex.c_str(), rekey.c_str(), ciphers.c_str(), macs.c_str(), host_keys.c_str(), user_keys.c_str()};
}

struct SshListener::Bind {
  ssh_bind bind = nullptr;
  ~Bind() {
    if (bind) ssh_bind_free(bind);
  }
};

SshListener::~SshListener() = default;

int SshListener::handshakes_fd() const { return handshakes_ ? handshakes_->fd() : -1; }

void SshListener::deliver_handshakes() {
  if (handshakes_) handshakes_->deliver();
}

std::unique_ptr<SshListener> SshListener::open(const fs::path& data_dir, bool legacy, std::string* error) {
  auto l = std::unique_ptr<SshListener>(new SshListener);
  std::vector<Key> keys;
  for (const HostKeyKind& kind : kHostKeyKinds) {
    const fs::path file = data_dir / kind.file;
    Key key = load_host_key(file, kind, error);
    if (!key) return nullptr;
    l->host_keys_.push_back({file, fingerprint_of(key.get())});
    keys.push_back(std::move(key));
  }
  // Only speed depends on it: without it, OpenSSL's own method stays.
  if (std::string why; !install_buffered_random(&why))
    log_line("ssh: random padding asked of OpenSSL per packet: " + why);
  l->bind_ = std::make_unique<Bind>();
  l->bind_->bind = ssh_bind_new();
  ssh_bind b = l->bind_->bind;
  bool no_config = false;
  int quiet = SSH_LOG_NOLOG;
  const SshAlgorithms a = ssh_algorithms(legacy);
  l->rekey_exchange_ = a.rekey_exchange;
  const std::string moduli = (data_dir / kModuliFile).string();
  bool ok =
      b && ssh_bind_options_set(b, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_config) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_BANNER, "minibbs") == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_KEY_EXCHANGE, a.key_exchange) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_CIPHERS_C_S, a.ciphers) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_CIPHERS_S_C, a.ciphers) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_HMAC_C_S, a.macs) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_HMAC_S_C, a.macs) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, a.host_keys) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, a.user_keys) == SSH_OK &&
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_MODULI, moduli.c_str()) == SSH_OK;
  for (Key& key : keys) {
    ok = ok && ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) == SSH_OK;
    if (ok) key.release();  // the bind owns it now
  }
  if (!ok) {
    *error = std::string("cannot set up the ssh server: ") + (b ? ssh_get_error(b) : "out of memory");
    return nullptr;
  }
  l->handshakes_ = std::make_unique<HandshakeThread>();
  if (l->handshakes_->fd() < 0) {
    log_line("ssh: key exchanges run on the loop (no event descriptor for a thread of their own)");
    l->handshakes_.reset();
  }
  return l;
}

std::unique_ptr<Transport> SshListener::make_transport(int socket_fd, TransportEvents& events) {
  ssh_session s = ssh_new();
  if (!s) {
    close(socket_fd);
    log_line("ssh: no memory for a session");
    return nullptr;
  }
  ssh_set_blocking(s, 0);
  const int library_fd = fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
  if (library_fd < 0) {
    log_line(std::string("ssh: cannot take the connection: ") + std::strerror(errno));
    ssh_free(s);
    close(socket_fd);
    return nullptr;
  }
  if (ssh_bind_accept_fd(bind_->bind, s, library_fd) != SSH_OK) {
    log_line(std::string("ssh: cannot take the connection: ") + ssh_get_error(bind_->bind));
    if (ssh_get_fd(s) != library_fd) close(library_fd);
    ssh_free(s);
    close(socket_fd);
    return nullptr;
  }
  // libssh's sessions offer zlib compression unless told otherwise.
  if (ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, "none") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, "none") != SSH_OK) {
    log_line(std::string("ssh: cannot turn compression off: ") + ssh_get_error(s));
    ssh_free(s);  // closes libssh's duplicate
    close(socket_fd);
    return nullptr;
  }
  return std::make_unique<SshTransport>(s, socket_fd, events, handshakes_.get(), rekey_exchange_);
}

}  // namespace minibbs::net
