// The module's three full-screen forms: template numbers, field
// field lists and scratch sizes, and the builders of their answers texts
// (name=value NUL for every field but DONE, then one more NUL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/records.h"
#include "core/text.h"

namespace zapmod::forms {

struct form_def {
  int16_t template_number;  // message number of the form's screen in ZAPMOD.MCV
  const char* field_list;   // field names in order, with the host's options
  uint16_t scratch_size;    // bytes handed to fsd_prepare
};

inline constexpr form_def kSettings{
    25,
    "LGN(ALT=NO ALT=YES MULTICHOICE) SYS(MIN=1) ZAP PKY CLR HLP(MIN=2) ENBL(MIN=2) "
    "DSBL(MIN=2) LST(MIN=2) DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)",
    4096};
inline constexpr form_def kControl{
    26,
    "CC CD DC DD EC ED GC GD KC KD NC ND OC OD PC PD QC QD TC TD UC UD VC VD WC WD XC XD "
    "YC YD DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)",
    2048};
inline constexpr form_def kPersonal{
    27, "1C 2C 3C 4C 5C 6C 7C 8C 9C 0C DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)", 4000};

// Field numbers of the settings form.
inline constexpr int16_t kLogonField = 0;         // LGN, a choice: NO 0, YES 1
inline constexpr int16_t kFirstSettingsText = 1;  // SYS .. LST are fields 1..8
inline constexpr int kSettingsTexts = 8;

// Entry i of the control-key table belongs to Ctrl-<letter i>.
inline constexpr char kControlLetters[kControlEntries + 1] = "CDEGKNOPQTUVWXY";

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

// The settings form: LGN, then the four keys and the four command words.
inline std::size_t settings_answers(const config_record& c, char* out, std::size_t capacity) {
  answers_builder b(out, capacity);
  b.add("LGN", (c.logon_notice.get() & 1) ? "YES" : "NO", 4);
  b.add("SYS", c.sysop_key, kKeyWidth);
  b.add("ZAP", c.shortcut_key, kKeyWidth);
  b.add("PKY", c.personal_key, kKeyWidth);
  b.add("CLR", c.colour_key, kKeyWidth);
  b.add("HLP", c.help_command, kKeyWidth);
  b.add("ENBL", c.enable_command, kKeyWidth);
  b.add("DSBL", c.disable_command, kKeyWidth);
  b.add("LST", c.list_command, kKeyWidth);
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
    const char name[3] = {char('0' + (i + 1) % 10), 'C', '\0'};
    b.add(name, slots + i * kShortcutWidth, kShortcutWidth);
  }
  return b.finish();
}

}  // namespace zapmod::forms
