// SSH as a transport, on libssh's server API in non-blocking mode: the host
// key, the algorithm policy, and one transport per accepted socket.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "minibbs/net/ssh_keys.h"
#include "minibbs/net/transport.h"

namespace minibbs::net {

class HandshakeThread;

class SshListener {
 public:
  // Loads the host key from the data directory, making it (mode 0600) when
  // there is none. Null with a message naming the file when it cannot be
  // read, is no Ed25519 private key, or is readable by others.
  static std::unique_ptr<SshListener> open(const std::filesystem::path& data_dir, std::string* error);
  ~SshListener();
  SshListener(const SshListener&) = delete;
  SshListener& operator=(const SshListener&) = delete;

  const std::filesystem::path& key_file() const { return key_file_; }
  // The host key's fingerprint as ssh-keygen -lf shows it: "SHA256:...".
  const std::string& fingerprint() const { return fingerprint_; }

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
  std::filesystem::path key_file_;
  std::string fingerprint_;
};

}  // namespace minibbs::net
