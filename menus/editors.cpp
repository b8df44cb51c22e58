// The three full-screen editors: launches that fill a form with the current
// values, the settings form's verification, and the completion routines that
// take the answers back and store them. The two operator forms remember what
// they opened with, so a save writes only the fields its operator changed and
// keeps what another operator saved meanwhile in the others.
#include <algorithm>
#include <cstddef>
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

// The values an operator form opened with live in the caller's own scratch
// area, past the room of the largest form (which the form engine may use).
constexpr std::size_t kOpenedValuesAt = 4096;
static_assert(kOpenedValuesAt >= forms::kSettings.scratch_size &&
              kOpenedValuesAt >= forms::kControl.scratch_size &&
              kOpenedValuesAt >= forms::kPersonal.scratch_size);
// Behind them, one byte per settings text: what the operator did to it, as
// the verification saw it (the form hands every answer there on leaving the
// field and again at the save).
constexpr std::size_t kEditsAt = kOpenedValuesAt + sizeof(config_record);
static_assert(kEditsAt + forms::kSettingsTexts <= 8000, "inside the declared 8000 bytes");
constexpr uint8_t kVerified = 1;  // the form has shown the field trimmed since
constexpr uint8_t kEdited = 2;    // an answer differed from what the form showed

void remember_opened_values() {
  if (auto* area = static_cast<uint8_t*>(bbs::scratch_area())) {
    std::memcpy(area + kOpenedValuesAt, &g_config, sizeof g_config);
    std::memset(area + kEditsAt, 0, forms::kSettingsTexts);
  }
}

// What the form opened with. Without the area the live record stands in:
// every answer then counts as a change and the save writes the whole form,
// an emptied field included.
config_record opened_values() {
  config_record opened = g_config;
  if (const auto* area = static_cast<const uint8_t*>(bbs::scratch_area())) {
    std::memcpy(&opened, area + kOpenedValuesAt, sizeof opened);
  }
  return opened;
}

// One text field of the configuration record that a form edits.
struct edited_field {
  std::size_t offset;
  std::size_t width;
  char name[5];  // the form's field name, for the overwrite notice
};

const char* text_at(const config_record& c, edited_field f) {
  return reinterpret_cast<const char*>(&c) + f.offset;
}

bool same_text(const config_record& a, const config_record& b, edited_field f) {
  const std::size_t n = field_length(text_at(a, f), f.width);
  return n == field_length(text_at(b, f), f.width) && std::memcmp(text_at(a, f), text_at(b, f), n) == 0;
}

// The names of the fields a save overwrote, "SYS, ZAP"; cut short rather
// than run past the buffer.
class overwritten_names {
 public:
  void add(const char* name) {
    const std::size_t n = std::strlen(name);
    const std::size_t sep = used_ ? 2 : 0;
    if (used_ + sep + n >= sizeof text_) return;
    if (sep) std::memcpy(text_ + used_, ", ", sep);
    std::memcpy(text_ + used_ + sep, name, n);
    used_ += sep + n;
    text_[used_] = '\0';
  }
  bool empty() const { return used_ == 0; }
  const char* text() const { return text_; }

 private:
  char text_[2 * kControlEntries * 4 + 1] = {};
  std::size_t used_ = 0;
};

// Copies into the live record each field this operator changed: its answer
// differs from what the form opened with and either from what a Tab past the
// untouched field hands back (`untouched`, where the form trims stored blanks
// and control characters) or the operator edited the field (`edited`, null
// where nothing is known of edits). So a retyped trimmed value is stored and
// a Tab past keeps the stored one. When another operator saved a different
// value into the same field meanwhile, this later save wins and the field's
// name goes into `overwritten`.
void merge_changes(const config_record& opened, const config_record& untouched,
                   const config_record& answered, const edited_field* fields, int count,
                   const uint8_t* edited, overwritten_names& overwritten) {
  for (int i = 0; i < count; ++i) {
    const edited_field f = fields[i];
    if (same_text(answered, opened, f)) continue;
    if (same_text(answered, untouched, f) && !(edited && (edited[i] & kEdited))) continue;
    if (!same_text(g_config, opened, f) && !same_text(g_config, answered, f)) overwritten.add(f.name);
    char* live = reinterpret_cast<char*>(&g_config) + f.offset;
    std::memset(live, 0, f.width);  // no tail of a longer value behind the new NUL
    std::memcpy(live, text_at(answered, f), field_length(text_at(answered, f), f.width));
  }
}

// The settings form's text fields, where they lie in the record.
struct settings_fields {
  edited_field f[forms::kSettingsTexts];
};
settings_fields settings_text_fields() {
  static constinit const config_record probe{};
  settings_fields t{};
  for (int i = 0; i < forms::kSettingsTexts; ++i) {
    const char* field = probe.*forms::kSettingsTextFields[i].value;
    t.f[i] = {std::size_t(field - reinterpret_cast<const char*>(&probe)), kKeyWidth, {}};
    std::memcpy(t.f[i].name, forms::kSettingsTextFields[i].name,
                std::min(sizeof t.f[i].name - 1, std::strlen(forms::kSettingsTextFields[i].name)));
  }
  return t;
}

// Keeps, for a settings text, whether the operator edited it: the answer
// the form hands over differs from what the form showed, which is the opened
// value until the form first verified the field and its trimmed form after
// (the form shows the verified answer). A retyped "NORMAL" over a stored
// "NORMAL " is an edit; a Tab past, however often, is not.
void note_settings_edit(int16_t field, const char* answer) {
  const int i = field - forms::kFirstSettingsText;
  auto* area = static_cast<uint8_t*>(bbs::scratch_area());
  if (!area || !answer || i < 0 || i >= forms::kSettingsTexts) return;
  uint8_t& edits = area[kEditsAt + std::size_t(i)];
  config_record opened;
  std::memcpy(&opened, area + kOpenedValuesAt, sizeof opened);
  const edited_field f = settings_text_fields().f[i];
  char shown[kKeyWidth] = {};
  std::memcpy(shown, text_at(opened, f), field_length(text_at(opened, f), f.width));
  if (edits & kVerified) bbs::prepare_answer_text(shown);
  if (std::strcmp(answer, shown) != 0) edits |= kEdited;
  edits |= kVerified;
}

// Field 2i is entry i's description, 2i + 1 its command.
constexpr auto kControlFields = [] {
  struct table {
    edited_field f[2 * kControlEntries];
  } t{};
  for (int i = 0; i < kControlEntries; ++i) {
    t.f[2 * i] = {offsetof(config_record, control_descriptions) + std::size_t(i) * kDescriptionWidth,
                  kDescriptionWidth, {kControlLetters[i], 'C', '\0', '\0', '\0'}};
    t.f[2 * i + 1] = {offsetof(config_record, control_commands) + std::size_t(i) * kCommandWidth,
                      kCommandWidth, {kControlLetters[i], 'D', '\0', '\0', '\0'}};
  }
  return t;
}();

// Stores the merged record; message 15, then the fields whose earlier value
// from another operator this save replaced (so that operator's change is not
// lost unseen); or 28 and the old values when the store failed.
void store_merged(const config_record& before, const overwritten_names& overwritten) {
  const bool stored = store_config_record();
  if (!stored) std::memcpy(&g_config, &before, sizeof g_config);
  report_store(stored);
  if (stored && !overwritten.empty()) bbs::print_message(msg::kOverwroteMeanwhile, overwritten.text());
}

}  // namespace

void forget_form_launch() { g_form_launched = false; }
bool form_launched() { return g_form_launched; }

void open_settings_form() {
  bbs::fsd_room(forms::kSettings.template_number, forms::kSettings.field_list, kNameForm);
  forms::settings_answers(g_config, bbs::scratch_text(), bbs::kScratchTextSize);
  remember_opened_values();
  launch(forms::kSettings, &verify_settings_field, &settings_form_done);
}

void open_control_form() {
  bbs::fsd_room(forms::kControl.template_number, forms::kControl.field_list, kNameForm);
  forms::control_answers(g_config, bbs::scratch_text(), bbs::kScratchTextSize);
  remember_opened_values();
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
  note_settings_edit(field, answer);
  bbs::prepare_answer_text(answer);
  return bbs::fsd_default_verify(field, answer);
}

// Saved: the fields this operator changed go into the in-memory record (in
// force at once on every channel) and the record is stored. Of two operators
// who changed the same field the later save wins, and is told so.
void settings_form_done(int16_t flag) {
  bbs::select_message_file(g_messages);
  if (!form_was_saved(flag)) {
    bbs::print_message(msg::kFormQuit);
    back_to_menu();
    return;
  }
  const config_record before = g_config;
  const config_record opened = opened_values();
  config_record answered = opened;
  config_record untouched = opened;
  const settings_fields fields = settings_text_fields();
  for (int i = 0; i < forms::kSettingsTexts; ++i) {
    const edited_field f = fields.f[i];
    char* field = reinterpret_cast<char*>(&answered) + f.offset;
    std::memset(field, 0, f.width);
    bbs::fsd_answer(int16_t(forms::kFirstSettingsText + i), field, int16_t(f.width));
    // What the form hands back for a field only Tabbed past.
    char* kept = reinterpret_cast<char*>(&untouched) + f.offset;
    kept[f.width - 1] = '\0';
    bbs::prepare_answer_text(kept);
  }
  // Without the scratch area the live record stands in for the opened one
  // and nothing is known of edits: an answer that differs from the live
  // value, trimmed or not, counts as a change.
  const auto* area = static_cast<const uint8_t*>(bbs::scratch_area());
  if (!area) untouched = opened;
  overwritten_names overwritten;
  merge_changes(opened, untouched, answered, fields.f, forms::kSettingsTexts,
                area ? area + kEditsAt : nullptr, overwritten);
  // A choice of two cannot clash: if both operators moved it, they agree.
  // Bits other than bit 0 go either way.
  const int16_t logon = int16_t(bbs::fsd_choice(forms::kLogonField) != 0 ? 1 : 0);
  const bool logon_changed = logon != (opened.logon_notice.get() & 1);
  g_config.logon_notice.set(logon_changed ? logon : int16_t(g_config.logon_notice.get() & 1));
  store_merged(before, overwritten);
  back_to_menu();
}

void control_form_done(int16_t flag) {
  bbs::select_message_file(g_messages);
  if (!form_was_saved(flag)) {
    bbs::print_message(msg::kFormQuit);
    back_to_menu();
    return;
  }
  const config_record before = g_config;
  const config_record opened = opened_values();
  config_record answered = opened;
  std::memset(answered.control_descriptions, 0, sizeof answered.control_descriptions);
  std::memset(answered.control_commands, 0, sizeof answered.control_commands);
  for (int i = 0; i < kControlEntries; ++i) {
    bbs::fsd_answer(int16_t(2 * i), answered.control_descriptions[i], kDescriptionWidth);
    bbs::fsd_answer(int16_t(2 * i + 1), answered.control_commands[i], kCommandWidth);
  }
  // The default verification hands a field back as it opened.
  overwritten_names overwritten;
  merge_changes(opened, opened, answered, kControlFields.f, 2 * kControlEntries, nullptr, overwritten);
  store_merged(before, overwritten);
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
