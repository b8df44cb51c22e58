// The host service table of one flavour. Compiled once per HOST_FLAVOUR (see
// host/flavours.def); the table type lives in the flavour's inline namespace,
// so the copies do not clash, and host/flavour.h adapts the two services
// whose signatures differ.
#include "host/bbs_host.h"
#include "minibbs/channels/host_state.h"
#include "minibbs/channels/services.h"

namespace minibbs {
namespace {

using namespace svc;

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
    bbs::serve_open_data_file<open_data_file>(),
    select_data_file,
    restore_data_file,
    close_data_file,
    bbs::serve_find_equal<find_equal>(),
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

template <>
const void* detail::services_table<bbs::kFlavour>() {
  return &kTable;
}

}  // namespace minibbs
