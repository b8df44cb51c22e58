// The configuration record: loaded (or created with defaults, or upgraded)
// once at start-up, and stored whole after an operator's edit.
#include <cstring>

#include "core/module.h"
#include "core/text.h"

namespace zapmod {
namespace {

constexpr int16_t kConfigLength = int16_t(sizeof(config_record));

// The four command words' defaults, also used by the upgrade.
void set_default_command_words(config_record& c) {
  set_field(c.enable_command, kKeyWidth, "/ZAPON");
  set_field(c.disable_command, kKeyWidth, "/ZAPOFF");
  set_field(c.list_command, kKeyWidth, "/ZAPLIST");
  set_field(c.help_command, kKeyWidth, "/ZAPCODES");
}

struct default_entry {
  int entry;
  const char* description;
  const char* command;
};
constexpr default_entry kDefaultEntries[] = {
    {0, "Chat/Teleconference", "/GO TELE"},  // Ctrl-C
    {9, "TOP Menu", "/GO TOP"},              // Ctrl-T
    {12, "Who's Online", "/#"},              // Ctrl-W
    {13, "Exit the system", "/GO EXIT"},     // Ctrl-X
};

// Everything but the key; the key and the zero reserved/spare bytes are
// already in place.
void write_defaults(config_record& c) {
  c.logon_notice.set(1);
  set_field(c.sysop_key, kKeyWidth, "SYSOP");
  set_field(c.shortcut_key, kKeyWidth, "NORMAL");
  set_field(c.colour_key, kKeyWidth, "NORMAL");
  std::memset(c.control_descriptions, 0, sizeof c.control_descriptions);
  std::memset(c.control_commands, 0, sizeof c.control_commands);
  for (const default_entry& e : kDefaultEntries) {
    set_field(c.control_descriptions[e.entry], kDescriptionWidth, e.description);
    set_field(c.control_commands[e.entry], kCommandWidth, e.command);
  }
  set_field(c.personal_key, kKeyWidth, "NORMAL");
  set_default_command_words(c);
}

// A stored key name or command word that lacks its NUL is cut to its width:
// these fields are handed on as plain texts (to has_key, same_text and the
// text variables), and the last of them would run past the record's end.
void terminate_texts(config_record& c) {
  char* const texts[] = {c.sysop_key,      c.shortcut_key,    c.colour_key,   c.personal_key,
                         c.enable_command, c.disable_command, c.list_command, c.help_command};
  for (char* t : texts) t[field_length(t, kKeyWidth)] = '\0';
}

}  // namespace

// Runs with current_channel already -1. Selects the generic database, reads
// the record into g_config (or creates it), upgrades a record without command
// words, and gives the previous data file back. Write results are not acted
// on: the in-memory record is in force either way.
void load_config_record() {
  bbs::select_data_file(bbs::generic_database());
  std::memset(&g_config, 0, sizeof g_config);
  bbs::copy_bounded(g_config.userid, "Sysop", int16_t(sizeof g_config.userid));
  bbs::copy_bounded(g_config.module_name, "ZAPMOD", int16_t(sizeof g_config.module_name));
  if (!bbs::find_equal(&g_config, &g_config, 0, bbs::kFindEqual)) {
    // A miss leaves the buffer as it was, so the key is still in place.
    write_defaults(g_config);
    bbs::insert_record_len(&g_config, kConfigLength);
  }
  terminate_texts(g_config);
  // Records from before the command words existed have an empty help word.
  if (g_config.help_command[0] == '\0') {
    set_default_command_words(g_config);
    set_field(g_config.personal_key, kKeyWidth, "NORMAL");
    bbs::update_record_len(&g_config, kConfigLength);
  }
  bbs::restore_data_file();
}

// Leaves the generic database current. The lookup goes into scratch_text so
// the freshly edited g_config is not overwritten by the stored copy; a record
// that has vanished is inserted again rather than leaving the edit in memory
// only.
bool store_config_record() {
  bbs::select_data_file(bbs::generic_database());
  if (bbs::find_equal(bbs::scratch_text(), &g_config, 0, bbs::kFindEqual)) {
    return bbs::update_record_len(&g_config, kConfigLength);
  }
  return bbs::insert_record_len(&g_config, kConfigLength);
}

}  // namespace zapmod
