// Shared set-up of the keystroke-layer tests: a host with the module loaded
// on a configuration the test chooses, users logged on and swept, and views of
// the module's per-channel state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "tests/module/zap_fixture.h"
#include "tests/support/bbs_driver.h"

namespace keys_test {

using namespace std::chrono_literals;
using testing_support::BbsDriver;
using testing_support::UserSpec;
using zapmod::channel_state;
using zapmod::config_record;

inline constexpr int kChannels = 2;

inline void put(char* field, std::size_t width, const std::string& text) {
  ASSERT_LT(text.size(), width) << text;
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
}

// The stored configuration the module loads: default keys and command words,
// logon notice off, every control entry empty.
inline config_record base_config() {
  config_record c{};
  put(c.userid, sizeof c.userid, "Sysop");
  put(c.module_name, sizeof c.module_name, "ZAPMOD");
  c.logon_notice.set(0);
  put(c.sysop_key, sizeof c.sysop_key, "SYSOP");
  put(c.shortcut_key, sizeof c.shortcut_key, "NORMAL");
  put(c.colour_key, sizeof c.colour_key, "NORMAL");
  put(c.personal_key, sizeof c.personal_key, "NORMAL");
  put(c.enable_command, sizeof c.enable_command, "/ZAPON");
  put(c.disable_command, sizeof c.disable_command, "/ZAPOFF");
  put(c.list_command, sizeof c.list_command, "/ZAPLIST");
  put(c.help_command, sizeof c.help_command, "/ZAPCODES");
  return c;
}

inline void set_control(config_record& c, int entry, const std::string& command,
                        const std::string& description = "test entry") {
  put(c.control_commands[entry], zapmod::kCommandWidth, command);
  put(c.control_descriptions[entry], zapmod::kDescriptionWidth, description);
}

// The ANSI sequences that go into a line, as a user would see them in a test.
inline std::string fg(int entry) {
  static const char* const k[] = {"",        "\x1b[0;30m", "\x1b[0;34m", "\x1b[0;32m",
                                  "\x1b[0;36m", "\x1b[0;31m", "\x1b[0;35m", "\x1b[0;33m",
                                  "\x1b[0;37m", "\x1b[1;30m", "\x1b[1;34m", "\x1b[1;32m",
                                  "\x1b[1;36m", "\x1b[1;31m", "\x1b[1;35m", "\x1b[1;33m",
                                  "\x1b[1;37m"};
  return k[entry];
}
inline std::string bg(int entry) { return "\x1b[4" + std::to_string("04261537"[entry - 1] - '0') + "m"; }

inline constexpr char kTab = '\t', kCtrlA = 1, kCtrlB = 2, kCtrlF = 6, kCtrlL = 12, kCtrlR = 18,
                      kBs = 8, kDel = 127, kEsc = 27, kGrave = '`';
inline const std::string kErase = "\x1b[s        \x1b[u";
// kErase as the host draws it after a preview left a colour on: in the
// terminal's own colours.
inline const std::string kShownErase = "\x1b[0m" + kErase;
inline const std::string kAbortText = "\r\n\r\nInput Aborted!\r\n";

// One flavour's host with the module loaded on `config`, its messages
// printed as probe tokens ("<20|#|/GO TOP~>"); start_with_user logs a
// qualifying user on at channel 0, colour allowed unless told otherwise.
class KeysTest : public ::testing::TestWithParam<minibbs::Flavour> {
 protected:
  void start(const config_record& config = base_config()) {
    zap_.reset();  // one loaded module per process at a time
    module_tests::ZapOptions options;
    options.channels = kChannels;
    options.stored = config;
    zap_ = std::make_unique<module_tests::Zap>(GetParam(), options);
  }
  // Logs the user on and lets the first sweep (5 s after start-up) run.
  void log_on_swept(int channel, const UserSpec& user) {
    d().log_on(channel, user);
    d().advance(5s);
    ASSERT_TRUE(d().interceptor_installed(channel));
    d().discard(channel);
  }
  void start_with_user(const config_record& config = base_config(), bool ansi = true) {
    start(config);
    UserSpec u{"Typist"};
    u.ansi = ansi;
    log_on_swept(0, u);
  }

  BbsDriver& d() { return zap_->d; }
  uint8_t* state_bytes(int channel) {
    uint8_t* block = d().allocation_of(sizeof(channel_state) * kChannels);
    EXPECT_NE(block, nullptr);
    return block + sizeof(channel_state) * channel;
  }
  channel_state state(int channel = 0) {
    channel_state s;
    std::memcpy(&s, state_bytes(channel), sizeof s);
    return s;
  }
  std::vector<int> positions(int channel = 0) {
    const channel_state s = state(channel);
    std::vector<int> p;
    for (int i = 0; i < s.inserted_count && i < zapmod::kMaxInsertedSequences; ++i)
      p.push_back(s.inserted_positions[i].get());
    return p;
  }
  // Types one byte per call so that the screen of each key can be read apart.
  std::string key(char c, int channel = 0) {
    d().type(channel, std::string(1, c));
    return d().screen(channel);
  }

  std::unique_ptr<module_tests::Zap> zap_;
};

}  // namespace keys_test
