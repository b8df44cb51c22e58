// The global command handler: every command line in the system passes here
// first; the module's four command words are handled, all else goes on.
#include "core/message_numbers.h"
#include "core/module.h"
#include "core/personal.h"
#include "core/text.h"

namespace zapmod {
namespace {

constexpr int16_t kNotHandled = 0;
constexpr int16_t kHandled = 1;
constexpr int16_t kHandledListing = -1;

// Channel modes around the control-key listing.
constexpr int16_t kListingMode = 0;
constexpr int16_t kNormalMode = 20;

// Shortcuts on. Clearing the intercepting bit first makes attach_channel
// install the interceptor even after a disable command left the bit set,
// so message 16 never reports shortcuts that are not there.
int16_t enable_shortcuts() {
  const int16_t channel = bbs::current_channel();
  if (g_channels && channel >= 0 && channel < bbs::channel_count()) {
    state_of(channel).flags = uint8_t(state_of(channel).flags & ~kIntercepting);
  }
  attach_channel();
  bbs::print_message(msg::kEnabled);
  bbs::send_output(channel);
  return kHandled;
}

// Shortcuts off. The intercepting bit is left set, so the sweep does not put
// the interceptor straight back.
int16_t disable_shortcuts() {
  bbs::set_char_interceptor(bbs::current_channel(), nullptr);
  bbs::print_message(msg::kDisabled);
  bbs::send_output(bbs::current_channel());
  return kHandled;
}

// The user's ten shortcuts, empty ones included; message 19 without a record.
int16_t list_shortcuts() {
  if (!find_personal_record(reinterpret_cast<const char*>(bbs::current_account()))) {
    bbs::print_message(msg::kNoShortcuts);
    bbs::send_output(bbs::current_channel());
    return kHandled;
  }
  const uint8_t* record = personal_buffer();
  bbs::print_message(msg::kListHeader);
  for (int slot = 0; slot < kShortcutSlots; ++slot) {
    char text[kShortcutWidth];
    copy_shortcut(record, slot, text);
    bbs::print_message(msg::kListEntry, slot_label(slot), int16_t(kTriggers[slot]), text);
  }
  bbs::print_message(msg::kListFooter);
  bbs::send_output(bbs::current_channel());
  return kHandledListing;
}

// The control-key table, two entries to a line. Entries without a command
// are not listed; an "@" description marks an entry for operators only.
int16_t list_control_keys() {
  const bool operator_user = bbs::has_key(g_config.sysop_key);
  const int16_t channel = bbs::current_channel();
  bbs::clear_input(channel);
  bbs::set_channel_mode(channel, kListingMode);
  bbs::print_message(msg::kCodesHeader);
  int printed = 0;
  for (int i = 0; i < kControlEntries; ++i) {
    if (g_config.control_commands[i][0] == '\0') continue;
    char description[kDescriptionWidth];
    copy_field(g_config.control_descriptions[i], description);
    const int16_t letter = int16_t(kControlLetters[i]);
    if (description[0] == '@') {
      if (!operator_user) continue;
      bbs::print_message(msg::kCodesOperatorEntry, letter, description + 1);
    } else {
      bbs::print_message(msg::kCodesEntry, letter, description);
    }
    if (++printed % 2 == 0) bbs::print_text("\n");
  }
  bbs::print_message(msg::kCodesFooter);
  bbs::send_output(channel);
  bbs::listing_housekeeping();
  bbs::set_channel_mode(channel, kNormalMode);
  return kHandledListing;
}

}  // namespace

// Returns 0 for a line that is none of the module's (the host goes on with
// it), 1 for a handled command, -1 after a listing. Only the first word
// counts. A handled line leaves the module's files current.
int16_t handle_global_command() {
  if (bbs::word_count() == 0) return kNotHandled;
  bbs::select_message_file(g_messages);
  bbs::select_data_file(g_shortcut_file);
  const char* first = bbs::word(0);
  if (bbs::same_text(first, g_config.enable_command) && bbs::has_key(g_config.shortcut_key)) {
    return enable_shortcuts();
  }
  if (bbs::same_text(first, g_config.disable_command)) return disable_shortcuts();
  if (bbs::same_text(first, g_config.list_command)) return list_shortcuts();
  if (bbs::same_text(first, g_config.help_command)) return list_control_keys();
  bbs::restore_message_file();
  bbs::restore_data_file();
  return kNotHandled;
}

}  // namespace zapmod
