// The three full-screen editors: launches that fill a form with the current
// values, the settings form's verification, and the completion routines that
// take the answers back and store them.
#include <cstring>

#include "core/message_numbers.h"
#include "core/module.h"
#include "core/personal.h"
#include "core/text.h"
#include "menus/forms.h"
#include "menus/launch.h"

namespace zapmod {
namespace {

constinit bool g_form_launched = false;

constexpr int16_t kNameForm = 1;  // fsd_room mode: the form about to open

// The launch steps every form shares. The answers text is built in
// scratch_text from the current values; the launch prints and stores nothing.
void launch(const forms::form_def& form, bbs::fsd_verify_routine verify, bbs::fsd_done_routine done) {
  bbs::fsd_prepare(bbs::scratch_area(), form.scratch_size, bbs::scratch_text());
  bbs::fsd_show(bbs::fsd_template());
  bbs::fsd_start(verify, done);
  g_form_launched = true;
}

// Completion ends the same way for every form: back at the menu prompt,
// saved or not, and back on the channel's keys for holders of the shortcut
// key (the form is open to holders of other keys, who must not get them).
void back_to_menu() {
  if (bbs::has_key(g_config.shortcut_key)) attach_channel();
  prompt_menu();
}

// The completion flag and the form record's saved byte must both be set.
bool form_was_saved(int16_t flag) {
  const bbs::fsd_session_record* session = bbs::fsd_session();
  return flag != 0 && session && session->saved != 0;
}

void report_store(bool stored) { bbs::print_message(stored ? msg::kFormSaved : msg::kSaveFailed); }

// Stores the edited in-memory record. When the store fails the values from
// before the edit come back, so "nothing was saved" is true on every channel.
void store_config_or_roll_back(const config_record& before) {
  const bool stored = store_config_record();
  if (!stored) std::memcpy(&g_config, &before, sizeof g_config);
  report_store(stored);
}

}  // namespace

void forget_form_launch() { g_form_launched = false; }
bool form_launched() { return g_form_launched; }

void open_settings_form() {
  bbs::fsd_room(forms::kSettings.template_number, forms::kSettings.field_list, kNameForm);
  forms::settings_answers(g_config, bbs::scratch_text(), bbs::kScratchTextSize);
  launch(forms::kSettings, &verify_settings_field, &settings_form_done);
}

void open_control_form() {
  bbs::fsd_room(forms::kControl.template_number, forms::kControl.field_list, kNameForm);
  forms::control_answers(g_config, bbs::scratch_text(), bbs::kScratchTextSize);
  launch(forms::kControl, bbs::fsd_default_verify_routine(), &control_form_done);
}

// Expects the personal shortcut file current. A user without a record gets
// ten empty fields: the own buffer may still hold another user's record, so
// it is cleared first.
void open_personal_form() {
  if (!find_personal_record(reinterpret_cast<const char*>(bbs::current_account()))) {
    if (uint8_t* buffer = personal_buffer()) std::memset(buffer, 0, kPersonalRecordLength);
  }
  bbs::fsd_room(forms::kPersonal.template_number, forms::kPersonal.field_list, kNameForm);
  static constinit const uint8_t kEmptyRecord[kPersonalRecordLength] = {};
  const uint8_t* record = personal_buffer() ? personal_buffer() : kEmptyRecord;
  forms::personal_answers(record, bbs::scratch_text(), bbs::kScratchTextSize);
  launch(forms::kPersonal, bbs::fsd_default_verify_routine(), &personal_form_done);
}

// Every settings answer goes through the host's answer preparation, then the
// host's default verdict for the answer as it now stands.
int16_t verify_settings_field(int16_t field, char* answer) {
  bbs::prepare_answer_text(answer);
  return bbs::fsd_default_verify(field, answer);
}

// Saved: the answers go into the in-memory record (in force at once on every
// channel) and the record is stored; message 15, or 28 and the old values
// when the store failed.
void settings_form_done(int16_t flag) {
  bbs::select_message_file(g_messages);
  if (!form_was_saved(flag)) {
    bbs::print_message(msg::kFormQuit);
  } else {
    const config_record before = g_config;
    g_config.logon_notice.set(0);
    if (bbs::fsd_choice(forms::kLogonField) != 0) g_config.logon_notice.set(1);
    // Each field is cleared first, so no tail of an older, longer value
    // stays behind its new NUL in the stored record.
    for (int i = 0; i < forms::kSettingsTexts; ++i) {
      char* const field = g_config.*forms::kSettingsTextFields[i].value;
      std::memset(field, 0, kKeyWidth);
      bbs::fsd_answer(int16_t(forms::kFirstSettingsText + i), field, kKeyWidth);
    }
    store_config_or_roll_back(before);
  }
  back_to_menu();
}

// Field 2i is entry i's description, 2i + 1 its command.
void control_form_done(int16_t flag) {
  bbs::select_message_file(g_messages);
  if (!form_was_saved(flag)) {
    bbs::print_message(msg::kFormQuit);
  } else {
    const config_record before = g_config;
    std::memset(g_config.control_descriptions, 0, sizeof g_config.control_descriptions);
    std::memset(g_config.control_commands, 0, sizeof g_config.control_commands);
    for (int i = 0; i < kControlEntries; ++i) {
      bbs::fsd_answer(int16_t(2 * i), g_config.control_descriptions[i], kDescriptionWidth);
      bbs::fsd_answer(int16_t(2 * i + 1), g_config.control_commands[i], kCommandWidth);
    }
    store_config_or_roll_back(before);
  }
  back_to_menu();
}

// The record is rebuilt from zero in the file's own buffer: the user-id and
// all ten answers, empty ones included. Message 15 only once it is stored.
void personal_form_done(int16_t flag) {
  bbs::select_message_file(g_messages);
  uint8_t* buffer = personal_buffer();
  if (!form_was_saved(flag)) {
    bbs::print_message(msg::kFormQuit);
  } else if (!buffer) {
    report_store(false);
  } else {
    const char* userid = reinterpret_cast<const char*>(bbs::current_account());
    std::memset(buffer, 0, kPersonalRecordLength);
    char* record = reinterpret_cast<char*>(buffer);
    std::memcpy(record, userid, field_length(userid, sizeof(personal_record::userid)));
    for (int i = 0; i < kShortcutSlots; ++i) {
      bbs::fsd_answer(int16_t(i), record + offsetof(personal_record, shortcuts) + i * kShortcutWidth,
                      kShortcutWidth);
    }
    report_store(store_personal_record(userid));
  }
  back_to_menu();
}

}  // namespace zapmod
