// Which channels carry the character interceptor, and the logon routine: the
// periodic sweep installs the interceptor for every qualifying user and keeps
// the colour permission up to date.
#include "core/message_numbers.h"
#include "core/module.h"

namespace zapmod {
namespace {

constexpr int16_t kQualifyingClass = 6;  // a user on line, past logon
constexpr int16_t kTopLevelState = 0;    // at the host's own prompt, in no module
constexpr int16_t kSweepDelaySeconds = 1;

// Tests in this order, the first failure ending them: class, the host's
// suspension flag, state, and last the shortcut key (the only host call).
bool qualifies(const uint8_t* session) {
  if (session == nullptr) return false;
  if (bbs::session_class(session) != kQualifyingClass) return false;
  if (bbs::session_flags(session) & bbs::kSessionNoShortcuts) return false;
  if (bbs::session_state(session) != kTopLevelState) return false;
  return bbs::has_key(g_config.shortcut_key);
}

}  // namespace

// Acts on current_channel, whose session and account must be current. Installs
// the interceptor unless the intercepting bit says it is already in place,
// then sets the colour-allowed bit from colour_key and the caller's ANSI bit.
void attach_channel() {
  const int16_t channel = bbs::current_channel();
  channel_state& s = state_of(channel);
  if (!(s.flags & kIntercepting)) {
    s.flags |= kIntercepting;
    bbs::set_char_interceptor(channel, char_interceptor);
  }
  if (bbs::has_key(g_config.colour_key) && (bbs::current_account()[bbs::kAccountAnsiByte] & 1))
    s.flags |= kColourAllowed;
  else
    s.flags &= uint8_t(~kColourAllowed);
}

// One pass over all channels, using current_channel itself as the counter; it
// is left at channel_count. A channel that does not qualify only loses its
// intercepting bit: an installed interceptor stays until hang-up or the
// disable command. Re-arms itself.
void sweep_channels() {
  bbs::select_message_file(g_messages);
  for (bbs::current_channel() = 0; bbs::current_channel() < bbs::channel_count();
       ++bbs::current_channel()) {
    bbs::select_channel(bbs::current_channel());
    if (qualifies(bbs::current_user()))
      attach_channel();
    else
      state_of(bbs::current_channel()).flags &= uint8_t(~kIntercepting);
  }
  bbs::schedule_once(kSweepDelaySeconds, sweep_channels);
}

// Routine 1: a user logs on at current_channel. Clears the channel's state
// (the interceptor comes with the next sweep) and announces the shortcuts when
// the operator wants it and the user may use them. Returns 0.
int16_t log_on_channel() {
  const int16_t channel = bbs::current_channel();
  state_of(channel) = channel_state{};
  if ((g_config.logon_notice.get() & 1) && bbs::has_key(g_config.shortcut_key)) {
    bbs::select_message_file(g_messages);
    bbs::print_message(msg::kLogonNotice);
    bbs::send_output(channel);
    bbs::restore_message_file();
  }
  return 0;
}

}  // namespace zapmod
