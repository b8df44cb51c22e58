// The in-process test driver.
#include "tests/support/bbs_driver.h"

#include <cstdlib>
#include <map>

namespace testing_support {

std::filesystem::path module_path(minibbs::Flavour flavour) {
  return std::filesystem::path(ZAPMOD_MODULE_DIR) /
         (std::string("zapmod_") + minibbs::flavour_name(flavour) + ".so");
}

// Records what the host sends to terminals and to its shell.
class BbsDriver::Recorder final : public minibbs::OutputSink, public minibbs::Shell {
 public:
  // Indexing the map creates the channel's entry on first use, so a channel that never got output
  // reads as an empty string, and a missing count or flag reads as 0 or false.
  void on_output(int channel, std::string_view bytes) override { screens[channel] += bytes; }
  void on_hang_up(int channel) override { hang_ups[channel] = true; }
  void on_line(int channel, std::string_view line) override { lines[channel].emplace_back(line); }
  void on_module_exit(int channel) override { ++exits[channel]; }

  std::map<int, std::string> screens;
  std::map<int, std::vector<std::string>> lines;
  std::map<int, int> exits;
  std::map<int, bool> hang_ups;
  std::vector<std::string> log;
};

namespace {

// mkdtemp replaces the six X's in the string's own buffer and creates the directory, so the string
// returned is the real path and two drivers never share one.
std::filesystem::path fresh_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "minibbs-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  return pattern;
}

constexpr int kMaxCycles = 1000;

}  // namespace

// The clock and the recorder are declared before the host in the class, so both exist by the time
// the host gets pointers to them.
BbsDriver::BbsDriver(minibbs::Flavour flavour, int channels, minibbs::IdleLimits idle)
    : flavour_(flavour), dir_(fresh_dir()), recorder_(std::make_unique<Recorder>()) {
  minibbs::HostOptions o;
  o.data_dir = dir_ / "data";
  o.channels = channels;
  o.flavour = flavour;
  o.clock = &clock_;
  o.idle = idle;
  Recorder* r = recorder_.get();
  // The log callback is in the options, not set afterwards like the sink and the shell, so lines
  // logged while the host is being constructed are recorded too.
  o.log = [r](std::string_view line) { r->log.emplace_back(line); };
  host_ = std::make_unique<minibbs::Host>(std::move(o));
  host_->set_sink(recorder_.get());
  host_->set_shell(recorder_.get());
}

BbsDriver::~BbsDriver() {
  // The host goes first: it holds raw pointers to the clock and the recorder, and its data lies in
  // the directory removed below.
  host_.reset();
  std::error_code ec;
  // The error_code overload reports failure without throwing, as an exception leaving a destructor
  // would end the test program.
  std::filesystem::remove_all(dir_, ec);
}

void BbsDriver::load_module() {
  std::string error = try_load_module(module_path(flavour_));
  // A failed ASSERT only returns from this function; the calling test goes on unless it checks for
  // a fatal failure.
  ASSERT_EQ(error, "") << "loading the " << minibbs::flavour_name(flavour_) << " module";
}

std::string BbsDriver::try_load_module(const std::filesystem::path& path) {
  std::string error;
  if (host_->load_module(path, &error)) return {};
  // An empty string means success to the caller, so a failure without a message needs a text of
  // its own.
  return error.empty() ? "load failed without a message" : error;
}

minibbs::Host& BbsDriver::host() { return *host_; }
minibbs::ManualClock& BbsDriver::clock() { return clock_; }
minibbs::Flavour BbsDriver::flavour() const { return flavour_; }

void BbsDriver::log_on(int channel, const UserSpec& user) {
  std::string error;
  if (!host_->find_account(user.userid)) {
    ASSERT_TRUE(host_->create_account(user.userid, user.keys, user.ansi, &error)) << error;
  } else {
    // A later logon with a changed UserSpec takes effect on the existing account, so a test can
    // log the same user on again with other keys.
    ASSERT_TRUE(host_->set_account_keys(user.userid, user.keys));
    ASSERT_TRUE(host_->set_account_ansi(user.userid, user.ansi));
  }
  host_->set_terminal_type(channel, user.terminal);
  ASSERT_TRUE(host_->log_on(channel, user.userid, &error, user.cls, user.flags)) << error;
  run_cycles();
}

void BbsDriver::hang_up(int channel) {
  host_->hang_up(channel);
  run_cycles();
}

void BbsDriver::type(int channel, std::string_view bytes) {
  host_->receive(channel, bytes);
  run_cycles();
}

void BbsDriver::run_cycles() {
  // At least one cycle runs even when nothing is active. A routine that goes quiet during the
  // third cycle ends the loop after three.
  for (int i = 0; i < kMaxCycles; ++i) {
    host_->run_cycle();
    bool active = false;
    for (int c = 0; c < host_->channel_count(); ++c) active = active || host_->channel_routine_active(c);
    if (!active) return;
  }
  ADD_FAILURE() << "a channel routine was still active after " << kMaxCycles << " cycles";
}

void BbsDriver::advance(std::chrono::milliseconds d) {
  auto target = clock_.now() + d;
  run_cycles();  // what is due already runs at its own time
  for (;;) {
    auto next = host_->next_deadline();
    auto now = clock_.now();
    // With timers due at 300 and 700 ms and d = 1000 ms, the clock stops at 300, 700 and 1000. A
    // deadline that is not later than now is passed over in favour of the target, so the loop
    // cannot stall on it.
    auto step_to = (next && *next > now && *next < target) ? *next : target;
    if (step_to > now) clock_.advance(step_to - now);
    run_cycles();
    if (clock_.now() >= target) {
      // Timers that fell due exactly at the target have run; nothing else is due.
      return;
    }
  }
}

std::string BbsDriver::screen(int channel) {
  std::string s = std::move(recorder_->screens[channel]);
  // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise old
  // output could turn up in the next read.
  recorder_->screens[channel].clear();
  return s;
}

std::vector<std::string> BbsDriver::submitted(int channel) {
  std::vector<std::string> v = std::move(recorder_->lines[channel]);
  recorder_->lines[channel].clear();
  return v;
}

int BbsDriver::module_exits(int channel) {
  int n = recorder_->exits[channel];
  recorder_->exits[channel] = 0;
  return n;
}

// Exit counts, hang-up flags and the log are left as they are.
void BbsDriver::discard(int channel) {
  discard_screen(channel);
  recorder_->lines[channel].clear();
}

void BbsDriver::discard_screen(int channel) { recorder_->screens[channel].clear(); }

// Reading does not reset this flag: once the host has asked for a hang-up, it stays true for the
// driver's lifetime, even after a new logon on the channel.
bool BbsDriver::hang_up_requested(int channel) { return recorder_->hang_ups[channel]; }
std::string BbsDriver::line(int channel) { return host_->input_line(channel); }
bool BbsDriver::interceptor_installed(int channel) { return host_->interceptor_installed(channel); }

std::vector<std::string> BbsDriver::log() {
  std::vector<std::string> v = std::move(recorder_->log);
  recorder_->log.clear();
  return v;
}

void BbsDriver::discard_log() { recorder_->log.clear(); }

std::filesystem::path BbsDriver::data_dir() const { return dir_ / "data"; }

uint8_t* BbsDriver::allocation_of(std::size_t bytes) {
  return static_cast<uint8_t*>(host_->last_allocation_of(bytes));
}

// Not every test program that links the driver has tests for every flavour.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AllFlavours);
INSTANTIATE_FOR_EVERY_FLAVOUR(AllFlavours);

}  // namespace testing_support
