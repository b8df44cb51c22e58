/*
 * Drives a connection's state through opening, closing, being cut off and losing its transport,
 * and checks what it then accepts and which reason it keeps. The last test adds the decision a
 * turn makes from that state: before_write() may close at once, otherwise after_write() weighs the
 * outcome of the write, the queue and the clock. No socket or real time is involved, as every
 * moment is passed in as an offset from a fixed point. Table rows each start from a fresh state,
 * so their order does not matter.
 */
#include "minibbs/net/connection_state.h"

#include <gtest/gtest.h>

#include <functional>

namespace minibbs::net {
namespace {

using namespace std::chrono_literals;
using Stage = ConnectionState::Stage;
using End = ConnectionState::End;
const ConnectionState::time_point t0{};

TEST(ConnectionState, StagesOnlyMoveForwardAndTheDeadlineFollows) {
  ConnectionState s(t0 + 60s);
  EXPECT_EQ(s.deadline(), t0 + 60s);  // opening: the latest moment to open
  EXPECT_TRUE(s.waits());
  EXPECT_TRUE(s.open());
  EXPECT_FALSE(s.open());  // the session starts once
  // Opening clears the deadline, so an open session has no time limit from this state.
  EXPECT_EQ(s.deadline(), std::nullopt);
  EXPECT_FALSE(s.waits());
  EXPECT_TRUE(s.start_closing("logged off", t0 + 5s));
  EXPECT_FALSE(s.start_closing("again", t0 + 9s));  // the first close stands
  EXPECT_EQ(s.reason(), "logged off");
  // The refused second close did not move the deadline to 9 s either.
  EXPECT_EQ(s.deadline(), t0 + 5s);
  EXPECT_FALSE(s.open());  // a closing connection never opens
  EXPECT_TRUE(s.waits());
}

TEST(ConnectionState, TheReasonLoggedIsTheFirstEndsAndGoneOutranksCutOff) {
  ConnectionState closed;
  // Closing straight from the opening stage is allowed; open() need not come first.
  closed.start_closing("idle", t0);
  EXPECT_TRUE(closed.transport_ended("hung up"));
  // Only the first report of the transport's end returns true, so a caller can act on it once.
  EXPECT_FALSE(closed.transport_ended("again"));
  EXPECT_EQ(closed.reason(), "idle");  // a closing connection keeps why it was closed

  ConnectionState cut;
  cut.open();
  cut.cut_off();
  EXPECT_EQ(cut.end(), End::cut_off);
  // A connection already cut off still records the transport's end, and takes its reason from
  // there.
  cut.transport_ended("hung up");
  EXPECT_EQ(cut.end(), End::gone);
  EXPECT_EQ(cut.reason(), "hung up");
  cut.cut_off();
  EXPECT_EQ(cut.end(), End::gone);  // nothing comes after the transport's end
}

TEST(ConnectionState, WhatEachStateStillTakes) {
  struct Case {
    const char* name;
    std::function<void(ConnectionState&)> to;
    bool input, logons, output;
  };
  // Closing and being cut off are near opposites: a closing connection may still send but takes no
  // logons, while one cut off sends nothing more yet still takes a logon's answer.
  const Case cases[] = {
      {"opening", [](ConnectionState&) {}, true, true, true},
      {"open", [](ConnectionState& s) { s.open(); }, true, true, true},
      {"closing: last words only", [](ConnectionState& s) { s.start_closing("x", t0); }, false, false, true},
      {"closed now", [](ConnectionState& s) { s.close_now(); }, false, false, true},
      {"cut off: an answer may still come", [](ConnectionState& s) { s.cut_off(); }, false, true, false},
      {"gone", [](ConnectionState& s) { s.transport_ended("hung up"); }, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionState s;
    c.to(s);
    EXPECT_EQ(s.takes_input(), c.input);
    EXPECT_EQ(s.takes_logons(), c.logons);
    EXPECT_EQ(s.takes_output(), c.output);
  }
}

TEST(ConnectionState, TheHostsHangUpIsApartFromTheStage) {
  ConnectionState s;
  // Marking the hang-up closes nothing by itself; the stage moves only with the close_now() below.
  s.mark_host_hung_up();
  EXPECT_TRUE(s.host_hung_up());
  EXPECT_EQ(s.stage(), Stage::opening);
  s.close_now();
  EXPECT_TRUE(s.closing());
  EXPECT_EQ(s.reason(), "closed by the host");  // closing now gives no reason of its own
}

TEST(TurnEnd, WriteCloseOrKeepFollowsTheStateTheQueueAndTheClock) {
  using Step = TurnEnd::Step;
  const auto opened = [](ConnectionState& s) { s.open(); };
  // Opens first, as a session that logs off would have, then closes with 5 s left to get the last
  // words out.
  const auto closing = [](ConnectionState& s) { s.open(), s.start_closing("logged off", t0 + 5s); };
  struct Case {
    const char* name;
    std::function<void(ConnectionState&)> to;
    ConnectionState::time_point now;
    // These are the arguments of after_write(): whether the write succeeded, whether output is
    // still queued, and whether the peer is done.
    bool wrote, pending, finished;
    Step before, after;
    const char* why;  // of the close, before or after the write
  };
  // A deadline counts as passed once it is reached: opening is kept at 59 s and closed at 60 s. A
  // closing connection at its 5 s limit still gets one last write, and is closed afterwards. The
  // reason then depends on the queue: words left over give the time-out text, an empty queue keeps
  // "logged off".
  const Case cases[] = {
      {"open, output written", opened, t0 + 1s, true, false, true, Step::write, Step::keep, ""},
      {"open, output left for the next turn", opened, t0 + 1s, true, true, true, Step::write, Step::keep, ""},
      {"open, the write failed", opened, t0 + 1s, false, true, true, Step::write, Step::close, "write failed"},
      {"opening within its time", [](ConnectionState&) {}, t0 + 59s, true, false, true, Step::write, Step::keep, ""},
      {"opening past its time", [](ConnectionState&) {}, t0 + 60s, true, false, true, Step::close, Step::close,
       "time-out: no session within 60 s"},
      {"cut off", [](ConnectionState& s) { s.open(), s.cut_off(); }, t0, true, true, true, Step::close,
       Step::keep, "stopped reading: output over the bound"},
      {"gone", [](ConnectionState& s) { s.open(), s.transport_ended("hung up"); }, t0, true, false, true,
       Step::close, Step::close, "hung up"},
      {"closing, all said", closing, t0 + 1s, true, false, true, Step::write, Step::close, "logged off"},
      {"closing, the peer not yet done", closing, t0 + 1s, true, false, false, Step::write, Step::keep, ""},
      {"closing, words still queued", closing, t0 + 4s, true, true, true, Step::write, Step::keep, ""},
      {"closing, out of time with words unsent", closing, t0 + 5s, true, true, true, Step::write, Step::close,
       "time-out: output unsent after 5 s"},
      {"closing, out of time waiting on the peer", closing, t0 + 5s, true, false, false, Step::write,
       Step::close, "logged off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that call open() drop this deadline, so only the rows still opening can run into it.
    ConnectionState s(t0 + kOpenTime);
    c.to(s);
    const TurnEnd before = before_write(s, c.now);
    EXPECT_EQ(before.step, c.before);
    if (before.step == Step::close) {
      EXPECT_EQ(before.why, c.why);
      // A turn closed before the write never reaches after_write(), so the row's "after" value is
      // not compared.
      continue;
    }
    const TurnEnd after = after_write(s, c.wrote, c.pending, c.finished, c.now);
    EXPECT_EQ(after.step, c.after);
    // A step other than close must carry an empty reason, whatever the row says.
    EXPECT_EQ(after.why, after.step == Step::close ? c.why : "");
  }
}

}  // namespace
}  // namespace minibbs::net
