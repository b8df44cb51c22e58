// The in-process test driver: a Host on a fresh data dir with a manual clock,
// a recording shell and sink, used the way a caller uses the system.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/channels/host.h"

namespace minibbs {
// Test names and messages show the flavour by name, not as bytes.
inline void PrintTo(Flavour f, std::ostream* os) { *os << flavour_name(f); }
}  // namespace minibbs

namespace testing_support {

struct UserSpec {
  std::string userid;
  std::vector<std::string> keys = {"NORMAL"};
  int16_t cls = 6;     // session class at logon
  uint32_t flags = 0;  // OR-ed into the session flags at logon
  bool ansi = true;
  // The terminal type the caller's client names. ANSI-BBS by default: the
  // output layer then passes the module's bytes as they are.
  std::string terminal = "ansi-bbs";
};

// The built module file of a flavour (beside its text files).
std::filesystem::path module_path(minibbs::Flavour flavour);

class BbsDriver {
 public:
  // Fresh temporary data dir (removed by the destructor), ManualClock,
  // recording shell and sink. The host is created but has no module yet.
  // No idle time-outs unless `idle` sets them.
  explicit BbsDriver(minibbs::Flavour flavour, int channels = 4, minibbs::IdleLimits idle = {});
  ~BbsDriver();
  BbsDriver(const BbsDriver&) = delete;
  BbsDriver& operator=(const BbsDriver&) = delete;

  // Loads the flavour's built module; a failure is a test failure with the load error.
  void load_module();
  // Loads another module file; returns the load error ("" on success).
  std::string try_load_module(const std::filesystem::path& path);

  minibbs::Host& host();
  minibbs::ManualClock& clock();
  minibbs::Flavour flavour() const;

  // Creates the account when missing (keys, ansi), logs on: class and flags
  // are in the session record before routine 1 runs. Failure fails the test.
  void log_on(int channel, const UserSpec& user);
  void hang_up(int channel);
  // Typed bytes, then cycles until no channel routine is active (a routine
  // that never stops fails the test).
  void type(int channel, std::string_view bytes);
  // Moves the clock on by d, stopping at every due timer on the way to run it
  // (and the cycles after it).
  void advance(std::chrono::milliseconds d);
  void run_cycles();

  // Each read below returns what was recorded since the last read and clears it;
  // [[nodiscard]] because a read thrown away is a discard, so says so.
  // Terminal bytes received.
  [[nodiscard]] std::string screen(int channel);
  // Lines that reached the shell (no module or handler took them).
  [[nodiscard]] std::vector<std::string> submitted(int channel);
  // How often the module's input routine returned 0 on the channel.
  [[nodiscard]] int module_exits(int channel);
  // Drops the channel's terminal output and submitted lines recorded so far,
  // unread: what follows is checked on its own.
  void discard(int channel);
  // Drops the terminal output only; the submitted lines stay for a later check.
  void discard_screen(int channel);
  bool hang_up_requested(int channel);  // the host asked the sink to close the connection
  std::string line(int channel);        // the input line as the library holds it now
  bool interceptor_installed(int channel);
  [[nodiscard]] std::vector<std::string> log();  // host log lines since the last call
  void discard_log();                            // drops them unread
  std::filesystem::path data_dir() const;

  // The module's memory as the host handed it out: the last block of `bytes` bytes.
  uint8_t* allocation_of(std::size_t bytes);

  class Recorder;

 private:
  minibbs::Flavour flavour_;
  std::filesystem::path dir_;
  minibbs::ManualClock clock_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<minibbs::Host> host_;
};

// "Every flavour", said one way: the values of all_flavours() (the rows of
// host/flavours.def), and test names that end in the flavour's name.
//   TEST_P(AllFlavours, Something) { BbsDriver d(GetParam()); ... }
//     instantiated once, in bbs_driver.cpp;
//   a fixture of its own taking a Flavour: INSTANTIATE_FOR_EVERY_FLAVOUR(Suite);
//   a table of cases: ::testing::Combine(all_flavours(), ::testing::ValuesIn(kCases)).
inline auto all_flavours() { return ::testing::ValuesIn(minibbs::kAllFlavours); }
inline std::string flavour_param_name(const ::testing::TestParamInfo<minibbs::Flavour>& i) {
  return minibbs::flavour_name(i.param);
}
#define INSTANTIATE_FOR_EVERY_FLAVOUR(suite)                                           \
  INSTANTIATE_TEST_SUITE_P(Flavours, suite, ::testing_support::all_flavours(), \
                           ::testing_support::flavour_param_name)

class AllFlavours : public ::testing::TestWithParam<minibbs::Flavour> {};

}  // namespace testing_support
