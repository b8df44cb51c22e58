// Makes the load test's callers: accounts PREFIX0000.. with keys NORMAL, no
// ANSI, and one password. The password is hashed once (argon2id, as the
// server hashes) and that hash stored for every account, so making a
// thousand accounts takes seconds, not minutes.
//   bench_accounts DATA_DIR PREFIX COUNT PASSWORD
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "minibbs/channels/host.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_accounts DATA_DIR PREFIX COUNT PASSWORD\n");
    return 2;
  }
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  const std::string password = argv[4];
  if (sodium_init() < 0) return 1;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    std::fprintf(stderr, "bench_accounts: cannot hash the password (out of memory)\n");
    return 1;
  }
  try {
    minibbs::HostOptions o;
    o.data_dir = argv[1];
    o.channels = 1;
    minibbs::Host host(o);
    for (int i = 0; i < count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%s%04d", prefix.c_str(), i);
      std::string error;
      if (!host.find_account(id) && !host.create_account(id, {"NORMAL"}, false, &error)) {
        std::fprintf(stderr, "bench_accounts: %s\n", error.c_str());
        return 1;
      }
      if (!host.set_password_hash(id, hash)) {
        std::fprintf(stderr, "bench_accounts: cannot store the password of %s\n", id);
        return 1;
      }
    }
  } catch (const minibbs::HostError& e) {
    std::fprintf(stderr, "bench_accounts: %s\n", e.what());
    return 1;
  }
  return 0;
}
