// The module's menu: its input routine, the menu choices, and the display of
// the menu and its prompt.
#include "core/message_numbers.h"
#include "core/module.h"
#include "menus/launch.h"

namespace zapmod {
namespace {

constexpr int16_t kLeaveModule = 0;
constexpr int16_t kStayInModule = 1;

// Substates of the module's menu.
constexpr int16_t kMenuNotShown = 0;
constexpr int16_t kAwaitingChoice = 12;

// Session flag bits read here.
constexpr uint32_t kMayConfigure = bbs::kSessionConfig;  // "config" opens the settings
constexpr uint32_t kExpert = bbs::kSessionExpert;        // empty line: prompt, not menu

constexpr const char* kMenuBanner = "Brenlow Zapcodes 2.6";

uint32_t session_flags() { return bbs::session_flags(bbs::current_user()); }

}  // namespace

// Messages 10, 11 (holders of the host's own operator key only) and 12.
// Sends nothing; the state is not touched.
void show_menu() {
  bbs::print_message(msg::kMenu);
  if (bbs::has_key(bbs::host_operator_key())) bbs::print_message(msg::kMenuOperator);
  bbs::print_message(msg::kMenuPrompt, kMenuBanner);
}

// The prompt, and the user back at the module's menu awaiting a choice.
void prompt_menu() {
  bbs::prompt_housekeeping();
  bbs::print_message(msg::kMenuPrompt, kMenuBanner);
  uint8_t* user = bbs::current_user();
  bbs::set_session_state(user, g_module_number);
  bbs::set_session_substate(user, kAwaitingChoice);
}

// One choice at the current parse position. "?", "H" and "P" are recognised
// before any key is asked; only holders of sysop_key get the test for "S".
void dispatch_menu_choice() {
  if (bbs::word_count() == 0) {
    if (session_flags() & kExpert) {
      prompt_menu();
    } else {
      show_menu();
    }
    return;
  }
  const int16_t choice = bbs::next_command_char();
  if (choice == '?') {
    show_menu();
  } else if (choice == 'H') {
    bbs::print_message(msg::kMenuHelp);
    prompt_menu();
  } else if (choice == 'P') {
    if (bbs::has_key(g_config.personal_key)) {
      open_personal_form();
    } else {
      bbs::print_message(msg::kNoPersonalKey);
      prompt_menu();
    }
  } else if (bbs::has_key(g_config.sysop_key) && choice == 'S') {
    open_control_form();
  } else {
    bbs::print_message(msg::kNotOffered);
    bbs::cancel_command_parse();
    prompt_menu();
  }
}

// Routine 2: a line while the user is in the module. Returns 0 when the
// user leaves, 1 otherwise; everything printed goes out with one send at the
// end (nothing at all when the user leaves). The module's message file and
// data file are left current.
//
// The line is worked through choice by choice. The loop also ends after a
// form has been opened (the form owns the channel from then on, so a second
// choice on the same line must not open another) and at a substate the menu
// does not know, where no pass could move the parse on.
int16_t handle_menu_input() {
  bbs::select_message_file(g_messages);
  bbs::select_data_file(g_shortcut_file);
  uint8_t* user = bbs::current_user();
  if (bbs::word_count() > 0 &&
      (bbs::same_text("x", bbs::word(0)) || bbs::same_text("exit", bbs::word(0)))) {
    bbs::exit_housekeeping();
    if (bbs::session_substate(user) == kAwaitingChoice) return kLeaveModule;
    prompt_menu();
    bbs::send_output(bbs::current_channel());
    return kStayInModule;
  }
  forget_form_launch();
  do {
    bbs::begin_command_parse();
    const int16_t substate = bbs::session_substate(user);
    if (substate == kMenuNotShown) {
      bbs::next_command_char();  // the character that brought the user in
      show_menu();
      bbs::set_session_substate(user, kAwaitingChoice);
    } else if (substate == kAwaitingChoice) {
      if (bbs::word_count() > 0 && bbs::same_text(bbs::word(0), "config") &&
          (session_flags() & kMayConfigure)) {
        bbs::cancel_command_parse();
        open_settings_form();
      } else {
        dispatch_menu_choice();
      }
    } else {
      break;
    }
  } while (!bbs::command_parse_done() && !form_launched());
  bbs::send_output(bbs::current_channel());
  return kStayInModule;
}

}  // namespace zapmod
