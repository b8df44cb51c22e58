// Shared by the micro-benchmarks: a host on a fresh data dir with a manual
// clock and the module loaded, callers logged on, and the fixed typing stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "minibbs/channels/host.h"

namespace bench {

// Throws away whatever the host prints; counts the calls so the optimiser
// cannot drop the output path.
class NullSink final : public minibbs::OutputSink {
 public:
  void on_output(int, std::string_view bytes) override { bytes_ += bytes.size(); }
  void on_hang_up(int) override {}
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// A temporary directory, removed with everything in it by the destructor.
class TempDir {
 public:
  explicit TempDir(std::string_view tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A host on `dir` with `channels` channels, a manual clock, a null sink and no
// shell (lines that no module takes are dropped).
struct Bbs {
  Bbs(const std::filesystem::path& dir, int channels, bool with_module);
  ~Bbs();
  // Creates the account (keys "NORMAL", ANSI on) when missing and logs it on.
  void log_on(int channel, const std::string& userid, const char* keys = "NORMAL");
  // Lets the module's first sweep run, so qualifying callers get the interceptor.
  void first_sweep();

  minibbs::ManualClock clock;
  NullSink sink;
  std::unique_ptr<minibbs::Host> host;
};

// The built module file for the server flavour.
std::filesystem::path module_file();

// A fixed typing stream of `n` bytes from a fixed seed: words of lowercase
// letters and spaces, an Enter every 35-45 characters, a backspace now and
// then, the colour key (Tab) now and then, a control key (Ctrl-W) rarely.
std::string typing_stream(std::size_t n);

// Fills ZAPMOD.DAT in `dir` with `n` personal records for users "U000000"..,
// in one transaction (the host's own writes are durable one by one, which
// would take minutes). Slot 0 of each holds "hello~".
void fill_personal_file(const std::filesystem::path& dir, int n);
std::string user_name(int i);

}  // namespace bench
