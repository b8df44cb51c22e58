// Opening and making our SQLite database files (accounts and data files):
// durable writes, foreign files refused, new files made whole.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

struct sqlite3;

namespace minibbs::storage {

// Opens a database of ours with WAL, synchronous FULL and a busy timeout, and
// checks that it is an SQLite file and that both settings took; null with an
// error naming the file. Every connection the host makes goes through here.
sqlite3* open_sqlite(const std::filesystem::path& path, std::string* error);

// Makes the SQLite file `path` whole or not at all: `make` fills a file
// under a temporary name beside it (WAL mode is set first), which is then
// synced and renamed into place without replacing anything, and the
// directory synced. True when `path` exists afterwards: made here, or by
// another process in the meantime (then ours is dropped). False with an
// error naming `path`; nothing is left behind.
bool create_whole(const std::filesystem::path& path,
                  const std::function<bool(sqlite3*, std::string*)>& make, std::string* error);

// Opens `path` with `flags` (O_RDONLY for a file, plus O_DIRECTORY for a
// directory) and fsyncs it; false with errno set when either fails.
bool sync_path(const std::filesystem::path& path, int flags);

// "" when the connection writes durably (journal mode WAL, synchronous FULL
// or stronger); otherwise what is short.
std::string durability_fault(sqlite3* db);

}  // namespace minibbs::storage
