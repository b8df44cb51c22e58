// The module's three full-screen forms as the host sees them: template
// number, field list (built here from the fields, in their order) and scratch
// size; and the settings form's field order, which start-up, the answers
// builder and the completion routine all read from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/message_numbers.h"
#include "core/personal.h"
#include "core/records.h"

namespace zapmod::forms {

struct form_def {
  int16_t template_number;  // message number of the form's screen in ZAPMOD.MCV
  const char* field_list;   // field names in order, with the host's options
  uint16_t scratch_size;    // bytes handed to fsd_prepare
};

// ---- the settings form: LGN, then eight text fields ----

inline constexpr int16_t kLogonField = 0;  // LGN, a choice: NO 0, YES 1
inline constexpr const char* kLogonFieldSpec = "LGN(ALT=NO ALT=YES MULTICHOICE)";

// A text field of the settings form and the record field it edits.
struct settings_text_field {
  const char* name;
  const char* options;  // the host's options, "" for none
  char (config_record::*value)[kKeyWidth];
};

// In the form's order: field kFirstSettingsText + i is entry i.
inline constexpr settings_text_field kSettingsTextFields[] = {
    {"SYS", "(MIN=1)", &config_record::sysop_key},
    {"ZAP", "", &config_record::shortcut_key},
    {"PKY", "", &config_record::personal_key},
    {"CLR", "", &config_record::colour_key},
    {"HLP", "(MIN=2)", &config_record::help_command},
    {"ENBL", "(MIN=2)", &config_record::enable_command},
    {"DSBL", "(MIN=2)", &config_record::disable_command},
    {"LST", "(MIN=2)", &config_record::list_command},
};
inline constexpr int16_t kFirstSettingsText = 1;
inline constexpr int kSettingsTexts = int(std::size(kSettingsTextFields));

// ---- field lists, built at compile time from the fields above ----

namespace detail {

// Every form ends in the same DONE field.
inline constexpr const char* kDoneFieldSpec = "DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)";

// Counts what it is given, and writes it too when it has somewhere to write.
struct list_writer {
  char* out = nullptr;
  std::size_t length = 0;
  constexpr void put(char c) {
    if (out) out[length] = c;
    ++length;
  }
  constexpr void put(const char* s) {
    while (*s) put(*s++);
  }
};

constexpr void settings_fields(list_writer& w) {
  w.put(kLogonFieldSpec);
  for (const settings_text_field& f : kSettingsTextFields) {
    w.put(' ');
    w.put(f.name);
    w.put(f.options);
  }
  w.put(' ');
  w.put(kDoneFieldSpec);
}

// <letter>C the description, <letter>D the command, for each control key.
constexpr void control_fields(list_writer& w) {
  for (int i = 0; i < kControlEntries; ++i) {
    w.put(kControlLetters[i]);
    w.put("C ");
    w.put(kControlLetters[i]);
    w.put("D ");
  }
  w.put(kDoneFieldSpec);
}

// <label>C for each shortcut slot: 1C..9C, then 0C.
constexpr void personal_fields(list_writer& w) {
  for (int i = 0; i < kShortcutSlots; ++i) {
    w.put(char('0' + slot_label(i)));
    w.put("C ");
  }
  w.put(kDoneFieldSpec);
}

template <void (*Fields)(list_writer&)>
constexpr auto field_list() {
  constexpr std::size_t length = [] {
    list_writer counter;
    Fields(counter);
    return counter.length;
  }();
  std::array<char, length + 1> text{};
  list_writer w{text.data()};
  Fields(w);
  return text;
}

inline constexpr auto kSettingsFieldList = field_list<settings_fields>();
inline constexpr auto kControlFieldList = field_list<control_fields>();
inline constexpr auto kPersonalFieldList = field_list<personal_fields>();

}  // namespace detail

// ---- the three forms ----

inline constexpr form_def kSettings{msg::kSettingsForm, detail::kSettingsFieldList.data(), 4096};
inline constexpr form_def kControl{msg::kControlForm, detail::kControlFieldList.data(), 2048};
inline constexpr form_def kPersonal{msg::kPersonalForm, detail::kPersonalFieldList.data(), 4000};

}  // namespace zapmod::forms
