// The four global command words, the control-key listing and the list of
// personal shortcuts, as a user on a channel sees them.
#include <chrono>

#include "tests/module/zap_fixture.h"

namespace module_tests {
namespace {

using testing_support::AllFlavours;
using zapmod::config_record;

// In probe tokens, <5> opens the listing, <6|key|description> is one entry and <8> closes it. A
// newline follows every second entry, so four entries put <8> on a third line, while three leave
// it on the second.
constexpr const char* kDefaultListing =
    "<5><6|C|Chat/Teleconference><6|T|TOP Menu>\n<6|W|Who's Online><6|X|Exit the system>\n<8>";

struct ListingCase {
  const char* description;
  void (*table)(config_record&);  // changes to the default table
  bool operator_user;             // holds the module's sysop_key
  const char* expected;
};
// GoogleTest calls this to print a parameter, so a failing case shows its description instead of
// raw bytes.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.description; }

const ListingCase kListingCases[] = {
    {"default_table_two_lines_of_two", [](config_record&) {}, false, kDefaultListing},
    {"three_entries_leave_the_last_line_open",
     [](config_record& c) { c.control_commands[13][0] = '\0'; }, false,
     "<5><6|C|Chat/Teleconference><6|T|TOP Menu>\n<6|W|Who's Online><8>"},
    {"description_without_command_is_not_listed",
     [](config_record& c) { put_text(c.control_descriptions[2], 21, "Echo"); }, false,
     kDefaultListing},
    {"operator_entry_shown_to_an_operator_without_its_at_sign",
     [](config_record& c) {
       // Entry 1 has key D and comes between C and T, so it takes the second place on the first
       // line and moves T, W and X along. The @ marks it for operators, who get token 7 in place
       // of 6.
       put_text(c.control_descriptions[1], 21, "@Shutdown");
       put_text(c.control_commands[1], 31, "/SHUTDOWN");
     },
     true,
     "<5><6|C|Chat/Teleconference><7|D|Shutdown>\n<6|T|TOP Menu><6|W|Who's Online>\n"
     "<6|X|Exit the system><8>"},
    {"operator_entry_hidden_from_others_and_not_counted",
     [](config_record& c) {
       // If the hidden entry were counted, the first line would break right after C; the expected
       // text still breaks after T.
       put_text(c.control_descriptions[1], 21, "@Shutdown");
       put_text(c.control_commands[1], 31, "/SHUTDOWN");
     },
     false, kDefaultListing},
    {"full_width_description_and_the_last_key",
     [](config_record& c) {
       // Twenty characters and a NUL fill the 21-byte description. Y is the fifth entry listed, so
       // it stands alone on its line and no newline precedes <8>.
       put_text(c.control_descriptions[14], 21, "Twenty characters!!!");
       put_text(c.control_commands[14], 31, "/GO 123456789012345678901234567");
     },
     false,
     "<5><6|C|Chat/Teleconference><6|T|TOP Menu>\n<6|W|Who's Online><6|X|Exit the system>\n"
     "<6|Y|Twenty characters!!!><8>"},
};

class Listing : public ::testing::TestWithParam<std::tuple<minibbs::Flavour, ListingCase>> {};

TEST_P(Listing, HelpWordListsTheControlKeys) {
  const auto& [flavour, c] = GetParam();
  config_record stored = default_config();
  c.table(stored);
  Zap z(flavour, with_stored(stored));
  z.log_on(0, "carol", c.operator_user ? std::vector<std::string>{"NORMAL", "SYSOP"}
                                       : std::vector<std::string>{"NORMAL"});
  EXPECT_EQ(z.command(0, "/ZAPCODES"), c.expected);
  EXPECT_TRUE(z.d.submitted(0).empty());  // handled: the host never sees the line
  EXPECT_EQ(z.host().channel_mode(0), 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, Listing, ::testing::Combine(all_flavours(), ::testing::ValuesIn(kListingCases)),
                         CaseName{});

struct CommandCase {
  const char* description;
  void (*words)(config_record&);  // changes to the default command words
  bool holds_shortcut_key;
  const char* line;
  const char* expected;       // probe tokens
  bool reaches_host;          // the line is not the module's
  bool interceptor_after;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.description; }

// Gives both words one spelling so that their order shows: a key holder gets <16> from the enable
// word, while without the key that word is passed over and the disable word answers <17>.
void same_on_off(config_record& c) {
  put_text(c.enable_command, 16, "/ZAP");
  put_text(c.disable_command, 16, "/ZAP");
}

// In the last case the user has no personal record, so the list word answers <19>; the help word
// would have given a listing that starts with <5>.
const CommandCase kCommandCases[] = {
    {"empty_line_is_not_handled", [](config_record&) {}, true, "", "", true, false},
    {"other_word_is_not_handled", [](config_record&) {}, true, "/GO TOP", "", true, false},
    {"enable_word_with_more_words", [](config_record&) {}, true, "/ZAPON now please", "<16>", false,
     true},
    {"enable_word_without_the_shortcut_key_goes_to_the_host", [](config_record&) {}, false,
     "/ZAPON", "", true, false},
    {"disable_without_an_interceptor", [](config_record&) {}, false, "/ZAPOFF", "<17>", false,
     false},
    {"equal_words_enable_wins_for_a_key_holder", same_on_off, true, "/ZAP", "<16>", false, true},
    {"equal_words_disable_decides_without_the_key", same_on_off, false, "/ZAP", "<17>", false,
     false},
    {"equal_words_list_before_help",
     [](config_record& c) { put_text(c.help_command, 16, "/ZAPLIST"); }, true, "/ZAPLIST", "<19>",
     false, false},
};

class Commands : public ::testing::TestWithParam<std::tuple<minibbs::Flavour, CommandCase>> {};

TEST_P(Commands, FirstWordDecides) {
  const auto& [flavour, c] = GetParam();
  config_record stored = default_config();
  // Both kinds of user hold the default key NORMAL, so a separate shortcut key is needed to tell
  // them apart.
  put_text(stored.shortcut_key, 16, "ZAPPER");
  c.words(stored);
  Zap z(flavour, with_stored(stored));
  z.log_on(0, "dave",
           c.holds_shortcut_key ? std::vector<std::string>{"NORMAL", "ZAPPER"}
                                : std::vector<std::string>{"NORMAL"});
  EXPECT_EQ(z.command(0, c.line), c.expected);
  const std::vector<std::string> to_host = z.d.submitted(0);
  if (c.reaches_host) {
    EXPECT_EQ(to_host, std::vector<std::string>{c.line});
  } else {
    EXPECT_TRUE(to_host.empty());
  }
  // The test does not advance the clock before this check, so an interceptor expected here has to
  // come from the command and not from the periodic sweep.
  EXPECT_EQ(z.d.interceptor_installed(0), c.interceptor_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, Commands, ::testing::Combine(all_flavours(), ::testing::ValuesIn(kCommandCases)),
                         CaseName{});

// Only a line with words makes the module's message and data files current.
TEST_P(AllFlavours, LineWithoutWordsSelectsNothing) {
  Zap z(GetParam());
  z.log_on(0, "dave");
  const struct {
    const char* line;
    std::size_t selections;
  } cases[] = {{"", 0}, {"   ", 0}, {"/GO TOP", 2}};
  for (const auto& c : cases) {
    // The counter runs on from logon and earlier passes, so only the difference across one command
    // is compared.
    const std::size_t before = z.host().selection_count();
    EXPECT_EQ(z.command(0, c.line), "");
    EXPECT_EQ(z.host().selection_count() - before, c.selections) << '"' << c.line << '"';
    EXPECT_EQ(z.d.submitted(0), std::vector<std::string>{c.line});
  }
}

// The disable word leaves the intercepting bit set so the sweep keeps off;
// the enable word must still put the interceptor back at once.
TEST_P(AllFlavours, EnableAfterDisableInstallsTheInterceptorAgain) {
  Zap z(GetParam());
  z.log_on(0, "erin");
  z.d.advance(std::chrono::seconds(6));
  ASSERT_TRUE(z.d.interceptor_installed(0));

  EXPECT_EQ(z.command(0, "/ZAPOFF"), "<17>");
  EXPECT_FALSE(z.d.interceptor_installed(0));
  // Sweeps run a second apart, so three seconds give them several chances to reinstall it wrongly.
  z.d.advance(std::chrono::seconds(3));
  EXPECT_FALSE(z.d.interceptor_installed(0)) << "the sweep put the interceptor back";

  EXPECT_EQ(z.command(0, "/ZAPON"), "<16>");
  // Checked before time moves on, so that a sweep cannot be what installed it. An enable word that
  // relied on the bit, still set from the first sweep, would skip the installation and fail here.
  EXPECT_TRUE(z.d.interceptor_installed(0));
  EXPECT_TRUE(z.state(0).flags & zapmod::kIntercepting);
}

TEST_P(AllFlavours, ListShowsAllTenSlotsWithLabelsAndTriggers) {
  Zap z(GetParam());
  zapmod::personal_record r{};
  put_text(r.userid, sizeof r.userid, "frank");
  put_text(r.shortcuts[0], 61, "/GO TOP~");
  put_text(r.shortcuts[9], 61, std::string(60, 'z'));
  std::string error;
  ASSERT_TRUE(z.host().write_record("ZAPMOD.DAT", {reinterpret_cast<const uint8_t*>(&r), sizeof r},
                                    &error))
      << error;
  z.log_on(0, "frank");
  // A slot gives <22|digit|symbol|text> between <21> and <23>, even when it is empty. The symbol
  // is the digit's shifted character on a US keyboard; the tenth slot has the digit 0.
  EXPECT_EQ(z.command(0, "/ZAPLIST"),
            "<21><22|1|!|/GO TOP~><22|2|@|><22|3|#|><22|4|$|><22|5|%|><22|6|^|><22|7|&|>"
            "<22|8|*|><22|9|(|><22|0|)|" + std::string(60, 'z') + "><23>");
  EXPECT_TRUE(z.d.submitted(0).empty());

  // Without a stored record the answer is the single token 19, not ten empty slots.
  z.log_on(1, "gina");  // no record
  EXPECT_EQ(z.command(1, "/ZAPLIST"), "<19>");
}

}  // namespace
}  // namespace module_tests
