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
  EXPECT_EQ(s.deadline(), std::nullopt);
  EXPECT_FALSE(s.waits());
  EXPECT_TRUE(s.start_closing("logged off", t0 + 5s));
  EXPECT_FALSE(s.start_closing("again", t0 + 9s));  // the first close stands
  EXPECT_EQ(s.reason(), "logged off");
  EXPECT_EQ(s.deadline(), t0 + 5s);
  EXPECT_FALSE(s.open());  // a closing connection never opens
  EXPECT_TRUE(s.waits());
}

TEST(ConnectionState, TheReasonLoggedIsTheFirstEndsAndGoneOutranksCutOff) {
  ConnectionState closed;
  closed.start_closing("idle", t0);
  EXPECT_TRUE(closed.transport_ended("hung up"));
  EXPECT_FALSE(closed.transport_ended("again"));
  EXPECT_EQ(closed.reason(), "idle");  // a closing connection keeps why it was closed

  ConnectionState cut;
  cut.open();
  cut.cut_off();
  EXPECT_EQ(cut.end(), End::cut_off);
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
  s.mark_host_hung_up();
  EXPECT_TRUE(s.host_hung_up());
  EXPECT_EQ(s.stage(), Stage::opening);
  s.close_now();
  EXPECT_TRUE(s.closing());
  EXPECT_EQ(s.reason(), "closed by the host");  // closing now gives no reason of its own
}

}  // namespace
}  // namespace minibbs::net
