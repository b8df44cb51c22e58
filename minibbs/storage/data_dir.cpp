// The data directory's files and its lock.
#include "minibbs/storage/data_dir.h"

#include <fcntl.h>
#include <pwd.h>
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

// A name shorter than the tail fails the length test first, so the subtraction cannot wrap below
// zero.
bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Tells a data file by its content, whatever its name. The fixed header is 15 characters plus the
// terminating NUL, hence 16 bytes on both sides. An unreadable or shorter file, such as an empty
// one, gives false because gcount falls short.
bool is_sqlite_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  return in.gcount() == sizeof header && std::memcmp(header, "SQLite format 3", 16) == 0;
}

// The pid holding an flock on the file, from /proc/locks; 0 when not found.
long lock_holder(int fd) {
  struct stat st {};
  // The lock table names files by device and inode, not by path, so the descriptor's own numbers
  // are what the lines are matched against.
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters have "->" second.
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, where;
    // On a waiter's line the "->" lands in `kind`, so this test drops it and only holders are
    // left.
    if (!(words >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long inode = 0;
    // Device numbers are hexadecimal and the inode decimal: "fd:01:5678" reads as major 253, minor
    // 1, inode 5678.
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_no, &minor_no, &inode) != 3) continue;
    if (inode == st.st_ino && major_no == major(st.st_dev) && minor_no == minor(st.st_dev))
      return std::atol(pid.c_str());
  }
  // Also reached when the holder let go between the failed flock and this reading; the caller then
  // leaves the pid out of its message.
  return 0;
}

// A uid with no passwd entry still yields readable text, e.g. "uid 65534".
std::string user_name(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw && pw->pw_name ? pw->pw_name : "uid " + std::to_string(uid);
}

// "DIR: permission denied: user nobody (uid 65534) may not read and write it; it belongs to minibbs: run ..."
std::string denied(const std::filesystem::path& path, const char* what, int error) {
  // The cause comes in as an argument because the user lookups made while building the text may
  // themselves change errno.
  std::string text = path.string() + ": " + std::strerror(error) + ": " + running_user() + " may not " + what;
  struct stat st {};
  // The advice to switch user is given only for a permission error on a path that can be examined
  // and has another owner; for other causes it would not help.
  if (error == EACCES && stat(path.c_str(), &st) == 0 && st.st_uid != geteuid())
    text += "; it belongs to " + user_name(st.st_uid) + ": run the command as that user (runuser -u " +
            user_name(st.st_uid) + " -- minibbs ...)";
  return text;
}

}  // namespace

std::string running_user() {
  return "user " + user_name(geteuid()) + " (uid " + std::to_string(geteuid()) + ")";
}

// Tests run from the outside in: the directory exists, is a directory, is accessible, then
// accounts.db. Leftovers are looked for only when accounts.db is absent, so a directory in use is
// never reported as remains.
DataDirCheck check_data_dir(const std::filesystem::path& dir, const std::vector<std::string>& also_old) {
  DataDirCheck check;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    // A missing directory is no error here: the default result, none, lets the caller decide
    // whether one may be made.
    if (errno == ENOENT) return check;
    check.found = DataDirFound::unusable;
    check.problem = denied(dir, "look into the directory above it", errno);
    return check;
  }
  if (!S_ISDIR(st.st_mode)) {
    check.found = DataDirFound::unusable;
    check.problem = dir.string() + ": not a directory";
    return check;
  }
  // SQLite writes the -wal and -shm files beside each data file, also to read it.
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    check.found = DataDirFound::unusable;
    check.problem = denied(dir, "read and write the data directory", errno);
    return check;
  }
  const auto accounts = dir / kAccountsFile;
  if (access(accounts.c_str(), F_OK) == 0) {
    if (access(accounts.c_str(), R_OK | W_OK) != 0) {
      check.found = DataDirFound::unusable;
      check.problem = denied(accounts, "read and write the accounts", errno);
      return check;
    }
    check.found = DataDirFound::data;
    return check;
  }
  for (const auto& file : data_files(dir)) check.leftovers.push_back(file.filename().string());
  for (const std::string& name : also_old)
    if (access((dir / name).c_str(), F_OK) == 0) check.leftovers.push_back(name);
  if (!check.leftovers.empty()) check.found = DataDirFound::leftovers;
  return check;
}

std::string leftovers_problem(const std::filesystem::path& dir, const DataDirCheck& check) {
  std::string names;
  // Joins the names as prose: three of them read "A, B and C", two read "A and B". The caller
  // passes a check with at least one leftover.
  for (std::size_t i = 0; i < check.leftovers.size(); ++i)
    names += (i == 0 ? "" : i + 1 == check.leftovers.size() ? " and " : ", ") + check.leftovers[i];
  return (dir / kAccountsFile).string() + " is missing, but " + names + " of an earlier one " +
         (check.leftovers.size() == 1 ? "is" : "are") + " still in " + dir.string() +
         " (a new account would inherit an old one's records): restore " + kAccountsFile +
         " from a backup, or move those files out of the directory to start with no accounts";
}

std::string data_dir_refusal(const std::filesystem::path& dir, bool may_create, const std::string& named_by,
                             const std::string& create_hint, const std::vector<std::string>& also_old) {
  // Each outcome but none settles the answer in the switch; the code after it deals only with a
  // place holding no data.
  const DataDirCheck check = check_data_dir(dir, also_old);
  switch (check.found) {
    case DataDirFound::data: return "";
    case DataDirFound::unusable: return check.problem;
    case DataDirFound::leftovers: return leftovers_problem(dir, check);
    case DataDirFound::none: break;
  }
  if (may_create) {
    // The nearest directory that is there must let this user make the rest.
    std::filesystem::path above = dir.has_parent_path() ? dir.parent_path() : ".";
    std::error_code ec;
    while (!above.empty() && !std::filesystem::exists(above, ec) && above.has_parent_path() &&
           above != above.parent_path())
      above = above.parent_path();
    // A directory already there needs no right on its parent, since check_data_dir has found it
    // writable. Otherwise making an entry takes both write and search permission on the one above.
    if (!std::filesystem::exists(dir, ec) && access(above.c_str(), W_OK | X_OK) != 0)
      return "cannot make the data directory " + dir.string() + ": " + denied(above, "make a directory in it", errno);
    return "";
  }
  std::error_code ec;
  const bool there = std::filesystem::exists(dir, ec);
  return dir.string() + (there ? " holds no data directory (no " + std::string(kAccountsFile) + ")"
                               : ": no such directory") +
         "; " + (named_by.empty() ? "it is the default, ./var: give --data DIR or data = DIR in the settings file"
                                  : named_by + " names it") +
         (create_hint.empty() ? "" : "; " + create_hint);
}

std::vector<std::filesystem::path> data_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> others;
  bool accounts = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // SQLite's side files belong to a data file and are not data files themselves, so they are
    // passed over by suffix.
    if (!entry.is_regular_file(ec) || name.empty() || name[0] == '.' || name == kLockFileName ||
        ends_with(name, "-wal") || ends_with(name, "-shm") || ends_with(name, "-journal"))
      continue;
    // Taken by name alone, without the header test the others must pass.
    if (name == kAccountsFile) {
      accounts = true;
    } else if (is_sqlite_file(entry.path())) {
      others.push_back(entry.path());
    }
  }
  std::sort(others.begin(), others.end());
  // Put in front after the sort, because byte order would place "GENERIC.DAT" before
  // "accounts.db".
  if (accounts) others.insert(others.begin(), dir / kAccountsFile);
  return others;
}

// The mask holds for the whole process: a file asked for with 0666 comes out 0600, a directory
// asked for with 0777 comes out 0700.
void make_new_files_private() { umask(077); }

std::vector<std::string> tighten_private_dir(const std::filesystem::path& dir,
                                             const std::vector<std::string>& left_alone) {
  std::vector<std::string> changes;
  auto tighten = [&](const std::filesystem::path& path, unsigned mode, const char* what) {
    struct stat st {};
    // Only group and other bits count as loose: 0640 leaves 040 and is changed, while 0600 or 0400
    // leaves 0 and is passed over without a log line.
    if (lstat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    char before[8];
    std::snprintf(before, sizeof before, "%04o", unsigned(st.st_mode & 07777));
    // The mode is replaced, not masked, so a file at 0755 ends at 0600 and loses its execute bits
    // too. A failure is reported as a line and the remaining files are still tried.
    if (chmod(path.c_str(), mode) == 0) {
      char after[8];
      std::snprintf(after, sizeof after, "%04o", mode);
      // Who the loose bits let in: the file's group, or every user.
      const char* who = (st.st_mode & 007) ? "other users could reach it" : "its group could reach it";
      changes.push_back(std::string(what) + " " + path.string() + " was mode " + before + ", " + who + ": made " + after);
    } else {
      changes.push_back(std::string(what) + " " + path.string() + " is mode " + before +
                        " and cannot be made private (" + std::strerror(errno) + ")");
    }
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return changes;
  // The directory goes first: once it is 0700, other users can no longer reach the files by path
  // while those are being changed.
  tighten(dir, kPrivateDirMode, "the data directory");
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // Symbolic links are left alone: chmod would change what they point to.
    if (entry.is_symlink(ec) || !(entry.is_regular_file(ec) || entry.is_socket(ec))) continue;
    // Compared by bare file name, so entries of `left_alone` must carry no directory part.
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
  // Created only when missing. The lock is on the open file and its content is never used, so a
  // file left from an earlier run does no harm.
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path.string() + ": cannot open the lock file (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // server to end.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before lock_holder and the string building, which may overwrite errno.
    const int e = errno;
    if (e == EWOULDBLOCK) {
      const long pid = lock_holder(fd);
      *error = "the data directory " + dir.string() + " is in use by another minibbs server" +
               (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
               "; one server per data directory";
    } else {
      *error = path.string() + ": cannot lock (" + std::strerror(e) + ")";
    }
    // Closed only now, since lock_holder needs the descriptor to identify the file.
    close(fd);
    return std::nullopt;
  }
  // The descriptor passes to the returned object, which must be kept alive for as long as the
  // directory is in use. O_CLOEXEC keeps programs started with exec from inheriting it and holding
  // the lock longer.
  return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
  // Closing the descriptor releases the flock; the file itself stays. A moved-from object holds -1
  // and closes nothing, so the lock survives the move into the optional.
  if (fd_ >= 0) close(fd_);
}

}  // namespace minibbs::storage
