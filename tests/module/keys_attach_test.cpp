// Which channels carry the interceptor: logon, the periodic sweep and the
// colour permission.
#include "tests/module/keys_fixture.h"

namespace keys_test {
namespace {

using Attach = KeysTest;

constexpr uint8_t kBitsAfterAttach = zapmod::kIntercepting | zapmod::kColourAllowed;

// The first pass runs 5 seconds after start-up; logon itself installs nothing.
TEST_P(Attach, LogonClearsTheStateAndTheFirstSweepInstalls) {
  start();
  std::memset(state_bytes(0), 0xff, sizeof(channel_state));  // the block is not cleared at start-up
  d().log_on(0, UserSpec{"Typist"});
  const channel_state cleared{};
  EXPECT_EQ(std::memcmp(state_bytes(0), &cleared, sizeof cleared), 0);
  d().advance(4s);
  EXPECT_FALSE(d().interceptor_installed(0));
  EXPECT_EQ(state().flags, 0);
  d().advance(1s);
  EXPECT_TRUE(d().interceptor_installed(0));
  EXPECT_EQ(state().flags, kBitsAfterAttach);
  EXPECT_FALSE(d().interceptor_installed(1));  // nobody there
  EXPECT_EQ(state(1).flags & zapmod::kIntercepting, 0);
}

// A channel that stops qualifying keeps its interceptor and loses its bit on
// every pass; its colour bit keeps its last value. Once it qualifies again
// the next pass installs the interceptor again: shown after the disable
// command took it away, which the sweep alone does not undo.
TEST_P(Attach, ChannelThatStopsQualifying) {
  struct Case {
    const char* description;
    void (*disqualify)(minibbs::Host&);
    void (*requalify)(minibbs::Host&);
  };
  const Case cases[] = {
      {"in a module (state not 0)", [](minibbs::Host& h) { h.set_session_state(0, 2); },
       [](minibbs::Host& h) { h.set_session_state(0, 0); }},
      {"host suspended the keys (flag bit 23)",
       [](minibbs::Host& h) { h.set_session_flags(0, h.session_flags(0) | 0x00800000u); },
       [](minibbs::Host& h) { h.set_session_flags(0, h.session_flags(0) & ~0x00800000u); }},
      {"class not 6", [](minibbs::Host& h) { h.set_session_class(0, 5); },
       [](minibbs::Host& h) { h.set_session_class(0, 6); }},
      {"lost the shortcut key", [](minibbs::Host& h) { h.set_account_keys("Typist", {}); },
       [](minibbs::Host& h) { h.set_account_keys("Typist", {"NORMAL"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    start_with_user();
    c.disqualify(d().host());
    d().host().account_record(0)[208] &= uint8_t(~1);  // ANSI off: not looked at now
    d().advance(1s);
    EXPECT_TRUE(d().interceptor_installed(0));
    EXPECT_EQ(state().flags, zapmod::kColourAllowed);
    d().advance(1s);
    EXPECT_EQ(state().flags, zapmod::kColourAllowed);
    d().host().account_record(0)[208] |= 1;
    c.requalify(d().host());
    d().advance(1s);
    EXPECT_EQ(state().flags, kBitsAfterAttach);

    d().type(0, "/ZAPOFF\r");
    ASSERT_FALSE(d().interceptor_installed(0));
    d().advance(2s);
    EXPECT_FALSE(d().interceptor_installed(0)) << "the bit is still set: nothing installed";
    c.disqualify(d().host());
    d().advance(1s);
    EXPECT_FALSE(d().interceptor_installed(0));
    c.requalify(d().host());
    d().advance(1s);
    EXPECT_TRUE(d().interceptor_installed(0));
    EXPECT_EQ(state().flags, kBitsAfterAttach);
  }
}

// Every pass brings the colour bit of a qualifying channel up to date.
TEST_P(Attach, ColourPermissionFollowsTheAnsiBit) {
  start_with_user(base_config(), /*ansi=*/false);
  EXPECT_EQ(state().flags, zapmod::kIntercepting);
  d().host().account_record(0)[208] |= 1;
  d().advance(1s);
  EXPECT_EQ(state().flags, kBitsAfterAttach);
  d().host().account_record(0)[208] &= uint8_t(~1);
  d().advance(1s);
  EXPECT_EQ(state().flags, zapmod::kIntercepting);
}

TEST_P(Attach, LogonNotice) {
  const struct {
    const char* description;
    int16_t logon_notice;
    const char* shortcut_key;
    bool notice;
  } cases[] = {
      {"notice 1", 1, "NORMAL", true},
      {"notice 2: only bit 0 counts", 2, "NORMAL", false},
      {"notice 3", 3, "NORMAL", true},
      {"notice 0", 0, "NORMAL", false},
      {"notice 1, user without the shortcut key", 1, "ZAPPER", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    config_record config = base_config();
    config.logon_notice.set(c.logon_notice);
    put(config.shortcut_key, sizeof config.shortcut_key, c.shortcut_key);
    start(config);
    d().log_on(0, UserSpec{"Typist"});
    EXPECT_EQ(module_tests::probes(d().screen(0)), c.notice ? "<4>" : "");
    d().advance(6s);
    EXPECT_EQ(d().screen(0), "") << "the notice comes once, at logon";
  }
}

INSTANTIATE_FOR_EVERY_FLAVOUR(Attach);

}  // namespace
}  // namespace keys_test
