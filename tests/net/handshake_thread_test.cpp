// The handshake thread: steps run off the loop's thread and come back only
// through deliver(), in order; an owner that goes mid-step never hears of it
// again, and what the step worked on is dropped exactly once, after the
// thread is done with it.
#include "minibbs/net/handshake_thread.h"

#include <poll.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace minibbs::net {
namespace {

// Waits (bounded) until the thread has finished something, then delivers.
void deliver_when_ready(HandshakeThread& t) {
  pollfd p{t.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no step finished";
  t.deliver();
}

TEST(HandshakeThread, StepsRunElsewhereAndAnswerOnDeliverInOrder) {
  HandshakeThread t;
  ASSERT_GE(t.fd(), 0);
  const auto loop = std::this_thread::get_id();
  std::vector<int> answers;
  std::vector<bool> elsewhere;
  for (int i = 0; i < 3; ++i) {
    t.run([&, i] {
          elsewhere.push_back(std::this_thread::get_id() != loop);
          return 10 + i;
        },
          [&](int r) { answers.push_back(r); }, [] { FAIL() << "a step with its owner was dropped"; });
  }
  while (answers.size() < 3) deliver_when_ready(t);
  EXPECT_EQ(answers, (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(elsewhere, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(t.pending(), 0u);
}

// Abandoned while queued (never run), while running and once finished: no
// done, and each drop once, never while the thread still works on the step.
TEST(HandshakeThread, AbandonedStepsAreDroppedOnceAndNeverAnswered) {
  HandshakeThread t;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  bool running_step_ended = false;
  int dropped_running = 0, dropped_queued = 0, dropped_finished = 0, ran_queued = 0;
  const auto running = t.run(
      [&] {
        started.set_value();
        released.wait();
        running_step_ended = true;
        return 0;
      },
      [](int) { FAIL() << "the abandoned running step answered"; },
      [&] {
        EXPECT_TRUE(running_step_ended) << "dropped while the thread still worked on it";
        ++dropped_running;
      });
  const auto queued = t.run([&] { return ++ran_queued; }, [](int) { FAIL() << "the abandoned queued step answered"; },
                            [&] { ++dropped_queued; });
  started.get_future().wait();
  t.abandon(running);
  t.abandon(queued);
  EXPECT_EQ(dropped_queued, 1) << "a step that never started is dropped at once";
  EXPECT_EQ(dropped_running, 0);
  release.set_value();
  deliver_when_ready(t);
  EXPECT_EQ(dropped_running, 1);

  int answered = 0;
  const auto finished = t.run([] { return 1; }, [&](int) { ++answered; }, [&] { ++dropped_finished; });
  pollfd p{t.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  t.abandon(finished);  // finished on the thread, not yet delivered
  t.deliver();
  t.abandon(finished);  // twice: harmless
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(dropped_finished, 1);
  EXPECT_EQ(ran_queued, 0);
  EXPECT_EQ(dropped_queued, 1);
  EXPECT_EQ(t.pending(), 0u);
}

// Going away with steps queued, running or finished but undelivered: each
// dropped once, none answered.
TEST(HandshakeThread, GoingAwayDropsWhatIsLeft) {
  int dropped = 0, answered = 0;
  {
    HandshakeThread t;
    for (int i = 0; i < 5; ++i) t.run([] { return 0; }, [&](int) { ++answered; }, [&] { ++dropped; });
  }
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(dropped, 5);
}

}  // namespace
}  // namespace minibbs::net
