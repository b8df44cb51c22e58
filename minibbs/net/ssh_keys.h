// The keys of the ssh transport: the server's host keys (one per kind, each
// made once, mode 0600, refused when others may read it) and the public keys
// callers log on with, as OpenSSH writes them.
#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace minibbs::net {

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
// The host key files' names, and their paths in a data directory, Ed25519's first.
std::vector<std::string> host_key_file_names();
std::vector<std::filesystem::path> host_key_files(const std::filesystem::path& data_dir);

// Loads a host key, making it (mode 0600) when there is none; null with a
// message naming the file when it cannot be read, is no private key of the
// kind, or is readable by others.
Key load_host_key(const std::filesystem::path& file, const HostKeyKind& kind, std::string* error);
// A host key's fingerprint, read without making or checking anything
// else; "" with a message naming the file when it is no key of the kind.
std::string host_key_fingerprint(const std::filesystem::path& file, const HostKeyKind& kind, std::string* error);
// True when `line` ("type base64 [comment]") is the public key `key`.
bool same_key(const std::string& line, ssh_key key);

// Bounds on a public key file, read before anything of it is parsed: one
// line (a 16384-bit RSA key is 2.8 KB of base64) and the whole file (some
// hundred keys). Past either the file is refused, naming the bound.
inline constexpr std::size_t kMaxPublicKeyLine = 8 * 1024;
inline constexpr std::size_t kMaxPublicKeyFile = 64 * 1024;
// A key's comment as stored and shown, through the caller-text rule.
inline constexpr std::size_t kMaxKeyComment = 256;

// The file name "-": the keys are read from standard input.
inline constexpr const char* kStandardInput = "-";

// Reads an OpenSSH public key file: one "type base64 comment" line as
// ssh-keygen writes it, or several as in an authorized_keys file, where
// blank lines and lines starting with '#' are skipped. Each key once, as it
// is stored (its comment made caller text); or none, with a message naming
// the file and line, when the file cannot be read, is past a bound, holds
// no key or any line that is not a key of a type taken.
std::vector<std::string> read_public_keys(const std::filesystem::path& file, std::string* error);

}  // namespace minibbs::net
