// The colour tables and fixed terminal texts of the keystroke layer.
//
// Every ANSI sequence the keystroke layer emits (to the terminal with
// send_text, or into the input line with inject_input):
//   ESC [ s            save the cursor position (before a preview)
//   ESC [ u            restore the cursor position (after a preview)
//   ESC [ 0 ; 3n m     normal foreground colour n (0..7)      - preview, line
//   ESC [ 1 ; 3n m     bright foreground colour n (0..7)      - preview, line
//   ESC [ 4n m         background colour n (0..7)             - preview, line
//   ESC [ 0 m          reset all attributes (Ctrl-L)
//   ESC [ 2 J          erase the whole screen (Ctrl-L)
// Nothing else: no attribute reset follows a preview.
#pragma once

#include <array>
#include <cstddef>

namespace zapmod::keys {

inline constexpr int kForegroundCount = 16;  // entries 1..16; entry 0 is "none chosen"
inline constexpr int kBackgroundCount = 8;   // entries 1..8
inline constexpr std::size_t kForegroundSequenceLength = 7;  // "\x1b[0;30m"
inline constexpr std::size_t kBackgroundSequenceLength = 5;  // "\x1b[40m"

// Foreground previews; the first 7 characters of each are what goes into the
// line. Entry 1 inserts black but shows its label in gray.
inline constexpr std::array<const char*, kForegroundCount + 1> kForegroundColours = {
    "",
    "\x1b[0;30m\x1b[0;37mBLACK",
    "\x1b[0;34mBLUE",
    "\x1b[0;32mGREEN",
    "\x1b[0;36mCYAN",
    "\x1b[0;31mRED",
    "\x1b[0;35mMAGENTA",
    "\x1b[0;33mBROWN",
    "\x1b[0;37mGRAY",
    "\x1b[1;30mMD.GRAY",
    "\x1b[1;34mLT.BLUE",
    "\x1b[1;32mLT.GREEN",
    "\x1b[1;36mLT.CYAN",
    "\x1b[1;31mLT.RED",
    "\x1b[1;35mPINK",
    "\x1b[1;33mYELLOW",
    "\x1b[1;37mWHITE",
};

// Background previews: a 5-character sequence (what goes into the line) and a
// label padded to 8 characters, so the erase text covers it exactly.
inline constexpr std::array<const char*, kBackgroundCount + 1> kBackgroundColours = {
    "",
    "\x1b[40mBLACK   ",
    "\x1b[44mBLUE    ",
    "\x1b[42mGREEN   ",
    "\x1b[46mCYAN    ",
    "\x1b[41mRED     ",
    "\x1b[45mMAGENTA ",
    "\x1b[43mBROWN   ",
    "\x1b[47mGRAY    ",
};

inline constexpr const char* kSaveCursor = "\x1b[s";
inline constexpr const char* kRestoreCursor = "\x1b[u";
inline constexpr const char* kErasePreview = "\x1b[s        \x1b[u";  // 8 spaces
inline constexpr const char* kClearScreen = "\x1b[0m\x1b[2J";
inline constexpr const char* kNewLine = "\r\n";
inline constexpr const char* kAbortNotice = "\r\nInput Aborted!\r\n";

// True when `text` starts with a whole SGR sequence of exactly `length`
// characters: ESC '[' then digits and ';' then a final 'm'.
constexpr bool starts_with_sgr(const char* text, std::size_t length) {
  if (text[0] != '\x1b' || text[1] != '[') return false;
  for (std::size_t i = 2; i + 1 < length; ++i) {
    if (!((text[i] >= '0' && text[i] <= '9') || text[i] == ';')) return false;
  }
  return text[length - 1] == 'm';
}

constexpr bool tables_well_formed() {
  for (int i = 1; i <= kForegroundCount; ++i)
    if (!starts_with_sgr(kForegroundColours[i], kForegroundSequenceLength)) return false;
  for (int i = 1; i <= kBackgroundCount; ++i)
    if (!starts_with_sgr(kBackgroundColours[i], kBackgroundSequenceLength)) return false;
  return true;
}
// Injecting the first 7 or 5 characters must put whole sequences in the line.
static_assert(tables_well_formed());

}  // namespace zapmod::keys
