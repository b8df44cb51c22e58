// accounts.db on SQLite; bound parameters only.
#include "minibbs/accounts.h"

#include <sqlite3.h>

#include <cstring>

#include "host/host_types.h"
#include "minibbs/ascii.h"
#include "minibbs/data_store.h"

namespace minibbs {
namespace {

// Keeps user accounts as rows of one SQLite table. AccountStore::open creates or checks the table
// and returns the store that owns the connection; the other methods each prepare a statement,
// bind, step and finalize it within the call. Names and keys are checked before create stores
// them, and an empty string from a check means acceptable. Keys travel as a vector outside and as
// one blank-separated text inside.
std::string check_printable(std::string_view s, std::size_t max, const char* what) {
  if (s.empty()) return std::string(what) + " is empty";
  if (s.size() > max)
    return std::string(what) + " is longer than " + std::to_string(max) + " characters";
  for (char c : s)
    if (c < '!' || c > '~')
      return std::string(what) + " may hold only printable characters without blanks";
  return {};
}

// Reversible by split_keys only because check_key_name refuses blanks inside a key: {"A", "B"}
// becomes "A B". An empty list gives an empty text.
std::string join_keys(const std::vector<std::string>& keys) {
  std::string s;
  for (const auto& k : keys) {
    if (!s.empty()) s += ' ';
    s += k;
  }
  return s;
}

std::vector<std::string> split_keys(std::string_view s) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    // Runs of blanks yield no empty keys: in "A  B" the second pass finds end == pos == 2 and adds
    // nothing, then "B" is taken from position 3.
    if (end > pos) keys.emplace_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return keys;
}

// Stops at the first bad key and reports it by name; error may be null when the caller needs only
// the verdict. An empty list is valid.
bool keys_valid(const std::vector<std::string>& keys, std::string* error) {
  for (const auto& k : keys)
    if (std::string e = check_key_name(k); !e.empty()) {
      if (error) *error = e + ": \"" + k + "\"";
      return false;
    }
  return true;
}

// Owns one prepared statement for a scope, so every return path finalizes it. Copying is deleted
// because two owners would finalize the same statement twice.
struct Stmt {
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Parameter numbers start at 1, while column numbers start at 0. SQLITE_TRANSIENT makes SQLite
  // copy the bytes, so a temporary such as the result of join_keys may die before the step.
  void text(int i, std::string_view t) { sqlite3_bind_text(s, i, t.data(), int(t.size()), SQLITE_TRANSIENT); }
  sqlite3_stmt* s = nullptr;
};

}  // namespace

std::string check_userid(std::string_view userid) {
  if (userid.empty()) return "A user-id needs at least one character.";
  if (userid.size() > kMaxUserIdLength)
    return "A user-id has at most " + std::to_string(kMaxUserIdLength) + " characters.";
  for (char ch : userid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') return "A user-id has no blanks.";
    // Bytes outside ASCII fail here too: a UTF-8 "é" is refused at its first byte, 0xC3.
    if (c < 0x21 || c > 0x7e) return "A user-id holds printable characters only.";
  }
  // At the logon prompt NEW asks for a new account, so no account can be called that.
  if (ascii::equal_ignoring_case(userid, "NEW")) return "NEW is not a user-id.";
  return {};
}
std::string check_key_name(std::string_view key) {
  return check_printable(key, kMaxKeyNameLength, "the key name");
}

std::unique_ptr<AccountStore> AccountStore::open(const std::filesystem::path& path,
                                                 std::string* error) {
  sqlite3* db = open_sqlite(path, error);
  if (!db) return nullptr;
  auto store = std::unique_ptr<AccountStore>(new AccountStore);
  // The store takes the connection before anything else can fail, so each early return below
  // closes it through the destructor.
  store->db_ = db;
  store->name_ = path.string();
  char* err = nullptr;
  if (sqlite3_exec(db,
                   "CREATE TABLE IF NOT EXISTS accounts(userid TEXT PRIMARY KEY COLLATE NOCASE,"
                   " keys TEXT NOT NULL, ansi INTEGER NOT NULL, password_hash TEXT NOT NULL,"
                   " record BLOB NOT NULL)",
                   nullptr, nullptr, &err) != SQLITE_OK) {
    if (error) *error = path.string() + ": cannot create the accounts table (" + (err ? err : "") + ")";
    sqlite3_free(err);
    return nullptr;
  }
  // CREATE TABLE IF NOT EXISTS leaves an existing accounts table as it is, whatever its columns.
  // Preparing a query that names every needed column exposes a mismatch without reading a row.
  sqlite3_stmt* probe = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT userid, keys, ansi, password_hash, record FROM accounts LIMIT 0",
                              -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (rc != SQLITE_OK) {
    if (error) *error = path.string() + ": not a minibbs accounts file (" + sqlite3_errmsg(db) + ")";
    return nullptr;
  }
  return store;
}

AccountStore::~AccountStore() { sqlite3_close(db_); }

bool AccountStore::create(std::string_view userid, const std::vector<std::string>& keys, bool ansi,
                          std::string* error) {
  if (std::string e = check_userid(userid); !e.empty()) {
    if (error) *error = e;
    return false;
  }
  if (!keys_valid(keys, error)) return false;
  uint8_t record[bbs::kAccountRecordSize] = {};
  // check_userid has already bounded the length; the bytes after the name stay zero.
  std::memcpy(record, userid.data(), userid.size());
  if (ansi) record[bbs::kAccountAnsiByte] |= 1;
  Stmt st(db_, "INSERT INTO accounts(userid, keys, ansi, password_hash, record) VALUES (?1, ?2, ?3, '', ?4)");
  st.text(1, userid);
  st.text(2, join_keys(keys));
  sqlite3_bind_int(st.s, 3, ansi ? 1 : 0);
  sqlite3_bind_blob(st.s, 4, record, sizeof record, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st.s);
  // The primary key compares without regard to case, so adding "BOB" when "Bob" exists ends here.
  if (rc == SQLITE_CONSTRAINT) {
    if (error) *error = "the user-id \"" + std::string(userid) + "\" is taken";
    return false;
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = name_ + ": cannot add the account (" + sqlite3_errmsg(db_) + ")";
    return false;
  }
  return true;
}

// Matching ignores case, and the returned userid has the spelling given at creation. A name
// without a row gives nullopt.
std::optional<Account> AccountStore::find(std::string_view userid) const {
  Stmt st(db_, "SELECT userid, keys, ansi, password_hash, record FROM accounts WHERE userid = ?1");
  st.text(1, userid);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  Account a;
  auto col = [&](int i) {
    const unsigned char* t = sqlite3_column_text(st.s, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  a.userid = col(0);
  a.keys = split_keys(col(1));
  a.ansi = sqlite3_column_int(st.s, 2) != 0;
  a.password_hash = col(3);
  const void* blob = sqlite3_column_blob(st.s, 4);
  std::size_t n = std::size_t(sqlite3_column_bytes(st.s, 4));
  // Copies no more than the record holds, and must do so before st goes out of scope, since the
  // blob belongs to the statement.
  if (blob) std::memcpy(a.record.data(), blob, std::min(n, a.record.size()));
  return a;
}

bool AccountStore::remove(std::string_view userid, std::string* error) {
  Stmt st(db_, "DELETE FROM accounts WHERE userid = ?1");
  st.text(1, userid);
  if (sqlite3_step(st.s) != SQLITE_DONE) {
    if (error) *error = name_ + ": cannot delete the account (" + sqlite3_errmsg(db_) + ")";
    return false;
  }
  // A DELETE that matches no row still ends in SQLITE_DONE; only the change count tells an unknown
  // account from a removed one.
  if (sqlite3_changes(db_) != 1) {
    if (error) *error = "no account \"" + std::string(userid) + "\"";
    return false;
  }
  return true;
}

bool AccountStore::set_hash(std::string_view userid, std::string_view hash) {
  Stmt st(db_, "UPDATE accounts SET password_hash = ?2 WHERE userid = ?1");
  st.text(1, userid);
  st.text(2, hash);
  return sqlite3_step(st.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

// Replaces the whole list rather than adding to it. One invalid key refuses the call and leaves
// the row untouched.
bool AccountStore::set_keys(std::string_view userid, const std::vector<std::string>& keys) {
  if (!keys_valid(keys, nullptr)) return false;
  Stmt st(db_, "UPDATE accounts SET keys = ?2 WHERE userid = ?1");
  st.text(1, userid);
  st.text(2, join_keys(keys));
  return sqlite3_step(st.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

// The setting is held twice, in the ansi column and in bit 0 of a record byte. One UPDATE writes
// both so they cannot disagree; the byte's other bits survive, as 0x03 becomes 0x02 when switched
// off.
bool AccountStore::set_ansi(std::string_view userid, bool ansi) {
  auto a = find(userid);
  if (!a) return false;
  if (ansi)
    a->record[bbs::kAccountAnsiByte] |= 1;
  else
    a->record[bbs::kAccountAnsiByte] &= uint8_t(~1u);
  Stmt st(db_, "UPDATE accounts SET ansi = ?2, record = ?3 WHERE userid = ?1");
  st.text(1, userid);
  sqlite3_bind_int(st.s, 2, ansi ? 1 : 0);
  sqlite3_bind_blob(st.s, 3, a->record.data(), int(a->record.size()), SQLITE_TRANSIENT);
  return sqlite3_step(st.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

std::vector<std::string> AccountStore::list() const {
  std::vector<std::string> ids;
  Stmt st(db_, "SELECT userid FROM accounts ORDER BY userid COLLATE NOCASE");
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st.s, 0);
    ids.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  return ids;
}

}  // namespace minibbs
