// Data files and the generic database as a module uses them: lookups,
// the current record, inserts, updates, deletes, keys, lengths, durability
// and files that are not ours.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <string>

#include "minibbs/channels/host_state.h"
#include "minibbs/storage/data_store.h"
#include "tests/host/host_fixture.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using testing_support::BbsDriver;
namespace svc = minibbs::svc;

constexpr int16_t kLen = 40;  // 30-byte user-id, then 10 bytes of payload

// strncpy copies at most 29 bytes into the zeroed array, so byte 29 stays 0 and the user-id is
// terminated however long the name is. Bytes 30 to 39 all hold the same fill, which is why the
// tests look at byte 30 alone.
struct Rec {
  uint8_t b[kLen] = {};
  Rec(const char* userid, char fill) {
    std::strncpy(reinterpret_cast<char*>(b), userid, 29);
    std::memset(b + 30, fill, kLen - 30);
  }
  char payload() const { return char(b[30]); }
};

// The svc calls name no file: they act on the selected one, so SetUp selects TEST.DAT and a test
// that selects another file has to restore this one before it goes on.
class DataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file = svc::open_data_file("TEST.DAT", kLen);
    ASSERT_NE(file, nullptr);
    svc::select_data_file(file);
  }
  // Looks up on key 0 with operation 5, the one pair OnlyKeyZeroEqualIsServed shows to be
  // answered. The result is 1 for a hit and 0 for a miss; a null buffer sends the record to
  // file->record.
  int16_t find(void* buffer, const char* key) { return svc::find_equal(buffer, key, 0, 5); }
  BbsDriver d{Flavour::server};
  bbs::data_file* file = nullptr;
};

TEST_F(DataFile, MissChangesNoBufferAndHitFillsTheGivenOne) {
  Rec a("Alice", 'a');
  ASSERT_EQ(svc::insert_record(a.b), 1);
  Rec canary("canary", '#');
  // Set after the insert, so that whatever the insert leaves in the own buffer cannot be mistaken
  // for the effect of a lookup.
  std::memset(file->record, '#', kLen);
  EXPECT_EQ(find(canary.b, "Nobody"), 0);
  EXPECT_EQ(canary.payload(), '#');
  EXPECT_EQ(file->record[0], '#') << "a miss leaves the own buffer too";
  EXPECT_EQ(find(canary.b, "Alice"), 1);
  EXPECT_EQ(std::memcmp(canary.b, a.b, kLen), 0);
  EXPECT_EQ(file->record[0], '#') << "a hit into a given buffer leaves the own buffer";
  EXPECT_EQ(find(nullptr, "Alice"), 1);
  EXPECT_EQ(std::memcmp(file->record, a.b, kLen), 0);
}

TEST_F(DataFile, UserIdKeysIgnoreCase) {
  Rec a("Alice", 'a');
  ASSERT_EQ(svc::insert_record(a.b), 1);
  EXPECT_EQ(find(nullptr, "aLICE"), 1);
  // Differs from the stored key in case only, and carries another payload so that an overwrite
  // would show as 'b'.
  Rec dup("ALICE", 'b');
  EXPECT_EQ(svc::insert_record(dup.b), 0) << "a duplicate key is refused";
  EXPECT_EQ(d.host().record_count("TEST.DAT"), 1);
  ASSERT_EQ(find(nullptr, "alice"), 1);
  EXPECT_EQ(char(file->record[30]), 'a') << "the refused insert changed nothing";
}

TEST_F(DataFile, UpdateAndDeleteActOnTheCurrentRecord) {
  Rec a("Alice", 'a'), b("Bob", 'b');
  ASSERT_EQ(svc::insert_record(a.b), 1);
  ASSERT_EQ(svc::insert_record(b.b), 1);
  ASSERT_EQ(find(nullptr, "alice"), 1);
  // A null argument to update_record means the own buffer, so editing file->record after a find
  // and updating with null is the read, change, write-back cycle.
  file->record[30] = 'A';
  EXPECT_EQ(svc::update_record(nullptr), 1);
  EXPECT_EQ(d.host().read_record("TEST.DAT", "ALICE")->at(30), 'A');
  EXPECT_EQ(d.host().read_record("TEST.DAT", "Bob")->at(30), 'b');

  ASSERT_EQ(find(nullptr, "bob"), 1);
  EXPECT_EQ(svc::delete_record(), 1);
  EXPECT_FALSE(d.host().read_record("TEST.DAT", "Bob"));
  EXPECT_EQ(svc::delete_record(), 0) << "nothing is current after a delete";
  EXPECT_EQ(d.host().record_count("TEST.DAT"), 1);
}

// A miss has to clear the current record. If Alice stayed current after the failed search for
// Carol, the update below would write Carol's data over her record.
TEST_F(DataFile, MissLeavesNoCurrentRecordToOverwrite) {
  Rec a("Alice", 'a');
  ASSERT_EQ(svc::insert_record(a.b), 1);
  ASSERT_EQ(find(nullptr, "Alice"), 1);
  EXPECT_EQ(find(nullptr, "Carol"), 0);
  Rec c("Carol", 'c');
  EXPECT_EQ(svc::update_record(c.b), 0);
  EXPECT_EQ(svc::delete_record(), 0);
  EXPECT_EQ(d.host().read_record("TEST.DAT", "Alice")->at(30), 'a');
}

TEST_F(DataFile, UpdateToAKeyOfAnotherRecordIsRefused) {
  Rec a("Alice", 'a'), b("Bob", 'b');
  ASSERT_EQ(svc::insert_record(a.b), 1);
  ASSERT_EQ(svc::insert_record(b.b), 1);
  ASSERT_EQ(find(nullptr, "Alice"), 1);
  // Alice is current, but this key equals Bob's once case is ignored; accepting it would leave two
  // records with one key.
  Rec clash("BOB", 'x');
  EXPECT_EQ(svc::update_record(clash.b), 0);
  EXPECT_EQ(d.host().read_record("TEST.DAT", "bob")->at(30), 'b');
}

TEST_F(DataFile, WritesOfAnotherLengthAreRefusedAndLogged) {
  Rec a("Alice", 'a');
  // Drops the lines logged so far, so that the count below covers just the two refused writes, of
  // 39 and of 41 bytes. The good insert between them must log nothing.
  d.discard_log();
  EXPECT_EQ(svc::insert_record_len(a.b, kLen - 1), 0);
  EXPECT_EQ(d.host().record_count("TEST.DAT"), 0);
  ASSERT_EQ(svc::insert_record_len(a.b, kLen), 1);
  EXPECT_EQ(svc::update_record_len(a.b, kLen + 1), 0);
  auto log = d.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("TEST.DAT holds records of 40 bytes; a write of 39 was refused"), std::string::npos) << log[0];
}

TEST_F(DataFile, InjectedWriteFailuresActLikeADiskErrorAndWearOff) {
  Rec a("Alice", 'a'), b("Bob", 'b');
  ASSERT_EQ(svc::insert_record(a.b), 1);
  EXPECT_FALSE(d.host().fail_next_writes("NONE.DAT", 1)) << "no such file is open";
  // The count is used up by write attempts: one insert, one update and one delete take it from 3
  // to 0. The finds in between do not consume it, so the next insert goes through.
  ASSERT_TRUE(d.host().fail_next_writes("TEST.DAT", 3));
  d.discard_log();
  EXPECT_EQ(svc::insert_record(b.b), 0);
  ASSERT_EQ(find(nullptr, "Alice"), 1) << "reads are not affected";
  file->record[30] = 'A';
  EXPECT_EQ(svc::update_record(nullptr), 0);
  // Finds Alice again so that the delete has a current record whatever the failed update left
  // behind; without one it would return 0 for the wrong reason and log no disk error.
  ASSERT_EQ(find(nullptr, "Alice"), 1);
  EXPECT_EQ(svc::delete_record(), 0);
  const std::vector<std::string> log = d.log();
  ASSERT_EQ(log.size(), 3u);
  const char* verbs[] = {"insert", "update", "delete"};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(log[i].find(std::string("TEST.DAT: cannot ") + verbs[i] + " (disk I/O error)"), std::string::npos)
        << log[i];
  // The 'A' was set in the own buffer only; the stored record keeps its 'a' because the update
  // failed.
  EXPECT_EQ(d.host().read_record("TEST.DAT", "Alice")->at(30), 'a');
  EXPECT_EQ(d.host().record_count("TEST.DAT"), 1);

  EXPECT_EQ(svc::insert_record(b.b), 1) << "three failures were asked for, not four";
  ASSERT_EQ(find(nullptr, "Alice"), 1);
  EXPECT_EQ(svc::delete_record(), 1);
}

TEST_F(DataFile, OnlyKeyZeroEqualIsServed) {
  Rec a("Alice", 'a');
  ASSERT_EQ(svc::insert_record(a.b), 1);
  // Alice exists, so 0 here comes from the key number, and in the next line from the operation,
  // not from a missing record.
  EXPECT_EQ(svc::find_equal(nullptr, "Alice", 1, 5), 0);
  EXPECT_EQ(svc::find_equal(nullptr, "Alice", 0, 6), 0);
}

TEST_F(DataFile, SelectionsRestoreInOrderAndStayBounded) {
  bbs::data_file* other = svc::open_data_file("OTHER.DAT", kLen);
  Rec a("Alice", 'a');
  ASSERT_EQ(svc::insert_record(a.b), 1);  // into TEST.DAT
  // Selecting keeps the previous selection for restore_data_file, which brings TEST.DAT back two
  // lines down.
  svc::select_data_file(other);
  EXPECT_EQ(find(nullptr, "Alice"), 0);
  svc::restore_data_file();
  EXPECT_EQ(find(nullptr, "Alice"), 1);
  // Alternates the two files, so each call changes the selection. The stack has to forget old
  // entries rather than grow to 1000.
  for (int i = 0; i < 1000; ++i) svc::select_data_file(i % 2 ? file : other);
  EXPECT_LE(minibbs::detail::g_active->data_stack.size(), minibbs::kSelectionDepth);
  // Once the stack is empty, a further restore must leave some file current instead of clearing
  // the selection.
  for (int i = 0; i < 1000; ++i) svc::restore_data_file();  // more restores than kept: harmless
  EXPECT_NE(minibbs::detail::g_active->current_data, nullptr);
}

// The stack's ring past its depth: the newest entries come back newest
// first, and dropping a closed file's entries keeps the others' order.
TEST(SelectionStack, ForgetsTheOldestAndDropsInOrder) {
  // Only the addresses serve as entries; the values are never read. Subtracting the array's start
  // from a popped pointer gives back its index.
  int items[40];
  minibbs::SelectionStack<int> stack;
  for (int& i : items) stack.push(&i);  // wraps the ring more than once
  ASSERT_EQ(stack.size(), minibbs::kSelectionDepth);
  stack.erase(&items[30]);
  stack.erase(&items[0]);  // forgotten already: nothing to drop
  std::vector<int> order;
  while (!stack.empty()) order.push_back(int(stack.pop() - items));
  std::vector<int> expected;
  // Of the pushes 0 to 39 the newest 16 are kept, 24 to 39. With 30 erased, 39 down to 31 and then
  // 29 down to 24 remain. The 24 is 40 less the stack's depth, so it has to change if
  // kSelectionDepth does.
  for (int i = 39; i >= 24; --i)
    if (i != 30) expected.push_back(i);
  EXPECT_EQ(order, expected);
  // A ring that has wrapped, lost an entry from its middle and been emptied must still take and
  // return a new one.
  stack.push(&items[5]);
  EXPECT_EQ(stack.pop(), &items[5]);
}

// Tries both ways to a closed file: through the selection made in SetUp, and by selecting the old
// pointer again. Each has to end in 0, for a read and for a write.
TEST_F(DataFile, ClosedFileServesNothing) {
  Rec a("Alice", 'a');
  ASSERT_EQ(svc::insert_record(a.b), 1);
  svc::close_data_file(file);
  EXPECT_EQ(find(nullptr, "Alice"), 0);
  svc::select_data_file(file);
  EXPECT_EQ(svc::insert_record(a.b), 0);
}

TEST(GenericDatabase, KeyIsUserIdAndModuleNameWithoutRegardToCase) {
  BbsDriver d(Flavour::program);
  bbs::data_file* generic = minibbs::detail::g.generic_database;
  ASSERT_NE(generic, nullptr);
  ASSERT_EQ(generic->record_length, 1024);
  svc::select_data_file(generic);
  // The records are zero-filled, so the names copied in without a terminator are still followed by
  // 0. The '#' fill in got shows that the lookup really wrote byte 100.
  std::vector<uint8_t> rec(1024, 0), other(1024, 0), got(1024, '#');
  std::memcpy(rec.data(), "Sysop", 5);
  std::memcpy(rec.data() + 30, "ZAPMOD", 6);
  rec[100] = 1;
  std::memcpy(other.data(), "Sysop", 5);
  std::memcpy(other.data() + 30, "OTHER", 5);
  other[100] = 2;
  ASSERT_EQ(svc::insert_record_len(rec.data(), 1024), 1);
  ASSERT_EQ(svc::insert_record_len(other.data(), 1024), 1) << "another module name is another key";
  // The key is the first 55 bytes of a record: 30 for the user-id, then 25 for the module name at
  // offset 30.
  std::vector<uint8_t> key(55, 0);
  std::memcpy(key.data(), "SYSOP", 5);
  std::memcpy(key.data() + 30, "zapmod", 6);
  ASSERT_EQ(svc::find_equal(got.data(), key.data(), 0, 5), 1);
  EXPECT_EQ(got[100], 1);
  EXPECT_EQ(d.host().read_record(minibbs::storage::kGenericDatabaseFile, "sysop", "Other")->at(100), 2);
}

TEST(DataFileDurability, RecordsSurviveARestart) {
  BbsDriver d(Flavour::server);  // for its temporary directory
  auto dir = d.data_dir().parent_path() / "restart";
  Rec a("Alice", 'a');
  // The host is local to the loop body, so the first one is destroyed before the second opens the
  // same directory; the second run can find the data only on disk.
  for (int run = 0; run < 2; ++run) {
    minibbs::HostOptions o;
    o.data_dir = dir;
    o.log = [](std::string_view) {};
    minibbs::Host h(o);
    std::string error;
    if (run == 0) {
      ASSERT_TRUE(h.create_account("Alice", {"NORMAL"}, false, &error)) << error;
      ASSERT_TRUE(h.write_record(minibbs::storage::kGenericDatabaseFile, std::vector<uint8_t>(1024, 7), &error)) << error;
    } else {
      EXPECT_TRUE(h.find_account("ALICE"));
      EXPECT_EQ(h.record_count(minibbs::storage::kGenericDatabaseFile), 1);
    }
  }
}

TEST(DataFileDurability, ModuleFileSurvivesReopening) {
  BbsDriver d(Flavour::server);
  auto path = d.data_dir() / "KEEP.DAT";
  Rec a("Alice", 'a');
  std::string error;
  {
    auto s = minibbs::storage::DataStore::open(path, kLen, minibbs::storage::kUserKey, &error);
    ASSERT_TRUE(s) << error;
    ASSERT_TRUE(s->insert(a.b, &error)) << error;
  }
  // The first store went out of scope with its block, so this open reads what reached the file,
  // not anything held in memory.
  auto s = minibbs::storage::DataStore::open(path, kLen, minibbs::storage::kUserKey, &error);
  ASSERT_TRUE(s) << error;
  auto found = s->find(s->key_of(a.b), &error);
  ASSERT_TRUE(found) << error;
  EXPECT_EQ(found->data[30], 'a');
}

TEST(DataFileSharing, AnotherConnectionSeesWritesAtOnce) {
  // The server and "minibbs deluser" work on the same files at the same time.
  BbsDriver d(Flavour::server);
  auto path = d.data_dir() / "SHARED.DAT";
  std::string error;
  auto server = minibbs::storage::DataStore::open(path, kLen, minibbs::storage::kUserKey, &error);
  auto tool = minibbs::storage::DataStore::open(path, kLen, minibbs::storage::kUserKey, &error);
  ASSERT_TRUE(server && tool) << error;
  Rec a("Alice", 'a');
  ASSERT_TRUE(server->insert(a.b, &error)) << error;
  auto found = tool->find(tool->key_of(a.b), &error);
  ASSERT_TRUE(found) << error;
  ASSERT_TRUE(tool->erase(found->id, &error)) << error;
  EXPECT_FALSE(server->find(server->key_of(a.b), &error));
  // A find that returns nothing is a plain miss only if the error text is empty; a failed read
  // would fill it.
  EXPECT_EQ(error, "");
}

struct DurabilityCase {
  const char* description;
  const char* settings;  // run on a fresh connection of a new file
  const char* fault;     // what durability_fault says; "" = durable
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const DurabilityCase& c, std::ostream* os) { *os << c.description; }

class Durability : public ::testing::TestWithParam<DurabilityCase> {};

TEST_P(Durability, SettingsAreReadBackFromTheConnection) {
  BbsDriver d(Flavour::server);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.data_dir() / "RAW.DAT").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, GetParam().settings, nullptr, nullptr, nullptr), SQLITE_OK);
  // Checked on the connection that ran the settings, because SQLite keeps synchronous per
  // connection; a newly opened one would report its default.
  EXPECT_EQ(minibbs::storage::durability_fault(db), GetParam().fault);
  sqlite3_close(db);
}

// Both settings are needed: a new SQLite file starts in journal mode delete, which FULL alone does
// not change. SQLite numbers NORMAL 1, FULL 2 and EXTRA 3, and the last case shows that a level
// above FULL is accepted too.
const DurabilityCase kDurability[] = {
    {"RollbackJournal", "PRAGMA synchronous=FULL", "the journal mode is delete, not wal"},
    {"WalWithSynchronousNormal", "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL",
     "synchronous is 1, not FULL (2)"},
    {"WalWithSynchronousFull", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", ""},
    {"WalWithSynchronousExtra", "PRAGMA journal_mode=WAL; PRAGMA synchronous=EXTRA", ""},
};
// The description becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(DataFile, Durability, ::testing::ValuesIn(kDurability),
                         [](const auto& i) { return std::string(i.param.description); });

TEST(Durability, AConnectionThatCannotBeMadeDurableIsRefused) {
  // An in-memory database keeps its own journal mode whatever is asked.
  std::string error;
  EXPECT_EQ(minibbs::storage::open_sqlite(":memory:", &error), nullptr);
  // The doubled colon is right: the name ":memory:" ends in one, and the separator adds another.
  EXPECT_EQ(error, ":memory:: writes cannot be made durable (the journal mode is memory, not wal)");
}

TEST(Durability, EveryFileTheHostKeepsIsInWalMode) {
  BbsDriver d(Flavour::server);
  // Creates TEST.DAT, so that a file opened on behalf of a module is checked beside the host's own
  // two.
  ASSERT_NE(svc::open_data_file("TEST.DAT", kLen), nullptr);
  for (const char* name : {"accounts.db", minibbs::storage::kGenericDatabaseFile, "TEST.DAT"}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((d.data_dir() / name).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The journal mode lives in the file; a fresh connection reads it back.
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal") << name;
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

// plant prepares the file at the given path before the store opens it with record_length.
struct OpenCase {
  const char* description;
  std::function<void(const std::filesystem::path&)> plant;
  int record_length;
  const char* error;  // after "<path>: "
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.description; }

class ForeignFiles : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ForeignFiles, ErrorNamesTheFile) {
  BbsDriver d(Flavour::server);
  auto path = d.data_dir() / "X.DAT";
  GetParam().plant(path);
  std::string error;
  EXPECT_FALSE(minibbs::storage::DataStore::open(path, GetParam().record_length, minibbs::storage::kUserKey, &error));
  // rfind with position 0 can match only at the very start, so this tests that the message begins
  // with the path.
  EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// Goes to SQLite directly, creating the file if there is none, so nothing that DataStore puts into
// a new file gets in.
void plant_sql(const std::filesystem::path& p, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Each case gets one check further: not SQLite at all, SQLite without our marks, ours with another
// record length, and ours with the right length but no table.
const OpenCase kForeign[] = {
    {"TextFile", [](const auto& p) { write_file(p, std::string(600, 'x')); }, 40,
     "not a minibbs database (file is not a database)"},
    {"OtherSqliteDatabase", [](const auto& p) { plant_sql(p, "CREATE TABLE t(a)"); }, 40,
     "not a minibbs data file"},
    {"OtherRecordLength",
     [](const auto& p) {
       std::string e;
       // The returned store is discarded, so it is destroyed at the end of this statement and the
       // file is left behind with a length of 50.
       minibbs::storage::DataStore::open(p, 50, minibbs::storage::kUserKey, &e);
     },
     40, "holds records of 50 bytes, but 40 were asked for"},
    {"RecordsTableMissing",
     [](const auto& p) {
       std::string e;
       minibbs::storage::DataStore::open(p, 40, minibbs::storage::kUserKey, &e);
       plant_sql(p, "DROP TABLE records");
     },
     40, "not a minibbs data file (no records table)"},
};
INSTANTIATE_TEST_SUITE_P(DataFile, ForeignFiles, ::testing::ValuesIn(kForeign),
                         [](const auto& i) { return std::string(i.param.description); });

TEST(ForeignFiles, CorruptGenericDatabaseStopsTheHost) {
  BbsDriver d(Flavour::server);
  auto dir = d.data_dir().parent_path() / "corrupt";
  std::filesystem::create_directories(dir);
  write_file(dir / minibbs::storage::kGenericDatabaseFile, std::string(4096, '\x01'));
  minibbs::HostOptions o;
  o.data_dir = dir;
  try {
    minibbs::Host h(o);
    // Reached only if the constructor returned; a corrupt database must make it throw HostError.
    FAIL() << "the host started on a corrupt generic database";
  } catch (const minibbs::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("GENERIC.DAT: not a minibbs database"), std::string::npos) << e.what();
  }
}

// The open reads only the header, the schema and the meta values, so its cost
// does not grow with the file; damage deeper in the file is met by the read
// that reaches it, and that read says the file is damaged, naming it.
TEST(ForeignFiles, DamageDeepInTheFileIsReportedWhenRead) {
  BbsDriver d(Flavour::server);
  const auto path = d.data_dir() / "DEEP.DAT";
  std::string error;
  {
    auto store = minibbs::storage::DataStore::open(path, kLen, minibbs::storage::kUserKey, &error);
    ASSERT_TRUE(store) << error;
    // The names user0 to user2999 are distinct, so no insert is refused as a duplicate. The data
    // alone is 120,000 bytes, and the size check below wants more than 163,840; the rest comes
    // from what is stored around it.
    for (int i = 0; i < 3000; ++i) {
      Rec r(("user" + std::to_string(i)).c_str(), 'x');
      ASSERT_TRUE(store->insert(r.b, &error)) << error;
    }
  }
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 40u * 4096u) << "the records must reach well past the pages the open reads";
  {
    // Opening for both input and output keeps the content; output alone would truncate the file.
    // The garbage runs from the middle to the end, so the length stays the same and the first
    // pages stay intact. The store above is closed by then, so its writes are in the main file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(size / 2));
    const std::string garbage(std::size_t(size / 2), '\x5a');
    f.write(garbage.data(), std::streamsize(garbage.size()));
  }
  auto store = minibbs::storage::DataStore::open(path, kLen, minibbs::storage::kUserKey, &error);
  ASSERT_TRUE(store) << error;
  // Counting has to go through the damaged pages. It answers -1 for a failure, which keeps it
  // apart from 0 for an empty file.
  EXPECT_EQ(store->count(&error), -1);
  EXPECT_NE(error.find("DEEP.DAT"), std::string::npos) << error;
  EXPECT_NE(error.find("the file is damaged"), std::string::npos) << error;
}

}  // namespace
}  // namespace host_tests
