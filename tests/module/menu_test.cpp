// The module's menu: entering, leaving, the choices and who gets which.
#include "host/host_types.h"
#include "tests/module/zap_fixture.h"

namespace module_tests {
namespace {

using testing_support::AllFlavours;

constexpr const char* kPrompt = "<12|Brenlow Zapcodes 2.6>";
constexpr int16_t kAwaitingChoice = 12;

// What prompt_menu prints: the host's prompt housekeeping starts a new line.
const std::string kAgain = std::string("\n") + kPrompt;
const std::string kMenu = std::string("<10>") + kPrompt;
const std::string kOperatorMenu = std::string("<10><11>") + kPrompt;

struct MenuCase {
  const char* description;
  std::vector<std::string> keys;
  uint32_t extra_flags;
  const char* line;      // typed at the menu prompt
  std::string expected;  // probe tokens
  bool form_opens;
};
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.description; }

// The module's sysop_key is "ZAPOP" and personal_key "EDITOR" here, so the
// module's keys and the host's own operator key ("SYSOP") can be told apart.
const MenuCase kMenuCases[] = {
    {"empty_line_shows_the_menu", {"NORMAL"}, 0, "", kMenu, false},
    {"empty_line_expert_gets_the_prompt", {"NORMAL"}, bbs::kSessionExpert, "", kPrompt, false},
    {"H_is_help_then_prompt", {"NORMAL"}, 0, "H", std::string("<9>") + kAgain, false},
    {"question_mark_shows_the_menu", {"NORMAL"}, 0, "?", kMenu, false},
    {"host_operator_sees_message_11", {"NORMAL", "SYSOP"}, 0, "?", kOperatorMenu, false},
    {"module_operator_alone_does_not", {"NORMAL", "ZAPOP"}, 0, "?", kMenu, false},
    {"P_without_personal_key", {"NORMAL"}, 0, "P", std::string("<18>") + kAgain, false},
    {"P_with_personal_key_opens_the_form", {"EDITOR"}, 0, "P", "", true},
    {"S_without_sysop_key", {"NORMAL", "SYSOP"}, 0, "S", std::string("<13>") + kAgain, false},
    {"S_with_sysop_key_opens_the_form", {"ZAPOP"}, 0, "S", "", true},
    {"other_letter_by_an_operator", {"ZAPOP"}, 0, "Q", std::string("<13>") + kAgain, false},
    {"config_with_flag_0x40_opens_the_settings", {"NORMAL"}, bbs::kSessionConfig, "config", "", true},
    {"config_without_the_flag_is_a_choice", {"ZAPOP"}, 0, "config", std::string("<13>") + kAgain,
     false},
    {"choices_on_one_line_are_worked_through", {"NORMAL"}, 0, "H?",
     std::string("<9>") + kAgain + kMenu, false},
    {"a_choice_not_offered_drops_the_rest", {"NORMAL"}, 0, "QH", std::string("<13>") + kAgain,
     false},
    {"an_opened_form_ends_the_line", {"EDITOR"}, 0, "PH", "", true},
};

class Menu : public ::testing::TestWithParam<std::tuple<minibbs::Flavour, MenuCase>> {};

TEST_P(Menu, ChoiceAtThePrompt) {
  const auto& [flavour, c] = GetParam();
  zapmod::config_record stored = default_config();
  put_text(stored.sysop_key, 16, "ZAPOP");
  put_text(stored.personal_key, 16, "EDITOR");
  Zap z(flavour, with_stored(stored));
  z.log_on(0, "ivan", c.keys, c.extra_flags);
  z.host().enter_module(0);
  z.d.discard_screen(0);
  EXPECT_EQ(z.command(0, c.line), c.expected);
  EXPECT_EQ(z.host().form_running(0), c.form_opens);
  EXPECT_EQ(z.host().session_state(0), z.host().module_number());
  if (!c.form_opens) {
    EXPECT_EQ(z.host().session_substate(0), kAwaitingChoice);
  }
  EXPECT_EQ(z.d.module_exits(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Menu, ::testing::Combine(all_flavours(), ::testing::ValuesIn(kMenuCases)),
                         CaseName{});

TEST_P(AllFlavours, EnteringShowsTheMenuAndExitLeavesSilently) {
  Zap z(GetParam());
  z.log_on(0, "judy");
  z.host().enter_module(0);
  EXPECT_EQ(z.tokens(0), kMenu);
  EXPECT_EQ(z.host().session_substate(0), kAwaitingChoice);
  EXPECT_EQ(z.host().session_state(0), z.host().module_number());

  for (const char* word : {"exit", "x"}) {
    z.host().enter_module(0);
    z.d.discard_screen(0);
    EXPECT_EQ(z.command(0, word), "") << word;
    EXPECT_EQ(z.d.module_exits(0), 1) << word;
  }
}

// Before the menu has been shown, "x" gives the prompt and keeps the user in.
TEST_P(AllFlavours, XBeforeTheMenuGivesOnlyThePrompt) {
  Zap z(GetParam());
  z.log_on(0, "kate");
  z.host().enter_module(0);
  z.host().set_session_substate(0, 0);
  z.d.discard_screen(0);
  EXPECT_EQ(z.command(0, "x"), kPrompt);
  EXPECT_EQ(z.host().session_substate(0), kAwaitingChoice);
  EXPECT_EQ(z.d.module_exits(0), 0);
}

// A substate the menu does not know: the line is dropped, the routine returns.
TEST_P(AllFlavours, UnknownSubstateEndsTheLine) {
  Zap z(GetParam());
  z.log_on(0, "liam");
  z.host().enter_module(0);
  z.host().set_session_substate(0, 7);
  z.d.discard_screen(0);
  EXPECT_EQ(z.command(0, "H"), "");
  EXPECT_EQ(z.host().session_substate(0), 7);
  EXPECT_EQ(z.d.module_exits(0), 0);
}

}  // namespace
}  // namespace module_tests
