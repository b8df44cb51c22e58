// Fuzz target: the channel library with the module's character interceptor.
// The input is a stream of (selector, byte) pairs typed over three logged-on
// channels; after every byte each channel's line and keystroke state must
// still hold: at most 255 characters, at most 30 recorded colour sequences,
// every ESC in the line the start of a whole colour sequence, and the other
// channels' keystroke records untouched.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/records.h"
#include "minibbs/channels/host.h"

namespace {

namespace fs = std::filesystem;
constexpr int kChannels = 3;
constexpr std::size_t kStateBytes = sizeof(zapmod::channel_state);

[[noreturn]] void fail(const char* what, int channel, std::string_view line) {
  std::fprintf(stderr, "channel_fuzz: %s on channel %d; line (%zu bytes):", what, channel,
               line.size());
  for (unsigned char c : line) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void put(char* field, std::size_t width, std::string_view text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// Whole colour sequences as the interceptor puts them in a line:
// ESC[0;3Nm, ESC[1;3Nm (7 bytes) and ESC[4Nm (5 bytes), N 0..7.
std::size_t colour_sequence_at(std::string_view s, std::size_t i) {
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  auto is = [&](std::size_t k, char c) { return k < s.size() && s[k] == c; };
  if (!is(i, '\x1b') || !is(i + 1, '[')) return 0;
  if ((is(i + 2, '0') || is(i + 2, '1')) && is(i + 3, ';') && is(i + 4, '3') && digit(i + 5) &&
      is(i + 6, 'm'))
    return 7;
  if (is(i + 2, '4') && digit(i + 3) && is(i + 4, 'm')) return 5;
  return 0;
}

class Quiet final : public minibbs::OutputSink, public minibbs::Shell {
 public:
  void on_output(int, std::string_view) override {}
  void on_hang_up(int) override {}
  void on_line(int, std::string_view) override {}
  void on_module_exit(int) override {}
};

// One host with the module for the whole run: the module may be loaded once per process.
struct Bbs {
  fs::path dir;
  minibbs::ManualClock clock;
  Quiet quiet;
  std::unique_ptr<minibbs::Host> host;
  uint8_t* states = nullptr;  // the module's kChannels keystroke records

  Bbs() {
    std::string pattern = (fs::temp_directory_path() / "channel-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("cannot make a temporary directory", -1, "");
    dir = pattern;
    minibbs::HostOptions o;
    o.data_dir = dir / "data";
    o.channels = kChannels;
    o.clock = &clock;
    o.log = [](std::string_view) {};
    host = std::make_unique<minibbs::Host>(std::move(o));
    host->set_sink(&quiet);
    host->set_shell(&quiet);
    store_records();
    std::string error;
    if (!host->load_module(fs::path(ZAPMOD_MODULE_DIR) / "zapmod_server.so", &error))
      fail(error.c_str(), -1, "");
    states = static_cast<uint8_t*>(host->last_allocation_of(kStateBytes * kChannels));
    if (!states) fail("no keystroke records", -1, "");
    const char* const users[kChannels] = {"Ann", "Bob", "Cy"};
    for (int c = 0; c < kChannels; ++c) {
      if (!host->create_account(users[c], {"NORMAL"}, c != 2, &error)) fail(error.c_str(), c, "");
      store_shortcuts(users[c]);
    }
    clock.advance(std::chrono::seconds(6));  // the first sweep
    host->run_cycle();
  }
  ~Bbs() {
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Control entries of every length up to the full 30 characters.
  void store_records() {
    zapmod::config_record c{};
    put(c.userid, sizeof c.userid, "Sysop");
    put(c.module_name, sizeof c.module_name, "ZAPMOD");
    put(c.sysop_key, 16, "SYSOP");
    put(c.shortcut_key, 16, "NORMAL");
    put(c.colour_key, 16, "NORMAL");
    put(c.personal_key, 16, "NORMAL");
    put(c.enable_command, 16, "/ZAPON");
    put(c.disable_command, 16, "/ZAPOFF");
    put(c.list_command, 16, "/ZAPLIST");
    put(c.help_command, 16, "/ZAPCODES");
    const std::string full(30, 'W');
    for (int i = 0; i < zapmod::kControlEntries; ++i) {
      put(c.control_descriptions[i], zapmod::kDescriptionWidth, "entry");
      put(c.control_commands[i], zapmod::kCommandWidth, full.substr(0, std::size_t(i * 2 + 2)));
    }
    put(c.control_commands[3], zapmod::kCommandWidth, "/ZAPON");
    write(minibbs::storage::kGenericDatabaseFile, &c, sizeof c);
  }
  void store_shortcuts(const char* userid) {
    zapmod::personal_record r{};
    put(r.userid, sizeof r.userid, userid);
    const char* const texts[zapmod::kShortcutSlots] = {
        "hello~world", "~~~", "/ZAPOFF~", "!@#$%^&*()", "a~b~c~d~e~f~g~h~i~j~k~l~m~n~o~p",
        "", "/ZAPON~", "x", "~", "123456789012345678901234567890123456789012345678901234567890"};
    for (int i = 0; i < zapmod::kShortcutSlots; ++i)
      put(r.shortcuts[i], zapmod::kShortcutWidth, texts[i]);
    write("ZAPMOD.DAT", &r, sizeof r);
  }
  void write(std::string_view file, const void* record, std::size_t size) {
    std::string error;
    if (!host->write_record(file, {static_cast<const uint8_t*>(record), size}, &error))
      fail(error.c_str(), -1, "");
  }

  // Each input starts from three freshly logged-on callers with the keys attached.
  void reset() {
    const char* const users[kChannels] = {"Ann", "Bob", "Cy"};
    std::string error;
    for (int c = 0; c < kChannels; ++c) {
      host->hang_up(c);
      if (!host->log_on(c, users[c], &error)) fail(error.c_str(), c, "");
    }
    clock.advance(std::chrono::seconds(1));
    host->run_cycle();
  }

  void settle() {
    for (int i = 0; i < 100 && (host->channel_routine_active(0) || host->channel_routine_active(1) ||
                                host->channel_routine_active(2));
         ++i)
      host->run_cycle();
  }

  void check(int typed_on, const std::array<std::array<uint8_t, kStateBytes>, kChannels>& before) {
    for (int c = 0; c < kChannels; ++c) {
      const std::string line = host->input_line(c);
      if (line.size() > 255) fail("line longer than 255", c, line);
      const uint8_t* s = states + kStateBytes * std::size_t(c);
      if (s[offsetof(zapmod::channel_state, inserted_count)] > zapmod::kMaxInsertedSequences)
        fail("inserted_count above 30", c, line);
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\x1b') continue;
        const std::size_t n = colour_sequence_at(line, i);
        if (n == 0) fail("partial or foreign escape sequence in the line", c, line);
        i += n - 1;
      }
      if (c != typed_on && std::memcmp(s, before[std::size_t(c)].data(), kStateBytes) != 0)
        fail("a byte typed on another channel changed this channel's record", c, line);
    }
  }
};

}  // namespace

namespace {
Bbs& the_bbs() {
  static Bbs bbs;
  return bbs;
}
}  // namespace

// The module is loaded before fuzzing starts, so libFuzzer sees its code.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  the_bbs();
  return 0;
}

// Pairs: selector, byte. The selector's low bits pick the channel; a set top
// bit first moves the clock on by (selector & 0x70) / 16 seconds, so sweeps
// and timers run between keys.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Bbs& bbs = the_bbs();
  bbs.reset();
  std::array<std::array<uint8_t, kStateBytes>, kChannels> before{};
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t selector = data[i];
    const int channel = (selector & 0x0f) % kChannels;
    if (selector & 0x80) {
      bbs.clock.advance(std::chrono::seconds((selector & 0x70) >> 4));
      bbs.host->run_cycle();
    }
    for (int c = 0; c < kChannels; ++c)
      std::memcpy(before[std::size_t(c)].data(), bbs.states + kStateBytes * std::size_t(c), kStateBytes);
    const char byte = static_cast<char>(data[i + 1]);
    bbs.host->receive(channel, std::string_view(&byte, 1));
    bbs.settle();
    bbs.check(channel, before);
  }
  return 0;
}
