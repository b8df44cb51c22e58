// The module's byte-exact records: the configuration record, one user's
// personal-shortcut record and one channel's keystroke state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zapmod {

// Little-endian int16 with alignment 1.
struct le_int16 {
  std::array<uint8_t, 2> b;
  int16_t get() const { return int16_t(uint16_t(b[0] | (b[1] << 8))); }
  void set(int16_t v) {
    b[0] = uint8_t(uint16_t(v));
    b[1] = uint8_t(uint16_t(v) >> 8);
  }
};
static_assert(sizeof(le_int16) == 2 && alignof(le_int16) == 1);

inline constexpr int kControlEntries = 15;
// Entry i of the control-key table belongs to Ctrl-<letter i>.
inline constexpr char kControlLetters[] = "CDEGKNOPQTUVWXY";
static_assert(sizeof kControlLetters == kControlEntries + 1);
inline constexpr int kDescriptionWidth = 21;  // 20 characters and the NUL
inline constexpr int kCommandWidth = 31;      // 30 characters and the NUL
inline constexpr int kKeyWidth = 16;          // key names and command words

// The configuration record, 1024 bytes, key "Sysop" + "ZAPMOD".
struct config_record {
  char userid[30];                     // first part of the key
  char module_name[25];                // second part of the key
  uint8_t reserved[14];                // stored back as read
  le_int16 logon_notice;               // bit 0: announce the shortcuts at logon
  char sysop_key[kKeyWidth];           // host key that marks an operator
  char shortcut_key[kKeyWidth];        // key needed to use the shortcuts
  char colour_key[kKeyWidth];          // key needed for in-line colour
  char control_descriptions[kControlEntries][kDescriptionWidth];
  char control_commands[kControlEntries][kCommandWidth];
  char personal_key[kKeyWidth];        // key needed to edit one's personal shortcuts
  char enable_command[kKeyWidth];      // command word: shortcuts on
  char disable_command[kKeyWidth];     // command word: shortcuts off
  char list_command[kKeyWidth];        // command word: list one's personal shortcuts
  char help_command[kKeyWidth];        // command word: list the control keys
  uint8_t spare[45];                   // unused, zero
};
static_assert(sizeof(config_record) == 1024 && alignof(config_record) == 1);
static_assert(std::is_trivially_copyable_v<config_record>);
static_assert(offsetof(config_record, userid) == 0);
static_assert(offsetof(config_record, module_name) == 30);
static_assert(offsetof(config_record, reserved) == 55);
static_assert(offsetof(config_record, logon_notice) == 69);
static_assert(offsetof(config_record, sysop_key) == 71);
static_assert(offsetof(config_record, shortcut_key) == 87);
static_assert(offsetof(config_record, colour_key) == 103);
static_assert(offsetof(config_record, control_descriptions) == 119);
static_assert(offsetof(config_record, control_commands) == 434);
static_assert(offsetof(config_record, personal_key) == 899);
static_assert(offsetof(config_record, enable_command) == 915);
static_assert(offsetof(config_record, disable_command) == 931);
static_assert(offsetof(config_record, list_command) == 947);
static_assert(offsetof(config_record, help_command) == 963);
static_assert(offsetof(config_record, spare) == 979);

inline constexpr int kShortcutSlots = 10;
inline constexpr int kShortcutWidth = 61;  // 60 characters and the NUL
inline constexpr int16_t kPersonalRecordLength = 1000;

// One user's record in ZAPMOD.DAT, key 0 = userid.
struct personal_record {
  char userid[30];                                 // the owner's user-id
  char shortcuts[kShortcutSlots][kShortcutWidth];  // '~' stands for Enter
  uint8_t spare[360];                              // zero
};
static_assert(sizeof(personal_record) == kPersonalRecordLength && alignof(personal_record) == 1);
static_assert(std::is_trivially_copyable_v<personal_record>);
static_assert(offsetof(personal_record, userid) == 0);
static_assert(offsetof(personal_record, shortcuts) == 30);
static_assert(offsetof(personal_record, spare) == 640);

inline constexpr int kMaxInsertedSequences = 30;

// Bits of channel_state::flags.
inline constexpr uint8_t kIntercepting = 0x01;    // attach_channel installed the interceptor
inline constexpr uint8_t kForegroundPending = 0x02;
inline constexpr uint8_t kBackgroundPending = 0x04;
inline constexpr uint8_t kColourAllowed = 0x08;

// The last_char mark while an ESC '[' sequence is being dropped.
inline constexpr uint8_t kInEscapeSequence = 255;
// last_char after ESC 'O' (a cursor key in application mode, F1-F4): the one
// byte that follows is dropped too.
inline constexpr uint8_t kAfterEscapeO = 254;
// personal_slot for a non-letter first character ('!' to '^') that is no trigger.
inline constexpr uint8_t kNoPersonalSlot = 100;

// One channel's keystroke state, 66 bytes.
struct channel_state {
  uint8_t flags;           // kIntercepting, k*Pending, kColourAllowed
  uint8_t fg_index;        // foreground chosen in this line: 0 none, 1..16
  uint8_t bg_index;        // background chosen in this line: 0 none, 1..8
  uint8_t inserted_count;  // colour sequences recorded in this line, 0..30
  uint8_t last_char;       // the ESC '[' filter's memory
  uint8_t personal_slot;   // shortcut to play: 0..9, or kNoPersonalSlot
  std::array<le_int16, kMaxInsertedSequences> inserted_positions;  // +fg / -bg end positions
};
static_assert(sizeof(channel_state) == 66 && alignof(channel_state) == 1);
static_assert(std::is_trivially_copyable_v<channel_state>);
static_assert(offsetof(channel_state, flags) == 0);
static_assert(offsetof(channel_state, fg_index) == 1);
static_assert(offsetof(channel_state, bg_index) == 2);
static_assert(offsetof(channel_state, inserted_count) == 3);
static_assert(offsetof(channel_state, last_char) == 4);
static_assert(offsetof(channel_state, personal_slot) == 5);
static_assert(offsetof(channel_state, inserted_positions) == 6);

}  // namespace zapmod
