// What the tools know of a data directory: which files in it are data files
// (for backups and renames), and the lock that keeps a second server off it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace minibbs::server {

// The lock file's name inside the data directory.
inline constexpr const char* kLockFileName = "minibbs.lock";

// accounts.db first, then every other data file (SQLite files with names a
// module may give), sorted; not the logs (-wal, -shm), the lock file, or the
// hidden files of a creation in progress.
std::vector<std::filesystem::path> data_files(const std::filesystem::path& dir);

// An exclusive flock on <dir>/minibbs.lock, held until this goes (or the
// process ends: the kernel lets go of it even after kill -9).
class DataDirLock {
 public:
  // nullopt with a message naming the directory and, when it can be told,
  // the pid of the server holding it.
  static std::optional<DataDirLock> take(const std::filesystem::path& dir, std::string* error);
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace minibbs::server
