// Password hashing for the logon: libsodium argon2id strings, verified in
// constant time, computed on worker threads so the event loop never waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace minibbs::server {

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

// Worker threads that run password jobs; results wait in a queue and the
// descriptor fd() becomes readable when there are some.
class PasswordWorker {
 public:
  explicit PasswordWorker(int threads);
  ~PasswordWorker();  // finishes the running jobs, drops the queued ones
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  void submit(PasswordJob job);
  int fd() const { return event_fd_; }
  // The results that are ready, oldest first; also clears fd()'s readiness.
  std::vector<PasswordResult> take();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PasswordJob> jobs_;
  std::vector<PasswordResult> results_;
  bool stopping_ = false;
  int event_fd_ = -1;
  std::string decoy_;  // verified against for unknown user-ids, so timing tells nothing
  std::vector<std::thread> threads_;
};

}  // namespace minibbs::server
