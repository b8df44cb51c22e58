// Fuzz target: a caller's telnet input as the server handles it. Two
// connections, each with its own parser, feed the host and the BBS shell
// (logon dialogue, top menu, teleconference, the module and its forms).
// Input: chunks, each a header byte (bit 0: connection, the rest: length - 1)
// and that many bytes. Password checks succeed for "pw" so that a chunk can
// log on as Guest, Op or Plain (no ANSI); hashing is refused, so no account is ever made.
// Checks: on each connection, protocol answers never outgrow what it received
// (but for the one terminal-type request), typed data never outgrows it, no line is ever longer than 255 characters, and what
// one caller says in the teleconference reaches the other as printable
// characters and colour sequences only. Output reaches the check through
// each channel's output layer (TERMINAL-TYPE in the input picks its kind).
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "minibbs/channels/host.h"
#include "minibbs/shell/shell.h"
#include "minibbs/telnet/telnet.h"

namespace {

namespace fs = std::filesystem;
using namespace minibbs;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "telnet_fuzz: %s\n", what.c_str());
  std::abort();
}

class Fuzzed;

struct Line final : telnet::ParserEvents {
  Fuzzed* bbs = nullptr;
  int channel = 0;
  std::size_t received = 0;  // bytes fed to this connection
  std::size_t answered = 0;  // protocol bytes sent while feeding
  std::size_t typed = 0;     // data bytes delivered
  bool feeding = false;
  std::unique_ptr<telnet::Parser> parser;

  void on_data(std::span<const uint8_t> bytes) override;
  void on_send(std::span<const uint8_t> bytes) override {
    if (feeding) answered += bytes.size();
  }
  void on_window_size(int columns, int rows) override;
  void on_terminal_type(std::string_view name) override;
  void on_error(telnet::Error, std::string_view) override {}
};

class Fuzzed final : public OutputSink, public shell::ShellServices {
 public:
  Fuzzed() {
    std::string pattern = (fs::temp_directory_path() / "telnet-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("cannot make a temporary directory");
    dir_ = pattern;
    HostOptions o;
    o.data_dir = dir_ / "data";
    o.channels = 2;
    o.clock = &clock_;
    o.log = [](std::string_view) {};
    host_ = std::make_unique<Host>(std::move(o));
    host_->set_sink(this);
    std::string error;
    if (!host_->load_module(fs::path(ZAPMOD_MODULE_DIR) / "zapmod_server.so", &error)) fail(error);
    if (!host_->create_account("Guest", {"NORMAL"}, true, &error) ||
        !host_->create_account("Op", {"SYSOP", "NORMAL"}, true, &error) ||
        !host_->create_account("Plain", {"NORMAL"}, false, &error))
      fail(error);
    for (const char* id : {"Guest", "Op", "Plain"}) host_->set_password_hash(id, "stored");
    for (int c = 0; c < 2; ++c) {
      lines_[std::size_t(c)].bbs = this;
      lines_[std::size_t(c)].channel = c;
    }
  }
  ~Fuzzed() override {
    host_->set_shell(nullptr);
    host_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void reset() {
    for (int c = 0; c < 2; ++c) {
      host_->hang_up(c);
      if (shell_) shell_->on_disconnect(c);
    }
    timers_.clear();
    results_.clear();
    tele_lines_.clear();
    throttle_ = std::make_unique<shell::LogonThrottle>();
    shell_ = std::make_unique<shell::BbsShell>(*host_, *this, *throttle_);
    host_->set_shell(shell_.get());
    for (int c = 0; c < 2; ++c) {
      Line& l = lines_[std::size_t(c)];
      l.parser = std::make_unique<telnet::Parser>(l);
      l.parser->start();
      l.received = l.answered = l.typed = 0;
      shell_->on_connect(c, "127.0.0.1");
    }
  }

  void feed(int channel, std::span<const uint8_t> bytes) {
    Line& l = lines_[std::size_t(channel)];
    l.received += bytes.size();
    l.feeding = true;
    l.parser->feed(bytes);
    l.feeding = false;
    // What the loop does between reads: password results, timers, a host cycle.
    while (!results_.empty()) {
      auto r = std::move(results_.front());
      results_.pop_front();
      shell_->on_password_result(r);
    }
    clock_.advance(std::chrono::seconds(5));
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& fn : due) fn();
    for (int i = 0; i < 100 && (host_->channel_routine_active(0) || host_->channel_routine_active(1));
         ++i)
      host_->run_cycle();
    host_->run_cycle();
  }

  void check() {
    for (int c = 0; c < 2; ++c) {
      const Line& l = lines_[std::size_t(c)];
      if (host_->input_line(c).size() > 255) fail("a line longer than 255");
      if (l.answered > l.received + telnet::Parser::kTerminalTypeRequestSize)
        fail("the parser answered more than it received");
      if (l.typed > l.received) fail("more typed data than received");
    }
  }

  // Every teleconference line a channel was shown (a notice the host sent
  // as one: "From <user-id>: " up to the end of its line) holds printable
  // characters and whole colour sequences (ESC[0;3Nm, ESC[1;3Nm, ESC[4Nm,
  // ESC[0m) only. A caller's own echo is no teleconference line, whatever
  // it reads like.
  void check_teleconference() {
    for (const std::string& h : tele_lines_) {
      const std::size_t colon = h.find(": ");
      const std::size_t end = h.find("\r\n");
      if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
      for (std::size_t i = colon + 2; i < end; ++i) {
        const auto b = uint8_t(h[i]);
        if (b >= 0x20 && b < 0x7f) continue;
        if (b == 0x1b) {
          const std::string_view rest = std::string_view(h).substr(i, end - i);
          std::size_t n = 0;
          if (rest.size() >= 4 && rest.substr(0, 4) == "\x1b[0m") n = 4;
          else if (rest.size() >= 5 && rest[1] == '[' && rest[2] == '4' && rest[3] >= '0' &&
                   rest[3] <= '7' && rest[4] == 'm')
            n = 5;
          else if (rest.size() >= 7 && rest[1] == '[' && (rest[2] == '0' || rest[2] == '1') &&
                   rest[3] == ';' && rest[4] == '3' && rest[5] >= '0' && rest[5] <= '7' &&
                   rest[6] == 'm')
            n = 7;
          if (n) {
            i += n - 1;
            continue;
          }
        }
        fail("a teleconference line carried byte " + std::to_string(b) + " to another caller");
      }
    }
  }

  Host& host() { return *host_; }

  // OutputSink: output goes through the parser's escaping, as the server does it.
  void on_output(int channel, std::string_view bytes) override {
    // A notice comes in one send, starting with the host's notice opening.
    static constexpr std::string_view kNotice = "\r\x1b[0m\x1b[K";
    if (bytes.starts_with(kNotice) && bytes.substr(kNotice.size()).starts_with("From "))
      tele_lines_.emplace_back(bytes.substr(kNotice.size()));
    Line& l = lines_[std::size_t(channel)];
    if (!l.parser) return;
    const bool was = l.feeding;
    l.feeding = false;
    l.parser->send(bytes);
    l.feeding = was;
  }
  void on_hang_up(int channel) override {
    if (shell_) shell_->on_disconnect(channel);
  }

  // ShellServices
  void submit(shell::PasswordJob job) override {
    shell::PasswordResult r;
    r.ticket = job.ticket;
    r.ok = job.kind == shell::PasswordJob::Kind::verify && job.password == "pw" &&
           job.stored == "stored";
    results_.push_back(std::move(r));
  }
  void call_later(std::chrono::milliseconds, std::function<void()> fn) override {
    timers_.push_back(std::move(fn));
  }
  std::chrono::steady_clock::time_point now() const override { return clock_.now(); }
  void log(std::string_view) override {}

 private:
  fs::path dir_;
  ManualClock clock_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<shell::LogonThrottle> throttle_;
  std::unique_ptr<shell::BbsShell> shell_;
  std::array<Line, 2> lines_;
  std::vector<std::string> tele_lines_;  // teleconference lines shown, in this input
  std::vector<std::function<void()>> timers_;
  std::deque<shell::PasswordResult> results_;
};

void Line::on_data(std::span<const uint8_t> bytes) {
  typed += bytes.size();
  bbs->host().receive(channel, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                bytes.size()));
}

void Line::on_window_size(int columns, int rows) {
  bbs->host().set_screen_size(channel, columns, rows);
}

void Line::on_terminal_type(std::string_view name) { bbs->host().set_terminal_type(channel, name); }

}  // namespace

namespace {
Fuzzed& the_bbs() {
  static Fuzzed bbs;
  return bbs;
}
}  // namespace

// The module is loaded before fuzzing starts, so libFuzzer sees its code.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  the_bbs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Fuzzed& bbs = the_bbs();
  bbs.reset();
  for (std::size_t i = 0; i < size;) {
    const int channel = data[i] & 1;
    const std::size_t length = std::min<std::size_t>((data[i] >> 1) + 1u, size - i - 1);
    ++i;
    bbs.feed(channel, {data + i, length});
    i += length;
    bbs.check();
  }
  bbs.check_teleconference();
  return 0;
}
