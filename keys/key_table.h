// The classification of all 256 character codes the interceptor acts on.
#pragma once

#include <array>
#include <cstdint>

#include "core/personal.h"  // kTriggers; core/records.h: kControlLetters, kNoPersonalSlot

namespace zapmod::keys {

// What a character does once it is past the ESC '[' filter.
enum class key_action : uint8_t {
  drop,                 // NUL, Ctrl-S, 28..31, above 127: no output, not stored
  printable,            // 32..126 except the grave accent: pending colour goes in first
  abort_line,           // Ctrl-A, ESC
  next_background,      // Ctrl-B
  control_entry,        // the fifteen control keys; `entry` says which
  next_foreground,      // Tab, Ctrl-F
  previous_foreground,  // grave accent
  backspace,            // Backspace, DEL
  disable_word,         // line feed: submit the disable command word
  help_word,            // Ctrl-Z: submit the help command word
  clear_screen,         // Ctrl-L: clear, then retype
  retype,               // Ctrl-R
  end_of_line,          // Enter
};

// personal_slot values: 0..9 trigger the shortcut of that number, and
// kNoPersonalSlot (core/records.h) marks a non-letter that is no trigger;
// kNoTrigger marks characters that never touch personal_slot.
inline constexpr uint8_t kNoTrigger = 255;

struct key_class {
  key_action action;
  uint8_t entry;  // control entry 0..14 for control_entry
  uint8_t slot;   // as the first character of a line: 0..9, kNoPersonalSlot or kNoTrigger
};

// The rule: printable ASCII (32..126) except the grave accent is typed text;
// the control codes, the grave accent and DEL follow the key table; every other
// code is dropped. Independently, a non-letter from '!' to '^' typed as the
// first character of a line sets personal_slot (its place in kTriggers, or
// kNoPersonalSlot).
constexpr std::array<key_class, 256> build_key_table() {
  std::array<key_class, 256> t{};
  for (auto& k : t) k = {key_action::drop, 0, kNoTrigger};
  for (int c = 32; c < 127; ++c) t[c].action = key_action::printable;
  for (int i = 0; kControlLetters[i] != 0; ++i)
    t[kControlLetters[i] - '@'] = {key_action::control_entry, uint8_t(i), kNoTrigger};
  t[1].action = key_action::abort_line;
  t[2].action = key_action::next_background;
  t[6].action = key_action::next_foreground;
  t[8].action = key_action::backspace;
  t[9].action = key_action::next_foreground;
  t[10].action = key_action::disable_word;
  t[12].action = key_action::clear_screen;
  t[13].action = key_action::end_of_line;
  t[18].action = key_action::retype;
  t[26].action = key_action::help_word;
  t[27].action = key_action::abort_line;
  t[96].action = key_action::previous_foreground;
  t[127].action = key_action::backspace;
  for (int c = '!'; c <= '^'; ++c) {
    if (c >= 'A' && c <= 'Z') continue;
    t[c].slot = kNoPersonalSlot;
  }
  for (int i = 0; kTriggers[i] != 0; ++i) t[uint8_t(kTriggers[i])].slot = uint8_t(i);
  return t;
}

inline constexpr std::array<key_class, 256> kKeyTable = build_key_table();

static_assert(kKeyTable[0x1b].action == key_action::abort_line);  // ESC aborts
static_assert(kKeyTable[20].action == key_action::control_entry && kKeyTable[20].entry == 9);  // Ctrl-T
static_assert(kKeyTable['`'].action == key_action::previous_foreground);
static_assert(kKeyTable[')'].slot == 9 && kKeyTable['7'].slot == kNoPersonalSlot);
static_assert(kKeyTable['A'].slot == kNoTrigger && kKeyTable['_'].slot == kNoTrigger);
static_assert(kKeyTable[200].action == key_action::drop);

}  // namespace zapmod::keys
