/*
 * Sets up what the micro-benchmarks run against: a scratch directory, a host whose time moves only
 * when told to, repeatable input and a pre-filled data file. A benchmark makes the directory
 * first, builds the host on its path, logs callers on and then advances the clock for the first
 * sweep. The directory must outlive the host that works in it. Set-up failures are thrown as
 * std::runtime_error, so a benchmark does not go on with half an environment.
 */
#include "bench/bench_support.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "minibbs/storage/data_store.h"

#ifndef BENCH_MODULE_DIR
#error "BENCH_MODULE_DIR must name the directory of the built module files"
#endif

namespace bench {

TempDir::TempDir(std::string_view tag) {
  std::string templ = (std::filesystem::temp_directory_path() / ("minibbs-bench-" + std::string(tag) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and templ
  // holds the real name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary directory " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path module_file() { return std::filesystem::path(BENCH_MODULE_DIR) / "zapmod_server.so"; }

Bbs::Bbs(const std::filesystem::path& dir, int channels, bool with_module) {
  minibbs::HostOptions o;
  o.data_dir = dir;
  o.channels = channels;
  o.flavour = minibbs::Flavour::server;
  // The host gets pointers to clock and sink, which are declared before it in Bbs and so are
  // destroyed after it.
  o.clock = &clock;
  o.log = [](std::string_view) {};
  host = std::make_unique<minibbs::Host>(std::move(o));
  host->set_sink(&sink);
  if (with_module) {
    std::string error;
    if (!host->load_module(module_file(), &error)) throw std::runtime_error("cannot load the module: " + error);
  }
}

Bbs::~Bbs() {
  // The sink stays attached during the shutdown, so output made then still has somewhere to go.
  host->shut_down();
  host->set_sink(nullptr);
}

void Bbs::log_on(int channel, const std::string& userid, const char* keys) {
  std::string error;
  if (!host->find_account(userid)) {
    std::vector<std::string> k;
    // Keys matter only for a new account; one that exists keeps what it has. Null or "" creates it
    // with no keys.
    if (keys && *keys) k.push_back(keys);
    if (!host->create_account(userid, k, true, &error)) throw std::runtime_error(error);
  }
  if (!host->log_on(channel, userid, &error)) throw std::runtime_error(error);
}

void Bbs::first_sweep() {
  clock.advance(std::chrono::seconds(6));
  host->run_cycle();
}

std::string typing_stream(std::size_t n) {
  std::mt19937 rng(20261222);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string s;
  s.reserve(n);
  int line = 0, next_enter = pick(35, 45), word = pick(2, 8);
  while (s.size() < n) {
    // Drawn even when an Enter follows and r goes unused; moving this draw would change the whole
    // stream for the same seed.
    int r = pick(0, 999);
    if (line >= next_enter) {
      s += '\r';
      line = 0;
      next_enter = pick(35, 45);
      continue;
    }
    // Out of 1000 draws, 0-39 give a backspace (4 %), 40-56 a Tab (1.7 %) and 57-59 a Ctrl-W (0.3
    // %). At the start of a line these fall through to a letter or space.
    if (r < 40 && line > 0) {
      s += '\b';  // a backspace
      --line;
    } else if (r < 57 && line > 0) {
      s += '\t';  // the colour key
    } else if (r < 60 && line > 0) {
      s += '\x17';  // Ctrl-W: a control key with a command
      line = 0;
      next_enter = pick(35, 45);
    } else if (word == 0) {
      s += ' ';
      ++line;
      word = pick(2, 8);
    } else {
      s += char('a' + pick(0, 25));
      ++line;
      --word;
    }
  }
  return s;
}

std::string user_name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "U%06d", i);
  return b;
}

void fill_personal_file(const std::filesystem::path& dir, int n) {
  const auto path = dir / "ZAPMOD.DAT";
  std::string error;
  auto store = minibbs::storage::DataStore::open(path, 1000, minibbs::storage::kUserKey, &error);
  if (!store) throw std::runtime_error(error);
  std::vector<uint8_t> rec(1000, 0);
  std::vector<std::string> keys;
  keys.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    std::memset(rec.data(), 0, 30);
    std::string u = user_name(i);
    std::memcpy(rec.data(), u.data(), u.size());
    // The store derives the key from the record, so the rows inserted below carry the keys it
    // would use itself.
    keys.push_back(store->key_of(rec.data()));
  }
  // Closes the store before the same file is opened directly through SQLite.
  store.reset();

  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error(path.string() + ": cannot open");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO records(key, data) VALUES (?1, ?2)", -1, &st, nullptr);
  if (!st) throw std::runtime_error(path.string() + ": " + sqlite3_errmsg(db));
  static const char kShortcut[] = "hello~";
  for (int i = 0; i < n; ++i) {
    std::fill(rec.begin(), rec.end(), 0);
    std::string u = user_name(i);
    std::memcpy(rec.data(), u.data(), u.size());
    // Copies six bytes without the terminator; the zeroed record supplies it.
    std::memcpy(rec.data() + 30, kShortcut, sizeof kShortcut - 1);  // slot 0
    // A stepped statement must be reset before it can take new bindings.
    sqlite3_reset(st);
    sqlite3_bind_blob(st, 1, keys[std::size_t(i)].data(), int(keys[std::size_t(i)].size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, rec.data(), int(rec.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(path.string() + ": " + sqlite3_errmsg(db));
  }
  // Finalized before the close, since sqlite3_close refuses a connection with live statements.
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(path.string() + ": " + sqlite3_errmsg(db));
  sqlite3_close(db);
}

}  // namespace bench
