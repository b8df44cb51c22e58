// Start-up, the configuration record, hang-up and account deletion.
#include <cstring>

#include "tests/module/zap_fixture.h"

namespace module_tests {
namespace {

using testing_support::AllFlavours;
using zapmod::config_record;

// Comparing the raw bytes puts the whole record under test, including the reserved and spare
// areas, and a mismatch in any field fails the one check.
std::string bytes_of(const config_record& c) {
  return std::string(reinterpret_cast<const char*>(&c), sizeof c);
}

// No stored record is passed to the fixture here, so the record that is found must have been
// inserted by start-up itself.
TEST_P(AllFlavours, FirstStartInsertsExactlyOneDefaultRecord) {
  Zap z(GetParam());
  EXPECT_EQ(z.host().record_count(minibbs::storage::kGenericDatabaseFile), 1);
  auto stored = z.stored_config();
  ASSERT_TRUE(stored);
  EXPECT_EQ(bytes_of(*stored), bytes_of(default_config()));
  EXPECT_EQ(z.host().text_variable("BRN_ZAPENABLE"), "/ZAPON");
  EXPECT_EQ(z.host().text_variable("BRN_ZAPDISABLE"), "/ZAPOFF");
  EXPECT_EQ(z.host().text_variable("BRN_ZAPHELP"), "/ZAPCODES");
  EXPECT_EQ(z.host().text_variable("BRN_ZAPLIST"), "/ZAPLIST");
}

// A stored record unlike the defaults in every field, with bytes in the
// reserved and spare areas that must survive.
config_record customised() {
  config_record c = default_config();
  c.logon_notice.set(3);
  put_text(c.sysop_key, 16, "BOSS");
  put_text(c.shortcut_key, 16, "ZAPPER");
  put_text(c.colour_key, 16, "PAINTER");
  put_text(c.control_descriptions[4], 21, "Kill the line");
  put_text(c.control_commands[4], 31, "/KILL");
  put_text(c.personal_key, 16, "VIP");
  put_text(c.enable_command, 16, "/ON");
  put_text(c.disable_command, 16, "/OFF");
  put_text(c.list_command, 16, "/LS");
  put_text(c.help_command, 16, "/KEYS");
  c.reserved[3] = 0x5a;
  c.spare[44] = 0xa5;
  return c;
}

// Both functions are applied to separate fresh copies of customised(). A change made by stored
// that start-up should leave alone must therefore be repeated in expected, as the empty list word
// is in the second case.
struct UpgradeCase {
  const char* description;
  void (*stored)(config_record&);    // what is changed in customised() before start-up
  void (*expected)(config_record&);  // what start-up is to have changed in it
};
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.description; }

// Only an empty help word triggers the upgrade. In the first case "/ON" becomes "/ZAPON" and the
// personal key "VIP" becomes "NORMAL", while fields such as the sysop key "BOSS" keep their stored
// values.
const UpgradeCase kUpgradeCases[] = {
    {"empty_help_word_upgrades_the_words_and_the_personal_key",
     [](config_record& c) { c.help_command[0] = '\0'; },
     [](config_record& c) {
       put_text(c.enable_command, 16, "/ZAPON");
       put_text(c.disable_command, 16, "/ZAPOFF");
       put_text(c.list_command, 16, "/ZAPLIST");
       put_text(c.help_command, 16, "/ZAPCODES");
       put_text(c.personal_key, 16, "NORMAL");
     }},
    {"help_word_set_but_list_word_empty_is_not_upgraded",
     [](config_record& c) { c.list_command[0] = '\0'; },
     [](config_record& c) { c.list_command[0] = '\0'; }},
    {"complete_record_is_kept_as_stored", [](config_record&) {}, [](config_record&) {}},
};

class Upgrade : public ::testing::TestWithParam<std::tuple<minibbs::Flavour, UpgradeCase>> {};

// The altered record is in place before the module starts, and what start-up left in storage is
// then compared with the expected record. The count of 1 shows that an upgrade replaces the record
// instead of adding a second.
TEST_P(Upgrade, StoredRecordAfterStartUp) {
  const auto& [flavour, c] = GetParam();
  config_record stored = customised();
  c.stored(stored);
  config_record expected = customised();
  c.expected(expected);
  Zap z(flavour, with_stored(stored));
  auto after = z.stored_config();
  ASSERT_TRUE(after);
  EXPECT_EQ(bytes_of(*after), bytes_of(expected));
  EXPECT_EQ(z.host().record_count(minibbs::storage::kGenericDatabaseFile), 1);
  // The text variable must follow the record as it stands after the upgrade: "/ZAPLIST" in the
  // first case, empty in the second and "/LS" in the third.
  EXPECT_EQ(z.host().text_variable("BRN_ZAPLIST"), text(expected.list_command));
}

INSTANTIATE_TEST_SUITE_P(Cases, Upgrade, ::testing::Combine(all_flavours(), ::testing::ValuesIn(kUpgradeCases)),
                         CaseName{});

// Command words stored without their NUL (the last one followed by a spare
// area without a zero byte) are cut to 15 characters, not read past.
TEST_P(AllFlavours, StoredCommandWordWithoutItsNulIsCutToItsWidth) {
  config_record stored = default_config();
  std::memset(stored.list_command, 'L', sizeof stored.list_command);
  std::memset(stored.help_command, 'H', sizeof stored.help_command);
  std::memset(stored.spare, 'S', sizeof stored.spare);
  Zap z(GetParam(), with_stored(stored));
  // The exact comparison also catches text running over from a neighbouring field, since a single
  // 'H' or 'S' in the result would fail it.
  EXPECT_EQ(z.host().text_variable("BRN_ZAPLIST"), std::string(15, 'L'));
  EXPECT_EQ(z.host().text_variable("BRN_ZAPHELP"), std::string(15, 'H'));
}

// The host leaves the channel of a caller who logged on before the module
// loaded current; start-up itself must leave no channel current.
TEST_P(AllFlavours, NoChannelIsCurrentAfterStartUp) {
  ZapOptions o;
  // The caller logs on before the module loads. The check inside proves that channel 2 really was
  // current, without which the final -1 could pass with nothing having been reset.
  o.before_load = [](BbsDriver& d) {
    d.log_on(2, {.userid = "early"});
    EXPECT_EQ(d.host().current_channel(), 2);
  };
  Zap z(GetParam(), o);
  EXPECT_EQ(z.host().current_channel(), -1);
}

// The first title has 31 characters and the cut falls right after "Deluxe", so the trailing space
// counts as the 24th and is kept. The second is exactly 24 long and must come through whole.
TEST_P(AllFlavours, TitleFromTheDefinitionFileIsCutTo24Characters) {
  {
    Zap z(GetParam(), with_title("Brenlow Zapcodes Deluxe Edition"));
    EXPECT_EQ(z.host().module_title(), "Brenlow Zapcodes Deluxe ");
  }
  {
    Zap z(GetParam(), with_title("Exactly twenty-four char"));
    EXPECT_EQ(z.host().module_title(), "Exactly twenty-four char");
  }
}

TEST_P(AllFlavours, HangUpClearsTheStateAndRemovesTheInterceptor) {
  Zap z(GetParam());
  z.log_on(1, "alice");
  z.d.advance(std::chrono::seconds(6));  // the first sweep attaches the channel
  ASSERT_TRUE(z.d.interceptor_installed(1));
  // The flags must be non-zero before the hang-up, otherwise the all-zero comparison below would
  // prove nothing.
  ASSERT_NE(z.state(1).flags, 0);
  z.d.hang_up(1);
  EXPECT_FALSE(z.d.interceptor_installed(1));
  const zapmod::channel_state s = z.state(1);
  const zapmod::channel_state zero{};
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
}

// Value-initialisation zeroes the record, so every slot except 0 is empty.
zapmod::personal_record personal(std::string_view userid, std::string_view slot0) {
  zapmod::personal_record r{};
  put_text(r.userid, sizeof r.userid, userid);
  put_text(r.shortcuts[0], zapmod::kShortcutWidth, slot0);
  return r;
}

// A failed ASSERT returns from this helper only; the calling test is marked as failed but runs on.
void store(Zap& z, const zapmod::personal_record& r) {
  std::string error;
  ASSERT_TRUE(z.host().write_record(
      "ZAPMOD.DAT", {reinterpret_cast<const uint8_t*>(&r), sizeof r}, &error))
      << error;
}

TEST_P(AllFlavours, AccountDeletionRemovesOnlyThatUsersRecord) {
  Zap z(GetParam());
  std::string error;
  for (const char* id : {"alice", "bob"}) {
    ASSERT_TRUE(z.host().create_account(id, {"NORMAL"}, true, &error)) << error;
  }
  store(z, personal("alice", "/GO TOP~"));

  // Deleting an account that has no record must succeed and leave the count at 1, with alice's
  // shortcut unchanged.
  ASSERT_TRUE(z.host().delete_account("bob", &error)) << error;  // bob never stored any
  EXPECT_EQ(z.personal_count(), 1);
  auto alice = z.stored_personal("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(text(alice->shortcuts[0]), "/GO TOP~");

  ASSERT_TRUE(z.host().delete_account("alice", &error)) << error;
  EXPECT_EQ(z.personal_count(), 0);
  // A new account under the same user-id starts without shortcuts.
  z.log_on(0, "alice");
  // Message 19 alone comes out, with no list entry, so nothing of the deleted "/GO TOP~" is picked
  // up through the reused user-id.
  EXPECT_EQ(z.command(0, "/ZAPLIST"), "<19>");
}

}  // namespace
}  // namespace module_tests
