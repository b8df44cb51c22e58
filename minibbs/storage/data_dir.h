// What the tools know of a data directory: which files in it are data files
// (for backups and renames), and the lock that keeps a second server off it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace minibbs::storage {

// The lock file's name inside the data directory.
inline constexpr const char* kLockFileName = "minibbs.lock";

// accounts.db first, then every other data file (SQLite files with names a
// module may give), sorted; not the logs (-wal, -shm), the lock file, or the
// hidden files of a creation in progress.
std::vector<std::filesystem::path> data_files(const std::filesystem::path& dir);

// What a tool finds at a data directory before it opens a file there.
enum class DataDirFound {
  data,       // accounts.db is there, and this user may read and write it
  none,       // no directory, or one with no data file and no host key in it
  leftovers,  // no accounts.db, but data files or the host key: an old one's remains
  unusable,   // not to be used by this user: permission denied, not a directory, ...
};
struct DataDirCheck {
  DataDirFound found = DataDirFound::none;
  std::string problem;                   // unusable: the path, the cause and the user
  std::vector<std::string> leftovers;    // leftovers: the files' names
};
// `also_old` names files besides the data files whose presence without
// accounts.db marks an old directory (the ssh host key, which this room
// does not name).
DataDirCheck check_data_dir(const std::filesystem::path& dir, const std::vector<std::string>& also_old = {});

// For a leftovers check: what was found and what to do, one sentence.
std::string leftovers_problem(const std::filesystem::path& dir, const DataDirCheck& check);

// "" when a command may go on at `dir`, else why not: permission denied
// (with the user), an old directory's leftovers, or no data directory
// there. `named_by` says where DIR came from ("--data", "the settings file
// F", "" for the default); `create_hint` is told when the command could
// make one ("--create makes a new one").
std::string data_dir_refusal(const std::filesystem::path& dir, bool may_create, const std::string& named_by,
                             const std::string& create_hint = "", const std::vector<std::string>& also_old = {});

// "user nobody (uid 65534)": who this process runs as, for the messages.
std::string running_user();

// Files and directories the server and the commands make hold accounts and
// password hashes: readable by their owner only, whatever the umask.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Makes new files private from now on in this process (umask 077).
void make_new_files_private();

// Tightens an existing directory to 0700 and each file in it that others
// may read or write to 0600; returns a line for the log per change ("" when
// nothing was loose), naming the directory or file and its mode before.
// Files named in `left_alone` keep their mode (a host key others could read
// is refused by its own check, not quietly made private).
std::vector<std::string> tighten_private_dir(const std::filesystem::path& dir,
                                             const std::vector<std::string>& left_alone = {});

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

}  // namespace minibbs::storage
