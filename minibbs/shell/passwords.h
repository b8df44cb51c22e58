// Password hashing for the logon: libsodium argon2id strings, verified in
// constant time, computed in a helper process so the event loop never waits.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace minibbs::shell {

// How long a password may be, in bytes: the logon's NEW, /PASSWORD and the
// account tools hold every new password to it.
inline constexpr std::size_t kMinPassword = 6, kMaxPassword = 64;
// The rule as prompts show it: "6 to 64 characters".
std::string password_lengths();
// "" when `password` keeps the rule, else what is wrong with it:
// "the password needs 6 to 64 characters".
std::string password_length_fault(std::string_view password);

// An argon2id string at libsodium's interactive limits; empty when libsodium
// could not hash (out of memory). Call sodium_init() first.
std::string hash_password(std::string_view password);

enum class Verdict : uint8_t {
  wrong,         // no match (or the stored string is no hash of ours)
  right,         // matches
  right_rehash,  // matches, but was made with other limits: store a new hash
};
Verdict verify_password(std::string_view password, const std::string& stored);

// Overwrites the bytes of a string that held a password, then empties it.
void wipe(std::string& secret);

struct PasswordJob {
  enum class Kind : uint8_t { hash, verify };
  uint64_t ticket = 0;  // the caller's, handed back with the result
  Kind kind = Kind::hash;
  std::string password;  // wiped by the worker
  std::string stored;    // verify: the stored hash (empty: verify against a decoy)
};

struct PasswordResult {
  uint64_t ticket = 0;
  bool ok = false;   // hash: a hash was made; verify: the password matched
  std::string hash;  // hash: the new hash; verify: a new hash when a rehash was due
};

// Runs one job where it is called (the workers call this); `decoy` is the
// hash verified against when the job has no stored hash. Wipes the password.
PasswordResult run_password_job(PasswordJob& job, const std::string& decoy);

// Runs password jobs in a helper process of its own, on `threads` threads
// there. argon2id maps and unmaps its 64 MiB per hash (libsodium, with
// MAP_POPULATE); in the server's own address space that holds the memory
// map lock for tens of milliseconds, and the loop thread's heap growth and
// page faults wait behind it. In another process they wait for nothing.
// Results wait in a queue; fd() becomes readable when there are some.
// Construct it while the process has no other threads (it forks). If the
// helper dies, its jobs fail (a verify as wrong, a hash as none) and the
// next job starts a new one.
class PasswordWorker {
 public:
  explicit PasswordWorker(int threads);
  ~PasswordWorker();  // ends the helper at once: running and queued jobs are dropped
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  void submit(PasswordJob job);
  int fd() const { return ready_fd_; }
  // The results that are ready, in no set order; also clears fd()'s readiness.
  std::vector<PasswordResult> take();
  // The helper's process id (-1 while none runs), for tests.
  int helper_pid() const { return helper_; }

 private:
  bool spawn();
  void helper_died();
  void fail(uint64_t ticket);
  void flush();

  const int threads_;
  int ready_fd_ = -1;  // an epoll set of the two below: one stable descriptor for the loop
  int socket_ = -1;    // to the helper: one job or result per message
  int failed_fd_ = -1;  // eventfd: results made here (jobs that failed) are waiting
  int helper_ = -1;
  std::vector<uint64_t> in_flight_;  // tickets sent to the helper and not answered
  std::deque<std::pair<uint64_t, std::string>> unsent_;  // encoded jobs the socket had no room for
  std::vector<PasswordResult> failed_;
};

}  // namespace minibbs::shell
