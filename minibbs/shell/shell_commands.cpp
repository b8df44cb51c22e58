// The host's own commands of a logged-on caller: /GO TOP, TELE, ZAPMOD and
// EXIT (with its "Log off now?" question), /#, /?, /EXPERT, /TERM, /COLOR, the
// operator's /HANGUP and /NOTICE, and the steps of /PASSWORD.
#include <algorithm>
#include <charconv>
#include <utility>

#include "host/host_types.h"
#include "minibbs/shell/shell.h"
#include "minibbs/text/ascii.h"

namespace minibbs::shell {

using namespace minibbs::text;
namespace {

using ascii::trim;
using ascii::upper;

// The blank-separated words of a line, upper-cased.
std::vector<std::string> words(std::string_view line) {
  // next_word moves pos past each word it returns, and an empty result ends the loop, so a blank
  // line gives an empty list. "/term xterm" becomes {"/TERM", "XTERM"}.
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::string_view w; !(w = ascii::next_word(line, pos)).empty();) out.push_back(upper(w));
  return out;
}

}  // namespace

// Returns true when the line has been dealt with here and false when it is not a host command for
// this caller, including a slash word nobody claims. The order of the tests matters: an open exit
// question comes before any parsing, and /GO EXIT and the operator's commands come before the
// general /GO.
bool BbsShell::host_command(int channel, std::string_view line) {
  if (caller(channel).stage != Stage::on) return false;
  // While the exit question is open the whole line is its answer, so "/GO TELE" typed now counts
  // as "anything else" and is not run as a command.
  if (caller(channel).confirming_exit) {
    confirm_exit(channel, line);
    return true;
  }
  const auto w = words(line);
  if (w.empty() || w[0].empty() || w[0][0] != '/') return false;
  if (w[0] == "/?") {
    help(channel);
    prompt(channel);
  } else if (w[0] == "/#") {
    who(channel);
    prompt(channel);
  } else if (w[0] == "/EXPERT") {
    // Expert mode: menus show only their prompt (the module's menu too).
    const uint32_t flags = host_.session_flags(channel) ^ bbs::kSessionExpert;
    // The exclusive or flips just the expert bit and keeps the session's other flags. flags holds
    // the new value, so the message below tells the state after the switch.
    host_.set_session_flags(channel, flags);
    say(channel, (flags & bbs::kSessionExpert) ? "\nExpert mode is on: menus show only their prompt.\n"
                                               : "\nExpert mode is off: menus are shown whole.\n");
    prompt(channel);
  } else if (w[0] == "/PASSWORD" && host_.session_state(channel) == 0) {
    // With a session state other than 0 this branch is passed over and the line falls through to
    // the end of the chain, which returns false.
    Caller& c = caller(channel);
    if (c.place == Place::tele) leave_tele(channel, false);
    c.place = Place::top;
    // From here the dialogue is driven by c.change: password_line takes the typed answers and
    // password_change_result the results of the jobs. No prompt() follows, because the question
    // itself is the prompt.
    c.change = Change::current;
    host_.set_echo(channel, EchoMode::masked);
    say(channel, "\nChange your password (an empty answer leaves it as it is).\nCurrent password: ");
  } else if (w[0] == "/COLOR" || w[0] == "/COLOUR") {
    colour_setting(channel, w.size() > 1 ? w[1] : "");
    prompt(channel);
  } else if (w[0] == "/TERM") {
    terminal_setting(channel, w.size() > 1 ? w[1] : "", w.size() > 2 ? w[2] : "");
    prompt(channel);
  } else if (w[0] == "/GO" && w.size() > 1 && w[1] == "EXIT") {
    // Tested ahead of the general /GO branch, which sets the session state to 0 at once. A caller
    // who then answers "no" must still be where they were.
    ask_exit(channel);
  } else if (operator_command(channel, w, line)) {
  } else if (w[0] == "/GO") {
    const std::string where_to = w.size() > 1 ? w[1] : "";
    // This happens before the destination is looked at, so "/GO" with an unknown word also takes
    // the caller out of the module; the top menu shown below then tells them where they are.
    if (host_.session_state(channel) != 0) host_.set_session_state(channel, 0);  // out of the module
    if (where_to == "TOP") {
      if (caller(channel).place == Place::tele) leave_tele(channel, false);
      top_menu(channel);
    } else if (where_to == "TELE") {
      enter_tele(channel);
    } else if (where_to == "ZAPMOD" && host_.module_loaded()) {
      if (caller(channel).place == Place::tele) leave_tele(channel, false);
      // The place is set to top before the module is entered, so a later /GO with an unknown word
      // finds Place::top and shows the top menu.
      caller(channel).place = Place::top;
      host_.enter_module(channel);
    } else {
      say(channel, "\nWhere to? /GO TOP, /GO TELE, /GO ZAPMOD or /GO EXIT.\n");
      if (caller(channel).place == Place::top) top_menu(channel);
    }
  } else {
    // Reached by unknown slash words, by /PASSWORD when the session state is not 0, and by /HANGUP
    // or /NOTICE when operator_command turns them down.
    return false;
  }
  return true;
}

// "/GO EXIT" (Ctrl-X by default) is one key away from a form's Ctrl-X, so
// it asks first; the caller stays where they were unless they say so.
void BbsShell::ask_exit(int channel) {
  Caller& c = caller(channel);
  c.confirming_exit = true;
  // The prompt is saved before the question is shown, so that confirm_exit can put it back if the
  // caller stays.
  c.prompt_before_exit = host_.kept_prompt(channel);
  say(channel, "\nLog off now? Enter or Y logs off, anything else stays: ");
}

void BbsShell::confirm_exit(int channel, std::string_view line) {
  Caller& c = caller(channel);
  // Cleared before the answer is judged, so the question takes exactly one line whatever the
  // answer is.
  c.confirming_exit = false;
  const std::string answer = upper(trim(line));
  if (answer.empty() || answer == "Y" || answer == "YES") {
    log_off(channel);
    return;
  }
  // The saved prompt must be back in place before prompt() is called below.
  host_.set_prompt(channel, c.prompt_before_exit);
  say(channel, "You stay on.\n");
  prompt(channel);
}

// "/TERM" shows how the caller's terminal is served; "/TERM XTERM", "/TERM
// ANSI" or "/TERM AUTO" sets the account's own setting, "/TERM UTF-8" or
// "/TERM CP437" the characters the terminal gets during this call. An operator (the
// host's operator key) sets another account's with "/TERM KIND USER-ID".
void BbsShell::terminal_setting(int channel, const std::string& setting, const std::string& other) {
  const std::string userid = host_.userid(channel);
  // A third word means another account: "/TERM ANSI BOB" arrives as setting "ANSI" and other
  // "BOB". This path returns without the report on the caller's own terminal.
  if (!other.empty()) {
    if (!(host_.session_flags(channel) & bbs::kSessionConfig)) {
      say(channel, "\nOnly an operator sets another caller's terminal.\n");
      return;
    }
    std::string error;
    // The condition runs before either text is built, so error is already filled in when the
    // failure text reads it.
    say(channel, host_.set_account_terminal(other, setting, &error)
                     ? "\nThe terminal setting of " + other + " is now " + upper(setting) + ".\n"
                     : "\n" + error + ".\n");
    return;
  }
  if (setting == "UTF-8" || setting == "UTF8" || setting == "CP437") {
    host_.set_charset(channel, setting);  // for this call: the terminal's, not the account's
  } else if (!setting.empty()) {
    std::string error;
    if (!host_.set_account_terminal(userid, setting, &error)) {
      say(channel, "\n" + error + ".\n");
      return;
    }
  }
  // Looked up after the change above, so the report shows the setting as it now stands. An account
  // with an empty terminal setting is shown as "auto".
  const auto account = host_.find_account(userid);
  const std::string type = host_.terminal_type(channel);
  std::string out = "\nYour terminal " + (type.empty() ? std::string("did not name its type") : "is " + type) +
                    "; it is served as " + host_.terminal_kind(channel) + ".\nYour setting: " +
                    (account && !account->terminal.empty() ? account->terminal : std::string("auto")) +
                    " (/TERM XTERM, /TERM ANSI or /TERM AUTO changes it).\nCharacters: " +
                    host_.charset(channel) + " (/TERM UTF-8 or /TERM CP437 for this call).\n";
  say(channel, out);
}

// "/COLOR ON" or "/COLOR OFF" switches the account's ANSI colour (asked at
// NEW) at once and for later calls; "/COLOR DARK" gives an xterm-family
// terminal a black screen for this call, "/COLOR OWN" its own colours back;
// "/COLOR" alone says how it stands.
void BbsShell::colour_setting(int channel, const std::string& setting) {
  const std::string userid = host_.userid(channel);
  if (setting == "DARK" || setting == "OWN") {
    std::string why;
    if (!host_.set_dark_screen(channel, setting == "DARK", &why)) {
      say(channel, "\nNo black screen: " + why + ".\n");
      return;
    }
    say(channel, setting == "DARK" ? "\nYour screen is black for this call (/COLOR OWN gives back your own).\n"
                                   : "\nYour terminal has its own colours.\n");
    return;
  }
  if (setting == "ON" || setting == "OFF") {
    if (!host_.set_account_ansi(userid, setting == "ON")) {
      say(channel, "\nThe setting could not be stored.\n");
      return;
    }
    event(channel, std::string("colour switched ") + (setting == "ON" ? "on" : "off") + " by the caller");
  } else if (!setting.empty()) {
    say(channel, "\nThe setting is ON, OFF, DARK or OWN.\n");
    return;
  }
  const auto account = host_.find_account(userid);
  say(channel, std::string(account && account->ansi
                               ? "\nColour is on (/COLOR OFF switches it off).\n"
                               : "\nColour is off: you are served plain text (/COLOR ON switches it on).\n") +
                   (host_.dark_screen(channel) ? "Your screen is black for this call (/COLOR OWN).\n" : ""));
}

void BbsShell::help(int channel) {
  std::string out = "\nCommands you can type on any line:\n"
                    "  /GO TOP     the top menu\n"
                    "  /GO TELE    the teleconference\n";
  if (host_.module_loaded()) out += "  /GO ZAPMOD  " + host_.module_title() + "\n";
  out += "  /#          who is online\n"
         "  /EXPERT     menus show only their prompt (again: whole menus)\n"
         "  /TERM       how your terminal is served; /TERM XTERM, ANSI or AUTO sets it,\n"
         "              /TERM UTF-8 or CP437 its characters for this call\n"
         "  /COLOR      ANSI colour on or off: /COLOR ON, /COLOR OFF; a black screen\n"
         "              for this call: /COLOR DARK (/COLOR OWN: your own colours)\n"
         "  /GO EXIT    log off\n"
         "  /PASSWORD   change your password (at the top level)\n"
         "  /?          this help\n";
  if (host_.session_flags(channel) & bbs::kSessionConfig) {
    out += "Operator's commands (at the top level):\n"
           "  /HANGUP n   hang up line n\n"
           "  /NOTICE t   show the one-line notice t to every caller\n";
  }
  if (auto codes = host_.text_variable("BRN_ZAPHELP"); codes && !codes->empty()) {
    std::string word = *codes;
    word.resize(std::max<std::size_t>(word.size() + 1, 12), ' ');
    out += "  " + word + "the control keys you have (Ctrl-Z types it)\n";
  }
  say_paged(channel, out);
}

// /HANGUP n and /NOTICE text, for holders of the operator key at the top level.
bool BbsShell::operator_command(int channel, const std::vector<std::string>& w,
                                std::string_view line) {
  // False here lets host_command go on with its chain. A caller without the operator flag gets the
  // same false, so for them these words are treated like unknown commands.
  if (w[0] != "/HANGUP" && w[0] != "/NOTICE") return false;
  if (!(host_.session_flags(channel) & bbs::kSessionConfig) || host_.session_state(channel) != 0) {
    return false;
  }
  const std::string& me = caller(channel).userid;
  if (w[0] == "/HANGUP") {
    int line_number = 0;
    // Just one argument is accepted: "/HANGUP 3 4" leaves line_number at 0 and so brings up the
    // question below.
    if (w.size() == 2) {
      const auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), line_number);
      // from_chars stops at the first character that is not a digit, so "3x" would pass as 3
      // without the test of end. Numbers too large for an int come back with an error and also end
      // as 0.
      if (ec != std::errc() || end != w[1].data() + w[1].size()) line_number = 0;
    }
    if (line_number < 1 || line_number > host_.channel_count()) {
      say(channel, "\nWhich line? /HANGUP and a line number from 1 to " +
                       std::to_string(host_.channel_count()) + " (see /#).\n");
    } else if (line_number - 1 == channel) {
      say(channel, "\nThat is your own line: /GO EXIT logs you off.\n");
    } else if (!hang_up_line(line_number - 1, "The operator has hung up your line.", me)) {
      say(channel, "\nNobody is on line " + std::to_string(line_number) + ".\n");
    } else {
      say(channel, "\nLine " + std::to_string(line_number) + " has been hung up.\n");
    }
  } else {
    // The text as typed after the command word, blanks inside kept.
    std::size_t pos = 0;
    // Called just to move pos past the command word in the raw line, as w holds upper-cased words.
    // "/NOTICE Back at Nine" leaves "Back at Nine". The min below matters because substr throws
    // when pos lies beyond the end.
    ascii::next_word(line, pos);
    const std::string_view text = trim(line.substr(std::min(pos, line.size())));
    if (text.empty()) {
      say(channel, "\nWhat notice? /NOTICE and the text.\n");
    } else {
      const int told = broadcast(text, me);
      say(channel, "\nThe notice went to " + std::to_string(told) + " caller" + (told == 1 ? "" : "s") + ".\n");
    }
  }
  prompt(channel);
  return true;
}

void BbsShell::password_line(int channel, Caller& c, std::string_view line) {
  switch (c.change) {
    case Change::current: {
      if (line.empty()) {
        end_password_change(channel, c, "Your password is as it was.");
        return;
      }
      // The current password is checked before the new one is asked for,
      // and counts against the address like a logon.
      c.change = Change::checking;
      host_.set_echo(channel, EchoMode::off);  // typing waits, unseen by the module, until the answer
      say(channel, "\n");
      submit_password_job(channel, c, PasswordJob::Kind::verify, std::string(line));
      return;
    }
    case Change::fresh:
      if (line.empty()) {
        end_password_change(channel, c, "Your password is as it was.");
        return;
      }
      if (std::string fault = password_length_fault(line); !fault.empty()) {
        fault[0] = text::ascii::upper(fault[0]);
        say(channel, "\n" + fault + ".\nNew password: ");
        return;
      }
      c.fresh.assign(line);
      c.change = Change::again;
      say(channel, "\nType it again: ");
      return;
    case Change::again: {
      if (line != c.fresh) {
        wipe(c.fresh);
        c.change = Change::fresh;
        say(channel, "\nThe two differ. New password: ");
        return;
      }
      c.change = Change::hashing;
      host_.set_echo(channel, EchoMode::off);
      say(channel, "\n");
      submit_password_job(channel, c, PasswordJob::Kind::hash, std::exchange(c.fresh, {}));
      return;
    }
    case Change::checking:
    case Change::hashing:
    case Change::none:
      return;  // typed while the password is being checked
  }
}

void BbsShell::password_change_result(int channel, Caller& c, const PasswordResult& r) {
  if (c.change == Change::checking) {
    if (!r.ok) {
      ++c.wrong_current;
      event(channel,
            "password change refused: wrong current password (" + std::to_string(c.wrong_current) +
                " this session)",
            LogLevel::warning);
      if (c.wrong_current >= LogonThrottle::kAttemptsPerCall) {
        wipe(c.password);
        c.change = Change::none;
        say(channel, "\nThat is not your current password either. That was the last attempt: goodbye.\n");
        host_.disconnect(channel);
        return;
      }
      end_password_change(channel, c, "That is not your current password: the password is as it was.");
      return;
    }
    c.change = Change::fresh;
    host_.set_echo(channel, EchoMode::masked);
    say(channel, "New password (" + password_lengths() + "): ");
  } else if (c.change == Change::hashing) {
    if (!r.ok || !host_.set_password_hash(c.userid, r.hash)) {
      event(channel, "password change failed: the new password could not be stored", LogLevel::error);
      end_password_change(channel, c, "The new password could not be stored: the password is as it was.");
      return;
    }
    event(channel, "changed their password");
    end_password_change(channel, c, "Your password has been changed.");
  }
}

// The common end of a change, whether cancelled, refused, failed or done. It clears both kept
// passwords, closes the state so that later lines are no longer taken as answers, and restores the
// echo before the prompt is shown.
void BbsShell::end_password_change(int channel, Caller& c, std::string_view text) {
  wipe(c.password);
  wipe(c.fresh);
  c.change = Change::none;
  host_.set_echo(channel, EchoMode::on);
  say(channel, std::string("\n").append(text).append("\n"));  // not "\n" + ...: GCC 12's false -Wrestrict
  prompt(channel);
}

}  // namespace minibbs::shell
