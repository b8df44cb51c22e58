// The keys of the ssh transport: the server's host key (made once, mode
// 0600, refused when others may read it) and the public keys callers log on
// with, as OpenSSH writes them.
#pragma once

#include <libssh/libssh.h>

#include <filesystem>
#include <memory>
#include <string>

namespace minibbs::net {

// The host key file in the data directory.
inline constexpr const char* kHostKeyFile = "ssh_host_ed25519_key";

// Reads an OpenSSH public key file (one "type base64 comment" line, as
// ssh-keygen writes it) for an account's authorised keys. The line as stored,
// or "" with a message naming the file.
std::string read_public_key_file(const std::filesystem::path& file, std::string* error);

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// "SHA256:..." as ssh-keygen -lf shows it; "" when libssh cannot hash the key.
std::string fingerprint_of(ssh_key key);
// Loads the host key, making it (mode 0600) when there is none; null with a
// message naming the file when it cannot be read, is no Ed25519 private key,
// or is readable by others.
Key load_host_key(const std::filesystem::path& file, std::string* error);
// True when `line` ("type base64 [comment]") is the public key `key`.
bool same_key(const std::string& line, ssh_key key);

}  // namespace minibbs::net
