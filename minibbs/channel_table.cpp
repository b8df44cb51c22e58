// The channel library's table.
#include "host/channel_io.h"
#include "minibbs/host_impl.h"
#include "minibbs/services.h"

namespace minibbs {
namespace {

// Gathers the svc functions in one constant table, headed by its size and version. The entries are
// positional, so their order must match the fields of bbs::ChannelServices.
const bbs::ChannelServices kChannelTable = {
    sizeof(bbs::ChannelServices), bbs::kChannelServicesVersion, svc::set_char_interceptor,
    svc::clear_input,             svc::input_length,            svc::copy_input,
    svc::inject_input,            svc::send_text,               svc::set_channel_mode,
};

}  // namespace

const void* detail::channel_services_table() { return &kChannelTable; }

}  // namespace minibbs
