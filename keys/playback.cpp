// Plays a personal shortcut: types the stored text into the line in place of
// the trigger character, each '~' submitting the line fed so far.
#include "core/message_numbers.h"
#include "core/module.h"
#include "core/personal.h"

namespace zapmod {

// Run by the host once per trigger, with the triggering channel current and
// its personal_slot naming the shortcut. A user without a record, or an empty
// shortcut, leaves the trigger in the line, sees nothing and loses a pending colour. Message 20 is
// printed only when everything was submitted: otherwise it would arrive in
// the middle of the line the user is finishing.
void play_personal_shortcut() {
  const int16_t channel = bbs::current_channel();
  channel_state& s = state_of(channel);
  const uint8_t slot = s.personal_slot;
  bbs::select_data_file(g_shortcut_file);
  bbs::select_message_file(g_messages);
  bool played = false;
  if (slot < kShortcutSlots &&
      find_personal_record(reinterpret_cast<const char*>(bbs::current_account()))) {
    // A copy that ends with a NUL even when the stored field lacks one.
    char text[kShortcutWidth];
    copy_shortcut(personal_buffer(), slot, text);
    if (text[0] != 0) {
      played = true;
      bbs::clear_input(channel);
      reset_line_state(s);
      bbs::send_text(channel, "\b");
      bool text_follows = false;  // characters after the last '~'
      for (const char* p = text; *p != 0; ++p) {
        if (*p == '~') {
          bbs::inject_input(channel, bbs::kInterceptEnter);
          text_follows = false;
        } else {
          bbs::inject_input(channel, uint8_t(*p));
          text_follows = true;
        }
      }
      if (text_follows) {
        bbs::send_text(channel, text);
        bbs::inject_input(channel, ' ');
        bbs::send_text(channel, " ");
      } else {
        bbs::print_message(msg::kShortcutPlayed, kTriggers[slot], text);
        bbs::send_output(channel);
      }
    }
  }
  // Nothing played: the trigger stays as a typed character, and a colour
  // chosen before it is given up as a backspace gives it up.
  if (!played) s.flags &= uint8_t(~(kForegroundPending | kBackgroundPending));
  bbs::stop_channel_routine(channel);
  bbs::restore_message_file();
  bbs::restore_data_file();
}

}  // namespace zapmod
