// A channel's session and account records, and the session fields at the
// flavour's places, read and set from outside the module (the shell, tests,
// tools); what the channel is doing (its input line, interceptor, mode,
// form, channel routine) and which channel is current.
#include "minibbs/channels/host_state.h"

namespace minibbs {

using detail::g;

namespace {
Channel& must(HostImpl& h, int n) {
  Channel* c = h.channel(n);
  if (!c) throw HostError("no channel " + std::to_string(n));
  return *c;
}
}  // namespace

std::span<uint8_t, 64> Host::session_record(int channel) { return must(*impl_, channel).session; }
std::span<uint8_t, 256> Host::account_record(int channel) { return must(*impl_, channel).account; }

int16_t Host::session_class(int channel) const {
  return bbs::load_le16(must(*impl_, channel).session.data() + impl_->layout().cls);
}
uint32_t Host::session_flags(int channel) const {
  return bbs::load_le32(must(*impl_, channel).session.data() + impl_->layout().flags);
}
int16_t Host::session_state(int channel) const {
  return bbs::load_le16(must(*impl_, channel).session.data() + impl_->layout().state);
}
int16_t Host::session_substate(int channel) const {
  return bbs::load_le16(must(*impl_, channel).session.data() +
                        impl_->layout().substate);
}
void Host::set_session_class(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + impl_->layout().cls, v);
}
void Host::set_session_flags(int channel, uint32_t v) {
  bbs::store_le32(must(*impl_, channel).session.data() + impl_->layout().flags, v);
}
void Host::set_session_state(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + impl_->layout().state, v);
}
void Host::set_session_substate(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + impl_->layout().substate, v);
}

std::string Host::input_line(int channel) const { return must(*impl_, channel).line; }
bool Host::interceptor_installed(int channel) const {
  return must(*impl_, channel).interceptor != nullptr;
}
int16_t Host::channel_mode(int channel) const { return must(*impl_, channel).mode; }
bool Host::form_running(int channel) const { return must(*impl_, channel).form.running; }
bool Host::channel_routine_active(int channel) const {
  return must(*impl_, channel).routine != nullptr;
}
int Host::current_channel() const { return detail::g_active == impl_.get() ? g.current_channel : -1; }

}  // namespace minibbs
