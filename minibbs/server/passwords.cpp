// Password hashing with libsodium, and the worker threads that run it.
#include "minibbs/server/passwords.h"

#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace minibbs::server {

std::string hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return {};
  }
  // The buffer is NUL-terminated, so the string ends where the hash text does. That text carries
  // its own salt and limits, which is why verifying needs nothing else stored.
  return out;
}

Verdict verify_password(std::string_view password, const std::string& stored) {
  // STRBYTES counts the terminating NUL, so a string of that length or more cannot be a hash made
  // here.
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return Verdict::wrong;
  if (crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) != 0) {
    return Verdict::wrong;
  }
  // Gives 0 only when the limits stored in the hash equal the current ones. Raising the limits
  // therefore turns older matching hashes into right_rehash.
  const int r = crypto_pwhash_str_needs_rehash(stored.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                               crypto_pwhash_MEMLIMIT_INTERACTIVE);
  return r == 0 ? Verdict::right : Verdict::right_rehash;
}

void wipe(std::string& secret) {
  // sodium_memzero is not optimised away as a plain memset might be. It must run before clear(),
  // which drops the length and need not touch the bytes.
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

PasswordWorker::PasswordWorker(int threads) {
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // A hash of a random password: verifying a logon for an unknown user-id
  // against it costs what a real verify costs.
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  decoy_ = hash_password(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  // Started last, because run() reads decoy_ and event_fd_ without the lock.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

// stopping_ is set under the mutex so that a worker about to wait cannot miss it. The descriptor
// is closed only after the joins, since a worker finishing its job still writes to it.
PasswordWorker::~PasswordWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& j : jobs_) wipe(j.password);
    jobs_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  if (event_fd_ >= 0) close(event_fd_);
}

void PasswordWorker::submit(PasswordJob job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

// Clears the counter before collecting. A result added in between is returned now, and its write
// merely causes one extra, empty wake-up; the other order could clear the signal for a result
// still queued.
std::vector<PasswordResult> PasswordWorker::take() {
  uint64_t count;
  while (read(event_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

PasswordResult run_password_job(PasswordJob& job, const std::string& decoy) {
  PasswordResult r;
  r.ticket = job.ticket;
  if (job.kind == PasswordJob::Kind::hash) {
    r.hash = hash_password(job.password);
    r.ok = !r.hash.empty();
  } else {
    const Verdict v = verify_password(job.password, job.stored.empty() ? decoy : job.stored);
    // A job without a stored hash fails whatever the decoy check said. If the rehash below fails,
    // ok stays true and hash is empty, so the logon still counts.
    r.ok = !job.stored.empty() && v != Verdict::wrong;
    if (r.ok && v == Verdict::right_rehash) r.hash = hash_password(job.password);
  }
  wipe(job.password);
  return r;
}

// The lock is held to fetch a job and to store its result, not during the slow hashing, so workers
// run in parallel. Results are therefore in order of completion, and the ticket ties each to its
// job.
void PasswordWorker::run() {
  for (;;) {
    PasswordJob job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    PasswordResult r = run_password_job(job, decoy_);
    {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(r));
    }
    const uint64_t one = 1;
    // The eventfd adds up: two results written before a take() leave a count of 2, which one read
    // resets to 0 while take() returns both.
    while (write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace minibbs::server
