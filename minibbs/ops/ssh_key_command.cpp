// The account's ssh keys are rows of accounts.db; the command writes them
// itself, beside a running server or without one. A running server reads
// them afresh at every ssh logon, so a key added works on the next
// connection and a removed one lets nobody in any more; the server is told
// of the change for its log.
#include "minibbs/ops/ssh_key_command.h"

#include <sodium.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <vector>

#include "minibbs/text/caller_text.h"
#include "minibbs/net/ssh_keys.h"
#include "minibbs/ops/users_command.h"

namespace minibbs::ops {

using namespace minibbs::storage;
using namespace minibbs::net;
namespace {

// The fields are views into the line handed to words_of, so that string must outlive them.
struct KeyWords {
  std::string_view type, blob, comment;
};

// Splits at the first two spaces only: in "ssh-ed25519 AAAA me at home" the comment is "me at
// home". A line without a space is all type and leaves the blob empty, as do two spaces in a row
// after the type, which the callers must allow for.
KeyWords words_of(std::string_view line) {
  KeyWords w;
  const std::size_t space = line.find(' ');
  w.type = line.substr(0, space);
  if (space == std::string_view::npos) return w;
  std::string_view rest = line.substr(space + 1);
  const std::size_t next = rest.find(' ');
  w.blob = rest.substr(0, next);
  if (next != std::string_view::npos) w.comment = rest.substr(next + 1);
  return w;
}

// The same key whatever its comment.
bool same_key(std::string_view a, std::string_view b) {
  // The last test keeps two lines that lack a blob from counting as one key.
  const KeyWords x = words_of(a), y = words_of(b);
  return x.type == y.type && x.blob == y.blob && !x.blob.empty();
}

// Key N of the list (from 1), or those of the keys in FILE (or standard
// input) that the account holds.
bool chosen_keys(const std::string& which, const std::vector<std::string>& held, std::vector<std::string>* lines,
                 std::string* error) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(which.data(), which.data() + which.size(), n);
  std::error_code fs_error;
  if (ec == std::errc() && end == which.data() + which.size() && !std::filesystem::exists(which, fs_error)) {
    if (n < 1 || n > held.size()) {
      *error = "there is no key " + which + " (" + std::to_string(held.size()) + " listed)";
      return false;
    }
    lines->push_back(held[n - 1]);
    return true;
  }
  const std::vector<std::string> wanted = read_public_keys(which, error);
  if (wanted.empty()) return false;
  for (const auto& w : wanted)
    for (const auto& h : held)
      if (same_key(h, w)) lines->push_back(h);
  if (!lines->empty()) return true;
  *error = wanted.size() == 1
               ? "the key in " + which + " (" + key_summary(wanted[0]) + ") is not one of the account's"
               : "none of the " + std::to_string(wanted.size()) + " keys in " + which + " is one of the account's";
  return false;
}

}  // namespace

// Hashes the decoded key bytes, so neither the comment nor the padding affects the result. The
// padding is stripped first because the decoder's unpadded variant refuses '='.
std::string key_fingerprint(std::string_view key_line) {
  std::string_view text64 = words_of(key_line).blob;
  while (!text64.empty() && text64.back() == '=') text64.remove_suffix(1);  // the padding
  // Base64 turns four characters into three bytes, so a buffer as long as the text is always big
  // enough; `length` receives the real size.
  std::vector<unsigned char> blob(text64.size());
  std::size_t length = 0;
  // With no ignore list and no end pointer, libsodium fails on any stray character instead of
  // decoding just the part before it.
  if (text64.empty() || sodium_base642bin(blob.data(), blob.size(), text64.data(), text64.size(), nullptr,
                                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return {};
  }
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, blob.data(), length);
  // 32 hash bytes become 43 characters and the closing NUL.
  char text[sodium_base64_ENCODED_LEN(sizeof hash, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  return std::string("SHA256:") + text;
}

std::string key_summary(std::string_view key_line) {
  // A stored line is the caller's text (a key's comment, whatever wrote the row).
  const KeyWords w = words_of(key_line);
  const std::string print = key_fingerprint(key_line);
  std::string out = text::caller_text(w.type, text::kMaxCallerName) + " " + (print.empty() ? "(undecodable)" : print);
  if (!w.comment.empty()) out += " " + text::caller_text(w.comment, kMaxKeyComment);
  return out;
}

int host_keys_command(const std::filesystem::path& data_dir) {
  int status = 0;
  for (const HostKeyKind& kind : kHostKeyKinds) {
    const std::filesystem::path file = data_dir / kind.file;
    std::error_code ec;
    const bool there = std::filesystem::exists(file, ec);
    if (ec) {  // not "not there": a directory the user may not enter, say
      std::cerr << "minibbs host-keys: " << file.string() << ": cannot read the ssh host key (" << ec.message()
                << ")\n";
      status = 1;
      continue;
    }
    if (!there) {
      std::cout << file.string() << "  " << kind.name << "  (none yet: made at the server's first start with ssh)\n";
      continue;
    }
    std::string error;
    const std::string print = host_key_fingerprint(file, kind, &error);
    if (print.empty()) {
      std::cerr << "minibbs host-keys: " << error << "\n";
      status = 1;
      continue;
    }
    std::cout << file.string() << "  " << kind.name << "  " << print << "\n";
  }
  return status;
}

int ssh_key_command(const Command& cmd, AccountStore& store, const std::string& userid) {
  const std::string me = "minibbs users ssh-key: ";
  const std::vector<std::string> held = store.keys_of(userid);
  if (cmd.ssh_key_action == "list") {
    for (std::size_t i = 0; i < held.size(); ++i) std::cout << i + 1 << "  " << key_summary(held[i]) << "\n";
    if (held.empty()) std::cout << "(\"" << userid << "\" has no ssh keys)\n";
    return 0;
  }
  std::string error;
  if (cmd.ssh_key_action == "add") {
    const std::vector<std::string> lines = read_public_keys(cmd.ssh_key_file, &error);
    if (lines.empty()) {
      std::cerr << me << error << "\n";
      return 2;
    }
    int status = 0;
    for (const auto& line : lines) {
      bool known = false;
      for (const auto& h : held)
        if (!known && same_key(h, line)) {
          known = true;
          std::cerr << me << "\"" << userid << "\" holds that key already (" << key_summary(h) << ")\n";
        }
      if (known) continue;
      if (!store.add_key(userid, line, &error)) {
        std::cerr << me << error << "\n";
        return 1;
      }
      std::cerr << me << "\"" << userid << "\" may log on over ssh with " << key_summary(line) << "\n";
      if (!tell_server(me, cmd.serve.data_dir, "account " + userid + " ssh-key-added " + key_fingerprint(line)))
        status = 1;
    }
    return status;
  }
  // remove
  std::vector<std::string> lines;
  if (!chosen_keys(cmd.ssh_key_file, held, &lines, &error)) {
    std::cerr << me << error << "\n";
    return 2;
  }
  int status = 0;
  for (const auto& line : lines) {
    if (!store.remove_key(userid, line, &error)) {
      std::cerr << me << error << "\n";
      return 1;
    }
    std::cerr << me << "\"" << userid << "\" no longer logs on with " << key_summary(line) << "\n";
    if (!tell_server(me, cmd.serve.data_dir, "account " + userid + " ssh-key-removed " + key_fingerprint(line)))
      status = 1;
  }
  return status;
}

}  // namespace minibbs::ops
