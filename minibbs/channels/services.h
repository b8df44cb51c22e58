// The host services behind the per-flavour tables: one implementation, with
// the signatures every flavour shares (the flavour tables adapt the rest).
#pragma once

#include <cstdint>

#include "host/host_types.h"

namespace minibbs::svc {

// kTable in services_table.cpp is filled by position and most of these functions go in as plain
// pointers, so a changed signature must still match the table's type in each flavour.
int16_t register_module(bbs::module_routines* table);
const char* module_title_from_definition(const char* file);
void register_text_variable(const char* name, bbs::text_variable_routine routine);
void register_global_command(bbs::global_command_routine routine);
void declare_scratch(uint32_t bytes);
void* allocate(uint32_t bytes);

bbs::message_file* open_message_file(const char* name);
void select_message_file(bbs::message_file* file);
void restore_message_file();
void close_message_file(bbs::message_file* file);
void print_message(int16_t number, const bbs::message_arg* args, int16_t count);
void print_text(const char* format, const bbs::message_arg* args, int16_t count);
void send_output(int16_t channel);

int16_t has_key(const char* key);
int16_t same_text(const char* a, const char* b);
void copy_bounded(char* dest, const char* source, int16_t size);

// The delay is a signed 16-bit count, so the longest is 32767 seconds, a little over nine hours.
void schedule_once(int16_t seconds, bbs::timer_routine routine);
void start_channel_routine(int16_t channel, bbs::channel_routine routine);
void stop_channel_routine(int16_t channel);

// This and find_equal() reach the table through adapters, bbs::serve_open_data_file and
// bbs::serve_find_equal; a signature change here has to suit those too.
bbs::data_file* open_data_file(const char* name, int16_t record_length);
void select_data_file(bbs::data_file* file);
void restore_data_file();
void close_data_file(bbs::data_file* file);
int16_t find_equal(void* buffer, const void* key, int16_t keyno, int16_t op);
// Being int16_t, `length` can describe at most 32767 bytes.
int16_t update_record_len(const void* buffer, int16_t length);
int16_t insert_record_len(const void* buffer, int16_t length);
int16_t update_record(const void* buffer);
int16_t insert_record(const void* buffer);
int16_t delete_record();

// The table also holds the addresses of g.current_channel, g.current_user and g.current_account,
// so a module reads the current values through pointers.
void select_channel(int16_t channel);

void begin_command_parse();
int16_t next_command_char();
int16_t command_parse_done();
void cancel_command_parse();
void exit_housekeeping();
void prompt_housekeeping();
void listing_housekeeping();

int16_t fsd_room(int16_t template_number, const char* field_list, int16_t mode);
void fsd_prepare(void* scratch, uint16_t size, const char* answers);
const char* fsd_template();
void fsd_show(const char* text);
void fsd_start(bbs::fsd_verify_routine verify, bbs::fsd_done_routine done);
void fsd_answer(int16_t field, char* dest, int16_t size);
int16_t fsd_choice(int16_t field);
int16_t fsd_default_verify(int16_t field, char* answer);
void prepare_answer_text(char* text);

// Channel library
void set_char_interceptor(int16_t channel, bbs::char_interceptor_routine routine);
// The functions of this group have no entry in kTable, and each takes its channel as a parameter.
void clear_input(int16_t channel);
int16_t input_length(int16_t channel);
// No size is passed, so the caller must provide enough room.
int16_t copy_input(int16_t channel, char* buffer);
void inject_input(int16_t channel, int16_t character);
void send_text(int16_t channel, const char* text);
// As a page length, the mode goes through page_size(): 30 on a 24-row screen gives 23 lines, and 0
// or less means non-stop.
void set_channel_mode(int16_t channel, int16_t value);

}  // namespace minibbs::svc
