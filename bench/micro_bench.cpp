// Micro-benchmarks, each beside its floor in this one binary: keystrokes,
// the sweep, the global command handler, personal shortcut lookups and
// module start-up. Run with --benchmark_out=FILE --benchmark_out_format=json.
#include <benchmark/benchmark.h>
#include <readline/readline.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "host/host_types.h"
#include "minibbs/storage/data_store.h"

namespace {

using bench::Bbs;
using bench::TempDir;

// The sweep's host (see swept_host); let go before any other host loads the module.
std::unique_ptr<Bbs> g_swept;
int g_swept_channels = 0;
void release_swept_host() {
  g_swept.reset();
  g_swept_channels = 0;
}

constexpr std::size_t kStreamLength = 4096;
const std::string& stream() {
  static const std::string s = bench::typing_stream(kStreamLength);
  return s;
}

void per_char(benchmark::State& state) {
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kStreamLength));
  state.counters["chars_per_iteration"] = double(kStreamLength);
}

// ---- 1. keystrokes ----

// The channel library with the module's interceptor installed on the channel.
void BM_Keys_Interceptor(benchmark::State& state) {
  release_swept_host();
  TempDir dir("keys");
  Bbs b(dir.path(), 4, true);
  b.log_on(0, "Typist");
  b.first_sweep();
  if (!b.host->interceptor_installed(0)) {
    state.SkipWithError("the sweep did not install the interceptor");
    return;
  }
  for (auto _ : state) b.host->receive(0, stream());
  per_char(state);
  state.counters["output_bytes"] = double(b.sink.bytes());
}
BENCHMARK(BM_Keys_Interceptor);

// The floor: the same library and module, a caller without the shortcut key
// (so no interceptor): the library's own editing.
void BM_Keys_NoInterceptor(benchmark::State& state) {
  release_swept_host();
  TempDir dir("keys");
  Bbs b(dir.path(), 4, true);
  b.log_on(0, "Plain", "OTHER");
  b.first_sweep();
  if (b.host->interceptor_installed(0)) {
    state.SkipWithError("an interceptor is installed on the floor's channel");
    return;
  }
  for (auto _ : state) b.host->receive(0, stream());
  per_char(state);
  state.counters["output_bytes"] = double(b.sink.bytes());
}
BENCHMARK(BM_Keys_NoInterceptor);

// GNU readline in callback mode, fed byte by byte as a server would feed it,
// output to /dev/null, Tab inserted (no completion), Ctrl-W bound to a macro.
const char* g_rl_input = nullptr;
long g_rl_reads = 0;
int rl_feed(FILE*) {
  ++g_rl_reads;
  return (unsigned char)*g_rl_input;
}
// readline polls its input stream for more bytes after each one: a pipe
// nobody writes to is never readable, so it asks for exactly one byte a call.
FILE* quiet_input() {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  return fdopen(fds[0], "r");
}
long g_rl_lines = 0;
void rl_line(char* line) {
  ++g_rl_lines;
  std::free(line);
}

void readline_bench(benchmark::State& state, bool persistent_handlers) {
  static FILE* in = quiet_input();
  static FILE* out = std::fopen("/dev/null", "w");
  rl_instream = in;
  rl_outstream = out;
  rl_getc_function = rl_feed;
  rl_inhibit_completion = 1;
  rl_persistent_signal_handlers = persistent_handlers ? 1 : 0;
  char binding[] = "\"\\C-w\": \"/#\\n\"";  // readline edits the text it parses
  rl_parse_and_bind(binding);
  rl_callback_handler_install("", rl_line);
  const std::string& s = stream();
  for (auto _ : state) {
    for (const char& c : s) {
      g_rl_input = &c;
      rl_callback_read_char();
    }
  }
  rl_callback_handler_remove();
  per_char(state);
  state.counters["lines"] = double(g_rl_lines);
  state.counters["reads_per_char"] = double(g_rl_reads) / double(int64_t(state.iterations()) * int64_t(kStreamLength));
  g_rl_reads = 0;
}
void BM_Keys_Readline(benchmark::State& state) { readline_bench(state, false); }
void BM_Keys_ReadlinePersistentSignals(benchmark::State& state) { readline_bench(state, true); }
BENCHMARK(BM_Keys_Readline);
BENCHMARK(BM_Keys_ReadlinePersistentSignals);

// ---- 2. the sweep ----

// The sweep's host: every caller logged on, qualifying and attached. Only one
// host may have the module loaded at a time, so there is one of these at a
// time, and every other benchmark lets it go first. The accounts stay, one
// data dir per channel count, so a host made again only logs its callers on.
Bbs& swept_host(int channels) {
  static std::map<int, std::unique_ptr<TempDir>> dirs;
  if (g_swept_channels != channels) {
    release_swept_host();
    auto& dir = dirs[channels];
    if (!dir) dir = std::make_unique<TempDir>("sweep");
    g_swept = std::make_unique<Bbs>(dir->path(), channels, true);
    for (int n = 0; n < channels; ++n) g_swept->log_on(n, bench::user_name(n));
    g_swept->first_sweep();
    g_swept_channels = channels;
  }
  return *g_swept;
}

void per_channel(benchmark::State& state, int channels) {
  state.SetItemsProcessed(int64_t(state.iterations()) * channels);
  state.counters["channels"] = channels;
}

// The module's sweep as the host's timer runs it (the clock moves on a second).
void BM_Sweep(benchmark::State& state) {
  const int channels = int(state.range(0));
  Bbs& b = swept_host(channels);
  for (int n = 0; n < channels; ++n)
    if (!b.host->interceptor_installed(n)) {
      state.SkipWithError("a channel is not attached");
      return;
    }
  for (auto _ : state) {
    b.clock.advance(std::chrono::seconds(1));
    b.host->run_cycle();
  }
  per_channel(state, channels);
}
BENCHMARK(BM_Sweep)->Arg(256)->Arg(1024)->Arg(4096);

// What the host's cycle costs with no timer due (part of BM_Sweep's figure).
void BM_RunCycleIdle(benchmark::State& state) {
  const int channels = int(state.range(0));
  Bbs& b = swept_host(channels);
  for (auto _ : state) b.host->run_cycle();
  per_channel(state, channels);
}
BENCHMARK(BM_RunCycleIdle)->Arg(256)->Arg(1024)->Arg(4096);

// The floor: a bare loop over the same session records and channel_state
// records, testing what the sweep tests (class, suspension flag, state) and
// keeping the intercepting bit.
void BM_SweepFloor(benchmark::State& state) {
  const int channels = int(state.range(0));
  Bbs& b = swept_host(channels);
  std::vector<const uint8_t*> sessions;
  for (int n = 0; n < channels; ++n) sessions.push_back(b.host->session_record(n).data());
  auto* states = static_cast<uint8_t*>(b.host->last_allocation_of(std::size_t(channels) * 66));
  if (!states) {
    state.SkipWithError("no channel_state array");
    return;
  }
  constexpr auto L = bbs::kServerSessionLayout;
  for (auto _ : state) {
    for (int n = 0; n < channels; ++n) {
      const uint8_t* s = sessions[std::size_t(n)];
      uint8_t& flags = states[std::size_t(n) * 66];
      const bool ok = bbs::load_le16(s + L.cls) == 6 && !(bbs::load_le32(s + L.flags) & bbs::kSessionNoShortcuts) &&
                      bbs::load_le16(s + L.state) == 0;
      flags = ok ? uint8_t(flags | 1) : uint8_t(flags & ~1);
    }
    benchmark::ClobberMemory();
  }
  per_channel(state, channels);
}
BENCHMARK(BM_SweepFloor)->Arg(256)->Arg(1024)->Arg(4096);

// ---- 3. the global command handler ----

void global_command(benchmark::State& state, bool with_module, const std::string& line) {
  release_swept_host();
  TempDir dir("cmd");
  Bbs b(dir.path(), 4, with_module);
  b.log_on(0, "Commander");
  if (with_module) b.first_sweep();
  bool taken = false;
  for (auto _ : state) {
    taken = b.host->offer_global_command(0, line);
    benchmark::DoNotOptimize(taken);
  }
  state.counters["taken"] = taken ? 1 : 0;
  state.counters["output_bytes_per_call"] = double(b.sink.bytes()) / double(std::max<int64_t>(1, state.iterations()));
}

// ---- 4. playback and the list command on 100,000 personal records ----

constexpr int kPersonalRecords = 100000;
constexpr int kLookupChannels = 16;

struct FilledDir {
  TempDir dir{"filled"};
  FilledDir() { bench::fill_personal_file(dir.path(), kPersonalRecords); }
};
FilledDir& filled_dir() {
  static FilledDir d;
  return d;
}

// Callers spread over the file, one per channel.
std::string lookup_user(int channel) { return bench::user_name(int((int64_t(channel) * 6151 + 17) % kPersonalRecords)); }

struct Percentiles {
  std::vector<double> ns;
  void add(std::chrono::steady_clock::duration d) { ns.push_back(double(std::chrono::nanoseconds(d).count())); }
  void report(benchmark::State& state) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, std::size_t(q * double(ns.size())))]; };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = ns.back();
  }
};

void BM_Playback(benchmark::State& state) {
  release_swept_host();
  Bbs b(filled_dir().dir.path(), kLookupChannels, true);
  for (int n = 0; n < kLookupChannels; ++n) b.log_on(n, lookup_user(n));
  b.first_sweep();
  Percentiles p;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    b.host->receive(n, "!");  // shortcut 1 at the start of a line: "hello" and Enter
    p.add(std::chrono::steady_clock::now() - t0);
    n = (n + 1) % kLookupChannels;
  }
  p.report(state);
  state.counters["output_bytes_per_call"] = double(b.sink.bytes()) / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_Playback);

void BM_ListCommand(benchmark::State& state) {
  release_swept_host();
  Bbs b(filled_dir().dir.path(), kLookupChannels, true);
  for (int n = 0; n < kLookupChannels; ++n) b.log_on(n, lookup_user(n));
  b.first_sweep();
  Percentiles p;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool taken = b.host->offer_global_command(n, "/ZAPLIST");
    p.add(std::chrono::steady_clock::now() - t0);
    benchmark::DoNotOptimize(taken);
    n = (n + 1) % kLookupChannels;
  }
  p.report(state);
  state.counters["output_bytes_per_call"] = double(b.sink.bytes()) / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ListCommand);

// The floor: a point lookup by key on the same file with the same settings
// (WAL, synchronous FULL), the 1000-byte record copied out. With
// prepare_each the statement is prepared for every lookup, as a store that
// keeps no prepared statement would.
void sqlite_lookup(benchmark::State& state, bool prepare_each) {
  const auto path = filled_dir().dir.path() / "ZAPMOD.DAT";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open ZAPMOD.DAT");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  std::vector<std::string> keys;
  for (int n = 0; n < kLookupChannels; ++n) keys.push_back(lookup_user(n));  // upper case already
  const char* sql = "SELECT id, data FROM records WHERE key = ?1";
  sqlite3_stmt* st = nullptr;
  if (!prepare_each) sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  uint8_t record[1000];
  Percentiles p;
  int n = 0, found = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (prepare_each) sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    const std::string& k = keys[std::size_t(n)];
    sqlite3_bind_blob(st, 1, k.data(), int(k.size()), SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) {
      std::memcpy(record, sqlite3_column_blob(st, 1), std::min(1000, sqlite3_column_bytes(st, 1)));
      ++found;
    }
    if (prepare_each) {
      sqlite3_finalize(st);
      st = nullptr;
    } else {
      sqlite3_reset(st);
    }
    p.add(std::chrono::steady_clock::now() - t0);
    benchmark::DoNotOptimize(record);
    n = (n + 1) % kLookupChannels;
  }
  if (st) sqlite3_finalize(st);
  sqlite3_close(db);
  if (found != state.iterations()) state.SkipWithError("a lookup missed");
  p.report(state);
}
void BM_SqliteLookupFloor(benchmark::State& state) { sqlite_lookup(state, false); }
void BM_SqliteLookupPrepareEach(benchmark::State& state) { sqlite_lookup(state, true); }
BENCHMARK(BM_SqliteLookupFloor);
BENCHMARK(BM_SqliteLookupPrepareEach);

// ---- 5. module start-up ----

// load_module: dlopen to the end of the start-up entry. The host is made
// (and afterwards shut down and removed) outside the timing.
void startup(benchmark::State& state, bool filled) {
  release_swept_host();
  Percentiles p;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TempDir> fresh;
    const std::filesystem::path* dir = nullptr;
    if (filled) {
      dir = &filled_dir().dir.path();
    } else {
      fresh = std::make_unique<TempDir>("empty");
      dir = &fresh->path();
    }
    auto b = std::make_unique<Bbs>(*dir, 16, false);
    std::string error;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    const bool ok = b->host->load_module(bench::module_file(), &error);
    p.add(std::chrono::steady_clock::now() - t0);
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    b.reset();
    fresh.reset();
    state.ResumeTiming();
  }
  p.report(state);
}
void BM_Startup_EmptyDir(benchmark::State& state) { startup(state, false); }
void BM_Startup_FilledDir(benchmark::State& state) { startup(state, true); }
BENCHMARK(BM_Startup_EmptyDir)->Iterations(200);
BENCHMARK(BM_Startup_FilledDir)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, const char*> lines[] = {
      {"no_command", "hello there everybody how are you"},
      {"ZAPON", "/ZAPON"},
      {"ZAPOFF", "/ZAPOFF"},
      {"ZAPLIST", "/ZAPLIST"},
      {"ZAPCODES", "/ZAPCODES"},
  };
  for (const auto& [name, line] : lines) {
    const std::string l = line;
    benchmark::RegisterBenchmark((std::string("BM_GlobalCommand/") + name).c_str(),
                                 [l](benchmark::State& s) { global_command(s, true, l); });
  }
  // The floor: the host's own part (line parse, channel selection) with no handler.
  benchmark::RegisterBenchmark("BM_GlobalCommandFloor/no_module",
                               [](benchmark::State& s) { global_command(s, false, "hello there everybody how are you"); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  release_swept_host();  // before the static data dirs it uses are removed
  return 0;
}
