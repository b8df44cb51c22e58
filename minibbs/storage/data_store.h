// Fixed-length record files on SQLite: one database file per data file,
// records keyed by their leading key fields (user-ids compare without regard
// to case). Durable (WAL, synchronous FULL), never locked exclusively.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/storage/sqlite_file.h"

struct sqlite3;
struct sqlite3_stmt;

namespace minibbs::storage {

// Sizes of the NUL-terminated text fields that lead each record and form its key.
using KeyLayout = std::vector<int>;
inline const KeyLayout kUserKey{30};            // module data files: the user-id
inline const KeyLayout kGenericKey{30, 25};     // generic database: user-id + module name

class DataStore {
 public:
  // Opens or creates the file. Errors name the file: not a database, not one
  // of ours, another record length or key layout, cannot open. With
  // record_length 0 the file must exist and its own length and keys are taken.
  static std::unique_ptr<DataStore> open(const std::filesystem::path& path, int record_length,
                                         const KeyLayout& keys, std::string* error);
  ~DataStore();
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  int record_length() const { return record_length_; }
  const std::string& name() const { return name_; }
  const KeyLayout& keys() const { return keys_; }

  // The key of a record or key buffer: each field read up to its NUL within
  // its size, upper-cased (ASCII), joined with 0x1f.
  std::string key_of(const uint8_t* p) const;

  struct Found {
    int64_t id;
    std::vector<uint8_t> data;
  };
  // nullopt on a miss or an error (then *error is set).
  std::optional<Found> find(std::string_view key, std::string* error);
  // Each returns false with *error set; insert refuses a key that exists.
  bool insert(const uint8_t* record, std::string* error, int64_t* id = nullptr);
  bool update(int64_t id, const uint8_t* record, std::string* error);
  bool erase(int64_t id, std::string* error);
  // Insert or replace by key.
  bool put(const uint8_t* record, std::string* error);
  long count(std::string* error);

  // ---- a user's records (the account tools) ----
  // Whether the file's first key field is a user-id (kUserKey, kGenericKey).
  bool keyed_by_user() const { return !keys_.empty() && keys_[0] == kUserKey[0]; }
  // How many records are keyed by `userid` (alone or as the first key field);
  // -1 with *error set when the count fails.
  long count_user_records(std::string_view userid, std::string* error);
  // Moves every record keyed by `from` to `to` (the first key field and the
  // record's leading user-id) in the data file attached to `db` as `schema`;
  // the caller holds the transaction. A file not keyed by user-id is left
  // alone. False with *error naming `file_name` (one that holds `to` already, too).
  static bool move_user_records(sqlite3* db, const std::string& schema, const std::string& file_name,
                                std::string_view from, std::string_view to, std::string* error);

  // The next n inserts, updates and deletes fail as a disk error would,
  // without touching the file (a fault for tests of what callers do then).
  void fail_next_writes(int n) { injected_failures_ = n > 0 ? n : 0; }

  // The statements each store prepares once, on first use, and keeps.
  enum StatementKind { kFind, kInsert, kUpdate, kErase, kPut, kCount, kStatementCount };

 private:
  DataStore() = default;
  bool fail(std::string* error, const char* what);
  // True (with *error set) when an injected failure is due; uses it up.
  bool injected_failure(std::string* error, const char* what);

  // The cached statement of this kind, prepared now if need be; null when
  // SQLite refuses it (the caller reports the connection's error).
  sqlite3_stmt* statement(StatementKind kind);

  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, kStatementCount> statements_{};
  std::string name_;
  int record_length_ = 0;
  KeyLayout keys_;
  int injected_failures_ = 0;
};

}  // namespace minibbs::storage
