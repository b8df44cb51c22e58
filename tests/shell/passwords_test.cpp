// The password helper process: jobs run in another process and answered
// through its descriptor, and a helper that dies.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "minibbs/shell/passwords.h"

namespace {

using namespace minibbs::shell;
using std::chrono::seconds;

// The results of the jobs given, waited for on fd() (10 s at most).
std::map<uint64_t, PasswordResult> results_of(PasswordWorker& w, std::size_t count) {
  std::map<uint64_t, PasswordResult> got;
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
    pollfd p{w.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    for (auto& r : w.take()) got[r.ticket] = r;
  }
  return got;
}

PasswordJob job(uint64_t ticket, PasswordJob::Kind kind, std::string password, std::string stored = {}) {
  PasswordJob j;
  j.ticket = ticket;
  j.kind = kind;
  j.password = std::move(password);
  j.stored = std::move(stored);
  return j;
}

TEST(PasswordHelper, RunsTheJobsInAnotherProcessAndAnswersThroughItsDescriptor) {
  ASSERT_GE(sodium_init(), 0);
  PasswordWorker w(2);
  EXPECT_GT(w.helper_pid(), 0);
  EXPECT_NE(w.helper_pid(), getpid());
  const std::string stored = hash_password("right horse");
  using K = PasswordJob::Kind;
  w.submit(job(1, K::hash, "a new one"));
  w.submit(job(2, K::verify, "right horse", stored));
  w.submit(job(3, K::verify, "wrong horse", stored));
  w.submit(job(4, K::verify, "right horse"));  // unknown user-id: the decoy, never a match
  w.submit(job(5, K::verify, std::string(70000, 'x'), stored));  // too long to send: refused here
  auto got = results_of(w, 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[1].ok);
  EXPECT_EQ(verify_password("a new one", got[1].hash), Verdict::right);
  EXPECT_TRUE(got[2].ok);
  EXPECT_TRUE(got[2].hash.empty());  // made with today's limits: no rehash
  EXPECT_FALSE(got[3].ok);
  EXPECT_FALSE(got[4].ok);
  EXPECT_FALSE(got[5].ok);
  pollfd p{w.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // all taken: not readable any more
}

TEST(PasswordHelper, AHelperThatDiesFailsItsJobAndTheNextJobGetsANewOne) {
  PasswordWorker w(1);
  const std::string stored = hash_password("right horse");
  const int first = w.helper_pid();
  using K = PasswordJob::Kind;
  w.submit(job(1, K::verify, "right horse", stored));  // a verify takes tens of ms
  kill(first, SIGKILL);
  auto got = results_of(w, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[1].ok);
  w.submit(job(2, K::verify, "right horse", stored));
  got = results_of(w, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[2].ok);
  EXPECT_GT(w.helper_pid(), 0);
  EXPECT_NE(w.helper_pid(), first);
}

}  // namespace
