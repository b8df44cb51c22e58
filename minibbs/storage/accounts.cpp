// accounts.db on SQLite; bound parameters only.
#include "minibbs/storage/accounts.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/host_types.h"
#include "minibbs/storage/data_store.h"
#include "minibbs/storage/sqlite_statement.h"
#include "minibbs/text/ascii.h"

namespace minibbs::storage {

using namespace minibbs::text;
namespace {

// Keeps accounts, their ssh keys and their logon times in one SQLite file, reached through a
// single connection. Opening creates or upgrades the schema step by step, then test-compiles
// queries to see that the columns are there. After that the methods bind their values, run one
// statement or a transaction, and report failure as false, nullopt or a message. User-id columns
// compare without regard to case, so any spelling finds the row. Renaming goes furthest: it
// attaches the data files to the same connection, so that the account and its records elsewhere
// change in one transaction.
std::string check_printable(std::string_view s, std::size_t max, const char* what) {
  if (s.empty()) return std::string(what) + " is empty";
  if (s.size() > max)
    return std::string(what) + " is longer than " + std::to_string(max) + " characters";
  for (char c : s)
    if (c < '!' || c > '~')
      return std::string(what) + " may hold only printable characters without blanks";
  return {};
}

// The stored form of a key list, parted by single blanks. It can be split again because
// keys_valid() lets no name with a blank through.
std::string join_keys(const std::vector<std::string>& keys) {
  std::string s;
  for (const auto& k : keys) {
    if (!s.empty()) s += ' ';
    s += k;
  }
  return s;
}

// Reverses join_keys() and skips empty pieces: in "A  B" the second blank is found at pos itself,
// so nothing is added and the keys are A and B.
std::vector<std::string> split_keys(std::string_view s) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) keys.emplace_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return keys;
}

bool keys_valid(const std::vector<std::string>& keys, std::string* error) {
  for (const auto& k : keys)
    if (std::string e = check_key_name(k); !e.empty()) {
      if (error) *error = e + ": \"" + k + "\"";
      return false;
    }
  return true;
}

// A prepared statement that lives for one scope. If preparing fails, s stays null; SQLite then
// answers binds and steps with SQLITE_MISUSE, so a caller that compares with SQLITE_DONE or
// SQLITE_ROW takes its failure path without a separate check.
struct Stmt {
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which lets callers bind temporaries such
  // as join_keys(keys).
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
    if (c < 0x21 || c > 0x7e) return "A user-id holds printable characters only.";
  }
  // At the logon prompt NEW asks for a new account, so no account can be called that.
  if (ascii::equal_ignoring_case(userid, "NEW")) return "NEW is not a user-id.";
  return {};
}
std::string check_key_name(std::string_view key) {
  return check_printable(key, kMaxKeyNameLength, "the key name");
}

// Splits at commas and takes no empty piece, so "", "A," and "A,,B" all give false. After false,
// `keys` may hold the names before the bad one. Only lengths are checked here; create() and
// set_keys() check the characters through keys_valid().
bool split_key_list(std::string_view list, std::vector<std::string>* keys) {
  keys->clear();
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    // Without a further comma, `comma` is npos and substr cuts the huge length to the rest of the
    // list.
    const std::string_view key = list.substr(start, comma - start);
    if (key.empty() || key.size() > kMaxKeyNameLength) return false;
    keys->emplace_back(key);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::string key_list_rule() {
  return "key names of 1 to " + std::to_string(kMaxKeyNameLength) + " characters";
}

namespace {

// The columns open() tests for. find() spells out the same list and reads it by position, so a
// column added to one belongs in the other, with the indexes in step.
constexpr const char* kColumns = "userid, keys, ansi, password_hash, record, locked, terminal, created";

int user_version(sqlite3* db) {
  Stmt st(db, "PRAGMA user_version");
  return st.s && sqlite3_step(st.s) == SQLITE_ROW ? sqlite3_column_int(st.s, 0) : -1;
}

// The message is copied before sqlite3_free() releases it. `msg` may be null where the error
// doesn't matter or would overwrite an earlier one, as with ROLLBACK.
bool exec(sqlite3* db, const char* sql, std::string* msg) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  if (msg) *msg = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return false;
}

// Compiling a query fails when a table or column is missing, so this probes the schema without
// reading a row. The reason stays on the connection for a caller that uses sqlite3_errmsg().
bool prepares(sqlite3* db, const char* sql) {
  sqlite3_stmt* probe = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &probe, nullptr);
  sqlite3_finalize(probe);
  return rc == SQLITE_OK;
}

// Brings the schema to kAccountsSchemaVersion: creates it in an empty file,
// adds what older versions lack. Another process may be at it too, so the
// version is read again inside the write transaction.
bool upgrade_schema(sqlite3* db, std::string* msg) {
  const int seen = user_version(db);
  if (seen == kAccountsSchemaVersion) return true;
  if (seen > kAccountsSchemaVersion || seen < 0) {
    *msg = "made by a newer minibbs (schema " + std::to_string(seen) + "; this one knows up to " +
           std::to_string(kAccountsSchemaVersion) + ")";
    return false;
  }
  // IMMEDIATE takes the write lock now, not at the first change, so no other process can alter the
  // version between the reads below and the changes that depend on them.
  if (!exec(db, "BEGIN IMMEDIATE", msg)) return false;
  bool ok = true;
  // Each step raises the version inside the transaction, so the next test sees it: a file at 0
  // goes through 1, 2 and 3 in this one call, a file at 2 does only the last step. If another
  // process finished first, no step matches and the commit changes nothing.
  if (user_version(db) == 0) {
    Stmt tables(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    const bool empty = tables.s && sqlite3_step(tables.s) == SQLITE_ROW && sqlite3_column_int(tables.s, 0) == 0;
    if (empty) {
      ok = exec(db,
                "CREATE TABLE accounts(userid TEXT PRIMARY KEY COLLATE NOCASE, keys TEXT NOT NULL,"
                " ansi INTEGER NOT NULL, password_hash TEXT NOT NULL, record BLOB NOT NULL,"
                " locked INTEGER NOT NULL DEFAULT 0, terminal TEXT NOT NULL DEFAULT '')",
                msg);
    } else if (!prepares(db, "SELECT userid, keys, ansi, password_hash, record FROM accounts LIMIT 0")) {
      *msg = "not a minibbs accounts file (" + std::string(sqlite3_errmsg(db)) + ")";
      ok = false;
    } else if (!prepares(db, "SELECT locked FROM accounts LIMIT 0")) {
      ok = exec(db, "ALTER TABLE accounts ADD COLUMN locked INTEGER NOT NULL DEFAULT 0", msg);
    }
    ok = ok && exec(db, "PRAGMA user_version = 1", msg);
  }
  // 2: the account's terminal setting ("" = by the client's terminal type).
  if (ok && user_version(db) == 1) {
    if (!prepares(db, "SELECT terminal FROM accounts LIMIT 0"))
      ok = exec(db, "ALTER TABLE accounts ADD COLUMN terminal TEXT NOT NULL DEFAULT ''", msg);
    ok = ok && exec(db, "PRAGMA user_version = 2", msg);
  }
  // 3: when an account was made (0: before this was kept), the address of
  // its last logon, and the recent logons of every account (the last
  // callers). Older rows keep what they had and gain empty values.
  if (ok && user_version(db) == 2) {
    if (!prepares(db, "SELECT created FROM accounts LIMIT 0"))
      ok = exec(db, "ALTER TABLE accounts ADD COLUMN created INTEGER NOT NULL DEFAULT 0", msg);
    ok = ok && exec(db, "CREATE TABLE IF NOT EXISTS last_logons(userid TEXT PRIMARY KEY COLLATE NOCASE,"
                        " at INTEGER NOT NULL, transport TEXT NOT NULL)", msg);
    // The CREATE above names no address column, so a fresh table gets it here just as one that
    // existed before does.
    if (ok && !prepares(db, "SELECT address FROM last_logons LIMIT 0"))
      ok = exec(db, "ALTER TABLE last_logons ADD COLUMN address TEXT NOT NULL DEFAULT ''", msg);
    ok = ok && exec(db, "CREATE TABLE IF NOT EXISTS logons(at INTEGER NOT NULL, userid TEXT NOT NULL COLLATE NOCASE,"
                        " transport TEXT NOT NULL, address TEXT NOT NULL)", msg);
    ok = ok && exec(db, "PRAGMA user_version = 3", msg);
  }
  if (ok) return exec(db, "COMMIT", msg);
  exec(db, "ROLLBACK", nullptr);
  return false;
}

}  // namespace

std::unique_ptr<AccountStore> AccountStore::open(const std::filesystem::path& path,
                                                 std::string* error) {
  std::error_code ec;
  // A missing file is handed to create_whole() with the same upgrade_schema() that existing files
  // go through below, so the versioned tables are defined in one place.
  if (!std::filesystem::exists(path, ec) && !create_whole(path, upgrade_schema, error)) return nullptr;
  sqlite3* db = open_sqlite(path, error);
  if (!db) return nullptr;
  auto store = std::unique_ptr<AccountStore>(new AccountStore);
  // The store owns the connection from here, so the error returns below close it through the
  // destructor.
  store->db_ = db;
  store->name_ = path.string();
  std::string msg;
  if (!upgrade_schema(db, &msg)) {
    if (error) *error = path.string() + ": " + msg;
    return nullptr;
  }
  // An account's authorised ssh public keys, one OpenSSH authorized_keys
  // line a row (kept beside the schema version: a missing table is made).
  if (!exec(db, "CREATE TABLE IF NOT EXISTS ssh_keys(userid TEXT NOT NULL COLLATE NOCASE,"
                " key TEXT NOT NULL, UNIQUE(userid, key))", &msg)) {
    if (error) *error = path.string() + ": cannot create the ssh_keys table (" + msg + ")";
    return nullptr;
  }
  if (!prepares(db, "SELECT userid, at, transport, address FROM last_logons LIMIT 0") ||
      !prepares(db, "SELECT userid, at, transport, address FROM logons LIMIT 0")) {
    if (error) *error = path.string() + ": not a minibbs accounts file (" + sqlite3_errmsg(db) + ")";
    return nullptr;
  }
  if (!prepares(db, (std::string("SELECT ") + kColumns + " FROM accounts LIMIT 0").c_str())) {
    if (error) *error = path.string() + ": not a minibbs accounts file (" + sqlite3_errmsg(db) + ")";
    return nullptr;
  }
  return store;
}

// The cached statement goes first: sqlite3_close() refuses to close a connection that still has
// one.
AccountStore::~AccountStore() {
  sqlite3_finalize(find_);
  sqlite3_close(db_);
}

bool AccountStore::create(std::string_view userid, const std::vector<std::string>& keys, bool ansi,
                          std::string* error) {
  if (std::string e = check_userid(userid); !e.empty()) {
    if (error) *error = e;
    return false;
  }
  if (!keys_valid(keys, error)) return false;
  uint8_t record[bbs::kAccountRecordSize] = {};
  std::memcpy(record, userid.data(), userid.size());
  // The ansi setting is stored twice, in bit 0 of this record byte and in its own column;
  // set_ansi() keeps the two in step.
  if (ansi) record[bbs::kAccountAnsiByte] |= 1;
  Stmt st(db_, "INSERT INTO accounts(userid, keys, ansi, password_hash, record, created) "
               "VALUES (?1, ?2, ?3, '', ?4, ?5)");
  st.text(1, userid);
  st.text(2, join_keys(keys));
  sqlite3_bind_int(st.s, 3, ansi ? 1 : 0);
  sqlite3_bind_blob(st.s, 4, record, sizeof record, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.s, 5, int64_t(std::time(nullptr)));
  int rc = sqlite3_step(st.s);
  // The user-id is the primary key and compares without case, so with "Ann" present "ANN" ends up
  // here.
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

// Prepares its statement at the first call and reuses it afterwards. Case is ignored in the match,
// and the result carries the stored spelling. nullopt stands for a failed query as well as for an
// absent account.
std::optional<Account> AccountStore::find(std::string_view userid) const {
  if (!find_ &&
      sqlite3_prepare_v3(db_, "SELECT userid, keys, ansi, password_hash, record, locked, terminal, created "
                              "FROM accounts WHERE userid = ?1",
                         -1, SQLITE_PREPARE_PERSISTENT, &find_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(find_);
    find_ = nullptr;
    return std::nullopt;
  }
  sqlite::CachedStatementUse use(find_);  // the read ends with the call, whatever it returns
  sqlite3_stmt* st = use.get();
  use.bind_text(1, userid);
  if (sqlite3_step(st) != SQLITE_ROW) return std::nullopt;
  Account a;
  auto col = [&](int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  a.userid = col(0);
  a.keys = split_keys(col(1));
  a.ansi = sqlite3_column_int(st, 2) != 0;
  a.password_hash = col(3);
  const void* blob = sqlite3_column_blob(st, 4);
  std::size_t n = std::size_t(sqlite3_column_bytes(st, 4));
  if (blob) std::memcpy(a.record.data(), blob, std::min(n, a.record.size()));
  a.locked = sqlite3_column_int(st, 5) != 0;
  a.terminal = col(6);
  a.created = sqlite3_column_int64(st, 7);
  return a;
}

bool AccountStore::remove(std::string_view userid, std::string* error) {
  Stmt st(db_, "DELETE FROM accounts WHERE userid = ?1");
  st.text(1, userid);
  if (sqlite3_step(st.s) != SQLITE_DONE) {
    if (error) *error = name_ + ": cannot delete the account (" + sqlite3_errmsg(db_) + ")";
    return false;
  }
  // A DELETE that matches nothing also ends with SQLITE_DONE, so only the row count shows an
  // unknown user-id. It is read before the next statement replaces it.
  if (sqlite3_changes(db_) != 1) {
    if (error) *error = "no account \"" + std::string(userid) + "\"";
    return false;
  }
  Stmt keys(db_, "DELETE FROM ssh_keys WHERE userid = ?1");
  keys.text(1, userid);
  if (sqlite3_step(keys.s) != SQLITE_DONE) {
    if (error) *error = name_ + ": cannot delete the account's ssh keys (" + sqlite3_errmsg(db_) + ")";
    return false;
  }
  // Stale rows would be harmless for the last logon (a new account of the
  // name overwrites it) but not in the last callers: they go too.
  for (const char* sql : {"DELETE FROM last_logons WHERE userid = ?1", "DELETE FROM logons WHERE userid = ?1"}) {
    Stmt logons(db_, sql);
    logons.text(1, userid);
    sqlite3_step(logons.s);
  }
  return true;
}

bool AccountStore::remove_key(std::string_view userid, std::string_view key_line, std::string* error) {
  Stmt st(db_, "DELETE FROM ssh_keys WHERE userid = ?1 AND key = ?2");
  st.text(1, userid);
  st.text(2, key_line);
  if (sqlite3_step(st.s) != SQLITE_DONE) {
    if (error) *error = name_ + ": cannot remove the ssh key (" + sqlite3_errmsg(db_) + ")";
    return false;
  }
  if (sqlite3_changes(db_) != 1) {
    if (error) *error = "\"" + std::string(userid) + "\" has no such ssh key";
    return false;
  }
  return true;
}

// Written on the loop at every logon: without its own fsync (0.4 ms and more
// a logon), made durable by the next synchronous commit; a crash may lose
// the last few logon times, never an account.
bool AccountStore::note_logon(std::string_view userid, int64_t at, std::string_view transport,
                              std::string_view address, std::string* error) {
  // SQLite doesn't let this setting change inside a transaction, so it is set before BEGIN and put
  // back after the COMMIT or ROLLBACK, on success and failure alike.
  exec(db_, "PRAGMA synchronous=NORMAL", nullptr);
  // Both inserts and the trim share one transaction. `done` guards the steps, so after a failure
  // no further step runs before the rollback and `error` keeps the first reason.
  bool done = exec(db_, "BEGIN", error);
  for (const char* sql : {"INSERT OR REPLACE INTO last_logons(userid, at, transport, address) VALUES (?1, ?2, ?3, ?4)",
                          "INSERT INTO logons(userid, at, transport, address) VALUES (?1, ?2, ?3, ?4)"}) {
    Stmt st(db_, sql);
    st.text(1, userid);
    sqlite3_bind_int64(st.s, 2, at);
    st.text(3, transport);
    st.text(4, address);
    if (done && sqlite3_step(st.s) != SQLITE_DONE) {
      if (error) *error = sqlite3_errmsg(db_);
      done = false;
    }
  }
  // The last callers keep the newest kLogonHistory calls only.
  Stmt trim(db_, "DELETE FROM logons WHERE rowid <= (SELECT max(rowid) FROM logons) - ?1");
  // Counted from the newest rowid: if the history were 100 and the newest row 250, rows up to 150
  // would go and 151 to 250 stay.
  sqlite3_bind_int64(trim.s, 1, int64_t(kLogonHistory));
  if (done && sqlite3_step(trim.s) != SQLITE_DONE) {
    if (error) *error = sqlite3_errmsg(db_);
    done = false;
  }
  // A COMMIT that fails (a full disk) leaves the transaction open: it is
  // rolled back, or the next write would join it.
  if (done && !exec(db_, "COMMIT", error)) done = false;
  if (!done) {
    exec(db_, "ROLLBACK", nullptr);
  }
  exec(db_, "PRAGMA synchronous=FULL", nullptr);
  return done;
}

// Newest first, by order of insertion and not by the `at` value. A count of 0 gives an empty list.
std::vector<AccountStore::Logon> AccountStore::recent_logons(std::size_t count) const {
  std::vector<Logon> out;
  Stmt st(db_, "SELECT userid, at, transport, address FROM logons ORDER BY rowid DESC LIMIT ?1");
  sqlite3_bind_int64(st.s, 1, int64_t(count));
  auto col = [&](int i) {
    const unsigned char* t = sqlite3_column_text(st.s, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    Logon l;
    l.userid = col(0);
    l.at = sqlite3_column_int64(st.s, 1);
    l.transport = col(2);
    l.address = col(3);
    out.push_back(std::move(l));
  }
  return out;
}

// Reads the table with one row per user-id, which note_logon() replaces and doesn't trim, so the
// answer remains after the caller's rows have left the recent logons.
std::optional<AccountStore::Logon> AccountStore::last_logon(std::string_view userid) const {
  Stmt st(db_, "SELECT userid, at, transport, address FROM last_logons WHERE userid = ?1");
  st.text(1, userid);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  Logon l;
  auto col = [&](int i) {
    const unsigned char* t = sqlite3_column_text(st.s, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  l.userid = col(0);
  l.at = sqlite3_column_int64(st.s, 1);
  l.transport = col(2);
  l.address = col(3);
  return l;
}

// The table has no foreign key, so the account is looked up first. Adding a key twice succeeds and
// leaves one row, by the UNIQUE pair and OR IGNORE.
bool AccountStore::add_key(std::string_view userid, std::string_view key_line, std::string* error) {
  if (!find(userid)) {
    if (error) *error = "no account \"" + std::string(userid) + "\"";
    return false;
  }
  Stmt st(db_, "INSERT OR IGNORE INTO ssh_keys(userid, key) VALUES (?1, ?2)");
  st.text(1, userid);
  st.text(2, key_line);
  if (sqlite3_step(st.s) != SQLITE_DONE) {
    if (error) *error = name_ + ": cannot add the ssh key (" + sqlite3_errmsg(db_) + ")";
    return false;
  }
  return true;
}

std::vector<std::string> AccountStore::keys_of(std::string_view userid) const {
  std::vector<std::string> keys;
  Stmt st(db_, "SELECT key FROM ssh_keys WHERE userid = ?1 ORDER BY rowid");
  st.text(1, userid);
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st.s, 0);
    if (t) keys.emplace_back(reinterpret_cast<const char*>(t));
  }
  return keys;
}

// Reads the state left by the latest SQLite call, so it is only useful straight after a failed
// UPDATE. When that call itself went well, the UPDATE ran but matched no account.
std::string AccountStore::last_error() const {
  const int code = sqlite3_errcode(db_);
  if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW) return "no such account";
  return sqlite3_errmsg(db_);
}

// An UPDATE for an unknown user-id still ends with SQLITE_DONE, so success needs one changed row
// too. SQLite counts matched rows, so writing the same hash again is a success.
bool AccountStore::set_hash(std::string_view userid, std::string_view hash) {
  Stmt st(db_, "UPDATE accounts SET password_hash = ?2 WHERE userid = ?1");
  st.text(1, userid);
  st.text(2, hash);
  return sqlite3_step(st.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

// A bad name leaves the stored keys as they were. The new list replaces the old one whole, so an
// empty list takes all keys away.
bool AccountStore::set_keys(std::string_view userid, const std::vector<std::string>& keys) {
  if (!keys_valid(keys, nullptr)) return false;
  Stmt st(db_, "UPDATE accounts SET keys = ?2 WHERE userid = ?1");
  st.text(1, userid);
  st.text(2, join_keys(keys));
  return sqlite3_step(st.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

// Reads the whole record, alters bit 0 of one byte and writes it back with the column in a single
// UPDATE, so both copies change together. The other bits stay: 0x07 turns into 0x06 when ansi goes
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

bool AccountStore::set_terminal(std::string_view userid, std::string_view setting) {
  Stmt st(db_, "UPDATE accounts SET terminal = ?2 WHERE userid = ?1");
  st.text(1, userid);
  st.text(2, setting);
  return sqlite3_step(st.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

bool AccountStore::set_locked(std::string_view userid, bool locked) {
  Stmt st(db_, "UPDATE accounts SET locked = ?2 WHERE userid = ?1");
  st.text(1, userid);
  sqlite3_bind_int(st.s, 2, locked ? 1 : 0);
  return sqlite3_step(st.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

namespace {

// The data files attached to the accounts' connection, so one transaction
// covers them all; detached again whatever happened.
struct Attached {
  sqlite3* db;
  std::vector<std::string> schemas;
  std::vector<std::string> names;  // the file of each schema, for messages
  ~Attached() {
    // Detaching fails while a transaction holds the file, so this has to run after COMMIT or
    // ROLLBACK, as it does at the end of rename().
    for (const auto& s : schemas) sqlite3_exec(db, ("DETACH " + s).c_str(), nullptr, nullptr, nullptr);
  }

  // Attaches each file that exists (ATTACH would create a missing one).
  bool attach(const std::vector<std::filesystem::path>& files, std::string* error) {
    for (const auto& path : files) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) continue;
      std::string schema = "d";  // appended: g++ 12 warns -Wrestrict on "literal" + string
      // Numbered by files attached, not files given: with the second of three missing, the others
      // are d0 and d1.
      schema += std::to_string(schemas.size());
      Stmt st(db, ("ATTACH ?1 AS " + schema).c_str());
      st.text(1, path.string());
      if (sqlite3_step(st.s) != SQLITE_DONE) {
        *error = path.string() + ": cannot open (" + sqlite3_errmsg(db) + ")";
        return false;
      }
      schemas.push_back(schema);
      names.push_back(path.string());
      if (std::string msg; !exec(db, ("PRAGMA " + schema + ".synchronous = FULL").c_str(), &msg)) {
        *error = path.string() + ": " + msg;
        return false;
      }
    }
    return true;
  }
};

// The account's own row (user-id and the record's leading user-id) and its
// ssh keys under the new user-id; within the caller's transaction.
bool rename_account_rows(sqlite3* db, const std::string& file_name, const Account& account,
                         std::string_view to, std::string* error) {
  auto record = account.record;
  // The whole field is cleared first, or a shorter name would keep the tail of the old one: ANN
  // over SYSOP would read ANNOP. The copy stops at least one byte short of the field's end, which
  // leaves a closing zero.
  std::memset(record.data(), 0, bbs::kAccountUserIdSize);
  std::memcpy(record.data(), to.data(), std::min(to.size(), bbs::kAccountUserIdSize - 1));
  {
    Stmt st(db, "UPDATE accounts SET userid = ?2, record = ?3 WHERE userid = ?1");
    st.text(1, account.userid);
    st.text(2, to);
    sqlite3_bind_blob(st.s, 3, record.data(), int(record.size()), SQLITE_TRANSIENT);
    // If another process took the new name after rename() looked, the primary key makes this step
    // fail and the caller rolls back.
    if (sqlite3_step(st.s) != SQLITE_DONE || sqlite3_changes(db) != 1) {
      *error = file_name + ": cannot rename the account (" + sqlite3_errmsg(db) + ")";
      return false;
    }
  }
  {
    Stmt st(db, "UPDATE ssh_keys SET userid = ?2 WHERE userid = ?1");
    st.text(1, account.userid);
    st.text(2, to);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
      *error = file_name + ": cannot rename the account's ssh keys (" + sqlite3_errmsg(db) + ")";
      return false;
    }
  }
  // A last-logon row left by an account deleted behind our back is stale, not the new name's.
  Stmt stale(db, "DELETE FROM last_logons WHERE userid = ?1");
  stale.text(1, to);
  // For Ann to ANN the two names mean the same row, as the column ignores case, and the stale
  // delete would remove the account's own last logon.
  const bool other_name = ascii::upper(to) != ascii::upper(account.userid);  // not only its case
  Stmt st(db, "UPDATE last_logons SET userid = ?2 WHERE userid = ?1");
  st.text(1, account.userid);
  st.text(2, to);
  // The delete comes before the update, as a leftover row under the new name would break the
  // primary key.
  if ((other_name && sqlite3_step(stale.s) != SQLITE_DONE) || sqlite3_step(st.s) != SQLITE_DONE) {
    *error = file_name + ": cannot rename the account's last logon (" + sqlite3_errmsg(db) + ")";
    return false;
  }
  // Its calls in the last callers are the same caller's under the new name.
  Stmt history(db, "UPDATE logons SET userid = ?2 WHERE userid = ?1");
  history.text(1, account.userid);
  history.text(2, to);
  if (sqlite3_step(history.s) != SQLITE_DONE) {
    *error = file_name + ": cannot rename the account's logons (" + sqlite3_errmsg(db) + ")";
    return false;
  }
  return true;
}

}  // namespace

bool AccountStore::rename(std::string_view from, std::string_view to,
                          const std::vector<std::filesystem::path>& data_files, std::string* error) {
  std::string why;
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  if (std::string e = check_userid(to); !e.empty()) return fail(e);
  const auto account = find(from);
  if (!account) return fail("no account \"" + std::string(from) + "\"");
  // A change of case only finds the account itself under the new name; that isn't a clash.
  if (auto other = find(to); other && ascii::upper(other->userid) != ascii::upper(account->userid))
    return fail("the user-id \"" + other->userid + "\" is taken");

  Attached attached{db_, {}, {}};
  if (!attached.attach(data_files, &why)) return fail(why);
  if (std::string msg; !exec(db_, "BEGIN IMMEDIATE", &msg)) return fail(name_ + ": cannot rename (" + msg + ")");
  bool moved = rename_account_rows(db_, name_, *account, to, &why);
  // Stops at the first file that fails, with the reason left in `why`. The stored spelling is
  // passed, not `from`, which may differ in case.
  for (std::size_t i = 0; moved && i < attached.schemas.size(); ++i)
    moved = DataStore::move_user_records(db_, attached.schemas[i], attached.names[i], account->userid, to, &why);
  if (std::string msg; moved && !exec(db_, "COMMIT", &msg)) {
    moved = false;
    why = name_ + ": cannot rename (" + msg + ")";
  }
  // Reached after a failed COMMIT too, which can leave the transaction open.
  if (!moved) {
    exec(db_, "ROLLBACK", nullptr);
    return fail(why);
  }
  return true;
}

// Sorted without regard to case, so ann comes before Bob; plain byte order would put capitals
// first.
std::vector<std::string> AccountStore::list() const {
  std::vector<std::string> ids;
  Stmt st(db_, "SELECT userid FROM accounts ORDER BY userid COLLATE NOCASE");
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st.s, 0);
    ids.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  return ids;
}

}  // namespace minibbs::storage
