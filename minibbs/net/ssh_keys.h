// The keys of the ssh transport: the server's host keys (one per kind, each
// made once, mode 0600, refused when others may read it) and the public keys
// callers log on with, as OpenSSH writes them.
#pragma once

#include <libssh/libssh.h>

#include <filesystem>
#include <memory>
#include <string>

namespace minibbs::server {

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// "SHA256:..." as ssh-keygen -lf shows it; "" when libssh cannot hash the key.
std::string fingerprint_of(ssh_key key);
// A kind of host key the server offers: its file in the data directory,
// its libssh type, and what it is called in messages.
struct HostKeyKind {
  const char* file;
  ssh_keytypes_e type;
  const char* name;
};
// Ed25519 first: its fingerprint is the one the log has always shown first.
// RSA keys are made with kRsaHostKeyBits and taken from 2048 bits up (an
// operator's own key); the ECDSA key is on P-256, as OpenSSH makes it.
inline constexpr HostKeyKind kHostKeyKinds[] = {
    {"ssh_host_ed25519_key", SSH_KEYTYPE_ED25519, "Ed25519"},
    {"ssh_host_ecdsa_key", SSH_KEYTYPE_ECDSA_P256, "ECDSA P-256"},
    {"ssh_host_rsa_key", SSH_KEYTYPE_RSA, "RSA"},
};
inline constexpr int kRsaHostKeyBits = 3072;
inline constexpr int kRsaHostKeyMinBits = 2048;

// Loads a host key, making it (mode 0600) when there is none; null with a
// message naming the file when it cannot be read, is no private key of the
// kind, or is readable by others.
Key load_host_key(const std::filesystem::path& file, const HostKeyKind& kind, std::string* error);
// A host key's fingerprint, read without making or checking anything
// else; "" with a message naming the file when it is no key of the kind.
std::string host_key_fingerprint(const std::filesystem::path& file, const HostKeyKind& kind, std::string* error);
// True when `line` ("type base64 [comment]") is the public key `key`.
bool same_key(const std::string& line, ssh_key key);

}  // namespace minibbs::server
