// Module-wide state of ZAPMOD and the routines the host, the channel library
// and the module's own parts call. One instance each, created by start-up and
// kept until the host unloads the module.
#pragma once

#include "core/records.h"
#include "host/bbs_host.h"
#include "host/channel_io.h"

namespace zapmod {

// ---- module-wide state (core/startup.cpp) ----
extern bbs::module_routines g_routines;  // registered with the host; never moves
extern int16_t g_module_number;          // the host's number for the module
extern bbs::message_file* g_messages;    // ZAPMOD.MCV
extern bbs::data_file* g_shortcut_file;  // ZAPMOD.DAT, 1000-byte personal records
extern channel_state* g_channels;        // channel_count records, indexed by channel
extern config_record g_config;           // the single in-memory configuration record

inline channel_state& state_of(int16_t channel) { return g_channels[channel]; }

// ---- lifecycle (core/) ----
int16_t log_on_channel();                       // routine 1 (keys/attach.cpp)
void hang_up_channel();                         // routine 6
void delete_account_record(const char* userid); // routine 8
void shut_down_module();                        // routine 9
const char* enable_command_text();
const char* disable_command_text();
const char* help_command_text();
const char* list_command_text();

// Configuration record (core/config.cpp): load/create/upgrade at start-up, store after an edit.
void load_config_record();
// Stores the in-memory record over the stored one; re-inserts it when it has vanished.
// Returns false when the store failed.
bool store_config_record();

// ---- keystroke layer (keys/) ----
int16_t char_interceptor(int16_t channel, int16_t character);
void reset_line_state(channel_state& s);  // no colour chosen, nothing pending or recorded
void attach_channel();
void sweep_channels();
void play_personal_shortcut();

// ---- commands and menus (menus/) ----
int16_t handle_global_command();
int16_t handle_menu_input();
void dispatch_menu_choice();
void show_menu();
void prompt_menu();
void open_settings_form();
void open_control_form();
void open_personal_form();
int16_t verify_settings_field(int16_t field, char* answer);
void settings_form_done(int16_t flag);
void control_form_done(int16_t flag);
void personal_form_done(int16_t flag);

}  // namespace zapmod
