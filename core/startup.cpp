// The module's only export, its start-up, and the lifecycle routines the
// host calls at hang-up, account deletion and shutdown; the module-wide
// state and the four text-variable routines.
#include <cstring>

#include "core/form_definitions.h"
#include "core/module.h"
#include "core/personal.h"

namespace bbs {
inline namespace BBS_FLAVOUR_NAMESPACE {
constinit const HostServices* g_host = nullptr;
}
constinit const ChannelServices* g_channel = nullptr;
}  // namespace bbs

namespace zapmod {

constinit bbs::module_routines g_routines{};
constinit int16_t g_module_number = 0;
constinit bbs::message_file* g_messages = nullptr;
constinit bbs::data_file* g_shortcut_file = nullptr;
constinit channel_state* g_channels = nullptr;
constinit config_record g_config{};

namespace {

bool channel_in_range(int16_t channel) {
  return g_channels && channel >= 0 && channel < bbs::channel_count();
}
}  // namespace

// Acts on current_channel: the interceptor goes whether or not one was on.
void hang_up_channel() {
  const int16_t channel = bbs::current_channel();
  bbs::set_char_interceptor(channel, nullptr);
  if (channel_in_range(channel)) std::memset(&state_of(channel), 0, sizeof(channel_state));
}

// A user without a record is no error; nothing is printed.
void delete_account_record(const char* userid) {
  bbs::select_data_file(g_shortcut_file);
  if (find_personal_record(userid)) bbs::delete_record();
  bbs::restore_data_file();
}

// The channel array and the in-memory record are neither written nor freed.
void shut_down_module() {
  bbs::close_message_file(g_messages);
  bbs::close_data_file(g_shortcut_file);
}

// The live fields, not copies: an edit shows in the next expansion.
const char* enable_command_text() { return g_config.enable_command; }
const char* disable_command_text() { return g_config.disable_command; }
const char* help_command_text() { return g_config.help_command; }
const char* list_command_text() { return g_config.list_command; }

namespace {

void fill_routine_table() {
  g_routines.logon.set(&log_on_channel);
  g_routines.input.set(&handle_menu_input);
  g_routines.hang_up.set(&hang_up_channel);
  g_routines.delete_account.set(&delete_account_record);
  g_routines.shut_down.set(&shut_down_module);
}

void declare_form_scratch(const forms::form_def& form) {
  const int16_t room = bbs::fsd_room(form.template_number, form.field_list, 0);
  bbs::declare_scratch(uint32_t(uint16_t(room)));
}

// The host's calls in their contract order; prints nothing.
void start_up() {
  const char* title = bbs::module_title_from_definition("ZapMod.MDF");
  bbs::copy_bounded(g_routines.title, title ? title : "", int16_t(sizeof g_routines.title));
  fill_routine_table();
  g_module_number = bbs::register_module(&g_routines);
  g_messages = bbs::open_message_file("ZAPMOD.MCV");
  g_shortcut_file = bbs::open_data_file("ZAPMOD.DAT", kPersonalRecordLength);

  bbs::declare_scratch(8000);
  declare_form_scratch(forms::kSettings);
  declare_form_scratch(forms::kControl);
  declare_form_scratch(forms::kPersonal);

  // Not cleared here: each entry is cleared at its channel's logon.
  const uint32_t channels = uint32_t(bbs::channel_count() > 0 ? bbs::channel_count() : 0);
  g_channels = static_cast<channel_state*>(bbs::allocate(channels * uint32_t(sizeof(channel_state))));

  // No channel is current during the database work; not set back.
  bbs::current_channel() = -1;
  load_config_record();

  bbs::register_text_variable("BRN_ZAPENABLE", &enable_command_text);
  bbs::register_text_variable("BRN_ZAPDISABLE", &disable_command_text);
  bbs::register_text_variable("BRN_ZAPHELP", &help_command_text);
  bbs::register_text_variable("BRN_ZAPLIST", &list_command_text);
  bbs::register_global_command(&handle_global_command);
  bbs::schedule_once(5, &sweep_channels);
}

}  // namespace
}  // namespace zapmod

// Called once by the host when it loads the module. Without service tables
// for this build (another host flavour, or tables older than the module),
// nothing at all is done.
extern "C" __attribute__((visibility("default"))) void _INIT__ZAPMOD() {
  bbs::g_host = static_cast<const bbs::HostServices*>(
      bbs_host_services(bbs::kFlavour, bbs::kHostServicesVersion, uint32_t(sizeof(bbs::HostServices))));
  bbs::g_channel = static_cast<const bbs::ChannelServices*>(
      channelio_services(bbs::kChannelServicesVersion, uint32_t(sizeof(bbs::ChannelServices))));
  if (!bbs::g_host || !bbs::g_channel) return;
  zapmod::start_up();
}
