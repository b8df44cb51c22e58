// The builders of the three forms' answers texts (name=value NUL for every
// field but DONE, then one more NUL); the forms themselves are defined in
// core/form_definitions.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/form_definitions.h"
#include "core/personal.h"
#include "core/records.h"
#include "core/text.h"

namespace zapmod::forms {

// The control-key form with every field full: 15 × (3 + 20 + 1 + 3 + 30 + 1) + 1.
inline constexpr std::size_t kLongestAnswers = 871;

// Appends to an answers text in a caller's buffer; refuses to run past it.
class answers_builder {
 public:
  answers_builder(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

  // name=value NUL; the value is read from a field of `width` bytes.
  void add(const char* name, const char* value, std::size_t width) {
    put(name, std::strlen(name));
    put("=", 1);
    put(value, field_length(value, width));
    put("", 1);
  }
  // The closing NUL. Returns the text's length including both final NULs,
  // or 0 when it did not fit (the buffer then holds an empty answers text).
  std::size_t finish() {
    put("", 1);
    if (overflow_) {
      if (capacity_ >= 2) out_[0] = out_[1] = '\0';
      return 0;
    }
    return used_;
  }

 private:
  void put(const char* s, std::size_t n) {
    if (used_ + n > capacity_) {
      overflow_ = true;
      return;
    }
    std::memcpy(out_ + used_, s, n);
    used_ += n;
  }
  char* out_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool overflow_ = false;
};

// The settings form: LGN, then the four keys and the four command words in
// the form's order.
inline std::size_t settings_answers(const config_record& c, char* out, std::size_t capacity) {
  answers_builder b(out, capacity);
  b.add("LGN", (c.logon_notice.get() & 1) ? "YES" : "NO", 4);
  for (const settings_text_field& f : kSettingsTextFields) b.add(f.name, c.*f.value, kKeyWidth);
  return b.finish();
}

// The control-key form: <letter>C the description, <letter>D the command.
inline std::size_t control_answers(const config_record& c, char* out, std::size_t capacity) {
  answers_builder b(out, capacity);
  for (int i = 0; i < kControlEntries; ++i) {
    const char name_c[3] = {kControlLetters[i], 'C', '\0'};
    const char name_d[3] = {kControlLetters[i], 'D', '\0'};
    b.add(name_c, c.control_descriptions[i], kDescriptionWidth);
    b.add(name_d, c.control_commands[i], kCommandWidth);
  }
  return b.finish();
}

// The personal-shortcut form from a 1000-byte record: 1C..9C, then 0C.
inline std::size_t personal_answers(const uint8_t* record, char* out, std::size_t capacity) {
  answers_builder b(out, capacity);
  const char* slots = reinterpret_cast<const char*>(record + offsetof(personal_record, shortcuts));
  for (int i = 0; i < kShortcutSlots; ++i) {
    const char name[3] = {char('0' + slot_label(i)), 'C', '\0'};
    b.add(name, slots + i * kShortcutWidth, kShortcutWidth);
  }
  return b.finish();
}

}  // namespace zapmod::forms
