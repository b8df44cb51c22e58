// The BBS host services a module calls, as one typed table the host hands out,
// and thin wrappers that keep the module's call sites plain.
//
// A module gets the table once, at the start of its start-up entry, with
// bbs_host_services(); the host answers null when the module was built for
// another host flavour or a newer table than it has, and records why.
#pragma once

#include <initializer_list>
#include <type_traits>

#include "flavour.h"

extern "C" {
// Returns the host's service table for a module built for `flavour`, or null
// (and the host records the reason) when the host cannot serve that build.
const void* bbs_host_services(uint32_t flavour, uint32_t version, uint32_t size);
}

namespace bbs {
inline namespace BBS_FLAVOUR_NAMESPACE {

// New entries go at the end only. One line of contract on each entry; unless
// it says otherwise, texts and buffers the module passes are read during the
// call only, pointers the host hands out point at memory the host owns and
// the module never frees, and an int16_t result is nonzero for success. A
// call that names no channel, file or host to act on is logged and does nothing.
struct HostServices {
  uint32_t size;     // sizeof the table as the host was built
  uint32_t version;  // kHostServicesVersion as the host was built
  uint32_t flavour;  // HOST_FLAVOUR_* the table serves

  // Set-up
  // Start-up only, once: keeps `table` (the module's, alive until unload); the module's number, 0 refused.
  int16_t (*register_module)(module_routines* table);
  // The title set in `file` beside the module; host text valid until the next call; "" is a load error.
  const char* (*module_title_from_definition)(const char* file);
  // Copies `name`; expanding it calls `routine`, whose text stays the module's. Same name: replaced.
  void (*register_text_variable)(const char* name, text_variable_routine routine);
  // Adds a handler offered every command line, after those registered before it.
  void (*register_global_command)(global_command_routine routine);
  // Start-up only: adds `bytes` to every channel's scratch area (see scratch_area); 1 MiB at most.
  void (*declare_scratch)(uint32_t bytes);
  // Host memory kept until unload, filled with 0xA5; never null: the host stops when memory runs out.
  void* (*allocate)(uint32_t bytes);

  // Message files and the output buffer
  // Loads `name` from beside the module and makes it current; the handle lives until unload,
  // also for a file that could not be loaded (a load error).
  message_file* (*open_message_file)(const char* name);
  // Makes `file` current, keeping the one before on a stack of 16.
  void (*select_message_file)(message_file* file);
  // Makes the file kept last current again; with none kept, changes nothing.
  void (*restore_message_file)();
  // The file stops being current or selectable; the handle must not be used again.
  void (*close_message_file)(message_file* file);
  // Appends message `number` of the current file, formatted with `args`, to the output buffer.
  void (*print_message)(int16_t number, const message_arg* args, int16_t count);
  // Appends `format`, formatted with `args`, to the output buffer.
  void (*print_text)(const char* format, const message_arg* args, int16_t count);
  // Sends the output buffer to `channel` now and empties it.
  void (*send_output)(int16_t channel);

  // Text
  // Nonzero when the selected channel's user holds the key (case ignored); "" is held by everyone.
  int16_t (*has_key)(const char* key);
  // Nonzero when the two texts are equal, ASCII case ignored; 0 when either is null.
  int16_t (*same_text)(const char* a, const char* b);
  // Copies at most size - 1 bytes of `source` and a NUL into `dest`; null source: "".
  void (*copy_bounded)(char* dest, const char* source, int16_t size);
  // Points at the name of the host's own operator key.
  const char* const* host_operator_key;

  // Timing
  // Runs `routine` once, with no channel current, on the first cycle `seconds` (negative: 0) from now.
  void (*schedule_once)(int16_t seconds, timer_routine routine);
  // Runs `routine` with `channel` current after each typed byte and every host cycle, until stopped.
  void (*start_channel_routine)(int16_t channel, channel_routine routine);
  // Ends the channel's routine.
  void (*stop_channel_routine)(int16_t channel);

  // Data files and the generic database
  // Opens or creates data file `name` of `record_length`-byte records; the handle and its record
  // buffer live until close_data_file; a file that cannot be opened gives one whose record calls fail.
  open_data_file_fn open_data_file;
  // Makes `file` current for the record calls, keeping the one before on a stack of 16.
  void (*select_data_file)(data_file* file);
  // Makes the file kept last current again; with none kept, changes nothing.
  void (*restore_data_file)();
  // Closes `file`; its handle and record buffer must not be used again; the generic database stays open.
  void (*close_data_file)(data_file* file);
  // Hit: the record into `buffer` (null: the file's own) and made current; miss: 0, no current record.
  find_equal_fn find_equal;
  // Replaces the current record with `length` bytes (the file's record length) from `buffer`.
  int16_t (*update_record_len)(const void* buffer, int16_t length);
  // Adds a record of `length` bytes from `buffer`; refused when its key exists; it becomes current.
  int16_t (*insert_record_len)(const void* buffer, int16_t length);
  // update_record_len with the file's record length; null: the file's own record buffer.
  int16_t (*update_record)(const void* buffer);
  // insert_record_len with the file's record length; null: the file's own record buffer.
  int16_t (*insert_record)(const void* buffer);
  // Removes the current record; afterwards there is none.
  int16_t (*delete_record)();
  // Points at the generic database's handle (1024-byte records), open for the host's lifetime.
  data_file* const* generic_database;

  // Channels, sessions and accounts
  // The channel the host called the module for, -1 for none; the module may set it.
  int16_t* current_channel;
  // How many channels there are (0 .. count - 1).
  const int16_t* channel_count;
  // Selects the channel's records (user, account, scratch, form); leaves current_channel; none: zeroed.
  void (*select_channel)(int16_t channel);
  // Points at the selected channel's session record (kSessionRecordSize bytes, the module may write it).
  uint8_t* const* current_user;
  // Points at the selected channel's account record (kAccountRecordSize bytes).
  uint8_t* const* current_account;

  // Command-line parse of the line being handled
  // How many words the line has (at most 32).
  const int16_t* word_count;
  // Points at the line's words, NUL-terminated host copies the module may write into during the call.
  char* const* const* words;
  // Skips blanks at the parse position.
  void (*begin_command_parse)();
  // The next non-blank character, letters upper-cased, and moves past it; 0 at the end.
  int16_t (*next_command_char)();
  // Nonzero when only blanks remain.
  int16_t (*command_parse_done)();
  // Drops the rest of the line's parse.
  void (*cancel_command_parse)();
  // Drops the rest of the parse and sets the current channel's mode back to its default, 20.
  void (*exit_housekeeping)();
  // Ends a half-written output line (of the buffer, or of the terminal when the buffer is empty).
  void (*prompt_housekeeping)();
  // As prompt_housekeeping, then sends the buffer to the current channel at once.
  void (*listing_housekeeping)();

  // Full-screen data entry
  // Mode 0: the scratch bytes the form needs; mode 1: 1 and the form (copied) named for the current
  // channel. 0 for a missing template or bad field list, a load error during start-up.
  int16_t (*fsd_room)(int16_t template_number, const char* field_spec, int16_t mode);
  // Copies the starting answers (name=value NUL ... NUL NUL); `scratch` stays the module's.
  void (*fsd_prepare)(void* scratch, uint16_t size, const char* answers);
  // The named form's template text from the current message file; "" when missing.
  const char* (*fsd_template)();
  // Copies the text the form is drawn from.
  void (*fsd_show)(const char* text);
  // Draws and runs the form on the current channel; `done` is called exactly once, later or at once.
  void (*fsd_start)(fsd_verify_routine verify, fsd_done_routine done);
  // Copies the field's answer as copy_bounded does ("" without a form); works until the next form.
  void (*fsd_answer)(int16_t field, char* dest, int16_t size);
  // The chosen alternative of a MULTICHOICE field; -1 without a form.
  int16_t (*fsd_choice)(int16_t field);
  // Nonzero when `answer` has at least the field's MIN= characters.
  fsd_verify_routine fsd_default_verify;
  // Drops control characters from `text`, then trims blanks at both ends, in place.
  void (*prepare_answer_text)(char* text);
  // Points at the selected channel's form record (saved is 1 after SAVE).
  fsd_session_record* const* fsd_session;
  // Points at the selected channel's scratch area: the declared bytes, zeroed at logon.
  void* const* scratch_area;
  // kScratchTextSize bytes of work space for the module, shared by every channel.
  char* scratch_text;
};

inline constexpr std::size_t kScratchTextSize = 2048;

// The table the module runs on; set by the module's start-up entry.
extern const HostServices* g_host;

// ---- wrappers: the module's call sites read like the host's own API ----

inline int16_t register_module(module_routines* t) { return g_host->register_module(t); }
inline const char* module_title_from_definition(const char* f) {
  return g_host->module_title_from_definition(f);
}
inline void register_text_variable(const char* n, text_variable_routine r) {
  g_host->register_text_variable(n, r);
}
inline void register_global_command(global_command_routine r) { g_host->register_global_command(r); }
inline void declare_scratch(uint32_t bytes) { g_host->declare_scratch(bytes); }
inline void* allocate(uint32_t bytes) { return g_host->allocate(bytes); }

inline message_file* open_message_file(const char* n) { return g_host->open_message_file(n); }
inline void select_message_file(message_file* f) { g_host->select_message_file(f); }
inline void restore_message_file() { g_host->restore_message_file(); }
inline void close_message_file(message_file* f) { g_host->close_message_file(f); }

// Typed arguments: integers (char, int16, int) and texts (const char*).
inline message_arg arg(const char* s) { return {message_arg::text, 0, s}; }
inline message_arg arg(char* s) { return {message_arg::text, 0, s}; }
template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
inline message_arg arg(I v) {
  return {message_arg::integer, int32_t(v), nullptr};
}
template <typename... A>
inline void print_message(int16_t number, A... a) {
  const message_arg args[sizeof...(A) + 1] = {arg(a)..., {message_arg::integer, 0, nullptr}};
  g_host->print_message(number, args, int16_t(sizeof...(A)));
}
template <typename... A>
inline void print_text(const char* format, A... a) {
  const message_arg args[sizeof...(A) + 1] = {arg(a)..., {message_arg::integer, 0, nullptr}};
  g_host->print_text(format, args, int16_t(sizeof...(A)));
}
inline void send_output(int16_t channel) { g_host->send_output(channel); }

inline bool has_key(const char* k) { return g_host->has_key(k) != 0; }
inline bool same_text(const char* a, const char* b) { return g_host->same_text(a, b) != 0; }
inline void copy_bounded(char* d, const char* s, int16_t size) { g_host->copy_bounded(d, s, size); }
inline const char* host_operator_key() { return *g_host->host_operator_key; }

inline void schedule_once(int16_t s, timer_routine r) { g_host->schedule_once(s, r); }
inline void start_channel_routine(int16_t c, channel_routine r) { g_host->start_channel_routine(c, r); }
inline void stop_channel_routine(int16_t c) { g_host->stop_channel_routine(c); }

inline data_file* open_data_file(const char* name, int16_t record_length) {
  return call_open_data_file(g_host->open_data_file, name, record_length);
}
inline void select_data_file(data_file* f) { g_host->select_data_file(f); }
inline void restore_data_file() { g_host->restore_data_file(); }
inline void close_data_file(data_file* f) { g_host->close_data_file(f); }
// `op` is kFindEqual; buffer null lands the record in the file's own buffer.
inline bool find_equal(void* buffer, const void* key, int16_t keyno, int16_t op) {
  return call_find_equal(g_host->find_equal, buffer, key, keyno, op) != 0;
}
inline bool update_record_len(const void* b, int16_t len) { return g_host->update_record_len(b, len) != 0; }
inline bool insert_record_len(const void* b, int16_t len) { return g_host->insert_record_len(b, len) != 0; }
inline bool update_record(const void* b) { return g_host->update_record(b) != 0; }
inline bool insert_record(const void* b) { return g_host->insert_record(b) != 0; }
inline bool delete_record() { return g_host->delete_record() != 0; }
inline data_file* generic_database() { return *g_host->generic_database; }

inline int16_t& current_channel() { return *g_host->current_channel; }
inline int16_t channel_count() { return *g_host->channel_count; }
inline void select_channel(int16_t c) { g_host->select_channel(c); }
inline uint8_t* current_user() { return *g_host->current_user; }
inline uint8_t* current_account() { return *g_host->current_account; }

inline int16_t word_count() { return *g_host->word_count; }
inline const char* word(int16_t i) { return (*g_host->words)[i]; }
inline void begin_command_parse() { g_host->begin_command_parse(); }
inline int16_t next_command_char() { return g_host->next_command_char(); }
inline bool command_parse_done() { return g_host->command_parse_done() != 0; }
inline void cancel_command_parse() { g_host->cancel_command_parse(); }
inline void exit_housekeeping() { g_host->exit_housekeeping(); }
inline void prompt_housekeeping() { g_host->prompt_housekeeping(); }
inline void listing_housekeeping() { g_host->listing_housekeeping(); }

inline int16_t fsd_room(int16_t t, const char* spec, int16_t mode) { return g_host->fsd_room(t, spec, mode); }
inline void fsd_prepare(void* scratch, uint16_t size, const char* answers) {
  g_host->fsd_prepare(scratch, size, answers);
}
inline const char* fsd_template() { return g_host->fsd_template(); }
inline void fsd_show(const char* text) { g_host->fsd_show(text); }
inline void fsd_start(fsd_verify_routine v, fsd_done_routine d) { g_host->fsd_start(v, d); }
inline void fsd_answer(int16_t field, char* dest, int16_t size) { g_host->fsd_answer(field, dest, size); }
inline int16_t fsd_choice(int16_t field) { return g_host->fsd_choice(field); }
inline int16_t fsd_default_verify(int16_t field, char* answer) {
  return g_host->fsd_default_verify(field, answer);
}
inline fsd_verify_routine fsd_default_verify_routine() { return g_host->fsd_default_verify; }
inline void prepare_answer_text(char* text) { g_host->prepare_answer_text(text); }
inline fsd_session_record* fsd_session() { return *g_host->fsd_session; }
inline void* scratch_area() { return *g_host->scratch_area; }
inline char* scratch_text() { return g_host->scratch_text; }

// Session fields at the flavour's places.
inline int16_t session_class(const uint8_t* s) { return load_le16(s + kSession.cls); }
inline int16_t session_state(const uint8_t* s) { return load_le16(s + kSession.state); }
inline int16_t session_substate(const uint8_t* s) { return load_le16(s + kSession.substate); }
inline uint32_t session_flags(const uint8_t* s) { return load_le32(s + kSession.flags); }
inline void set_session_state(uint8_t* s, int16_t v) { store_le16(s + kSession.state, v); }
inline void set_session_substate(uint8_t* s, int16_t v) { store_le16(s + kSession.substate, v); }

}  // namespace BBS_FLAVOUR_NAMESPACE
}  // namespace bbs
