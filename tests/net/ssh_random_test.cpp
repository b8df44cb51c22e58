// The buffered random source behind libssh's packet padding: every byte
// handed out once, a forked child never repeating its parent's bytes, and
// OpenSSL's callers (RAND_bytes, RAND_priv_bytes) served as before.
#include "minibbs/net/ssh_random.h"

#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace minibbs::net {
namespace {

using Draw = std::array<unsigned char, 8>;

Draw draw() {
  Draw d{};
  EXPECT_EQ(RAND_bytes(d.data(), int(d.size())), 1);
  return d;
}

class BufferedRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(install_buffered_random(&error)) << error;
    ASSERT_TRUE(install_buffered_random(&error)) << "a second install must be harmless: " << error;
  }
};

// Small draws across several refills of the block: a draw served twice from
// the same place, or a block not refilled, shows as a repeat.
TEST_F(BufferedRandom, SmallDrawsNeverRepeatAcrossRefills) {
  std::set<Draw> seen;
  for (int i = 0; i < 3000; ++i) EXPECT_TRUE(seen.insert(draw()).second) << "draw " << i << " repeated";
  // Odd sizes move the offset off the 8-byte grid; bytes must keep coming.
  for (int n : {1, 5, 11, kSmallRandomRequest, kSmallRandomRequest + 1, 64, 4096}) {
    std::string a(std::size_t(n), '\0'), b(std::size_t(n), '\0');
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(a.data()), n), 1) << n;
    ASSERT_EQ(RAND_priv_bytes(reinterpret_cast<unsigned char*>(b.data()), n), 1) << n;
    if (n >= 5) {
      EXPECT_NE(a, b) << n << " bytes";
    }
  }
}

// A child forked with part of a block left must not hand out the bytes its
// parent hands out next.
TEST_F(BufferedRandom, ForkedChildDrawsItsOwnBytes) {
  draw();  // a block is drawn and partly used
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<Draw, 16> mine{};
    for (auto& d : mine) RAND_bytes(d.data(), int(d.size()));
    const bool sent = write(pipe_fds[1], mine.data(), sizeof mine) == ssize_t(sizeof mine);
    _exit(sent ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::array<Draw, 16> parent{}, theirs{};
  for (auto& d : parent) d = draw();
  ASSERT_EQ(read(pipe_fds[0], theirs.data(), sizeof theirs), ssize_t(sizeof theirs));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::set<Draw> ours(parent.begin(), parent.end());
  for (const auto& d : theirs) EXPECT_EQ(ours.count(d), 0u) << "the child repeated its parent's bytes";
}

}  // namespace
}  // namespace minibbs::net
