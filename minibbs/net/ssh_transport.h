// SSH as a transport, on libssh's server API in non-blocking mode: the host
// key, the algorithm policy, and one transport per accepted socket.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "minibbs/net/ssh_keys.h"
#include "minibbs/net/transport.h"

namespace minibbs::net {

// Moduli for diffie-hellman-group-exchange-sha256, in ssh-keygen's format,
// when the operator puts a file there; without one the group exchange uses
// the fixed 2048, 4096 and 8192-bit groups of RFC 3526.
inline constexpr const char* kModuliFile = "ssh_moduli";

class HandshakeThread;

// The algorithms offered: the default set, or with `legacy` also what older
// clients offer (SHA-1 signatures and key exchange, CBC ciphers, HMAC-SHA1).
struct SshAlgorithms {
  const char* key_exchange;
  const char* rekey_exchange;  // once logged on: the cheap ones only
  const char* ciphers;
  const char* macs;
  const char* host_keys;
  const char* user_keys;  // what a caller's key may sign with
};
SshAlgorithms ssh_algorithms(bool legacy);

class SshListener {
 public:
  // Loads the host keys from the data directory, making each (mode 0600)
  // when there is none. Null with a message naming the file when one cannot
  // be read, is no private key of its kind, or is readable by others.
  static std::unique_ptr<SshListener> open(const std::filesystem::path& data_dir, bool legacy,
                                           std::string* error);
  ~SshListener();
  SshListener(const SshListener&) = delete;
  SshListener& operator=(const SshListener&) = delete;

  // A host key's file and its fingerprint as ssh-keygen -lf shows it: "SHA256:...".
  struct HostKey {
    std::filesystem::path file;
    std::string fingerprint;
  };
  const std::vector<HostKey>& host_keys() const { return host_keys_; }

  // A transport for an accepted socket, which it then owns. Null (the socket
  // closed, the reason logged) when libssh cannot take it.
  std::unique_ptr<Transport> make_transport(int socket_fd, TransportEvents& events);

  // Key exchanges run on a thread of their own (handshake_thread.h): its
  // descriptor, readable when steps have finished (-1 when they run on the
  // loop), and, on the loop, their results handed to their transports.
  int handshakes_fd() const;
  void deliver_handshakes();

 private:
  SshListener() = default;
  struct Bind;
  std::unique_ptr<Bind> bind_;
  std::unique_ptr<HandshakeThread> handshakes_;  // after bind_: gone before it
  std::vector<HostKey> host_keys_;
  const char* rekey_exchange_ = nullptr;
};

}  // namespace minibbs::net
