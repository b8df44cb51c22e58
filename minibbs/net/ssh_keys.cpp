// The host key and callers' public keys (ssh_keys.h).
#include "minibbs/net/ssh_keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "minibbs/text/caller_text.h"
#include "minibbs/net/server_loop.h"
#include "minibbs/net/ssh_transport.h"

namespace minibbs::net {

namespace fs = std::filesystem;

namespace {

// Makes a host key, readable by its owner only. The server has not started
// its loop yet: an RSA key's few hundred milliseconds block nobody.
bool make_host_key(const fs::path& file, const HostKeyKind& kind, std::string* error) {
  ssh_key generated = nullptr;
  // Only an RSA key takes its size from here; the other kinds are passed 0.
  const int bits = kind.type == SSH_KEYTYPE_RSA ? kRsaHostKeyBits : 0;
  if (ssh_pki_generate(kind.type, bits, &generated) != SSH_OK) {
    *error = file.string() + ": cannot make an " + kind.name + " host key";
    return false;
  }
  // From here key owns the handle, so no return below has to free it.
  Key key(generated);
  // The umask belongs to the whole process, so it is put back right after the export, before the
  // result is looked at. With 077 a file that fopen would create as 0666 comes out as 0600, with
  // no moment at which others could open it.
  const mode_t saved = umask(077);  // the file is made with fopen: mode from the umask
  const int r = ssh_pki_export_privkey_file(key.get(), nullptr, nullptr, nullptr, file.c_str());
  umask(saved);
  // The umask shapes only a file being created; chmod also covers one that already existed.
  if (r != SSH_OK || chmod(file.c_str(), 0600) != 0) {
    *error = file.string() + ": cannot write the new host key (" + std::strerror(errno) + ")";
    // A half-written file must not stay: the next start would find it in load_host_key and refuse
    // it as damaged instead of making a new key.
    std::error_code ec;
    fs::remove(file, ec);
    return false;
  }
  log_line("made a new ssh host key in " + file.string());
  return true;
}

// The modulus size of an RSA key, from its public blob ("ssh-rsa", e, n as
// SSH strings); 0 when it cannot be read. libssh 0.10 exports no key size.
int rsa_bits(ssh_key key) {
  char* text64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &text64) != SSH_OK || !text64) return 0;
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // enough; it is cut to the decoded length below.
  std::string blob(std::strlen(text64), '\0');
  std::size_t length = 0;
  const int r = sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), text64,
                                  std::strlen(text64), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  // Freed before the result is tested, so the failing path does not leak it.
  ssh_string_free_char(text64);
  if (r != 0) return 0;
  blob.resize(length);
  std::size_t at = 0;
  std::string_view field;
  // Each field is a four-byte big-endian length and then that many bytes. "ssh-rsa" has length 7,
  // so `at` goes from 0 to 4 to 11; an exponent of three bytes then moves it to 15 and 18, where
  // the length of n begins.
  for (int i = 0; i < 3; ++i) {  // the third string is n
    if (blob.size() - at < 4) return 0;
    // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
    // signed.
    const auto b = [&](std::size_t k) { return uint32_t(uint8_t(blob[at + k])); };
    const uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    at += 4;
    // The length is held against what remains, so `at` never passes the end and the unsigned
    // subtractions cannot wrap.
    if (blob.size() - at < n) return 0;
    field = std::string_view(blob).substr(at, n);
    at += n;
  }
  while (!field.empty() && field.front() == '\0') field.remove_prefix(1);
  // A modulus of nothing but zero bytes is empty by now, and front() below needs a byte.
  if (field.empty()) return 0;
  int bits = int(field.size()) * 8;
  // Takes off the zero bits above the highest set one. 256 bytes starting with 0xC3 stay at 2048
  // bits; starting with 0x01 they give 2048 - 7 = 2041. The first byte is not zero here, so the
  // loop ends.
  for (uint8_t top = uint8_t(field.front()); !(top & 0x80); top = uint8_t(top << 1)) --bits;
  return bits;
}

}  // namespace

std::string fingerprint_of(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  // An empty string stands for a fingerprint that could not be made.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return {};
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  std::string out = text ? text : "";
  ssh_string_free_char(text);
  return out;
}

// Loads the host key; null with a message naming the file.
Key load_host_key(const fs::path& file, const HostKeyKind& kind, std::string* error) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    // Only a missing file leads to a new key. Any other failure, such as a directory that may not
    // be searched, is reported, since a new key would change the identity that callers' ssh
    // clients remember.
    if (errno != ENOENT) {
      *error = file.string() + ": cannot read the ssh host key (" + std::strerror(errno) + ")";
      return nullptr;
    }
    if (!make_host_key(file, kind, error)) return nullptr;
    // Looked at again because the checks below read `st`, which the first, failed call did not
    // fill.
    if (stat(file.c_str(), &st) != 0) {
      *error = file.string() + ": the new ssh host key is gone (" + std::strerror(errno) + ")";
      return nullptr;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    *error = file.string() + ": the ssh host key is not a regular file";
    return nullptr;
  }
  // Any permission bit for group or others is refused: 0644 & 077 leaves 044, while 0600 leaves 0.
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *error = file.string() + ": the ssh host key is readable by others (mode " + mode +
             "); it must be 0600 (chmod 600 " + file.string() + ")";
    return nullptr;
  }
  // Opened once just to tell a file that cannot be read from one that libssh cannot parse.
  if (std::ifstream probe(file); !probe) {
    *error = file.string() + ": cannot read the ssh host key (" + std::strerror(errno) + ")";
    return nullptr;
  }
  ssh_key loaded = nullptr;
  if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &loaded) != SSH_OK) {
    *error = file.string() + ": the ssh host key is damaged or no private key";
    return nullptr;
  }
  Key key(loaded);
  if (ssh_key_type(key.get()) != kind.type || !ssh_key_is_private(key.get())) {
    *error = file.string() + ": the ssh host key is no " + kind.name + " private key";
    return nullptr;
  }
  // Other kinds are given the minimum itself, so they pass. An RSA key whose size cannot be read
  // counts as 0 bits and is refused.
  if (const int bits = kind.type == SSH_KEYTYPE_RSA ? rsa_bits(key.get()) : kRsaHostKeyMinBits;
      bits < kRsaHostKeyMinBits) {
    *error = file.string() + ": the RSA host key has " + std::to_string(bits) + " bits; at least " +
             std::to_string(kRsaHostKeyMinBits) + " are needed";
    return nullptr;
  }
  return key;
}

// Bare names without a directory, as Server::open_log passes them beside the data directory.
std::vector<std::string> host_key_file_names() {
  std::vector<std::string> names;
  for (const HostKeyKind& kind : kHostKeyKinds) names.emplace_back(kind.file);
  return names;
}

std::vector<fs::path> host_key_files(const fs::path& data_dir) {
  std::vector<fs::path> files;
  for (const HostKeyKind& kind : kHostKeyKinds) files.push_back(data_dir / kind.file);
  return files;
}

std::string host_key_fingerprint(const fs::path& file, const HostKeyKind& kind, std::string* error) {
  // Unlike load_host_key, this makes no missing key and checks neither the file's mode nor the RSA
  // size.
  ssh_key loaded = nullptr;
  if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &loaded) != SSH_OK) {
    *error = file.string() + ": cannot read the ssh host key (" +
             (access(file.c_str(), R_OK) != 0 ? std::strerror(errno) : "damaged or no private key") + ")";
    return {};
  }
  Key key(loaded);
  if (ssh_key_type(key.get()) != kind.type) {
    *error = file.string() + ": the ssh host key is no " + kind.name + " key";
    return {};
  }
  return fingerprint_of(key.get());
}

// True when `line` ("type base64 [comment]") is the public key `key`.
bool same_key(const std::string& line, ssh_key key) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return false;
  const std::string type = line.substr(0, space);
  std::string blob = line.substr(space + 1);
  // Without a comment find gives npos, and substr keeps the whole rest.
  blob = blob.substr(0, blob.find(' '));
  const auto kind = ssh_key_type_from_name(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return false;
  ssh_key parsed = nullptr;
  if (ssh_pki_import_pubkey_base64(blob.c_str(), kind, &parsed) != SSH_OK) return false;
  Key owned(parsed);
  // The key material is compared, so the comment plays no part. `key` stays the caller's; only the
  // parsed copy is freed here.
  return ssh_key_cmp(owned.get(), key, SSH_KEY_CMP_PUBLIC) == 0;
}

namespace {

// The whole file, or false with a message when it cannot be read or is past
// kMaxPublicKeyFile. Read in pieces, so /dev/zero or a huge file costs no
// more than the bound.
bool read_bounded(const fs::path& file, const std::string& name, std::string* text, std::string* error) {
  const bool from_stdin = file == kStandardInput;
  const int fd = from_stdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": cannot read the public key (" + std::strerror(errno) + ")";
    return false;
  }
  text->clear();
  char piece[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = name + ": cannot read the public key (" + std::strerror(errno) + ")";
      ok = false;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so the text never grows past the bound; a file of exactly that size
    // is taken.
    if (text->size() + std::size_t(n) > kMaxPublicKeyFile) {
      *error = name + ": more than " + std::to_string(kMaxPublicKeyFile / 1024) +
               " KiB; a public key file holds a few key lines";
      ok = false;
      break;
    }
    text->append(piece, std::size_t(n));
  }
  // Failures in the loop break out instead of returning, so that the descriptor is closed here;
  // standard input is left open.
  if (!from_stdin) ::close(fd);
  return ok;
}

// Printable ASCII without the space. Bytes from 0x80 up fail whether char is signed (negative) or
// not (above 0x7e).
bool key_word_char(char c) { return c > 0x20 && c <= 0x7e; }

bool base64_text(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  // Only the alphabet is checked here; whether the padding and content make a key is left to the
  // import.
  return !s.empty();
}

// One key line ("type base64 [comment]", words apart by spaces or tabs) as
// stored, or "" with the fault in `error`.
std::string parse_key_line(std::string_view line, std::string* error) {
  // Each call eats one word from the front of `line` and returns a view of it, empty once nothing
  // is left.
  auto word = [&line]() {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    const std::string_view w = line.substr(0, end);
    line.remove_prefix(end);
    return w;
  };
  // The two calls run left to right because they are separate declarators; the type has to be
  // taken before the blob.
  const std::string_view type_word = word(), blob_word = word();
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  const std::string_view comment = line;
  const std::string type(type_word), blob(blob_word);
  bool plain = !type.empty();
  // This also keeps out a NUL byte, at which c_str() would end the name early.
  for (char c : type) plain = plain && key_word_char(c);
  const auto kind = plain ? ssh_key_type_from_name(type.c_str()) : SSH_KEYTYPE_UNKNOWN;
  ssh_key parsed = nullptr;
  if (kind == SSH_KEYTYPE_UNKNOWN || !base64_text(blob) ||
      ssh_pki_import_pubkey_base64(blob.c_str(), kind, &parsed) != SSH_OK) {
    *error = "not an OpenSSH public key line (\"ssh-ed25519 AAAA... comment\")";
    return {};
  }
  Key key(parsed);
  // The type is asked of the parsed key, not taken from the word in the line.
  const auto real = ssh_key_type(key.get());
  if (real != SSH_KEYTYPE_ED25519 && real != SSH_KEYTYPE_ECDSA_P256 && real != SSH_KEYTYPE_ECDSA_P384 &&
      real != SSH_KEYTYPE_ECDSA_P521 && real != SSH_KEYTYPE_RSA) {
    *error = type + " keys are not taken (Ed25519, ECDSA or RSA only)";
    return {};
  }
  // Rejoined with single spaces whatever separated the words, the form that same_key and the
  // duplicate check in read_public_keys split on.
  std::string out = type + " " + blob;
  if (!comment.empty()) {  // appended: g++ 12 warns -Wrestrict on "literal" + string
    out += ' ';
    out += text::caller_text(comment, kMaxKeyComment);
  }
  return out;
}

}  // namespace

std::vector<std::string> read_public_keys(const fs::path& file, std::string* error) {
  const std::string name = file == kStandardInput ? std::string("standard input") : file.string();
  std::string text;
  if (!read_bounded(file, name, &text, error)) return {};
  std::vector<std::string> keys;
  std::size_t at = 0, number = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Blank and comment lines count too, so the number in a message matches what an editor shows.
    ++number;
    const std::string where = name + " line " + std::to_string(number) + ": ";
    // Measured before trimming, so blanks at either end count towards the limit.
    if (line.size() > kMaxPublicKeyLine) {
      *error = where + "longer than " + std::to_string(kMaxPublicKeyLine) + " bytes (no key line is)";
      return {};
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;  // as in authorized_keys
    std::string fault;
    std::string key = parse_key_line(line, &fault);
    // A good key is never empty, as its type and blob are not. One bad line gives up the whole
    // file, including keys already read.
    if (key.empty()) {
      *error = where + fault;
      return {};
    }
    // The same key twice (whatever its comments) is taken once.
    auto type_blob = [](std::string_view k) { return k.substr(0, k.find(' ', k.find(' ') + 1)); };
    // The cut falls at the second space: "ssh-rsa AAAA me" and "ssh-rsa AAAA you" both become
    // "ssh-rsa AAAA". The first one stays, with its comment.
    bool seen = false;
    for (const auto& k : keys) seen = seen || type_blob(k) == type_blob(key);
    if (!seen) keys.push_back(std::move(key));
  }
  if (keys.empty()) *error = name + ": holds no public key";
  return keys;
}

}  // namespace minibbs::net
