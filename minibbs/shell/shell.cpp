// The shell's frame: a caller's record from connection to hang-up, where a
// typed line goes (logon dialogue, password change, host command,
// teleconference or top menu), the top menu, log-off, operator hang-ups and
// notices. The logon dialogue is in shell_logon.cpp, the host's commands in
// shell_commands.cpp, the teleconference in shell_tele.cpp and who's online
// in shell_online.cpp.
#include "minibbs/shell/shell.h"

#include "host/host_types.h"
#include "minibbs/shell/shell_colours.h"
#include "minibbs/text/ascii.h"

namespace minibbs::shell {

using namespace minibbs::text;

using namespace shell_colour;
using ascii::trim;
using ascii::upper;

// callers_ gets one record per host channel here, and caller() indexes it without a bounds check.
// So on_line, waits_for_input_only and hang_up_line test the channel's range before they touch a
// record, while the other methods here rely on being given a valid channel.
BbsShell::BbsShell(Host& host, ShellServices& services, LogonThrottle& throttle)
    : host_(host), services_(services), throttle_(throttle),
      callers_(static_cast<std::size_t>(host.channel_count())) {}

void BbsShell::say(int channel, std::string_view text) { host_.send(channel, text); }
void BbsShell::say_paged(int channel, std::string_view text) { host_.send_paged(channel, text); }

bool BbsShell::colour(int channel) const { return host_.terminal_kind(channel) != "plain"; }

// Leaving the teleconference and logging come before end_call, because event() names the user only
// while the stage is still on. After log_off or hang_up_line the stage is already idle, so nothing
// is announced or logged a second time.
void BbsShell::on_disconnect(int channel, std::string_view why) {
  Caller& c = caller(channel);
  if (c.stage == Stage::on) {
    if (c.place == Place::tele) leave_tele(channel, false);
    if (!why.empty()) event(channel, "hung up (" + std::string(why) + ")");
  }
  end_call(c);
}

// A channel out of range counts as having nothing under way. The default branch covers the stages
// that wait for typing, where a parked check or a /PASSWORD step running in the helper still makes
// the answer false.
bool BbsShell::waits_for_input_only(int channel) const {
  if (channel < 0 || channel >= host_.channel_count()) return true;
  const Caller& c = caller(channel);
  switch (c.stage) {
    case Stage::checking:
    case Stage::waiting:
    case Stage::new_probe:
    case Stage::creating:
    case Stage::connected:
    case Stage::authorised:
      return false;
    default:
      return !c.parked && c.change != Change::checking && c.change != Change::hashing;
  }
}

// Running this twice for one call does no harm: the strings are already empty and the generation
// just moves on again. Entries in parked_ stay where they are.
void BbsShell::end_call(Caller& c) {
  wipe(c.password);
  wipe(c.fresh);
  wipe(c.parked_job.password);
  c.parked = false;
  c.change = Change::none;
  c.stage = Stage::idle;
  ++c.generation;  // results and timers of this call are stale from now on
}

// The timer keeps the channel and generation, not the Caller, and looks the record up when it
// fires. Set in generation 7, it does nothing once end_call has made that 8. The idle test covers
// log_off, which sets the stage without changing the generation.
void BbsShell::later(int channel, std::chrono::milliseconds delay,
                     std::function<void(int, Caller&)> fn) {
  const uint64_t generation = caller(channel).generation;
  services_.call_later(delay, [this, channel, generation, fn = std::move(fn)] {
    Caller& c = caller(channel);
    if (c.generation == generation && c.stage != Stage::idle) fn(channel, c);
  });
}

void BbsShell::on_line(int channel, std::string_view line) {
  if (channel < 0 || channel >= host_.channel_count()) return;
  Caller& c = caller(channel);
  if (c.stage != Stage::on) {
    logon_line(channel, c, line);
    return;
  }
  // Tested before host_command, so that a password beginning with a slash is taken as the password
  // and not as a command.
  if (c.change != Change::none) {
    password_line(channel, c, line);
    return;
  }
  if (host_command(channel, line)) return;
  if (c.place == Place::tele) tele_line(channel, line);
  else top_choice(channel, line);
}

void BbsShell::top_menu(int channel) {
  // Set before prompt() is called below, which prints nothing at the top level unless the place is
  // top.
  caller(channel).place = Place::top;
  if (host_.session_flags(channel) & bbs::kSessionExpert) {
    prompt(channel);
    return;
  }
  const bool c = colour(channel);
  auto key = [c](const char* k) { return std::string("  ") + (c ? kKey : "") + k + (c ? kPlain : "") + "  "; };
  std::string m = std::string("\n") + (c ? kBold : "") + "TOP MENU" + (c ? kPlain : "") + "\n";
  if (host_.module_loaded()) m += key("Z") + host_.module_title() + "\n";
  m += key("T") + "Teleconference\n";
  m += key("W") + "Who's online\n";
  m += key("?") + "Help with commands\n";
  m += key("X") + "Exit the system\n";
  m += std::string("\n") + (c ? kPrompt : "") + "Your choice" + (c ? kPlain : "") + ": ";
  say_paged(channel, m);
}

// Inside a module the host repeats the module's prompt. In the teleconference, or before logon is
// complete, this sends nothing.
void BbsShell::prompt(int channel) {
  const Caller& c = caller(channel);
  if (c.stage != Stage::on) return;
  if (host_.session_state(channel) != 0) {
    host_.prompt_again(channel);  // in the module: its own prompt, as it last sent it
    return;
  }
  if (c.place != Place::top) return;
  const bool col = colour(channel);
  say(channel, std::string("\n") + (col ? kPrompt : "") + "Your choice" + (col ? kPlain : "") + ": ");
}

// Case and surrounding blanks don't matter: " t " becomes "T". Z without a loaded module falls
// through to the last branch, like any unknown choice.
void BbsShell::top_choice(int channel, std::string_view line) {
  const std::string choice = upper(trim(line));
  if (choice.empty()) {
    top_menu(channel);
  } else if (choice == "?") {
    help(channel);
    prompt(channel);
  } else if (choice == "Z" && host_.module_loaded()) {
    host_.enter_module(channel);
  } else if (choice == "T") {
    enter_tele(channel);
  } else if (choice == "W") {
    who(channel);
    prompt(channel);
  } else if (choice == "X") {
    log_off(channel);
  } else {
    say(channel, "\nThere is no such choice.\n");
    top_menu(channel);
  }
}

void BbsShell::notify(int channel, std::string_view text) {
  // The caller may be half-way through a line: the host takes it off the
  // screen, shows the notice and puts the line back as it was.
  host_.send_notice(channel, text);
}

void BbsShell::log_off(int channel) {
  Caller& c = caller(channel);
  if (c.place == Place::tele) leave_tele(channel, false);
  say(channel, "\nGoodbye, " + c.userid + ". Call again!\n");
  event(channel, "logged off");
  // Goes after event(), which would otherwise log no user-id, and before the disconnect, so that
  // on_disconnect or on_module_exit finds a caller no longer logged on.
  c.stage = Stage::idle;
  host_.disconnect(channel);
}

void BbsShell::event(int channel, std::string_view text, LogLevel level) {
  const Caller& c = caller(channel);
  // Before logon is complete, userid holds only what was typed, so the event is logged without a
  // user.
  services_.log_event(level, channel, c.stage == Stage::on ? std::string_view(c.userid) : "", text);
}

int BbsShell::hang_up_account(std::string_view userid, std::string_view notice) {
  const int ch = host_.channel_of_user(userid);
  if (ch < 0 || caller(ch).stage != Stage::on) return -1;
  hang_up_line(ch, notice, "");
  return ch;
}

bool BbsShell::hang_up_line(int channel, std::string_view notice, std::string_view by) {
  if (channel < 0 || channel >= host_.channel_count()) return false;
  Caller& c = caller(channel);
  if (c.stage == Stage::idle) return false;
  // Callers still at the logon prompts can be hung up too, but only a logged-on one can have a
  // teleconference to leave.
  if (c.stage == Stage::on && c.place == Place::tele) leave_tele(channel, false);
  std::string text = "\n";
  text.append(notice) += '\n';
  say(channel, text);
  event(channel, by.empty() ? std::string("hung up by the operator")
                            : "hung up by the operator " + std::string(by));
  end_call(c);
  host_.disconnect(channel);
  return true;
}

int BbsShell::broadcast(std::string_view text, std::string_view from) {
  // One line, printable: the notice is shown on every caller's screen.
  std::string shown;
  // The cast keeps bytes from 0x80 up: as a signed char they would be negative, compare below 0x20
  // and turn into blanks. A line break or tab becomes one space.
  for (char ch : text) shown += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? ' ' : ch;
  // The limit of 200 bytes applies to the message alone; the "*** Notice from" prefix comes on
  // top.
  if (shown.size() > 200) shown.resize(200);
  int told = 0;
  for (int ch = 0; ch < host_.channel_count(); ++ch) {
    if (caller(ch).stage != Stage::on) continue;
    notify(ch, "*** Notice from " + (from.empty() ? std::string("the operator") : std::string(from)) + ": " + shown);
    ++told;
  }
  services_.log_event(LogLevel::info, -1, from, "notice to " + std::to_string(told) + " callers: " + shown);
  return told;
}

void BbsShell::on_module_exit(int channel) {
  // A module left because the call is ending finds the stage idle, and no menu is drawn.
  if (caller(channel).stage == Stage::on) top_menu(channel);
}

}  // namespace minibbs::shell
