// The data directory's files and its lock.
#include "minibbs/storage/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "minibbs/storage/accounts.h"

namespace minibbs::storage {
namespace {

bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_sqlite_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  return in.gcount() == sizeof header && std::memcmp(header, "SQLite format 3", 16) == 0;
}

// The pid holding an flock on the file, from /proc/locks; 0 when not found.
long lock_holder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters have "->" second.
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, where;
    if (!(words >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_no, &minor_no, &inode) != 3) continue;
    if (inode == st.st_ino && major_no == major(st.st_dev) && minor_no == minor(st.st_dev))
      return std::atol(pid.c_str());
  }
  return 0;
}

}  // namespace

std::vector<std::filesystem::path> data_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> others;
  bool accounts = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || name.empty() || name[0] == '.' || name == kLockFileName ||
        ends_with(name, "-wal") || ends_with(name, "-shm") || ends_with(name, "-journal"))
      continue;
    if (name == kAccountsFile) {
      accounts = true;
    } else if (is_sqlite_file(entry.path())) {
      others.push_back(entry.path());
    }
  }
  std::sort(others.begin(), others.end());
  if (accounts) others.insert(others.begin(), dir / kAccountsFile);
  return others;
}

void make_new_files_private() { umask(077); }

std::vector<std::string> tighten_private_dir(const std::filesystem::path& dir,
                                             const std::vector<std::string>& left_alone) {
  std::vector<std::string> changes;
  auto tighten = [&](const std::filesystem::path& path, unsigned mode, const char* what) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    char before[8];
    std::snprintf(before, sizeof before, "%04o", unsigned(st.st_mode & 07777));
    if (chmod(path.c_str(), mode) == 0) {
      char after[8];
      std::snprintf(after, sizeof after, "%04o", mode);
      changes.push_back(std::string(what) + " " + path.string() + " was mode " + before + ", others could read it: made " +
                        after);
    } else {
      changes.push_back(std::string(what) + " " + path.string() + " is mode " + before +
                        " and cannot be made private (" + std::strerror(errno) + ")");
    }
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return changes;
  tighten(dir, kPrivateDirMode, "the data directory");
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // Symbolic links are left alone: chmod would change what they point to.
    if (entry.is_symlink(ec) || !(entry.is_regular_file(ec) || entry.is_socket(ec))) continue;
    if (std::find(left_alone.begin(), left_alone.end(), entry.path().filename().string()) != left_alone.end())
      continue;
    tighten(entry.path(), kPrivateFileMode, "the data file");
  }
  return changes;
}

std::optional<DataDirLock> DataDirLock::take(const std::filesystem::path& dir, std::string* error) {
  const auto path = dir / kLockFileName;
  // Read-only is enough for flock, and leaves a write-protected directory as it was.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path.string() + ": cannot open the lock file (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) {
      const long pid = lock_holder(fd);
      *error = "the data directory " + dir.string() + " is in use by another minibbs server" +
               (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
               "; one server per data directory";
    } else {
      *error = path.string() + ": cannot lock (" + std::strerror(e) + ")";
    }
    close(fd);
    return std::nullopt;
  }
  return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace minibbs::storage
