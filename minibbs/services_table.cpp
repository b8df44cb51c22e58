// The host service table of one flavour. Compiled once per HOST_FLAVOUR; the
// table type lives in the flavour's inline namespace, so the three copies
// do not clash.
#include "host/bbs_host.h"
#include "minibbs/host_impl.h"
#include "minibbs/services.h"

namespace minibbs {
namespace {

using namespace svc;

#if HOST_FLAVOUR == HOST_FLAVOUR_PROGRAM_OLD
int16_t find_equal_flavour(void* buffer, const void* key, int16_t keyno, int16_t op) {
  return find_equal(buffer, key, keyno, op);
}
#else
// The final argument is always 0 in the module's calls and means nothing here.
int16_t find_equal_flavour(void* buffer, const void* key, int16_t keyno, int16_t op, int16_t) {
  return find_equal(buffer, key, keyno, op);
}
#endif

#if HOST_FLAVOUR == HOST_FLAVOUR_SERVER
// The two further arguments are always 0 in the module's calls and mean nothing here.
bbs::data_file* open_data_file_flavour(const char* name, int16_t record_length, int16_t, int16_t) {
  return open_data_file(name, record_length);
}
#else
bbs::data_file* open_data_file_flavour(const char* name, int16_t record_length) {
  return open_data_file(name, record_length);
}
#endif

const bbs::HostServices kTable = {
    sizeof(bbs::HostServices),
    bbs::kHostServicesVersion,
    bbs::kFlavour,
    register_module,
    module_title_from_definition,
    register_text_variable,
    register_global_command,
    declare_scratch,
    allocate,
    open_message_file,
    select_message_file,
    restore_message_file,
    close_message_file,
    print_message,
    print_text,
    send_output,
    has_key,
    same_text,
    copy_bounded,
    &detail::g.operator_key,
    schedule_once,
    start_channel_routine,
    stop_channel_routine,
    open_data_file_flavour,
    select_data_file,
    restore_data_file,
    close_data_file,
    find_equal_flavour,
    update_record_len,
    insert_record_len,
    update_record,
    insert_record,
    delete_record,
    &detail::g.generic_database,
    &detail::g.current_channel,
    &detail::g.channel_count,
    select_channel,
    &detail::g.current_user,
    &detail::g.current_account,
    &detail::g.word_count,
    &detail::g.words,
    begin_command_parse,
    next_command_char,
    command_parse_done,
    cancel_command_parse,
    exit_housekeeping,
    prompt_housekeeping,
    listing_housekeeping,
    fsd_room,
    fsd_prepare,
    fsd_template,
    fsd_show,
    fsd_start,
    fsd_answer,
    fsd_choice,
    fsd_default_verify,
    prepare_answer_text,
    &detail::g.fsd_session,
    &detail::g.scratch_area,
    detail::g.scratch_text,
};
static_assert(sizeof detail::g.scratch_text >= bbs::kScratchTextSize);

}  // namespace

#if HOST_FLAVOUR == HOST_FLAVOUR_SERVER
const void* detail::services_table_server() { return &kTable; }
#elif HOST_FLAVOUR == HOST_FLAVOUR_PROGRAM
const void* detail::services_table_program() { return &kTable; }
#else
const void* detail::services_table_program_old() { return &kTable; }
#endif

}  // namespace minibbs
