#include "minibbs/net/ssh_random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstring>
#include <mutex>

namespace minibbs::net {

namespace {

constexpr int kBlock = 4096;

// What is left of the block is block[kBlock - left, kBlock); bytes handed
// out are wiped at once.
struct Pool {
  std::mutex lock;
  unsigned char block[kBlock];
  int left = 0;
  const RAND_METHOD* base = nullptr;  // OpenSSL's own method, for seed, add and status
};
Pool g_pool;

void forget_block() {
  OPENSSL_cleanse(g_pool.block, sizeof g_pool.block);
  g_pool.left = 0;
}

// Held across fork, so the child gets the lock free; a forked child must
// never hand out its parent's next bytes.
void before_fork() { g_pool.lock.lock(); }
void after_fork_in_parent() { g_pool.lock.unlock(); }
void after_fork_in_child() {
  forget_block();
  g_pool.lock.unlock();
}

int generate(EVP_RAND_CTX* drbg, unsigned char* out, std::size_t n) {
  return drbg && EVP_RAND_generate(drbg, out, n, 0, 0, nullptr, 0) == 1 ? 1 : 0;
}

int buffered_bytes(unsigned char* out, int n) {
  if (n <= 0) return 1;
  if (n > kSmallRandomRequest) return generate(RAND_get0_private(nullptr), out, std::size_t(n));
  std::lock_guard guard(g_pool.lock);
  if (g_pool.left < n) {
    if (!generate(RAND_get0_public(nullptr), g_pool.block, kBlock)) {
      forget_block();
      return 0;
    }
    g_pool.left = kBlock;
  }
  unsigned char* from = g_pool.block + (kBlock - g_pool.left);
  std::memcpy(out, from, std::size_t(n));
  OPENSSL_cleanse(from, std::size_t(n));
  g_pool.left -= n;
  return 1;
}

// New entropy given to OpenSSL: the block drawn before it is dropped, so the
// bytes after it come from the generator that has it.
int buffered_seed(const void* data, int n) {
  const int r = g_pool.base->seed ? g_pool.base->seed(data, n) : 1;
  std::lock_guard guard(g_pool.lock);
  forget_block();
  return r;
}
int buffered_add(const void* data, int n, double entropy) {
  const int r = g_pool.base->add ? g_pool.base->add(data, n, entropy) : 1;
  std::lock_guard guard(g_pool.lock);
  forget_block();
  return r;
}
int buffered_status() { return g_pool.base->status ? g_pool.base->status() : 1; }

const RAND_METHOD kBufferedMethod = {buffered_seed, buffered_bytes, nullptr, buffered_add, buffered_bytes,
                                     buffered_status};

}  // namespace

bool install_buffered_random(std::string* error) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    g_pool.base = RAND_get_rand_method();
    if (!g_pool.base) {
      *error = "cannot read OpenSSL's random method";
      return;
    }
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
      *error = "cannot watch for fork";
      return;
    }
    if (RAND_set_rand_method(&kBufferedMethod) != 1) {
      *error = "OpenSSL refused the random method";
      return;
    }
    ok = true;
  });
  if (!ok && error->empty()) *error = "the random method could not be installed earlier";
  return ok;
}

}  // namespace minibbs::net
