// Access to the personal shortcut file through the file's own record buffer.
#include "core/personal.h"

#include <cstring>

#include "core/module.h"
#include "core/text.h"

namespace zapmod {

uint8_t* personal_buffer() { return g_shortcut_file ? g_shortcut_file->record : nullptr; }

// The key is handed over as a whole zero-padded 30-byte field, whatever
// stands after the NUL of the text it came from.
bool find_personal_record(const char* userid) {
  if (!g_shortcut_file) return false;
  char key[sizeof(personal_record::userid)]{};
  copy_field(userid, key);
  return bbs::find_equal(nullptr, key, 0, bbs::kFindEqual);
}

void copy_shortcut(const uint8_t* record, int slot, char (&out)[kShortcutWidth]) {
  const char* text =
      reinterpret_cast<const char*>(record + offsetof(personal_record, shortcuts)) +
      slot * kShortcutWidth;
  copy_field(text, out);
}

bool store_personal_record(const char* userid) {
  if (!g_shortcut_file) return false;
  bbs::select_data_file(g_shortcut_file);
  // Into scratch_text: the own buffer already holds the new record.
  char key[sizeof(personal_record::userid)]{};
  copy_field(userid, key);
  bool stored;
  if (bbs::find_equal(bbs::scratch_text(), key, 0, bbs::kFindEqual)) {
    stored = bbs::update_record(nullptr);
  } else {
    stored = bbs::insert_record(nullptr);
  }
  bbs::restore_data_file();
  return stored;
}

}  // namespace zapmod
