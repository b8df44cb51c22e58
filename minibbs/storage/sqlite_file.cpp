// Our SQLite database files, accounts and data files alike: opening one
// durably (WAL, synchronous FULL, a busy timeout, foreign files refused),
// making a new one whole under a temporary name, and the durability check.
#include "minibbs/storage/sqlite_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstring>

#include "minibbs/storage/sqlite_statement.h"

namespace minibbs::storage {
namespace {

using sqlite::exec;
using sqlite::Statement;

constexpr int kBusyTimeoutMs = 5000;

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

bool sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

namespace {

void remove_with_logs(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path.string() + suffix).c_str());
}

}  // namespace

bool create_whole(const std::filesystem::path& path,
                  const std::function<bool(sqlite3*, std::string*)>& make, std::string* error) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // A dot name that no data-file lookup or backup takes for a data file.
  // Appended piece by piece: GCC 12 takes "literal" + std::string&& for an
  // overlapping copy (a false -Wrestrict) in optimised builds.
  std::string name = ".";
  name += path.filename().string();
  name += ".new-";
  name += std::to_string(getpid());
  name += '-';
  name += std::to_string(serial++);
  const std::filesystem::path temp = dir / name;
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
  // Private whatever the umask; its -wal and -shm take this mode from it.
  if (::chmod(temp.c_str(), 0600) != 0) {
    sqlite3_close(db);
    return fail(std::string("cannot make it private: ") + std::strerror(errno));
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

}  // namespace minibbs::storage
