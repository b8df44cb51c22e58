// `minibbs backup`: copies of every data file through SQLite's online
// backup, consistent while the server writes, and of the ssh host key.
#pragma once

#include <filesystem>

namespace minibbs::ops {

// Copies the data files of `data_dir` into the directory `dest` (made when
// missing). Returns the exit status: 0 when every copy was made whole and
// passed SQLite's integrity check; 1 otherwise, with the file named.
int backup_command(const std::filesystem::path& data_dir, const std::filesystem::path& dest);

}  // namespace minibbs::ops
