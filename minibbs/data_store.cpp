// SQLite-backed record files.
#include "minibbs/data_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "minibbs/ascii.h"

namespace minibbs {
namespace {

constexpr const char* kFormat = "minibbs data file 1";
constexpr int kBusyTimeoutMs = 5000;

// kGenericKey gives "30,25". The text is stored in the file and compared exactly at open, so
// another spelling here would make existing files be refused.
std::string layout_text(const KeyLayout& keys) {
  std::string s;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(keys[i]);
  }
  return s;
}

// Runs one statement without results; false with the SQLite message.
bool exec(sqlite3* db, const char* sql, std::string* msg) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    if (msg) *msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return false;
  }
  return true;
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return s_; }
  void bind_blob(int i, const void* p, std::size_t n) {
    sqlite3_bind_blob(s_, i, p, int(n), SQLITE_TRANSIENT);
  }
  void bind_text(int i, std::string_view t) {
    sqlite3_bind_text(s_, i, t.data(), int(t.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(s_); }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// True when SQLite found the file damaged (a page it read makes no sense).
bool damaged(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// The meta value, or nullopt when it is missing; *damage is set when the
// read found the file damaged rather than the value absent.
std::optional<std::string> meta_value(sqlite3* db, const char* name, std::string* damage) {
  Statement st(db, "SELECT value FROM meta WHERE name = ?1");
  if (!st.ok()) return std::nullopt;
  st.bind_text(1, name);
  if (int rc = st.step(); rc != SQLITE_ROW) {
    if (damaged(rc) && damage) *damage = sqlite3_errmsg(db);
    return std::nullopt;
  }
  // SQLite owns this text only as long as the statement stands on the row, so a copy is returned.
  const unsigned char* t = sqlite3_column_text(st.get(), 0);
  return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

}  // namespace

std::string durability_fault(sqlite3* db) {
  std::string mode = "unknown";
  int sync = -1;
  {
    Statement st(db, "PRAGMA journal_mode");
    if (st.ok() && st.step() == SQLITE_ROW)
      if (const unsigned char* t = sqlite3_column_text(st.get(), 0)) mode = reinterpret_cast<const char*>(t);
  }
  {
    Statement st(db, "PRAGMA synchronous");
    if (st.ok() && st.step() == SQLITE_ROW) sync = sqlite3_column_int(st.get(), 0);
  }
  if (mode != "wal") return "the journal mode is " + mode + ", not wal";
  if (sync < 2) return "synchronous is " + std::to_string(sync) + ", not FULL (2)";
  return {};
}

namespace {

// "" when the file is empty or in WAL mode, else what it is; a file that is
// no database at all is left to the header check.
std::string foreign_journal(sqlite3* db) {
  Statement tables(db, "SELECT count(*) FROM sqlite_master");
  if (!tables.ok() || tables.step() != SQLITE_ROW || sqlite3_column_int(tables.get(), 0) == 0)
    return {};
  Statement mode(db, "PRAGMA journal_mode");
  if (!mode.ok() || mode.step() != SQLITE_ROW) return {};
  const unsigned char* t = sqlite3_column_text(mode.get(), 0);
  const std::string m = t ? reinterpret_cast<const char*>(t) : "";
  return m == "wal" ? std::string() : "its journal mode is " + m + ", not wal";
}

}  // namespace

sqlite3* open_sqlite(const std::filesystem::path& path, std::string* error) {
  // Never created here: new files come whole from create_whole.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = path.string() + ": cannot open (" + (db ? sqlite3_errmsg(db) : "out of memory") + ")";
    sqlite3_close(db);
    return nullptr;
  }
  // SQLite opens a write-protected file read-only without an error; every
  // later save would fail.
  if (sqlite3_db_readonly(db, "main") == 1) {
    if (error) *error = path.string() + ": cannot be written (the file or the data directory is read-only)";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::string msg;
  // Every file made here is in WAL mode from its creation, so a file with
  // tables in another journal mode belongs to some other program: refuse it
  // before switching its mode would change it.
  if (std::string fault = foreign_journal(db); !fault.empty()) {
    if (error) *error = path.string() + ": not a minibbs data file (" + fault + ")";
    sqlite3_close(db);
    return nullptr;
  }
  // The first statement reads the header: a foreign file fails here. Other
  // faults (no room for the write-ahead log, I/O errors) are not the file's.
  if (!exec(db, "PRAGMA journal_mode=WAL", &msg) || !exec(db, "PRAGMA synchronous=FULL", &msg) ||
      !exec(db, "SELECT count(*) FROM sqlite_master", &msg)) {
    const int code = sqlite3_errcode(db) & 0xff;
    const bool foreign = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    if (error) *error = path.string() + (foreign ? ": not a minibbs database (" : ": cannot open (") + msg + ")";
    sqlite3_close(db);
    return nullptr;
  }
  // SQLite answers a journal mode it cannot set with the old one, not an
  // error: read both settings back, so that no write here is less than durable.
  if (std::string fault = durability_fault(db); !fault.empty()) {
    if (error) *error = path.string() + ": writes cannot be made durable (" + fault + ")";
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

namespace {

bool sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

void remove_with_logs(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path.string() + suffix).c_str());
}

}  // namespace

bool create_whole(const std::filesystem::path& path,
                  const std::function<bool(sqlite3*, std::string*)>& make, std::string* error) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // A dot name that no data-file lookup or backup takes for a data file.
  const std::filesystem::path temp =
      dir / ("." + path.filename().string() + ".new-" + std::to_string(getpid()) + "-" +
             std::to_string(serial++));
  auto fail = [&](const std::string& what) {
    if (error) *error = path.string() + ": cannot create (" + what + ")";
    remove_with_logs(temp);
    return false;
  };
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                      nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return fail(why);
  }
  // Nobody sees the file until it is whole, so nothing is synced until then
  // (closing checkpoints the log into the file, which is synced once), and
  // nobody shares it (exclusive locking: the log's index stays in memory).
  std::string msg;
  bool ok = exec(db, "PRAGMA locking_mode=EXCLUSIVE", &msg) && exec(db, "PRAGMA journal_mode=WAL", &msg) &&
            exec(db, "PRAGMA synchronous=OFF", &msg) && make(db, &msg);
  if (ok) {
    Statement mode(db, "PRAGMA journal_mode");
    const unsigned char* t = mode.ok() && mode.step() == SQLITE_ROW ? sqlite3_column_text(mode.get(), 0) : nullptr;
    if (!t || std::strcmp(reinterpret_cast<const char*>(t), "wal") != 0) msg = "WAL mode could not be set", ok = false;
  }
  if (sqlite3_close(db) != SQLITE_OK && ok) msg = "cannot close", ok = false;
  if (!ok) return fail(msg);
  if (!sync_path(temp, O_RDONLY)) return fail(std::string("cannot sync: ") + std::strerror(errno));
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {  // another process made it first: theirs is as good
      remove_with_logs(temp);
      return true;
    }
    // A file system without RENAME_NOREPLACE: link refuses an existing name too.
    if ((errno != EINVAL && errno != ENOSYS) || ::link(temp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) {
        remove_with_logs(temp);
        return true;
      }
      return fail(std::string("cannot rename into place: ") + std::strerror(errno));
    }
    ::unlink(temp.c_str());
  }
  remove_with_logs(temp);  // the logs, should SQLite have left any
  if (!sync_path(dir, O_RDONLY | O_DIRECTORY)) {
    if (error) *error = path.string() + ": cannot sync the directory (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

namespace {

// The tables and the meta values of a data file, in one transaction; a
// second maker (two processes on one empty file) finds them made.
bool make_tables(sqlite3* db, int record_length, const KeyLayout& keys, std::string* msg) {
  // IMMEDIATE takes the write lock at the start, so two makers meet here and not halfway through
  // the tables.
  if (!exec(db, "BEGIN IMMEDIATE", msg)) return false;
  bool ok = exec(db,
                 "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY, key BLOB NOT NULL UNIQUE,"
                 " data BLOB NOT NULL)",
                 msg);
  // Prepared after the CREATE statements because SQLite cannot prepare an insert into a table that
  // does not exist yet.
  Statement ins(db, "INSERT OR IGNORE INTO meta(name, value) VALUES (?1, ?2)");
  for (auto [k, v] : {std::pair<const char*, std::string>{"format", kFormat},
                      {"record_length", std::to_string(record_length)},
                      {"key_fields", layout_text(keys)}}) {
    if (!ok) break;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the binds of each round.
    sqlite3_reset(ins.get());
    ins.bind_text(1, k);
    ins.bind_text(2, v);
    if (ins.step() != SQLITE_DONE) *msg = sqlite3_errmsg(db), ok = false;
  }
  if (ok) return exec(db, "COMMIT", msg);
  exec(db, "ROLLBACK", nullptr);
  return false;
}

}  // namespace

std::unique_ptr<DataStore> DataStore::open(const std::filesystem::path& path, int record_length,
                                           const KeyLayout& keys, std::string* error) {
  std::string name = path.string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Length 0 asks for an existing file as it is; there is no length to create one with.
    if (record_length == 0) {
      if (error) *error = name + ": no such data file";
      return nullptr;
    }
    auto make = [&](sqlite3* fresh, std::string* msg) { return make_tables(fresh, record_length, keys, msg); };
    if (!create_whole(path, make, error)) return nullptr;
  }
  sqlite3* db = open_sqlite(path, error);
  if (!db) return nullptr;
  // The store owns the connection from here, so every early return below closes it through the
  // destructor. The statements declared later in this function are destroyed before the store, so
  // none of them is still open at that close.
  auto store = std::unique_ptr<DataStore>(new DataStore);
  store->db_ = db;
  store->name_ = name;
  store->record_length_ = record_length;
  store->keys_ = keys;

  auto bad = [&](const std::string& what) {
    if (error) *error = name + ": " + what;
    return nullptr;
  };
  std::string msg;
  Statement tables(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!tables.ok() || tables.step() != SQLITE_ROW) return bad("cannot read the schema");
  if (sqlite3_column_int(tables.get(), 0) == 0) {
    // An empty file someone left (ours come whole): the tables go in in place.
    if (record_length == 0) return bad("not a minibbs data file (it holds no tables)");
    if (!make_tables(db, record_length, keys, &msg)) return bad("cannot create (" + msg + ")");
  }
  auto format = meta_value(db, "format", &msg);
  // Damage is tested before the format mark, or a damaged file would be reported as not being a
  // minibbs file.
  if (!msg.empty()) return bad("damaged (" + msg + ")");
  if (!format || *format != kFormat) return bad("not a minibbs data file (no or another format mark)");
  // The probe is prepared but not stepped: preparing alone proves that the table and its three
  // columns exist, without reading records.
  Statement probe(db, "SELECT id, key, data FROM records LIMIT 0");
  if (!probe.ok()) return bad("not a minibbs data file (no records table)");
  if (record_length == 0) {
    auto stored_length = meta_value(db, "record_length", &msg);
    auto stored_keys = meta_value(db, "key_fields", &msg);
    int n = stored_length ? std::atoi(stored_length->c_str()) : 0;
    if (!msg.empty()) return bad("damaged (" + msg + ")");
    if (n <= 0 || !stored_keys) return bad("not a minibbs data file (no record length)");
    record_length = n;
    store->record_length_ = n;
    KeyLayout k;
    // Splits the stored text at its commas. For "30,25" the first round takes 30 and moves pos to
    // 3; the second finds no comma, takes 25 and moves pos to 6, past the size of 5, which ends
    // the loop.
    for (std::size_t pos = 0; pos <= stored_keys->size();) {
      std::size_t comma = stored_keys->find(',', pos);
      if (comma == std::string::npos) comma = stored_keys->size();
      k.push_back(std::atoi(stored_keys->substr(pos, comma - pos).c_str()));
      pos = comma + 1;
    }
    store->keys_ = k;
  }
  // With a length given by the caller this catches a mismatch; with length 0 the value was just
  // taken from the file, so it agrees.
  auto length = meta_value(db, "record_length", &msg);
  if (!length || *length != std::to_string(record_length))
    return bad("holds records of " + (length ? *length : std::string("unknown")) +
               " bytes, but " + std::to_string(record_length) + " were asked for");
  auto layout = meta_value(db, "key_fields", &msg);
  if (!msg.empty()) return bad("damaged (" + msg + ")");
  if (!layout || *layout != layout_text(store->keys_))
    return bad("has the key fields " + (layout ? *layout : std::string("unknown")) + ", expected " +
               layout_text(store->keys_));
  return store;
}

DataStore::~DataStore() {
  // Kinds that were not used are still null, which sqlite3_finalize accepts. The order matters:
  // sqlite3_close refuses to close while statements remain.
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// Returns false so that a caller can return its result directly. It reads the connection's last
// error, so call it before any other SQLite call on that connection.
bool DataStore::fail(std::string* error, const char* what) {
  // The whole file is not checked at open (that would read all of it), so a
  // damaged page deep in the file is first met here: say so plainly.
  if (error)
    *error = name_ + ": " + what + (damaged(sqlite3_extended_errcode(db_)) ? ", the file is damaged (" : " (") +
             sqlite3_errmsg(db_) + ")";
  return false;
}

// insert, update and erase ask this before they touch SQLite; put does not. After
// fail_next_writes(2) the next two of those calls fail and the third goes through.
bool DataStore::injected_failure(std::string* error, const char* what) {
  if (injected_failures_ == 0) return false;
  --injected_failures_;
  if (error) *error = name_ + ": " + what + " (" + sqlite3_errstr(SQLITE_IOERR) + ")";
  return true;
}

std::string DataStore::key_of(const uint8_t* p) const {
  std::string key;
  std::size_t offset = 0;
  for (std::size_t f = 0; f < keys_.size(); ++f) {
    if (f) key += '\x1f';
    const uint8_t* field = p + offset;
    for (int i = 0; i < keys_[f] && field[i] != 0; ++i) {
      uint8_t c = field[i];
      key += ascii::upper(char(c));
    }
    offset += std::size_t(keys_[f]);
  }
  return key;
}

namespace {

// Indexed by StatementKind, so the order must follow that enum; the assertion below checks only
// the number of entries.
constexpr const char* kStatementText[] = {
    "SELECT id, data FROM records WHERE key = ?1",
    "INSERT INTO records(key, data) VALUES (?1, ?2)",
    "UPDATE records SET key = ?1, data = ?2 WHERE id = ?3",
    "DELETE FROM records WHERE id = ?1",
    "INSERT INTO records(key, data) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET data = excluded.data",
    "SELECT count(*) FROM records",
};
static_assert(std::size(kStatementText) == std::size_t(DataStore::kStatementCount));

// One use of a cached statement: reset and unbound when it goes, so the next
// use starts clean and no read stays open on the file between calls.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() { return s_; }
  // The bytes must stay put until the statement is reset (this Use goes).
  void bind_blob(int i, const void* p, std::size_t n) { sqlite3_bind_blob(s_, i, p, int(n), SQLITE_STATIC); }
  int step() { return sqlite3_step(s_); }

 private:
  sqlite3_stmt* s_;
};

}  // namespace

sqlite3_stmt* DataStore::statement(StatementKind kind) {
  sqlite3_stmt*& s = statements_[std::size_t(kind)];
  // A failed prepare leaves the slot null, so the next call tries again.
  if (!s) sqlite3_prepare_v3(db_, kStatementText[kind], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  return s;
}

std::optional<DataStore::Found> DataStore::find(std::string_view key, std::string* error) {
  Use st(statement(kFind));
  if (!st.ok()) {
    fail(error, "cannot read");
    return std::nullopt;
  }
  st.bind_blob(1, key.data(), key.size());
  int rc = st.step();
  // A miss leaves *error untouched. Callers tell it from a failure by passing an empty string, as
  // find_equal does.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    fail(error, "cannot read");
    return std::nullopt;
  }
  Found f;
  f.id = sqlite3_column_int64(st.get(), 0);
  const void* blob = sqlite3_column_blob(st.get(), 1);
  int n = sqlite3_column_bytes(st.get(), 1);
  // Callers copy the data into buffers of one record length, so a row of another size is refused
  // and not handed on.
  if (n != record_length_) {
    if (error)
      *error = name_ + ": record " + std::to_string(f.id) + " holds " + std::to_string(n) +
               " bytes instead of " + std::to_string(record_length_);
    return std::nullopt;
  }
  f.data.resize(std::size_t(n));
  if (n) std::memcpy(f.data.data(), blob, std::size_t(n));
  return f;
}

bool DataStore::insert(const uint8_t* record, std::string* error, int64_t* id) {
  if (injected_failure(error, "cannot insert")) return false;
  std::string key = key_of(record);
  Use st(statement(kInsert));
  if (!st.ok()) return fail(error, "cannot insert");
  st.bind_blob(1, key.data(), key.size());
  st.bind_blob(2, record, std::size_t(record_length_));
  int rc = st.step();
  // The UNIQUE key column makes SQLite refuse a second record with the same key.
  if (rc == SQLITE_CONSTRAINT) {
    if (error) *error = name_ + ": a record with this key exists already";
    return false;
  }
  if (rc != SQLITE_DONE) return fail(error, "cannot insert");
  if (id) *id = sqlite3_last_insert_rowid(db_);
  return true;
}

bool DataStore::update(int64_t id, const uint8_t* record, std::string* error) {
  if (injected_failure(error, "cannot update")) return false;
  // The key is computed afresh from the new bytes, so an update may move a record to another key
  // as long as that key is free.
  std::string key = key_of(record);
  Use st(statement(kUpdate));
  if (!st.ok()) return fail(error, "cannot update");
  st.bind_blob(1, key.data(), key.size());
  st.bind_blob(2, record, std::size_t(record_length_));
  sqlite3_bind_int64(st.get(), 3, id);
  int rc = st.step();
  if (rc == SQLITE_CONSTRAINT) {
    if (error) *error = name_ + ": the new key belongs to another record";
    return false;
  }
  if (rc != SQLITE_DONE) return fail(error, "cannot update");
  // SQLite counts an UPDATE that matches no row as a success, so only the change count shows that
  // the id no longer exists.
  if (sqlite3_changes(db_) != 1) {
    if (error) *error = name_ + ": the current record has gone";
    return false;
  }
  return true;
}

bool DataStore::erase(int64_t id, std::string* error) {
  if (injected_failure(error, "cannot delete")) return false;
  Use st(statement(kErase));
  if (!st.ok()) return fail(error, "cannot delete");
  sqlite3_bind_int64(st.get(), 1, id);
  if (st.step() != SQLITE_DONE) return fail(error, "cannot delete");
  // As with update, deleting an id that is no longer there succeeds in SQLite with no rows
  // changed.
  if (sqlite3_changes(db_) != 1) {
    if (error) *error = name_ + ": the current record has gone";
    return false;
  }
  return true;
}

// On an existing key only the data column is replaced, so the row keeps its id.
bool DataStore::put(const uint8_t* record, std::string* error) {
  std::string key = key_of(record);
  Use st(statement(kPut));
  if (!st.ok()) return fail(error, "cannot write");
  st.bind_blob(1, key.data(), key.size());
  st.bind_blob(2, record, std::size_t(record_length_));
  if (st.step() != SQLITE_DONE) return fail(error, "cannot write");
  return true;
}

long DataStore::count(std::string* error) {
  Use st(statement(kCount));
  // count(*) yields a row even for an empty table, so any other result is an error.
  if (!st.ok() || st.step() != SQLITE_ROW) {
    fail(error, "cannot count");
    return -1;
  }
  return long(sqlite3_column_int64(st.get(), 0));
}

}  // namespace minibbs
