// The shell driven through a real Host with no sockets: a Rig records the
// host's output and runs the password jobs and timers when a test says so.
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "minibbs/channels/host.h"
#include "minibbs/shell/passwords.h"
#include "minibbs/shell/shell.h"
#include "minibbs/shell/throttle.h"

namespace shell_tests {

using namespace minibbs;
using namespace minibbs::shell;
using namespace minibbs::storage;
using std::chrono::seconds;

// Records the host's output and runs password jobs and timers when told to,
// on a clock the test moves.
class Rig final : public OutputSink, public ShellServices {
 public:
  Rig() {
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium";
    dir_ = std::filesystem::temp_directory_path() /
           ("minibbs-shell-" + std::to_string(::getpid()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    HostOptions o;
    o.data_dir = dir_;
    o.channels = 2;
    o.clock = &clock_;
    o.log = [](std::string_view) {};
    host = std::make_unique<Host>(std::move(o));
    shell = std::make_unique<BbsShell>(*host, *this, throttle);
    host->set_sink(this);
    host->set_shell(shell.get());
    decoy_ = hash_password("decoy");
  }
  ~Rig() override {
    shell.reset();
    host.reset();
    std::filesystem::remove_all(dir_);
  }

  void on_output(int channel, std::string_view bytes) override { screen[channel] += bytes; }
  void on_hang_up(int channel) override {
    hung_up[channel] = true;
    shell->on_disconnect(channel);
  }
  void submit(PasswordJob job) override { jobs.push_back(std::move(job)); }
  void call_later(std::chrono::milliseconds delay, std::function<void()> fn) override {
    delays.push_back(std::chrono::duration_cast<seconds>(delay));
    timers.emplace(clock_.now() + delay, std::move(fn));
  }
  std::chrono::steady_clock::time_point now() const override { return clock_.now(); }
  void log(std::string_view line) override { logged.emplace_back(line); }

  // Runs the waiting password jobs, as the workers would, and hands back the results.
  void finish_jobs() {
    while (!jobs.empty()) {
      PasswordJob j = std::move(jobs.front());
      jobs.pop_front();
      shell->on_password_result(run_password_job(j, decoy_));
    }
  }
  void advance(seconds d) {
    clock_.advance(d);
    while (!timers.empty() && timers.begin()->first <= clock_.now()) {
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      fn();
    }
  }
  // Types a line on the channel as the caller would, Enter included.
  void type(int channel, const std::string& line) { host->receive(channel, line + "\r"); }
  std::string take_screen(int channel) { return std::exchange(screen[channel], ""); }

  void make_account(const std::string& id, const std::string& password,
                    const std::vector<std::string>& keys = {"NORMAL"}) {
    std::string error;
    ASSERT_TRUE(host->create_account(id, keys, true, &error)) << error;
    ASSERT_TRUE(host->set_password_hash(id, hash_password(password)));
  }

  ManualClock clock_;
  LogonThrottle throttle;
  std::unique_ptr<Host> host;
  std::unique_ptr<BbsShell> shell;
  std::map<int, std::string> screen;
  std::map<int, bool> hung_up;
  std::deque<PasswordJob> jobs;
  std::vector<seconds> delays;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  std::vector<std::string> logged;

 private:
  std::filesystem::path dir_;
  std::string decoy_;
};

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace shell_tests
