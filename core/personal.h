// The personal shortcut file ZAPMOD.DAT as the module uses it: lookups by
// user-id into the file's own record buffer, reading a slot safely, and
// storing the record built in that buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace zapmod {

// The shifted digits that fire shortcuts 0..9, and the digit each is shown with.
inline constexpr char kTriggers[kShortcutSlots + 1] = "!@#$%^&*()";
constexpr int16_t slot_label(int slot) { return int16_t(slot == 9 ? 0 : slot + 1); }
static_assert(slot_label(0) == 1 && slot_label(8) == 9 && slot_label(9) == 0);

// The file's own record buffer (1000 bytes), or null when the file is not open.
uint8_t* personal_buffer();

// Looks `userid` up on the current data file (which must be ZAPMOD.DAT); on a
// hit the record is in personal_buffer(). False on a miss or without a file.
bool find_personal_record(const char* userid);

// Copies shortcut `slot` of a 1000-byte record into `out`, always NUL-terminated
// (at most 60 characters, even when the stored slot lacks its NUL).
void copy_shortcut(const uint8_t* record, int slot, char (&out)[kShortcutWidth]);

// Stores the record built in personal_buffer() for `userid`: selects the file,
// positions it on the user's stored record through scratch_text, replaces it
// or inserts a new one, and gives the previous data file back. Returns false
// when the store failed (nothing was written).
bool store_personal_record(const char* userid);

}  // namespace zapmod
