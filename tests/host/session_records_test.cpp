// Session and account records at each flavour's places, keys, and the text
// helpers modules call.
#include <gtest/gtest.h>

#include <cstring>

#include "minibbs/channels/host_state.h"
#include "tests/support/bbs_driver.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using testing_support::AllFlavours;
using testing_support::BbsDriver;
namespace svc = minibbs::svc;

// The places, restated from the hosts' record layouts.
struct Places {
  // Byte offsets into the raw session record. The tests read flags as 32 bits and the other three
  // as signed 16-bit values.
  std::size_t flags, cls, state, substate;
};
// The server flavour has the flags at 0 and the class block after them; otherwise the class block
// comes first and the flags sit at 20. In both, state and substate lie 6 and 8 bytes past the
// class: 22 and 24 against 16, or 6 and 8 against 0.
Places places(Flavour f) { return f == Flavour::server ? Places{0, 16, 22, 24} : Places{20, 0, 6, 8}; }

// Built byte by byte, so neither alignment nor the machine's byte order matters. The top byte is
// made unsigned before its shift, because 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// The cast restores the sign: bytes ff ff read as -1, not 65535.
int le16(const uint8_t* p) { return int16_t(p[0] | p[1] << 8); }

TEST_P(AllFlavours, LogonFillsTheSessionRecordAtTheFlavoursPlaces) {
  BbsDriver d(GetParam());
  Places p = places(GetParam());
  // No class is given here, so the 6 expected below is a default. The key is in lower case to show
  // that its spelling does not matter.
  d.log_on(0, {.userid = "Op", .keys = {"sysop"}, .flags = 0x02});
  d.log_on(1, {.userid = "Ann", .cls = 3, .ansi = false});
  svc::select_channel(0);
  const uint8_t* s = minibbs::detail::g.current_user;
  // The logon's own flag survives beside the operator's: 0x02 | 0x40 = 0x42.
  EXPECT_EQ(le32(s + p.flags), 0x42u) << "operator key (any case) gives 0x40";
  EXPECT_EQ(le16(s + p.cls), 6);
  EXPECT_EQ(le16(s + p.state), 0);
  const uint8_t* a = minibbs::detail::g.current_account;
  EXPECT_STREQ(reinterpret_cast<const char*>(a), "Op");
  // Bit 0 of account byte 208 follows the ANSI setting: set here, clear for Ann, who logs on with
  // ansi = false.
  EXPECT_EQ(a[208] & 1, 1);

  svc::select_channel(1);
  // The globals follow the selected channel, so the pointer taken for channel 0 has to be fetched
  // again.
  s = minibbs::detail::g.current_user;
  EXPECT_EQ(le32(s + p.flags), 0u);
  EXPECT_EQ(le16(s + p.cls), 3);
  EXPECT_EQ(minibbs::detail::g.current_account[208] & 1, 0);

  // Nothing is selected again after these calls. The reads go through the pointer already held, so
  // the setters must write into the live record in place.
  d.host().set_session_state(1, 7);
  d.host().set_session_substate(1, 12);
  EXPECT_EQ(le16(s + p.state), 7);
  EXPECT_EQ(le16(s + p.substate), 12);
  EXPECT_EQ(d.host().session_class(1), 3);
}

// A module may read the current records without checking the selection first, so the pointers must
// still lead to readable, zeroed records. Offset 16 is the class in the server flavour.
TEST(Session, NoChannelSelectedReadsAsNobody) {
  BbsDriver d(Flavour::server);
  d.log_on(0, {.userid = "Ann"});
  svc::select_channel(99);
  EXPECT_EQ(le16(minibbs::detail::g.current_user + 16), 0);
  EXPECT_EQ(minibbs::detail::g.current_account[0], 0);
  EXPECT_EQ(svc::has_key("NORMAL"), 0);
}

TEST(Session, AccountChangesReachALoggedOnChannel) {
  BbsDriver d(Flavour::server);
  d.log_on(0, {.userid = "Ann", .keys = {"NORMAL"}});
  // The account is found by "ann" though it was made as "Ann". The new list replaces the old one,
  // which is why NORMAL is gone below.
  ASSERT_TRUE(d.host().set_account_keys("ann", {"COLOUR"}));
  ASSERT_TRUE(d.host().set_account_ansi("ann", false));
  svc::select_channel(0);
  EXPECT_EQ(svc::has_key("colour"), 1);
  EXPECT_EQ(svc::has_key("NORMAL"), 0);
  EXPECT_EQ(minibbs::detail::g.current_account[208] & 1, 0);

  // The operator key given and taken away moves the config flag, and only it.
  d.host().set_session_flags(0, 0x02);
  // Flags go 0x02, then 0x42, then 0x02 again: bit 0x40 is derived from the key list, while 0x02
  // was set separately and must survive both changes.
  ASSERT_TRUE(d.host().set_account_keys("ann", {"COLOUR", "sysop"}));
  EXPECT_EQ(d.host().session_flags(0), 0x42u);
  ASSERT_TRUE(d.host().set_account_keys("ann", {"COLOUR"}));
  EXPECT_EQ(d.host().session_flags(0), 0x02u);
}

TEST(Session, LogonRefusals) {
  BbsDriver d(Flavour::server);
  std::string error;
  EXPECT_FALSE(d.host().log_on(0, "Ghost", &error));
  EXPECT_EQ(error, "no account \"Ghost\"");
  ASSERT_TRUE(d.host().create_account("Ann", {}, false, &error));
  // User-ids that differ only in case count as the same one. The message quotes the id as the
  // caller typed it.
  EXPECT_FALSE(d.host().create_account("ANN", {}, false, &error));
  EXPECT_EQ(error, "the user-id \"ANN\" is taken");
  EXPECT_FALSE(d.host().create_account("has blank", {}, false, &error));
  EXPECT_FALSE(d.host().create_account(std::string(30, 'x'), {}, false, &error));
  ASSERT_TRUE(d.host().log_on(0, "ann", &error)) << error;
  // The session carries the spelling stored with the account, not the one typed at logon.
  EXPECT_EQ(d.host().userid(0), "Ann");
  EXPECT_FALSE(d.host().log_on(1, "Ann", &error));
  EXPECT_NE(error.find("logged on already"), std::string::npos) << error;
  EXPECT_FALSE(d.host().log_on(4, "Ann", &error));
  d.host().hang_up(0);  // the session gone, the account may log on anywhere
  ASSERT_TRUE(d.host().log_on(1, "ANN", &error)) << error;
}

// The one user-id rule: what a new account may be called, the same for the
// host's accounts and the logon dialogue (which reads "NEW" as asking for one).
TEST(Session, UserIdRule) {
  // The valid ids all differ, even without regard to case, because the loop creates them in one
  // host and a repeat would be refused as taken. 29 and 30 characters sit on either side of the
  // length limit.
  const struct {
    std::string userid;
    const char* fault;  // "" = valid
  } cases[] = {
      {"Ann", ""},
      {"a.b-c!~", ""},
      {std::string(29, 'x'), ""},
      {"NEWS", ""},
      {"", "A user-id needs at least one character."},
      {std::string(30, 'x'), "A user-id has at most 29 characters."},
      {"has blank", "A user-id has no blanks."},
      {"tab\there", "A user-id holds printable characters only."},
      {"caf\xc3\xa9", "A user-id holds printable characters only."},
      {"new", "NEW is not a user-id."},
      {"NeW", "NEW is not a user-id."},
  };
  BbsDriver d(Flavour::server);
  for (const auto& c : cases) {
    // The rule is asked directly and then through account creation, so the two cannot drift apart
    // in verdict or wording.
    EXPECT_EQ(minibbs::storage::check_userid(c.userid), c.fault) << c.userid;
    std::string error;
    EXPECT_EQ(d.host().create_account(c.userid, {}, false, &error), *c.fault == 0) << c.userid;
    if (*c.fault) {
      EXPECT_EQ(error, c.fault);
    }
  }
}

TEST(Text, HasKey) {
  BbsDriver d(Flavour::server);
  d.log_on(2, {.userid = "Ann", .keys = {"NORMAL", "Colour"}});
  svc::select_channel(2);
  EXPECT_EQ(svc::has_key("normal"), 1);
  EXPECT_EQ(svc::has_key("COLOUR"), 1);
  EXPECT_EQ(svc::has_key("SYSOP"), 0);
  EXPECT_EQ(svc::has_key(""), 1) << "an empty key name is held by everyone";
  // A prefix of a held key is not that key.
  EXPECT_EQ(svc::has_key("NORM"), 0);
}

// A key name at the longest a key may be, more keys than fit in the short
// entries, and names that are prefixes of one another.
TEST(Text, HasKeyLongestNamesAndManyKeys) {
  BbsDriver d(Flavour::server);
  // Both names are 15 characters long. The loop adds key0 to key19, 22 keys in all, where key1 is
  // also the beginning of key10 to key19.
  std::vector<std::string> keys = {std::string(15, 'k'), "LongestKeyName1"};
  for (int i = 0; i < 20; ++i) keys.push_back("key" + std::to_string(i));
  d.log_on(0, {.userid = "Ann", .keys = keys});
  svc::select_channel(0);
  struct Case {
    std::string name;
    int16_t held;
  };
  const Case cases[] = {
      {std::string(15, 'K'), 1}, {std::string(14, 'k'), 0}, {std::string(16, 'k'), 0},
      {"longestkeyname1", 1},    {"LongestKeyName", 0},     {"LongestKeyName12", 0},
      {"KEY0", 1},               {"Key19", 1},              {"key20", 0},
      {"KEY1", 1},               {"key", 0},                {"key1 ", 0},
  };
  // Lookups compare whole names, ignoring case: 14 or 16 k's miss the 15-character key, and "key1
  // " misses because its trailing blank is not trimmed.
  for (const auto& c : cases) EXPECT_EQ(svc::has_key(c.name.c_str()), c.held) << c.name;
  // Keys changed while logged on replace the old ones.
  ASSERT_TRUE(d.host().set_account_keys("ann", {"key19"}));
  // The channel is not selected again, so the lookup must see the new list at once.
  EXPECT_EQ(svc::has_key("KEY19"), 1);
  EXPECT_EQ(svc::has_key("KEY0"), 0);
  EXPECT_EQ(svc::has_key(std::string(15, 'k').c_str()), 0);
}

// The size counts the closing NUL: size 4 turns "abcdef" into "abc".
struct CopyCase {
  const char* source;
  int16_t size;
  const char* expected;
};

TEST(Text, CopyBoundedKeepsSizeMinusOne) {
  const CopyCase cases[] = {{"abcdef", 4, "abc"}, {"ab", 4, "ab"}, {"abc", 1, ""}, {"", 5, ""}};
  for (const auto& c : cases) {
    char buf[8];
    // The filler makes a stray write visible. The largest size is 5, so buf[size] stays inside the
    // 8 bytes.
    std::memset(buf, '#', sizeof buf);
    svc::copy_bounded(buf, c.source, c.size);
    EXPECT_STREQ(buf, c.expected) << c.source << "/" << c.size;
    EXPECT_EQ(buf[c.size], '#') << "wrote past size " << c.size;
  }
  // With size 0 there is no room even for the NUL, so nothing at all may be written.
  char untouched = '#';
  svc::copy_bounded(&untouched, "x", 0);
  EXPECT_EQ(untouched, '#');
}

TEST(Text, SameTextIgnoresCaseOnly) {
  EXPECT_EQ(svc::same_text("/ZapOn", "/zapon"), 1);
  EXPECT_EQ(svc::same_text("/zapon", "/zapo"), 0);
  EXPECT_EQ(svc::same_text("", ""), 1);
  // A null pointer matches nothing, not even the empty text, and must not be read through.
  EXPECT_EQ(svc::same_text(nullptr, ""), 0);
}

TEST(Text, PrepareAnswerTextTrimsAndDropsControls) {
  const std::pair<const char*, const char*> cases[] = {
      {"  abc  ", "abc"}, {"a\tb\x1b", "ab"}, {"   ", ""}, {" a b ", "a b"}, {"x", "x"}};
  for (auto [in, out] : cases) {
    // The text is edited in place, so each literal is first copied to writable memory. Blanks go
    // only at the ends, while control characters go anywhere: " a b " keeps its middle blank and
    // "a\tb" closes up to "ab".
    char buf[32];
    std::strcpy(buf, in);
    svc::prepare_answer_text(buf);
    EXPECT_STREQ(buf, out) << '"' << in << '"';
  }
}

}  // namespace
}  // namespace host_tests
