// The teleconference: joining, leaving, and a caller's line shown to everyone
// else in it (cleaned for each receiver's terminal).
#include "minibbs/shell/shell.h"
#include "minibbs/shell/shell_colours.h"
#include "minibbs/shell/tele_filter.h"
#include "minibbs/text/ascii.h"

namespace minibbs::shell {

using namespace minibbs::text;

using namespace shell_colour;
using ascii::trim;
using ascii::upper;

void BbsShell::enter_tele(int channel) {
  Caller& c = caller(channel);
  if (c.place == Place::tele) {
    say(channel, "\nYou are in the teleconference already.\n");
    return;
  }
  c.place = Place::tele;
  host_.set_prompt(channel, "");  // the teleconference has no prompt
  std::string here;
  for (int ch = 0; ch < host_.channel_count(); ++ch) {
    if (ch != channel && caller(ch).stage == Stage::on && caller(ch).place == Place::tele &&
        host_.session_state(ch) == 0) {
      here += (here.empty() ? "" : ", ") + host_.userid(ch);
    }
  }
  say(channel, std::string("\n") + (colour(channel) ? kBold : "") + "Teleconference" +
                   (colour(channel) ? kPlain : "") +
                   ": what you type is shown to everyone here. X alone leaves.\n" +
                   (here.empty() ? std::string("Nobody else is here.\n") : "Here: " + here + "\n"));
  tele_notice(channel, "*** " + c.userid + " has joined.", false, "");
}

void BbsShell::leave_tele(int channel, bool announce_to_self) {
  Caller& c = caller(channel);
  if (c.place != Place::tele) return;
  c.place = Place::top;
  if (announce_to_self) say(channel, "\nYou have left the teleconference.\n");
  tele_notice(channel, "*** " + c.userid + " has left.", false, "");
}

// Sends `text` to everyone in the teleconference but `except`; with
// `coloured_text`, `raw` (a caller's line) is cleaned for each receiver and
// appended, colour kept for those who want colour.
void BbsShell::tele_notice(int except, std::string_view text, bool coloured_text,
                           std::string_view raw) {
  for (int ch = 0; ch < host_.channel_count(); ++ch) {
    const Caller& c = caller(ch);
    if (ch == except || c.stage != Stage::on || c.place != Place::tele ||
        host_.session_state(ch) != 0) {
      continue;
    }
    std::string out(text);
    if (coloured_text) out += clean_tele_line(raw, colour(ch));
    notify(ch, out);
  }
}

void BbsShell::tele_line(int channel, std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty()) return;
  if (upper(t) == "X") {
    leave_tele(channel, true);
    top_menu(channel);
    return;
  }
  tele_notice(channel, "From " + caller(channel).userid + ": ", true, line);
}

}  // namespace minibbs::shell
