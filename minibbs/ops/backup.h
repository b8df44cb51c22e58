// `minibbs backup`: copies of every data file through SQLite's online
// backup, consistent while the server writes, and of the ssh host key;
// `minibbs restore`: those copies put back.
#pragma once

#include <filesystem>

namespace minibbs::ops {

// Copies the data files of `data_dir` into the directory `dest` (made when
// missing). Returns the exit status: 0 when every copy was made whole and
// passed SQLite's integrity check; 1 otherwise, with the file named.
int backup_command(const std::filesystem::path& data_dir, const std::filesystem::path& dest);

// Puts the data files and host key of the backup `backup` in place in
// `data_dir` (made when missing), holding the data directory's lock (a
// running server: refused). Each copy is checked before anything changes;
// the files replaced, with their -wal/-shm logs, go to
// data_dir/before-restore-TIME. Run by root on a directory another user
// owns, the restored files are that user's. Returns the exit status.
int restore_command(const std::filesystem::path& data_dir, const std::filesystem::path& backup);

}  // namespace minibbs::ops
