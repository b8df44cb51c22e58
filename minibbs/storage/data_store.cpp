// The record files on SQLite: opening or creating a data file and checking
// it is ours (format mark, record length, key layout), record keys, and the
// record reads and writes over statements each store prepares once.
#include "minibbs/storage/data_store.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "minibbs/storage/sqlite_statement.h"
#include "minibbs/text/ascii.h"

namespace minibbs::storage {

using namespace minibbs::text;
namespace {

using sqlite::exec;
using sqlite::Statement;
using Use = sqlite::CachedStatementUse;

// make_tables stores this text as the "format" meta value, and open and first_key_field compare it
// byte for byte. Changing it makes each file that carries the old text be refused.
constexpr const char* kFormat = "minibbs data file 1";

// {30, 25} gives "30,25". make_tables stores this text and open compares it as text, so both must
// come from this one spelling.
std::string layout_text(const KeyLayout& keys) {
  std::string s;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(keys[i]);
  }
  return s;
}

// True when SQLite found the file damaged (a page it read makes no sense).
bool damaged(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// The meta value, or nullopt when it is missing; *damage is set when the
// read found the file damaged rather than the value absent.
std::optional<std::string> meta_value(sqlite3* db, const char* name, std::string* damage) {
  Statement st(db, "SELECT value FROM meta WHERE name = ?1");
  if (!st.ok()) return std::nullopt;
  st.bind_text(1, name);
  if (int rc = st.step(); rc != SQLITE_ROW) {
    // *damage is left alone when the row is merely missing, so a caller can make several reads
    // with one string and test it once afterwards.
    if (damaged(rc) && damage) *damage = sqlite3_errmsg(db);
    return std::nullopt;
  }
  const unsigned char* t = sqlite3_column_text(st.get(), 0);
  return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

// The tables and the meta values of a data file, in one transaction; a
// second maker (two processes on one empty file) finds them made.
bool make_tables(sqlite3* db, int record_length, const KeyLayout& keys, std::string* msg) {
  // IMMEDIATE takes the write lock before anything is looked at, so two makers cannot both be
  // halfway through. msg must not be null here, because the insert loop writes through it.
  if (!exec(db, "BEGIN IMMEDIATE", msg)) return false;
  bool ok = exec(db,
                 "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY, key BLOB NOT NULL UNIQUE,"
                 " data BLOB NOT NULL)",
                 msg);
  // Prepared only after the CREATE statements have run, since it names the meta table. OR IGNORE
  // keeps the values an earlier maker wrote; open then compares those with what its caller asked
  // for.
  Statement ins(db, "INSERT OR IGNORE INTO meta(name, value) VALUES (?1, ?2)");
  for (auto [k, v] : {std::pair<const char*, std::string>{"format", kFormat},
                      {"record_length", std::to_string(record_length)},
                      {"key_fields", layout_text(keys)}}) {
    if (!ok) break;
    // One statement serves all three rows, so it has to be reset before it can take new values and
    // step again.
    sqlite3_reset(ins.get());
    ins.bind_text(1, k);
    ins.bind_text(2, v);
    if (ins.step() != SQLITE_DONE) *msg = sqlite3_errmsg(db), ok = false;
  }
  if (ok) return exec(db, "COMMIT", msg);
  // Passes no message string, so msg keeps the fault that caused the rollback.
  exec(db, "ROLLBACK", nullptr);
  return false;
}

}  // namespace

// Creates the file if need be, then runs the same checks on new and existing files: tables, format
// mark, records table, record length, key layout. The order matters for the message, since a
// foreign file is named as such before its lengths are compared.
std::unique_ptr<DataStore> DataStore::open(const std::filesystem::path& path, int record_length,
                                           const KeyLayout& keys, std::string* error) {
  std::string name = path.string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Length 0 means "take what the file says", which leaves nothing to create a new file from.
    if (record_length == 0) {
      if (error) *error = name + ": no such data file";
      return nullptr;
    }
    auto make = [&](sqlite3* fresh, std::string* msg) { return make_tables(fresh, record_length, keys, msg); };
    if (!create_whole(path, make, error)) return nullptr;
  }
  sqlite3* db = open_sqlite(path, error);
  if (!db) return nullptr;
  // From here the store owns the connection, so each early return closes it through the
  // destructor. The statements below are declared later and are therefore destroyed before the
  // store.
  auto store = std::unique_ptr<DataStore>(new DataStore);
  store->db_ = db;
  store->name_ = name;
  store->record_length_ = record_length;
  store->keys_ = keys;

  auto bad = [&](const std::string& what) {
    if (error) *error = name + ": " + what;
    return nullptr;
  };
  // Collects damage reports from the meta reads below; while it stays empty, a missing value means
  // absent and not unreadable.
  std::string msg;
  Statement tables(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!tables.ok() || tables.step() != SQLITE_ROW) return bad("cannot read the schema");
  if (sqlite3_column_int(tables.get(), 0) == 0) {
    // An empty file someone left (ours come whole): the tables go in in place.
    if (record_length == 0) return bad("not a minibbs data file (it holds no tables)");
    if (!make_tables(db, record_length, keys, &msg)) return bad("cannot create (" + msg + ")");
  }
  auto format = meta_value(db, "format", &msg);
  if (!msg.empty()) return bad("damaged (" + msg + ")");
  if (!format || *format != kFormat) return bad("not a minibbs data file (no or another format mark)");
  // Preparing the statement is the whole test: it fails if the table or one of the three columns
  // is missing. No row is read.
  Statement probe(db, "SELECT id, key, data FROM records LIMIT 0");
  if (!probe.ok()) return bad("not a minibbs data file (no records table)");
  // Adopts the file's own length and layout. The comparisons further down still run and now check
  // that the stored text is in its plain form: "128x" is read as 128, but "128" differs from
  // "128x", so the file is refused.
  if (record_length == 0) {
    auto stored_length = meta_value(db, "record_length", &msg);
    auto stored_keys = meta_value(db, "key_fields", &msg);
    int n = stored_length ? std::atoi(stored_length->c_str()) : 0;
    if (!msg.empty()) return bad("damaged (" + msg + ")");
    if (n <= 0 || !stored_keys) return bad("not a minibbs data file (no record length)");
    record_length = n;
    store->record_length_ = n;
    KeyLayout k;
    // For "30,25" the first pass reads 30 up to the comma at 2, the second starts at 3 and reads
    // 25 up to the end at 5, and pos becomes 6, which ends the loop. An empty text gives the
    // single size 0, whose text "0" fails the layout comparison below.
    for (std::size_t pos = 0; pos <= stored_keys->size();) {
      std::size_t comma = stored_keys->find(',', pos);
      if (comma == std::string::npos) comma = stored_keys->size();
      k.push_back(std::atoi(stored_keys->substr(pos, comma - pos).c_str()));
      pos = comma + 1;
    }
    store->keys_ = k;
  }
  auto length = meta_value(db, "record_length", &msg);
  if (!length || *length != std::to_string(record_length))
    return bad("holds records of " + (length ? *length : std::string("unknown")) +
               " bytes, but " + std::to_string(record_length) + " were asked for");
  auto layout = meta_value(db, "key_fields", &msg);
  if (!msg.empty()) return bad("damaged (" + msg + ")");
  if (!layout || *layout != layout_text(store->keys_))
    return bad("has the key fields " + (layout ? *layout : std::string("unknown")) + ", expected " +
               layout_text(store->keys_));
  return store;
}

// The statements go first, because sqlite3_close refuses to close a connection that still has
// some. Slots never used are null, which sqlite3_finalize ignores.
DataStore::~DataStore() {
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// Always returns false, so a caller can return its result directly. It has to run straight after
// the failing call, since SQLite keeps the code and message of the latest call on the connection
// only.
bool DataStore::fail(std::string* error, const char* what) {
  // The whole file is not checked at open (that would read all of it), so a
  // damaged page deep in the file is first met here: say so plainly.
  if (error)
    *error = name_ + ": " + what + (damaged(sqlite3_extended_errcode(db_)) ? ", the file is damaged (" : " (") +
             sqlite3_errmsg(db_) + ")";
  return false;
}

// insert, update and erase ask this before they touch a statement; put and count do not. After
// fail_next_writes(2) the next two such calls fail and the third goes through. The text comes from
// sqlite3_errstr because the connection itself has no error to report.
bool DataStore::injected_failure(std::string* error, const char* what) {
  if (injected_failures_ == 0) return false;
  --injected_failures_;
  if (error) *error = name_ + ": " + what + " (" + sqlite3_errstr(SQLITE_IOERR) + ")";
  return true;
}

namespace {

constexpr char kKeySeparator = '\x1f';  // between the key fields of a record's key

// The rows of a user's records: the key is the user-id's alone, or starts
// with it and the separator. ?1 the key, ?2 the prefix's length, ?3 the prefix.
constexpr const char* kUserRows = "key = ?1 OR substr(key, 1, ?2) = ?3";

// For "bob" the key is "BOB" and the prefix is "BOB" plus the separator, 4 bytes. That matches the
// records "BOB" and "BOB", separator, "MAIL", but not "BOBBY". Both are bound as blobs, because
// SQLite never finds a TEXT value equal to a BLOB one.
struct UserKey {
  explicit UserKey(std::string_view userid) : key(ascii::upper(userid)), prefix(key + kKeySeparator) {}
  void bind(Statement& st) const {
    st.bind_blob(1, key.data(), key.size());
    sqlite3_bind_int(st.get(), 2, int(prefix.size()));
    st.bind_blob(3, prefix.data(), prefix.size());
  }
  // key must stay declared before prefix: members are initialised in this order and prefix is
  // built from key.
  std::string key, prefix;
};

// The first key field's size of the data file attached as `schema`; 0 when
// it is no data file of ours.
int first_key_field(sqlite3* db, const std::string& schema) {
  // A schema name cannot be a bound parameter, so it becomes part of the SQL text. A missing meta
  // table makes the prepare fail and a missing row gives NULL; both end in 0.
  Statement st(db, ("SELECT (SELECT value FROM " + schema + ".meta WHERE name = 'format'), (SELECT value FROM " +
                    schema + ".meta WHERE name = 'key_fields')").c_str());
  if (!st.ok() || st.step() != SQLITE_ROW) return 0;
  const unsigned char* format = sqlite3_column_text(st.get(), 0);
  const unsigned char* keys = sqlite3_column_text(st.get(), 1);
  if (!format || !keys || std::strcmp(reinterpret_cast<const char*>(format), kFormat) != 0) return 0;
  // atoi stops at the comma, so "30,25" gives 30.
  return std::atoi(reinterpret_cast<const char*>(keys));
}

}  // namespace

long DataStore::count_user_records(std::string_view userid, std::string* error) {
  // Built afresh for each call and not kept in statements_, unlike the statements of the record
  // operations below.
  Statement st(db_, (std::string("SELECT count(*) FROM records WHERE ") + kUserRows).c_str());
  UserKey(userid).bind(st);
  if (!st.ok() || st.step() != SQLITE_ROW) {
    if (error) *error = name_ + ": cannot count records (" + sqlite3_errmsg(db_) + ")";
    return -1;
  }
  return long(sqlite3_column_int64(st.get(), 0));
}

// Works on the caller's connection and without a DataStore, reading the matching rows first and
// then rewriting each one's key and leading user-id. On a false return some rows may have been
// changed already; undoing them is up to the caller's transaction.
bool DataStore::move_user_records(sqlite3* db, const std::string& schema, const std::string& file_name,
                                  std::string_view from, std::string_view to, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = file_name + what;
    return false;
  };
  const std::size_t userid_size = std::size_t(kUserKey[0]);
  if (first_key_field(db, schema) != int(userid_size)) return true;  // nothing of a user's
  struct Row {
    int64_t id;
    std::string key;
    std::vector<uint8_t> data;
  };
  // All rows are gathered and the SELECT is ended by its block before the first UPDATE. Changing
  // keys while a scan of the same table runs could make it skip a row or meet one twice.
  std::vector<Row> rows;
  const UserKey old_key(from);
  {
    Statement st(db, ("SELECT id, key, data FROM " + schema + ".records WHERE " + kUserRows).c_str());
    old_key.bind(st);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      Row r;
      r.id = sqlite3_column_int64(st.get(), 0);
      const auto* k = static_cast<const char*>(sqlite3_column_blob(st.get(), 1));
      r.key.assign(k ? k : "", std::size_t(sqlite3_column_bytes(st.get(), 1)));
      const auto* d = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 2));
      r.data.assign(d, d + sqlite3_column_bytes(st.get(), 2));
      rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return fail(std::string(": cannot read (") + sqlite3_errmsg(db) + ")");
  }
  const std::string new_key = ascii::upper(to);
  Statement update(db, ("UPDATE " + schema + ".records SET key = ?1, data = ?2 WHERE id = ?3").c_str());
  for (auto& r : rows) {
    // The memset below clears a full user-id field, so a shorter record would be overrun.
    if (r.data.size() < userid_size)
      return fail(": record " + std::to_string(r.id) + " is shorter than a user-id");
    // Clearing the whole field first leaves no tail of a longer old name behind. At most 29 of the
    // 30 bytes are then copied, so the last one stays NUL.
    std::memset(r.data.data(), 0, userid_size);
    std::memcpy(r.data.data(), to.data(), std::min(to.size(), userid_size - 1));
    // Only the user-id part is exchanged. Moving BOB to AMY turns "BOB", separator, "MAIL" into
    // "AMY", separator, "MAIL", and a bare "BOB" into "AMY".
    const std::string key = new_key + r.key.substr(old_key.key.size());
    sqlite3_reset(update.get());
    update.bind_blob(1, key.data(), key.size());
    update.bind_blob(2, r.data.data(), r.data.size());
    sqlite3_bind_int64(update.get(), 3, r.id);
    const int rc = update.step();
    // The key column is UNIQUE, so this means another row has the new key. A change of letter case
    // alone gives the row its own key again and does not clash.
    if (rc == SQLITE_CONSTRAINT) return fail(" holds a record for \"" + std::string(to) + "\" already");
    if (rc != SQLITE_DONE) return fail(std::string(": cannot move a record (") + sqlite3_errmsg(db) + ")");
  }
  return true;
}

// With {30, 25}, "bob" at offset 0 and "mail" at offset 30 give "BOB", separator, "MAIL". p must
// have room for all the fields, 55 bytes here. An empty field adds no characters but keeps its
// separator.
std::string DataStore::key_of(const uint8_t* p) const {
  std::string key;
  std::size_t offset = 0;
  for (std::size_t f = 0; f < keys_.size(); ++f) {
    if (f) key += kKeySeparator;
    const uint8_t* field = p + offset;
    // The size limit ends a field that is filled to its last byte and has no NUL.
    for (int i = 0; i < keys_[f] && field[i] != 0; ++i) {
      uint8_t c = field[i];
      key += ascii::upper(char(c));
    }
    // Steps over the field's full size, not its text length, since the fields lie at fixed
    // offsets.
    offset += std::size_t(keys_[f]);
  }
  return key;
}

namespace {

// Indexed by StatementKind, so the order must follow the enum. The put statement updates a
// clashing row in place, so that row keeps its id.
constexpr const char* kStatementText[] = {
    "SELECT id, data FROM records WHERE key = ?1",
    "INSERT INTO records(key, data) VALUES (?1, ?2)",
    "UPDATE records SET key = ?1, data = ?2 WHERE id = ?3",
    "DELETE FROM records WHERE id = ?1",
    "INSERT INTO records(key, data) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET data = excluded.data",
    "SELECT count(*) FROM records",
};
// Catches a text added or dropped on one side only; it cannot notice two that changed places.
static_assert(std::size(kStatementText) == std::size_t(DataStore::kStatementCount));

}  // namespace

sqlite3_stmt* DataStore::statement(StatementKind kind) {
  // A reference to the slot, so the prepare below fills the cache directly. A failed prepare
  // leaves it null, and the next call tries again.
  sqlite3_stmt*& s = statements_[std::size_t(kind)];
  if (!s) sqlite3_prepare_v3(db_, kStatementText[kind], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  return s;
}

// key must be in the form key_of gives, because the bytes are compared exactly. A miss leaves
// *error as it was, so a caller who wants to tell it from a failure has to pass in an empty
// string.
std::optional<DataStore::Found> DataStore::find(std::string_view key, std::string* error) {
  Use st(statement(kFind));
  if (!st.ok()) {
    fail(error, "cannot read");
    return std::nullopt;
  }
  st.bind_blob(1, key.data(), key.size());
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    fail(error, "cannot read");
    return std::nullopt;
  }
  Found f;
  f.id = sqlite3_column_int64(st.get(), 0);
  const void* blob = sqlite3_column_blob(st.get(), 1);
  int n = sqlite3_column_bytes(st.get(), 1);
  // Callers may count on data having exactly record_length() bytes, so a row of another size is an
  // error and not a hit.
  if (n != record_length_) {
    if (error)
      *error = name_ + ": record " + std::to_string(f.id) + " holds " + std::to_string(n) +
               " bytes instead of " + std::to_string(record_length_);
    return std::nullopt;
  }
  f.data.resize(std::size_t(n));
  if (n) std::memcpy(f.data.data(), blob, std::size_t(n));
  return f;
}

bool DataStore::insert(const uint8_t* record, std::string* error, int64_t* id) {
  if (injected_failure(error, "cannot insert")) return false;
  // The key is always computed from the record being written, which keeps the key column in step
  // with the bytes in data.
  std::string key = key_of(record);
  Use st(statement(kInsert));
  if (!st.ok()) return fail(error, "cannot insert");
  st.bind_blob(1, key.data(), key.size());
  st.bind_blob(2, record, std::size_t(record_length_));
  int rc = st.step();
  if (rc == SQLITE_CONSTRAINT) {
    if (error) *error = name_ + ": a record with this key exists already";
    return false;
  }
  if (rc != SQLITE_DONE) return fail(error, "cannot insert");
  // Has to be read before another insert on this connection replaces it.
  if (id) *id = sqlite3_last_insert_rowid(db_);
  return true;
}

bool DataStore::update(int64_t id, const uint8_t* record, std::string* error) {
  if (injected_failure(error, "cannot update")) return false;
  std::string key = key_of(record);
  Use st(statement(kUpdate));
  if (!st.ok()) return fail(error, "cannot update");
  st.bind_blob(1, key.data(), key.size());
  st.bind_blob(2, record, std::size_t(record_length_));
  sqlite3_bind_int64(st.get(), 3, id);
  int rc = st.step();
  // A record that keeps its key does not clash with itself; only another row's key leads here.
  if (rc == SQLITE_CONSTRAINT) {
    if (error) *error = name_ + ": the new key belongs to another record";
    return false;
  }
  if (rc != SQLITE_DONE) return fail(error, "cannot update");
  // An UPDATE that matches no row still ends in SQLITE_DONE, so the change count is the only sign
  // that the id no longer exists.
  if (sqlite3_changes(db_) != 1) {
    if (error) *error = name_ + ": the current record has gone";
    return false;
  }
  return true;
}

bool DataStore::erase(int64_t id, std::string* error) {
  if (injected_failure(error, "cannot delete")) return false;
  Use st(statement(kErase));
  if (!st.ok()) return fail(error, "cannot delete");
  sqlite3_bind_int64(st.get(), 1, id);
  if (st.step() != SQLITE_DONE) return fail(error, "cannot delete");
  // As in update, deleting an id that is not there counts as done for SQLite and shows only here.
  if (sqlite3_changes(db_) != 1) {
    if (error) *error = name_ + ": the current record has gone";
    return false;
  }
  return true;
}

// When the key exists, only data is replaced. As keys are upper-cased, a record for "Bob"
// overwrites the one stored for "BOB", and the new spelling is kept in data.
bool DataStore::put(const uint8_t* record, std::string* error) {
  std::string key = key_of(record);
  Use st(statement(kPut));
  if (!st.ok()) return fail(error, "cannot write");
  st.bind_blob(1, key.data(), key.size());
  st.bind_blob(2, record, std::size_t(record_length_));
  if (st.step() != SQLITE_DONE) return fail(error, "cannot write");
  return true;
}

long DataStore::count(std::string* error) {
  Use st(statement(kCount));
  // count(*) yields a row even for an empty table, so 0 is a real answer and -1 always a failure.
  if (!st.ok() || st.step() != SQLITE_ROW) {
    fail(error, "cannot count");
    return -1;
  }
  return long(sqlite3_column_int64(st.get(), 0));
}

}  // namespace minibbs::storage
