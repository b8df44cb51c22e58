// The three editors driven through the host's real form on the channel:
// what they open with, what a save stores, and what quitting, a failed store
// and a hang-up leave behind.
#include <sqlite3.h>

#include <cstring>

#include "tests/module/zap_fixture.h"

namespace module_tests {
namespace {

using testing_support::AllFlavours;
using zapmod::config_record;
namespace fs = std::filesystem;

constexpr const char* kAgain = "\n<12|Brenlow Zapcodes 2.6>";  // prompt_menu after a form
constexpr const char* kBackToDone = "\x1b[Z";  // Shift-Tab from the first field wraps to DONE
constexpr const char* kQuitForm = "\x18";      // Ctrl-X leaves without saving

std::string tabs(int n) { return std::string(std::size_t(n), '\t'); }
std::string erase(int n) { return std::string(std::size_t(n), '\b'); }

std::string bytes_of(const config_record& c) {
  return std::string(reinterpret_cast<const char*>(&c), sizeof c);
}

// Opens a form from the module's menu; the screen is cleared afterwards.
void open_form(Zap& z, int channel, std::string_view choice) {
  z.host().enter_module(channel);
  z.d.discard_screen(channel);
  z.d.type(channel, std::string(choice) + "\r");
  ASSERT_TRUE(z.host().form_running(channel)) << choice;
  z.d.discard_screen(channel);
}

// Runs SQL on one of the host's data files behind its back (a record that
// vanishes).
void sql(const fs::path& file, const char* statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "") << " in " << file;
  sqlite3_free(message);
  sqlite3_close(db);
}

void store_personal(Zap& z, const zapmod::personal_record& r) {
  std::string error;
  ASSERT_TRUE(z.host().write_record("ZAPMOD.DAT", {reinterpret_cast<const uint8_t*>(&r), sizeof r},
                                    &error))
      << error;
}

TEST_P(AllFlavours, PersonalFormOpensEmptyForANewUserAndKeepsOneRecord) {
  Zap z(GetParam());
  zapmod::personal_record other{};
  put_text(other.userid, sizeof other.userid, "anna");
  for (auto& slot : other.shortcuts) put_text(slot, 61, "anna's text");
  store_personal(z, other);
  z.log_on(0, "anna");
  z.log_on(1, "bert");
  ASSERT_NE(z.command(0, "/ZAPLIST"), "<19>");  // anna's record is now in the file's buffer

  open_form(z, 1, "P");
  z.d.type(1, std::string(kBackToDone) + "\r");  // save the form as it opened
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  auto bert = z.stored_personal("bert");
  ASSERT_TRUE(bert);
  zapmod::personal_record expected{};
  put_text(expected.userid, sizeof expected.userid, "bert");
  EXPECT_EQ(std::memcmp(&*bert, &expected, sizeof expected), 0) << "not ten empty slots";
  EXPECT_EQ(z.personal_count(), 2);

  // Again: 1C gets a text, 0C more than its 60 characters.
  open_form(z, 1, "P");
  z.d.type(1, "/GO TOP~" + tabs(9) + std::string(65, 'x') + "\t\r");
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  bert = z.stored_personal("bert");
  ASSERT_TRUE(bert);
  EXPECT_EQ(text(bert->shortcuts[0]), "/GO TOP~");
  EXPECT_EQ(text(bert->shortcuts[9]), std::string(60, 'x'));
  EXPECT_EQ(z.personal_count(), 2);
  EXPECT_NE(z.command(1, "/ZAPLIST").find("<21><22|1|!|/GO TOP~><22|2|@|>"), std::string::npos);
  EXPECT_EQ(text(z.stored_personal("anna")->shortcuts[3]), "anna's text");
}

struct QuitCase {
  const char* description;
  const char* choice;  // at the menu
  bool operator_user;
  const char* keys;    // typed in the form
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.description; }

const QuitCase kQuitCases[] = {
    {"settings_ctrl_x", "config", true, "NO\tBOSS\x18"},
    {"settings_done_quit", "config", true, "\tBOSS\t\t\t\t\t\t\t\tQ\r"},
    {"control_keys_ctrl_x", "S", true, "Mine\t/GO MINE\x18"},
    {"personal_done_quit", "P", false, "/GO TOP\x1b[ZQ\r"},
};

class Quit : public ::testing::TestWithParam<std::tuple<minibbs::Flavour, QuitCase>> {};

TEST_P(Quit, QuittingChangesNothing) {
  const auto& [flavour, c] = GetParam();
  Zap z(flavour);
  z.log_on(0, "carl", c.operator_user ? std::vector<std::string>{"NORMAL", "SYSOP"}
                                      : std::vector<std::string>{"NORMAL"});
  open_form(z, 0, c.choice);
  z.d.type(0, c.keys);
  EXPECT_FALSE(z.host().form_running(0));
  EXPECT_EQ(z.tokens(0), std::string("<14>") + kAgain);
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(default_config()));
  EXPECT_EQ(z.personal_count(), 0);
  EXPECT_EQ(z.command(0, "/ZAPCODES"),
            "<5><6|C|Chat/Teleconference><6|T|TOP Menu>\n<6|W|Who's Online><6|X|Exit the system>\n<8>")
      << "the in-memory record changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Quit, ::testing::Combine(all_flavours(), ::testing::ValuesIn(kQuitCases)),
                         CaseName{});

struct LogonCase {
  const char* description;
  int16_t stored;
  char key;  // typed in the LGN choice: the alternative starting with it
  int16_t expected;
};
void PrintTo(const LogonCase& c, std::ostream* os) { *os << c.description; }

const LogonCase kLogonCases[] = {
    {"no_stores_0_and_clears_other_bits", 3, 'N', 0},
    {"yes_stores_1_and_clears_other_bits", 6, 'Y', 1},
    {"yes_kept_stores_1_and_clears_other_bits", 3, 'Y', 1},
    {"no_kept_stores_0_and_clears_other_bits", 6, 'N', 0},
};

class LogonNotice : public ::testing::TestWithParam<std::tuple<minibbs::Flavour, LogonCase>> {};

TEST_P(LogonNotice, SavedChoice) {
  const auto& [flavour, c] = GetParam();
  config_record stored = default_config();
  stored.logon_notice.set(c.stored);
  Zap z(flavour, with_stored(stored));
  z.log_on(0, "dora", {"NORMAL", "SYSOP"});
  open_form(z, 0, "config");
  z.d.type(0, std::string(1, c.key) + kBackToDone + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  config_record expected = stored;
  expected.logon_notice.set(c.expected);
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogonNotice,
                         ::testing::Combine(all_flavours(), ::testing::ValuesIn(kLogonCases)), CaseName{});

// Settings answers pass the host's answer preparation (blanks trimmed) and
// are cut to their fields; control-key answers are stored as typed.
TEST_P(AllFlavours, SettingsAnswersArePreparedAndCut) {
  Zap z(GetParam());
  z.log_on(0, "emil", {"NORMAL", "SYSOP"});
  open_form(z, 0, "config");
  z.d.type(0, "\t" + erase(5) + "ABCDEFGHIJKLMNOPQRST" + "\t" + erase(6) + "  ZAPPER " + tabs(7) + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  config_record expected = default_config();
  put_text(expected.sysop_key, 16, "ABCDEFGHIJKLMNO");
  put_text(expected.shortcut_key, 16, "ZAPPER");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));

  z.host().set_account_keys("emil", {"NORMAL", "SYSOP", "ABCDEFGHIJKLMNO"});
  open_form(z, 0, "S");
  z.d.type(0, erase(19) + " Chat " + "\t" + erase(8) + tabs(29) + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  put_text(expected.control_descriptions[0], 21, " Chat ");
  put_text(expected.control_commands[0], 31, "");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
  // An emptied command takes Ctrl-C out of the listing at once.
  EXPECT_EQ(z.command(0, "/ZAPCODES"),
            "<5><6|T|TOP Menu><6|W|Who's Online>\n<6|X|Exit the system><8>");
}

TEST_P(AllFlavours, NewEnableWordWorksAtOnceAndInItsTextVariable) {
  Zap z(GetParam());
  z.log_on(0, "fred", {"NORMAL", "SYSOP"});
  z.log_on(1, "gwen");
  open_form(z, 0, "config");
  z.d.type(0, tabs(6) + erase(6) + "/GOON" + tabs(3) + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  EXPECT_EQ(z.host().text_variable("BRN_ZAPENABLE"), "/GOON");
  EXPECT_EQ(z.command(1, "/GOON"), "<16>");
  EXPECT_TRUE(z.d.interceptor_installed(1));
  EXPECT_EQ(z.command(1, "/ZAPON"), "");
  EXPECT_EQ(z.d.submitted(1), std::vector<std::string>{"/ZAPON"});
}

// Each save copies only its own form's fields into the shared record.
TEST_P(AllFlavours, TwoOperatorsSavingDifferentFormsKeepBothEdits) {
  Zap z(GetParam());
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  z.log_on(1, "iris", {"NORMAL", "SYSOP"});
  open_form(z, 0, "config");
  open_form(z, 1, "S");
  z.d.type(1, "\t" + erase(8) + "/GO CHAT" + tabs(29) + "\r");
  z.d.type(0, "\t" + erase(5) + "BOSS" + tabs(8) + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  config_record expected = default_config();
  put_text(expected.sysop_key, 16, "BOSS");
  put_text(expected.control_commands[0], 31, "/GO CHAT");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
}

// Operators with the same form open: each save writes only the fields its
// operator changed against what the form opened with. Channel 2 saves last
// without changing anything and must undo neither of the others.
TEST_P(AllFlavours, OperatorsOnTheSameControlFormKeepEachOthersChanges) {
  Zap z(GetParam());
  for (int channel : {0, 1, 2}) {
    z.log_on(channel, "op" + std::to_string(channel), {"NORMAL", "SYSOP"});
    open_form(z, channel, "S");
  }
  z.d.type(1, "\t" + erase(8) + "/GO CHAT" + tabs(29) + "\r");  // CD
  z.d.type(0, tabs(2) + "Mail" + "\t" + "/GO MAIL" + tabs(27) + "\r");  // DC, DD
  z.d.type(2, std::string(kBackToDone) + "\r");
  for (int channel : {0, 1, 2}) EXPECT_EQ(z.tokens(channel), std::string("<15>") + kAgain) << channel;
  config_record expected = default_config();
  put_text(expected.control_commands[0], 31, "/GO CHAT");
  put_text(expected.control_descriptions[1], 21, "Mail");
  put_text(expected.control_commands[1], 31, "/GO MAIL");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
  // The live record too: Ctrl-D lists and fires on every channel.
  EXPECT_EQ(z.command(2, "/ZAPCODES"),
            "<5><6|C|Chat/Teleconference><6|D|Mail>\n<6|T|TOP Menu><6|W|Who's Online>\n"
            "<6|X|Exit the system><8>");
}

TEST_P(AllFlavours, OperatorsOnTheSameSettingsFormKeepEachOthersChanges) {
  Zap z(GetParam());
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  z.log_on(1, "iris", {"NORMAL", "SYSOP"});
  open_form(z, 0, "config");
  open_form(z, 1, "config");
  z.d.type(1, "\t" + erase(5) + "BOSS" + tabs(8) + "\r");            // SYS
  z.d.type(0, "N" + tabs(6) + erase(6) + "/ON" + tabs(3) + "\r");     // LGN, ENBL
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  config_record expected = default_config();
  put_text(expected.sysop_key, 16, "BOSS");
  put_text(expected.enable_command, 16, "/ON");
  expected.logon_notice.set(0);
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
  EXPECT_EQ(z.host().text_variable("BRN_ZAPENABLE"), "/ON");
}

// Two operators change the same field to different values: the later save
// wins for it, its other changes go in too, and its operator is told which
// field held the other's value; the same value twice is no clash.
TEST_P(AllFlavours, TheLaterSaveOfAFieldBothChangedWinsAndSaysSo) {
  Zap z(GetParam());
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  z.log_on(1, "iris", {"NORMAL", "SYSOP"});
  z.log_on(2, "jane", {"NORMAL", "SYSOP"});
  for (int channel : {0, 1, 2}) open_form(z, channel, "S");
  z.d.type(1, "\t" + erase(8) + "/GO CHAT" + tabs(29) + "\r");
  z.d.type(2, "\t" + erase(8) + "/GO CHAT" + tabs(29) + "\r");
  z.d.type(0, "\t" + erase(8) + "/GO ELSE" + "\t" + "Mail" + tabs(28) + "\r");
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  EXPECT_EQ(z.tokens(2), std::string("<15>") + kAgain);
  EXPECT_EQ(z.tokens(0), std::string("<15><29|CD>") + kAgain);
  config_record expected = default_config();
  put_text(expected.control_commands[0], 31, "/GO ELSE");
  put_text(expected.control_descriptions[1], 21, "Mail");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));

  // The settings form likewise, two fields overwritten at once.
  open_form(z, 0, "config");
  open_form(z, 1, "config");
  z.d.type(1, "\t" + erase(5) + "BOSS" + tabs(5) + erase(6) + "/IN" + tabs(3) + "\r");  // SYS, ENBL
  z.d.type(0, "\t" + erase(5) + "CHIEF" + tabs(5) + erase(6) + "/ON" + "\t" + erase(7) + "/OFF" +
                  tabs(2) + "\r");  // SYS, ENBL, DSBL
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  EXPECT_EQ(z.tokens(0), std::string("<15><29|SYS, ENBL>") + kAgain);
  put_text(expected.sysop_key, 16, "CHIEF");
  put_text(expected.enable_command, 16, "/ON");
  put_text(expected.disable_command, 16, "/OFF");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
  EXPECT_EQ(z.host().text_variable("BRN_ZAPENABLE"), "/ON");
}

// Both operators change every field of the control-key form: the notice
// names all thirty, none dropped for want of room.
TEST_P(AllFlavours, TheOverwriteNoticeNamesEveryFieldOfAFullForm) {
  Zap z(GetParam());
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  z.log_on(1, "iris", {"NORMAL", "SYSOP"});
  open_form(z, 0, "S");
  open_form(z, 1, "S");
  auto every_field = [](char who) {
    std::string keys;
    for (int field = 0; field < 30; ++field) keys += erase(30) + who + std::to_string(field) + "\t";
    return keys + "\r";
  };
  z.d.type(1, every_field('a'));
  z.d.type(0, every_field('b'));
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  std::string names;
  for (char letter : std::string("CDEGKNOPQTUVWXY")) {
    names += std::string(names.empty() ? "" : ", ") + letter + "C, " + letter + "D";
  }
  EXPECT_EQ(z.tokens(0), "<15><29|" + names + ">" + kAgain);
  EXPECT_EQ(text(z.stored_config()->control_commands[14]), "b29");
}

// A clash whose store then fails: the operator is told nothing was saved and
// nothing of an overwrite, and the other operator's save stays, live and
// stored.
TEST_P(AllFlavours, AClashWhoseStoreFailsSaysOnlyThatNothingWasSaved) {
  Zap z(GetParam());
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  z.log_on(1, "iris", {"NORMAL", "SYSOP"});
  open_form(z, 0, "S");
  open_form(z, 1, "S");
  z.d.type(1, "\t" + erase(8) + "/GO CHAT" + tabs(29) + "\r");
  ASSERT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  ASSERT_TRUE(z.host().fail_next_writes(minibbs::kGenericDatabaseFile, 1));
  z.d.type(0, "\t" + erase(8) + "/GO ELSE" + tabs(29) + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<28>") + kAgain);
  config_record expected = default_config();
  put_text(expected.control_commands[0], 31, "/GO CHAT");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
  z.d.type(0, "x\r\x03");  // out of the menu, then Ctrl-C fires the live command
  const std::vector<std::string> submitted = z.d.submitted(0);
  ASSERT_FALSE(submitted.empty());
  EXPECT_EQ(submitted.back(), "/GO CHAT");
}

// The settings form trims blanks and control characters off every answer it
// verifies, so a stored "NORMAL " comes back "NORMAL" from a field only
// Tabbed past: that is no change of this operator's and must neither clash
// with nor undo another operator's save of the field.
TEST_P(AllFlavours, AStoredValueTheFormTrimsIsNoChangeWhenTabbedPast) {
  config_record stored = default_config();
  put_text(stored.shortcut_key, 16, "NORMAL ");
  put_text(stored.colour_key, 16, "\aCOLOUR");
  Zap z(GetParam(), with_stored(stored));
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  z.log_on(1, "iris", {"NORMAL", "SYSOP"});
  open_form(z, 0, "config");
  open_form(z, 1, "config");
  z.d.type(1, tabs(2) + erase(7) + "ZAPPER" + "\t\t" + erase(7) + "PAINT" + tabs(5) + "\r");  // ZAP, CLR
  z.d.type(0, "\t" + erase(5) + "BOSS" + tabs(8) + "\r");  // SYS only
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  config_record expected = stored;
  put_text(expected.sysop_key, 16, "BOSS");
  put_text(expected.shortcut_key, 16, "ZAPPER");
  put_text(expected.colour_key, 16, "PAINT");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
}

// Retyping the trimmed value of such a field is a change: the form shows
// "NORMAL " until it verifies the field, so the operator's "NORMAL" differs
// from what it showed and is stored. Tabbing past a field however often (here
// once more round the whole form) still keeps the stored value.
TEST_P(AllFlavours, ARetypedTrimmedValueIsStoredAndATabPastKeepsTheStoredOne) {
  config_record stored = default_config();
  put_text(stored.shortcut_key, 16, "NORMAL ");
  put_text(stored.colour_key, 16, "COLOUR ");
  Zap z(GetParam(), with_stored(stored));
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  open_form(z, 0, "config");
  z.d.type(0, tabs(2) + erase(7) + "NORMAL" + tabs(7) + tabs(10) + "\r");  // ZAP retyped
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  config_record expected = stored;
  put_text(expected.shortcut_key, 16, "NORMAL");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));

  open_form(z, 0, "config");
  z.d.type(0, tabs(4) + erase(7) + "COLOUR" + tabs(5) + "\r");  // CLR retyped at once
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  put_text(expected.colour_key, 16, "COLOUR");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
}

// On a host that gives no scratch area the form cannot remember what it
// opened with: the save then writes the whole form, an emptied field too.
TEST_P(AllFlavours, WithoutAScratchAreaTheSaveWritesTheWholeForm) {
  Zap z(GetParam());
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  z.log_on(1, "iris", {"NORMAL", "SYSOP"});
  ASSERT_TRUE(z.host().withhold_scratch_area(0));
  open_form(z, 0, "S");
  open_form(z, 1, "S");
  z.d.type(1, tabs(2) + "Mail" + tabs(28) + "\r");  // DC
  z.d.type(0, "\t" + erase(8) + tabs(29) + "\r");   // CD emptied
  EXPECT_EQ(z.tokens(1), std::string("<15>") + kAgain);
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  config_record expected = default_config();
  put_text(expected.control_commands[0], 31, "");
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected)) << "the later save is the whole form";

  open_form(z, 0, "config");
  z.d.type(0, tabs(3) + erase(6) + tabs(6) + "\r");  // PKY emptied
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  EXPECT_EQ(text(z.stored_config()->personal_key), "");
}

// Without the area nothing is known of edits either: an answer that differs
// from the live value is stored, so a retyped trimmed value goes in too.
TEST_P(AllFlavours, WithoutAScratchAreaARetypedTrimmedValueIsStored) {
  config_record stored = default_config();
  put_text(stored.shortcut_key, 16, "NORMAL ");
  Zap z(GetParam(), with_stored(stored));
  z.log_on(0, "hugo", {"NORMAL", "SYSOP"});
  ASSERT_TRUE(z.host().withhold_scratch_area(0));
  open_form(z, 0, "config");
  z.d.type(0, tabs(2) + erase(7) + "NORMAL" + tabs(7) + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  EXPECT_EQ(text(z.stored_config()->shortcut_key), "NORMAL");
}

TEST_P(AllFlavours, AFailedStoreSaysNothingWasSaved) {
  Zap z(GetParam());
  z.log_on(0, "jack", {"NORMAL", "SYSOP"});
  ASSERT_TRUE(z.host().fail_next_writes(minibbs::storage::kGenericDatabaseFile, 1));  // the update
  ASSERT_TRUE(z.host().fail_next_writes("ZAPMOD.DAT", 1));                    // the insert

  open_form(z, 0, "config");
  z.d.type(0, "\t" + erase(5) + "BOSS" + tabs(8) + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<28>") + kAgain);
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(default_config()));

  open_form(z, 0, "P");
  z.d.type(0, std::string("/GO TOP") + kBackToDone + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<28>") + kAgain);
  EXPECT_EQ(z.personal_count(), 0);
}

TEST_P(AllFlavours, AFailedStoreLeavesTheOldValuesInForce) {
  Zap z(GetParam());
  z.log_on(0, "jill", {"NORMAL", "SYSOP"});
  ASSERT_TRUE(z.host().fail_next_writes(minibbs::storage::kGenericDatabaseFile, 1));
  open_form(z, 0, "config");
  z.d.type(0, tabs(6) + erase(6) + "/ON" + tabs(3) + "\r");  // ENBL, then DONE on SAVE
  EXPECT_EQ(z.tokens(0), std::string("<28>") + kAgain);
  EXPECT_EQ(z.host().text_variable("BRN_ZAPENABLE"), "/ZAPON");
  z.d.type(0, "x\r");
  EXPECT_EQ(z.command(0, "/ON"), "");  // not a command word: it goes on to the host
  EXPECT_EQ(z.command(0, "/ZAPON"), "<16>");
}

// The personal form is open to holders of the personal key; only holders of
// the shortcut key get the channel's keys back when it closes.
TEST_P(AllFlavours, ClosingAFormGivesTheKeysOnlyToShortcutKeyHolders) {
  config_record stored = default_config();
  put_text(stored.shortcut_key, 16, "ZAPPER");
  Zap z(GetParam(), with_stored(stored));
  z.log_on(0, "mona", {"NORMAL"});
  z.log_on(1, "nick", {"NORMAL", "ZAPPER"});
  for (int channel : {0, 1}) {
    open_form(z, channel, "P");
    z.d.type(channel, kQuitForm);
  }
  EXPECT_FALSE(z.d.interceptor_installed(0));
  EXPECT_TRUE(z.d.interceptor_installed(1));
}

TEST_P(AllFlavours, AVanishedConfigurationRecordIsStoredAgain) {
  Zap z(GetParam());
  z.log_on(0, "kyle", {"NORMAL", "SYSOP"});
  sql(z.d.data_dir() / minibbs::storage::kGenericDatabaseFile, "DELETE FROM records;");
  ASSERT_EQ(z.host().record_count(minibbs::storage::kGenericDatabaseFile), 0);
  open_form(z, 0, "S");
  z.d.type(0, "\t" + erase(8) + "/GO CHAT" + tabs(29) + "\r");
  EXPECT_EQ(z.tokens(0), std::string("<15>") + kAgain);
  config_record expected = default_config();
  put_text(expected.control_commands[0], 31, "/GO CHAT");
  EXPECT_EQ(z.host().record_count(minibbs::storage::kGenericDatabaseFile), 1);
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(expected));
}

TEST_P(AllFlavours, HangingUpInAFormStoresNothing) {
  Zap z(GetParam());
  z.log_on(0, "lena", {"NORMAL", "SYSOP"});
  open_form(z, 0, "P");
  z.d.type(0, "/GO TOP");
  z.d.hang_up(0);
  EXPECT_FALSE(z.host().form_running(0));
  EXPECT_EQ(z.personal_count(), 0);
  EXPECT_FALSE(z.d.interceptor_installed(0));

  z.log_on(0, "lena", {"NORMAL", "SYSOP"});
  open_form(z, 0, "config");
  z.d.type(0, "\t" + erase(5) + "BOSS");
  z.d.hang_up(0);
  EXPECT_EQ(bytes_of(*z.stored_config()), bytes_of(default_config()));
}

}  // namespace
}  // namespace module_tests
