// One file at a time: a single backup step copies the whole file inside one
// read transaction, so the copy is that file as of one moment however the
// server writes meanwhile (WAL readers do not hold writers up). Each copy is
// made under a hidden name, checked, synced, and only then given its name.
#include "minibbs/ops/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include "minibbs/channels/host.h"
#include "minibbs/net/ssh_keys.h"
#include "minibbs/storage/data_dir.h"
#include "minibbs/storage/sqlite_file.h"

namespace minibbs::ops {

using namespace minibbs::storage;
using namespace minibbs::net;
namespace {

std::string first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    if (const unsigned char* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
  sqlite3_finalize(st);
  return out;
}

// Copies `from` to `to`; "" on success, else what went wrong, starting with
// the file it went wrong with: the source, or the copy (a full destination
// is the destination's fault, not the data file's).
std::string copy_one(const std::filesystem::path& from, const std::filesystem::path& to, int* pages) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto done = [&](std::string what) {
    sqlite3_close(src);
    sqlite3_close(dst);
    if (!what.empty())
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((to.string() + suffix).c_str());
    return what;
  };
  const std::string source = from.string() + ": ";
  const std::string copy = to.string() + ": ";
  // Read-write: a reader of a WAL file takes its place in the shared-memory index.
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return done(source + "cannot open (" + (src ? sqlite3_errmsg(src) : "out of memory") + ")");
  sqlite3_busy_timeout(src, 5000);
  if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                      nullptr) != SQLITE_OK)
    return done(copy + "cannot create (" + (dst ? sqlite3_errmsg(dst) : "out of memory") + ")");
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) return done(copy + "cannot start the copy (" + sqlite3_errmsg(dst) + ")");
  // The whole file in one step. BUSY or LOCKED (a checkpoint holding the
  // file for a moment) is retried for a while.
  int rc;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *pages = sqlite3_backup_pagecount(b);
  sqlite3_backup_finish(b);
  // A full disk or a write error is the copy's side; the rest (busy, a
  // damaged page read) the source's.
  const bool writing = rc == SQLITE_FULL || rc == SQLITE_READONLY || (rc & 0xff) == SQLITE_IOERR;
  if (rc != SQLITE_DONE)
    return done((writing ? copy + "cannot write the copy (" : source + "copy failed (") + sqlite3_errstr(rc) + ")");
  // The host opens only WAL files; the copy is made one too.
  if (first_text(dst, "PRAGMA journal_mode=WAL") != "wal")
    return done(copy + "the copy could not be put in WAL mode (" + sqlite3_errmsg(dst) + ")");
  const std::string check = first_text(dst, "PRAGMA integrity_check");
  if (check != "ok") return done(copy + "the copy fails the integrity check (" + check + ")");
  if (sqlite3_close(dst) != SQLITE_OK) return done(copy + "cannot close the copy");
  dst = nullptr;
  if (!sync_path(to, O_RDONLY)) return done(copy + "cannot sync the copy (" + std::strerror(errno) + ")");
  return done("");
}

// Copies the ssh host key: a restored server must show callers the key their
// clients know. Written under a hidden name at mode 0600, synced, renamed.
std::string copy_secret(const std::filesystem::path& from, const std::filesystem::path& part,
                        const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return std::string("cannot open (") + std::strerror(errno) + ")";
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() > 64 * 1024) {  // a host key is a few hundred bytes
      const std::string why = n < 0 ? std::strerror(errno) : "over 64 KiB: not a host key";
      ::close(in);
      return "cannot read (" + why + ")";
    }
    data.append(buf, std::size_t(n));
  }
  ::close(in);
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return part.string() + ": cannot create (" + std::strerror(errno) + ")";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(out, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  const bool ok = done == data.size() && ::fsync(out) == 0;
  const std::string why = std::strerror(errno);
  if (::close(out) != 0 || !ok) {
    ::unlink(part.c_str());
    return part.string() + ": cannot write (" + why + ")";
  }
  if (::rename(part.c_str(), to.c_str()) != 0) {
    const std::string fault = to.string() + ": cannot rename into place (" + std::strerror(errno) + ")";
    ::unlink(part.c_str());
    return fault;
  }
  return "";
}

}  // namespace

int backup_command(const std::filesystem::path& data_dir, const std::filesystem::path& dest) {
  const std::string me = "minibbs backup: ";
  std::error_code ec;
  if (!std::filesystem::exists(data_dir / kAccountsFile, ec)) {
    std::cerr << me << data_dir.string() << " holds no " << kAccountsFile << ": not a data directory\n";
    return 1;
  }
  const auto files = data_files(data_dir);
  make_new_files_private();  // the backup holds the password hashes and the host key
  std::filesystem::create_directories(dest, ec);
  if (!ec) std::filesystem::permissions(dest, std::filesystem::perms::owner_all, ec);
  if (ec || !std::filesystem::is_directory(dest)) {
    std::cerr << me << dest.string() << ": cannot make the directory" << (ec ? " (" + ec.message() + ")" : "")
              << "\n";
    return 1;
  }
  std::vector<std::filesystem::path> host_keys;
  for (const auto& key : host_key_files(data_dir))
    if (std::filesystem::exists(key, ec)) host_keys.push_back(key);
  auto names = files;
  names.insert(names.end(), host_keys.begin(), host_keys.end());
  for (const auto& f : names)
    if (std::filesystem::exists(dest / f.filename(), ec)) {
      std::cerr << me << (dest / f.filename()).string()
                << " exists: back up into a new or an empty directory\n";
      return 1;
    }
  for (const auto& f : files) {
    const auto name = f.filename().string();
    const auto part = dest / ("." + name + ".part");
    int pages = 0;
    if (std::string fault = copy_one(f, part, &pages); !fault.empty()) {
      std::cerr << me << fault << "\n";
      return 1;
    }
    if (::rename(part.c_str(), (dest / name).c_str()) != 0) {
      std::cerr << me << (dest / name).string() << ": cannot rename into place (" << std::strerror(errno) << ")\n";
      ::unlink(part.c_str());
      return 1;
    }
    std::cerr << me << name << ": " << pages << " pages, checked\n";
  }
  for (const auto& key : host_keys) {
    const std::string name = key.filename().string();
    if (std::string fault = copy_secret(key, dest / ("." + name + ".part"), dest / name); !fault.empty()) {
      std::cerr << me << key.string() << ": " << fault << "\n";
      return 1;
    }
    std::cerr << me << name << ": an ssh host key, mode 0600\n";
  }
  if (!sync_path(dest, O_RDONLY | O_DIRECTORY)) {
    std::cerr << me << dest.string() << ": cannot sync the directory (" << std::strerror(errno) << ")\n";
    return 1;
  }
  std::cerr << me << names.size() << " files copied to " << dest.string() << "\n";
  return 0;
}

namespace {

// "before-restore-20240501T201500Z": where the replaced files go.
std::string aside_name() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[40] = "before-restore";
  if (gmtime_r(&now, &utc)) std::strftime(text, sizeof text, "before-restore-%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

int restore_command(const std::filesystem::path& data_dir, const std::filesystem::path& backup) {
  const std::string me = "minibbs restore: ";
  std::error_code ec;
  const auto files = data_files(backup);
  if (files.empty() || files.front().filename() != kAccountsFile) {
    std::cerr << me << backup.string() << " holds no " << kAccountsFile << ": not a backup made by minibbs backup\n";
    return 1;
  }
  make_new_files_private();
  if (!std::filesystem::is_directory(data_dir, ec)) {
    // Restoring onto a new machine: the directory is made, private.
    if (!std::filesystem::create_directories(data_dir, ec) || ec) {
      std::cerr << me << data_dir.string() << ": cannot make the directory (" << ec.message() << ")\n";
      return 1;
    }
  }
  std::string error;
  // Held to the end: no server may start on the files while they change.
  const auto lock = DataDirLock::take(data_dir, &error);
  if (!lock) {
    std::cerr << me << error << ": stop the server first\n";
    return 1;
  }
  // Run by root on a service's directory: the files are given to the
  // directory's owner, or the server could not open them.
  struct stat dir_st {};
  const bool give_away = ::geteuid() == 0 && ::stat(data_dir.c_str(), &dir_st) == 0 && dir_st.st_uid != 0;

  // 1. Every file copied next to its place under a hidden name and checked;
  //    a fault here leaves the data directory as it was.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> staged;  // staging, final
  auto unstage = [&] {
    for (const auto& [part, _] : staged) ::unlink(part.c_str());
  };
  for (const auto& f : files) {
    const auto name = f.filename().string();
    const auto part = data_dir / ("." + name + ".restore");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((part.string() + suffix).c_str());
    int pages = 0;
    if (std::string fault = copy_one(f, part, &pages); !fault.empty()) {
      unstage();
      std::cerr << me << f.string() << ": " << fault << "; nothing was changed\n";
      return 1;
    }
    staged.emplace_back(part, data_dir / name);
    std::cerr << me << name << ": " << pages << " pages, checked\n";
  }
  // The host keys the backup holds (a kind it lacks is made at the next start).
  for (const std::string& name : host_key_file_names()) {
    const auto key = backup / name;
    if (!std::filesystem::exists(key, ec)) continue;
    const auto part = data_dir / ("." + name + ".restore");
    ::unlink(part.c_str());
    // copy_secret renames into place itself: give it the staging name twice.
    if (std::string fault = copy_secret(key, part.string() + ".part", part); !fault.empty()) {
      unstage();
      std::cerr << me << key.string() << ": " << fault << "; nothing was changed\n";
      return 1;
    }
    staged.emplace_back(part, data_dir / name);
  }
  // The lock file too, when this run made it: the server opens it at start.
  std::vector<std::filesystem::path> owned;
  for (const auto& [part, _] : staged) owned.push_back(part);
  owned.push_back(data_dir / kLockFileName);
  if (give_away)
    for (const auto& part : owned)
      if (::chown(part.c_str(), dir_st.st_uid, dir_st.st_gid) != 0) {
        const std::string why = std::strerror(errno);
        unstage();
        std::cerr << me << part.string() << ": cannot give it to the directory's owner (" << why
                  << "); nothing was changed\n";
        return 1;
      }

  // 2. The files in place now, with their logs, moved aside whole: an old
  //    -wal left beside a restored file would be replayed into it.
  const auto aside = data_dir / aside_name();
  std::vector<std::filesystem::path> current = data_files(data_dir);
  for (const auto& key : host_key_files(data_dir))
    if (std::filesystem::exists(key, ec)) current.push_back(key);
  std::size_t moved = 0;
  for (const auto& f : current) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::filesystem::path from = f.string() + suffix;
      if (!std::filesystem::exists(from, ec)) continue;
      if (moved == 0 && ::mkdir(aside.c_str(), 0700) != 0) {
        const std::string why = std::strerror(errno);
        unstage();
        std::cerr << me << aside.string() << ": cannot make the directory (" << why << "); nothing was changed\n";
        return 1;
      }
      if (moved == 0 && give_away && ::chown(aside.c_str(), dir_st.st_uid, dir_st.st_gid) != 0) {
        std::cerr << me << aside.string() << ": cannot give it to the directory's owner (" << std::strerror(errno)
                  << ")\n";  // the restore goes on: the files moved there keep their owners
      }
      if (::rename(from.c_str(), (aside / from.filename()).c_str()) != 0) {
        const std::string why = std::strerror(errno);
        unstage();
        std::cerr << me << from.string() << ": cannot move it aside (" << why << "); the files moved so far are in "
                  << aside.string() << "\n";
        return 1;
      }
      ++moved;
    }
  }
  // 3. The checked copies given their names.
  for (const auto& [part, final_name] : staged) {
    if (::rename(part.c_str(), final_name.c_str()) != 0) {
      std::cerr << me << final_name.string() << ": cannot rename into place (" << std::strerror(errno) << ")"
                << (moved ? "; the replaced files are in " + aside.string() : std::string()) << "\n";
      return 1;
    }
  }
  if (!sync_path(data_dir, O_RDONLY | O_DIRECTORY)) {
    std::cerr << me << data_dir.string() << ": cannot sync the directory (" << std::strerror(errno) << ")\n";
    return 1;
  }
  std::cerr << me << staged.size() << " files restored from " << backup.string() << " into " << data_dir.string()
            << "\n";
  if (moved) std::cerr << me << "the files they replaced are in " << aside.string() << "\n";
  return 0;
}

}  // namespace minibbs::ops
