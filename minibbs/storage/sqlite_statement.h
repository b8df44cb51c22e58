// The small SQLite helpers the database files (sqlite_file.cpp) and the
// record files (data_store.cpp) share: a statement prepared for one use, one
// use of a statement prepared once, and running a statement that has no results.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace minibbs::storage::sqlite {

// Runs one statement without results; false with the SQLite message.
inline bool exec(sqlite3* db, const char* sql, std::string* msg) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    if (msg) *msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return false;
  }
  return true;
}

// A statement prepared for one use, finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return s_; }
  void bind_blob(int i, const void* p, std::size_t n) {
    sqlite3_bind_blob(s_, i, p, int(n), SQLITE_TRANSIENT);
  }
  void bind_text(int i, std::string_view t) {
    sqlite3_bind_text(s_, i, t.data(), int(t.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(s_); }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// One use of a cached statement: reset and unbound when it goes, so the next
// use starts clean and no read stays open on the file between calls.
class CachedStatementUse {
 public:
  explicit CachedStatementUse(sqlite3_stmt* s) : s_(s) {}
  ~CachedStatementUse() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  CachedStatementUse(const CachedStatementUse&) = delete;
  CachedStatementUse& operator=(const CachedStatementUse&) = delete;
  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() { return s_; }
  // The bytes must stay put until the statement is reset (when this use ends).
  void bind_blob(int i, const void* p, std::size_t n) { sqlite3_bind_blob(s_, i, p, int(n), SQLITE_STATIC); }
  void bind_text(int i, std::string_view t) {
    sqlite3_bind_text(s_, i, t.data(), int(t.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(s_); }

 private:
  sqlite3_stmt* s_;
};

}  // namespace minibbs::storage::sqlite
