// The host's own top level and logon dialogue.
#include "minibbs/server/shell.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "host/host_types.h"
#include "minibbs/accounts.h"
#include "minibbs/ascii.h"
#include "minibbs/server/tele_filter.h"

namespace minibbs::server {
namespace {

// Takes a caller from a new connection through logon or sign-up to the top menu and
// teleconference, and out again. Each channel has a Caller whose stage decides what a typed line
// means: on_line passes it to the logon dialogue, the password change, the slash commands, the
// teleconference or the menu. Passwords are checked and hashed elsewhere: a job goes out with a
// ticket, and on_password_result matches the ticket to a channel and resumes by stage. Delays go
// through later, which drops callbacks of ended calls. Code that ends a call logs it before
// setting the stage to idle, because event names the user only while the stage is on.
constexpr const char* kBold = "\x1b[1;36m";
constexpr const char* kKey = "\x1b[1;33m";
constexpr const char* kPrompt = "\x1b[1;32m";
constexpr const char* kPlain = "\x1b[0m";

using ascii::trim;
using ascii::upper;

// The blank-separated words of a line, upper-cased.
std::vector<std::string> words(std::string_view line) {
  // Upper-casing here is what makes commands and their arguments independent of case: "/term ansi
  // bob" gives "/TERM", "ANSI", "BOB". Code that needs the text as typed, such as /NOTICE, has to
  // go back to the line itself.
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::string_view w; !(w = ascii::next_word(line, pos)).empty();) out.push_back(upper(w));
  return out;
}

}  // namespace

// Whether the user-id is already taken is a separate question, which logon_line asks the host
// afterwards.
std::string check_new_userid(std::string_view userid) { return check_userid(userid); }

// The table of callers gets one entry per host channel here, so a channel number serves directly
// as its index and has to lie between 0 and channel_count() - 1.
BbsShell::BbsShell(Host& host, ShellServices& services, LogonThrottle& throttle)
    : host_(host), services_(services), throttle_(throttle),
      callers_(static_cast<std::size_t>(host.channel_count())) {}

void BbsShell::say(int channel, std::string_view text) { host_.send(channel, text); }
void BbsShell::say_paged(int channel, std::string_view text) { host_.send_paged(channel, text); }

// Before the logon there is no account record to consult, so colour counts as on; afterwards the
// lowest bit of the account's ANSI byte decides.
bool BbsShell::colour(int channel) const {
  return caller(channel).stage == Stage::on ? (host_.account_record(channel)[bbs::kAccountAnsiByte] & 1) != 0
                                            : true;
}

// Returns false when the address is blocked. The refusal text has then been sent and the stage is
// idle, but the connection is not closed here; that is left to the code that called.
bool BbsShell::on_accept(int channel, std::string address) {
  Caller& c = caller(channel);
  // Wiping the whole record keeps the previous call's user-id, failure count and half-finished
  // password change from leaking into this one. The generation has to be set after this, or it
  // would be reset too.
  c = Caller{};
  c.generation = ++next_generation_;
  c.address = std::move(address);
  host_.caller_connected(channel);  // the idle clock of the logon prompts
  const auto now = services_.now();
  if (throttle_.blocked(c.address, now)) {
    // Rounds up to whole minutes, so the caller is not told to return too early: 60 seconds gives
    // 119 / 60 = 1, and 61 seconds gives 120 / 60 = 2.
    const auto minutes = (throttle_.retry_after(c.address, now).count() + 59) / 60;
    say(channel, "\nToo many failed logons from your address. Try again in " +
                     std::to_string(minutes) + " minute" + (minutes == 1 ? "" : "s") + ".\n");
    services_.log_event(LogLevel::warning, channel, "",
                        "refused " + c.address + " (too many failed logons)");
    c.stage = Stage::idle;
    return false;
  }
  c.stage = Stage::connected;
  return true;
}

// For connections without a logon step of their own: accepting the call and opening the text
// dialogue happen in one go. Where a logon comes first, on_accept, then check_logon or key_logon,
// then start_session take its place.
bool BbsShell::on_connect(int channel, std::string address) {
  if (!on_accept(channel, std::move(address))) return false;
  start_session(channel);
  return true;
}

// Picks up where the connection stands. An authorised caller goes straight to finish_logon, or to
// the sign-up questions if they gave NEW as their user-id; one who is merely connected gets the
// banner and the user-id prompt. In other stages the call does nothing, so a repeated call cannot
// restart a dialogue.
void BbsShell::start_session(int channel) {
  Caller& c = caller(channel);
  if (c.stage == Stage::authorised) {
    if (!c.sign_up) {
      finish_logon(channel, c, c.userid);
      return;
    }
    // Cleared at once because the flag has done its work: from here on the stage alone carries the
    // sign-up forward.
    c.sign_up = false;
    say(channel, std::string("\n") + kBold + "minibbs" + kPlain + " - line " +
                     std::to_string(channel + 1) + " of " + std::to_string(host_.channel_count()) + "\n");
    new_userid_prompt(channel, c);
    return;
  }
  if (c.stage != Stage::connected) return;
  say(channel, std::string("\n") + kBold + "minibbs" + kPlain + " - line " +
                   std::to_string(channel + 1) + " of " + std::to_string(host_.channel_count()) +
                   "\n\nEnter your user-id, or NEW to create an account.\n");
  ask_userid(channel);
}

void BbsShell::new_userid_prompt(int channel, Caller& c) {
  c.stage = Stage::new_userid;
  host_.set_echo(channel, EchoMode::on);
  say(channel, "\nChoose a user-id: 1 to 29 letters, digits or punctuation marks, no\n"
               "blanks; case does not matter when you log on.\nNew user-id: ");
}

// Logon by a question from the transport rather than by typed lines. The answer goes back through
// logon_answer: at once for NEW or for a question out of turn, otherwise after the password
// result, from password_checked or failed_attempt. Setting remote is what routes it there.
void BbsShell::check_logon(int channel, std::string_view userid, std::string password) {
  Caller& c = caller(channel);
  if (c.stage != Stage::connected) {  // a question while one is open, or after the logon
    // This path does not hand the password on to a job, so it is wiped here before returning.
    wipe(password);
    services_.logon_answer(channel, LogonAnswer::refused);
    return;
  }
  c.remote = true;
  c.userid = trim(userid);
  if (upper(c.userid) == "NEW") {
    wipe(password);
    // NEW is let in without a password because it names no account: start_session sees sign_up and
    // goes to the new-account questions instead of finish_logon.
    c.stage = Stage::authorised;
    c.sign_up = true;
    services_.logon_answer(channel, LogonAnswer::accepted);
    return;
  }
  const auto account = host_.find_account(c.userid);
  PasswordJob job;
  // The same number goes into the job and the caller record. A later job overwrites the caller's
  // ticket, so a result for an earlier one no longer finds this channel.
  job.ticket = c.ticket = ++next_ticket_;
  job.kind = PasswordJob::Kind::verify;
  job.password = std::move(password);
  if (account) job.stored = account->password_hash;  // else a decoy is verified
  c.stage = Stage::checking;
  services_.submit(std::move(job));
}

// Sends no logon_answer and reports no failure: if the account is unknown or locked, or the stage
// is wrong, the stage simply stays as it was. On success the caller is authorised and
// start_session completes the logon.
void BbsShell::key_logon(int channel, std::string_view userid) {
  Caller& c = caller(channel);
  const auto account = host_.find_account(userid);
  if (c.stage != Stage::connected || !account || account->locked) return;
  c.remote = true;
  // Takes the spelling stored in the account rather than the one offered, since this string is
  // later greeted, logged and shown to others.
  c.userid = account->userid;
  c.stage = Stage::authorised;
  services_.log_event(LogLevel::info, channel, account->userid, "ssh key accepted from " + c.address);
}

// Going back to this prompt forgets the user-id but not the failure count, so wrong attempts add
// up over the whole call. Echo is switched on because the step before may have left it masked.
void BbsShell::ask_userid(int channel) {
  Caller& c = caller(channel);
  c.stage = Stage::userid;
  c.userid.clear();
  host_.set_echo(channel, EchoMode::on);
  say(channel, "User-ID: ");
}

void BbsShell::on_disconnect(int channel, std::string_view why) {
  Caller& c = caller(channel);
  if (c.stage == Stage::on) {
    // The teleconference is left and the hang-up logged while the stage is still on. Where log_off
    // or hang_up_line ended the call, the stage is idle already and this block is skipped, so the
    // end is not logged twice.
    if (c.place == Place::tele) leave_tele(channel, false);
    if (!why.empty()) event(channel, "hung up (" + std::string(why) + ")");
  }
  wipe(c.password);
  wipe(c.fresh);
  c.change = Change::none;
  c.stage = Stage::idle;
  ++c.generation;  // results and timers of this call are stale from now on
}

// Runs fn after the delay only if the same call is still there. The generation is copied now and
// compared when the timer fires, so a timer set for one caller cannot act on the next caller on
// the same channel. The stage may have changed within the call, which is why the callbacks check
// it themselves.
void BbsShell::later(int channel, std::chrono::milliseconds delay,
                     std::function<void(int, Caller&)> fn) {
  const uint64_t generation = caller(channel).generation;
  services_.call_later(delay, [this, channel, generation, fn = std::move(fn)] {
    // Looked up afresh when the timer fires, so that fn sees the caller's state at that moment and
    // not as it was when the timer was set.
    Caller& c = caller(channel);
    if (c.generation == generation && c.stage != Stage::idle) fn(channel, c);
  });
}

// The order of the tests matters. Logon and password answers come before the commands, so a
// password that starts with a slash is taken as a password and not run as a command. Only what
// host_command declines reaches the teleconference or the menu.
void BbsShell::on_line(int channel, std::string_view line) {
  if (channel < 0 || channel >= host_.channel_count()) return;
  Caller& c = caller(channel);
  if (c.stage != Stage::on) {
    logon_line(channel, c, line);
    return;
  }
  if (c.change != Change::none) {
    password_line(channel, c, line);
    return;
  }
  if (host_command(channel, line)) return;
  if (c.place == Place::tele) tele_line(channel, line);
  else top_choice(channel, line);
}

// One step of the typed logon or sign-up. Each case either repeats its question and keeps the
// stage, or sets the next stage before asking the next question. The path of a sign-up is
// new_userid, new_probe, new_ansi, new_password, new_again, creating.
void BbsShell::logon_line(int channel, Caller& c, std::string_view line) {
  switch (c.stage) {
    case Stage::userid: {
      const std::string_view id = trim(line);
      if (id.empty()) {
        say(channel, "User-ID: ");
      } else if (upper(id) == "NEW") {
        new_userid_prompt(channel, c);
      } else {
        // The password is asked for whether or not the user-id names an account, so the prompts do
        // not tell a caller which user-ids exist.
        c.userid = id;
        c.stage = Stage::password;
        host_.set_echo(channel, EchoMode::masked);
        say(channel, "Password: ");
      }
      return;
    }
    case Stage::password: {
      // Echo goes back on before the check starts, because the outcome leads to ordinary text: a
      // menu, a message or the user-id prompt.
      host_.set_echo(channel, EchoMode::on);
      const auto account = host_.find_account(c.userid);
      PasswordJob job;
      job.ticket = c.ticket = ++next_ticket_;
      job.kind = PasswordJob::Kind::verify;
      job.password.assign(line);
      if (account) job.stored = account->password_hash;  // else a decoy is verified
      // While checking, typed lines match no question and are dropped; the dialogue goes on when
      // on_password_result sees this stage together with the ticket.
      c.stage = Stage::checking;
      services_.submit(std::move(job));
      return;
    }
    case Stage::new_userid: {
      const std::string_view id = trim(line);
      if (id.empty()) {
        say(channel, "\n");
        ask_userid(channel);
        return;
      }
      std::string fault = check_new_userid(id);
      if (fault.empty() && host_.find_account(id)) fault = "That user-id is taken.";
      if (!fault.empty()) {
        say(channel, fault + "\nNew user-id (empty line to go back): ");
        return;
      }
      c.userid = id;
      // A terminal that answers the cursor-position request within a second
      // speaks ANSI: "yes" becomes the default of the colour question.
      c.stage = Stage::new_probe;
      // The question goes out first and its outcome is read a second later in ask_ansi. Lines
      // typed in the meantime are ignored, since new_probe accepts no answer.
      host_.ask_cursor_position(channel);
      later(channel, std::chrono::milliseconds(1000), [this](int ch, Caller& now) {
        if (now.stage == Stage::new_probe) ask_ansi(ch, now);
      });
      return;
    }
    case Stage::new_ansi: {
      std::string answer = upper(trim(line));
      // An empty line takes the default that the prompt shows in capitals: "(Y/n)" if the terminal
      // reported its cursor, "(y/N)" if not. Only the first letter is looked at afterwards, so YES
      // and Y come to the same.
      if (answer.empty()) answer = c.ansi_default ? "Y" : "N";
      if (answer != "Y" && answer != "N" && answer != "YES" && answer != "NO") {
        say(channel, "Please answer Y or N: ");
        return;
      }
      c.ansi = answer[0] == 'Y';
      c.stage = Stage::new_password;
      host_.set_echo(channel, EchoMode::masked);
      say(channel, "Choose a password (" + std::to_string(kMinPassword) + " to " +
                       std::to_string(kMaxPassword) + " characters): ");
      return;
    }
    case Stage::new_password:
      if (line.size() < kMinPassword || line.size() > kMaxPassword) {
        say(channel, "The password needs " + std::to_string(kMinPassword) + " to " +
                         std::to_string(kMaxPassword) + " characters.\nPassword: ");
        return;
      }
      // Kept in clear only until the repeat: it is wiped if the two differ, moved into the hashing
      // job if they match, and wiped by on_disconnect if the caller goes away in between.
      c.password.assign(line);
      c.stage = Stage::new_again;
      say(channel, "Type it again: ");
      return;
    case Stage::new_again: {
      if (line != c.password) {
        wipe(c.password);
        c.stage = Stage::new_password;
        say(channel, "The two differ. Choose a password: ");
        return;
      }
      host_.set_echo(channel, EchoMode::on);
      PasswordJob job;
      job.ticket = c.ticket = ++next_ticket_;
      job.kind = PasswordJob::Kind::hash;
      job.password = std::move(c.password);
      // A string that has been moved from may still hold characters, so it is emptied explicitly.
      c.password.clear();
      c.stage = Stage::creating;
      services_.submit(std::move(job));
      return;
    }
    case Stage::new_probe:
    case Stage::checking:
    case Stage::creating:
    case Stage::waiting:
    case Stage::idle:
    case Stage::on:
    case Stage::connected:
    case Stage::authorised:
      return;  // typed while we are busy or waiting: not an answer to anything
  }
}

// Runs from the timer of the new_userid step. The default is stored as well as shown, because the
// answer may be an empty line that has to be read against it.
void BbsShell::ask_ansi(int channel, Caller& c) {
  c.ansi_default = host_.cursor_reported(channel);
  c.stage = Stage::new_ansi;
  say(channel, std::string("Do you want ANSI colour (") + (c.ansi_default ? "Y/n" : "y/N") + ")? ");
}

// Finds the channel by ticket and lets its stage choose the next step. If the caller has hung up
// or has since started another job, no ticket or no stage matches and the result is dropped.
void BbsShell::on_password_result(const PasswordResult& r) {
  for (int ch = 0; ch < host_.channel_count(); ++ch) {
    Caller& c = caller(ch);
    if (c.ticket != r.ticket) continue;
    if (c.stage == Stage::checking) password_checked(ch, c, r);
    else if (c.stage == Stage::creating) account_made(ch, c, r);
    else if (c.stage == Stage::on) password_change_result(ch, c, r);
    return;
  }
}

void BbsShell::password_checked(int channel, Caller& c, const PasswordResult& r) {
  // The account is looked up again because time has passed since the job was sent. A good result
  // without an account counts as a failure, so an unknown user-id and a wrong password take the
  // same path and get the same message.
  const auto account = r.ok ? host_.find_account(c.userid) : std::nullopt;
  if (!account) {
    failed_attempt(channel, c);
    return;
  }
  if (!r.hash.empty()) host_.set_password_hash(account->userid, r.hash);  // new hash limits
  if (account->locked) {
    // Told only after the right password, so the lock gives nothing away.
    services_.log_event(LogLevel::warning, channel, account->userid,
                        "logon of \"" + account->userid + "\" from " + c.address +
                            " refused: the account is locked");
    // The answer goes out before the channel is disconnected, as the transport is still waiting
    // for it.
    if (c.remote) services_.logon_answer(channel, LogonAnswer::locked);
    say(channel, "\nThe account " + account->userid + " is locked. Ask the operator to unlock it.\n");
    c.stage = Stage::idle;
    host_.disconnect(channel);
    return;
  }
  if (c.remote) {
    // From here start_session takes over and passes this string to finish_logon, so it has to be
    // the account's own spelling.
    c.userid = account->userid;
    c.stage = Stage::authorised;
    services_.logon_answer(channel, LogonAnswer::accepted);
    return;
  }
  finish_logon(channel, c, account->userid);
}

// Ends or delays the call after a wrong logon. There are two separate limits: failures in this
// call, kept in the caller record, and failures of the address, kept by the throttle, which a new
// call does not reset.
void BbsShell::failed_attempt(int channel, Caller& c) {
  ++c.failures;
  const auto now = services_.now();
  // Recorded before blocked() is asked below, so that this very failure can be the one that closes
  // the address.
  throttle_.record_failure(c.address, now);
  // The user-id is logged only when it names an account: a caller who typed
  // the password into the wrong prompt must not find it in the log.
  const auto account = host_.find_account(c.userid);
  services_.log_event(LogLevel::warning, channel, account ? account->userid : "",
                      "failed logon " + std::to_string(c.failures) + " from " + c.address +
                          (account ? "" : " (an unknown user-id)"));
  if (c.failures >= LogonThrottle::kAttemptsPerCall || throttle_.blocked(c.address, now)) {
    if (c.remote) services_.logon_answer(channel, LogonAnswer::last);
    say(channel, "\nWrong user-id or password. That was the last attempt: goodbye.\n");
    c.stage = Stage::idle;
    host_.disconnect(channel);
    return;
  }
  const auto delay = throttle_.delay_after(c.failures, c.address, now);
  c.stage = Stage::waiting;
  if (c.remote) {  // the refusal comes after the same delay as the next prompt would
    later(channel, delay, [this](int ch, Caller& caller_now) {
      if (caller_now.stage != Stage::waiting) return;
      // Back to connected before the answer is sent, because check_logon turns down questions in
      // other stages and the next attempt could otherwise not be made.
      caller_now.stage = Stage::connected;
      services_.logon_answer(ch, LogonAnswer::refused);
    });
    return;
  }
  say(channel, "\nWrong user-id or password.\n");
  later(channel, delay, [this](int ch, Caller& caller_now) {
    if (caller_now.stage == Stage::waiting) ask_userid(ch);
  });
}

void BbsShell::account_made(int channel, Caller& c, const PasswordResult& r) {
  std::string error;
  if (!r.ok) {
    say(channel, "\nThe account could not be made (no memory for the password). Try later.\n");
    ask_userid(channel);
    return;
  }
  // The user-id was free when it was typed, but another caller may have taken it while the
  // password was being hashed. In that case only the user-id is asked for again, and the rest of
  // the sign-up follows from there.
  if (!host_.create_account(c.userid, {"NORMAL"}, c.ansi, &error)) {
    say(channel, "\n" + error + "\nNew user-id (empty line to go back): ");
    c.stage = Stage::new_userid;
    return;
  }
  // Only now is there an account to hold the hash, so this comes after create_account and before
  // finish_logon.
  host_.set_password_hash(c.userid, r.hash);
  services_.log_event(LogLevel::info, channel, c.userid, "new account made from " + c.address);
  finish_logon(channel, c, c.userid);
}

// The common last step of typed, remote and key logons and of new accounts. An account can be on
// one line at a time: a second logon is turned back to the user-id prompt, not disconnected, and
// the first stays on.
void BbsShell::finish_logon(int channel, Caller& c, const std::string& userid) {
  for (int other = 0; other < host_.channel_count(); ++other) {
    if (other != channel && caller(other).stage == Stage::on &&
        upper(host_.userid(other)) == upper(userid)) {
      say(channel, "\n" + userid + " is already on line " + std::to_string(other + 1) + ".\n");
      c.remote = false;  // the logon dialogue goes on inside the session
      ask_userid(channel);
      return;
    }
  }
  std::string error;
  if (!host_.log_on(channel, userid, &error)) {
    services_.log_event(LogLevel::error, channel, userid, "logon failed: " + error);
    // The transport has had its answer by now. With remote cleared, the next password result is
    // told in text in the session instead of through logon_answer.
    c.remote = false;
    say(channel, "\nThe logon failed: " + error + "\n");
    ask_userid(channel);
    return;
  }
  c.stage = Stage::on;
  c.userid = userid;
  c.place = Place::top;
  c.failures = 0;
  const std::string terminal = host_.terminal_type(channel);
  // Logged after the stage is set to on, so that the entry carries the user-id.
  event(channel, "logged on from " + c.address + " (" + host_.transport(channel) +
                     (terminal.empty() ? "" : ", terminal " + terminal) + ")");
  say(channel, std::string("\nWelcome, ") + userid + "!\n");
  top_menu(channel);
}

// Returns true when the line was dealt with here. False means the line is ordinary input for
// wherever the caller is, which includes slash words that are unknown or not allowed here: in the
// teleconference such a line is simply spoken.
bool BbsShell::host_command(int channel, std::string_view line) {
  if (caller(channel).stage != Stage::on) return false;
  // While the exit question is open the next line is its answer, even if it looks like a command.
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
    host_.set_session_flags(channel, flags);
    say(channel, (flags & bbs::kSessionExpert) ? "\nExpert mode is on: menus show only their prompt.\n"
                                               : "\nExpert mode is off: menus are shown whole.\n");
    prompt(channel);
  } else if (w[0] == "/PASSWORD" && host_.session_state(channel) == 0) {
    Caller& c = caller(channel);
    // The teleconference is left first, so its notices and the caller's lines do not mix with the
    // password prompts. Once change is set, on_line sends what follows to password_line until
    // end_password_change.
    if (c.place == Place::tele) leave_tele(channel, false);
    c.place = Place::top;
    c.change = Change::current;
    host_.set_echo(channel, EchoMode::masked);
    say(channel, "\nChange your password (an empty answer leaves it as it is).\nCurrent password: ");
  } else if (w[0] == "/TERM") {
    terminal_setting(channel, w.size() > 1 ? w[1] : "", w.size() > 2 ? w[2] : "");
    prompt(channel);
  } else if (w[0] == "/GO" && w.size() > 1 && w[1] == "EXIT") {
    // Tested before the general /GO below, which would take the caller out of the module before
    // they had confirmed anything.
    ask_exit(channel);
  } else if (operator_command(channel, w, line)) {
  } else if (w[0] == "/GO") {
    const std::string where_to = w.size() > 1 ? w[1] : "";
    // Happens before the destination is examined, so a /GO from the module with a missing or
    // unknown destination also ends at the host's top level.
    if (host_.session_state(channel) != 0) host_.set_session_state(channel, 0);  // out of the module
    if (where_to == "TOP") {
      if (caller(channel).place == Place::tele) leave_tele(channel, false);
      top_menu(channel);
    } else if (where_to == "TELE") {
      enter_tele(channel);
    } else if (where_to == "ZAPMOD" && host_.module_loaded()) {
      if (caller(channel).place == Place::tele) leave_tele(channel, false);
      caller(channel).place = Place::top;
      host_.enter_module(channel);
    } else {
      say(channel, "\nWhere to? /GO TOP, /GO TELE, /GO ZAPMOD or /GO EXIT.\n");
      if (caller(channel).place == Place::top) top_menu(channel);
    }
  } else {
    return false;
  }
  return true;
}

// "/GO EXIT" (Ctrl-X by default) is one key away from a form's Ctrl-X, so
// it asks first; the caller stays where they were unless they say so.
void BbsShell::ask_exit(int channel) {
  Caller& c = caller(channel);
  c.confirming_exit = true;
  // The question about to be sent would take the place of the prompt the host keeps for this
  // channel. It is saved here so that confirm_exit can put it back if the caller stays, for
  // example in the middle of the module.
  c.prompt_before_exit = host_.kept_prompt(channel);
  say(channel, "\nLog off now? Enter or Y logs off, anything else stays: ");
}

void BbsShell::confirm_exit(int channel, std::string_view line) {
  Caller& c = caller(channel);
  c.confirming_exit = false;
  const std::string answer = upper(trim(line));
  if (answer.empty() || answer == "Y" || answer == "YES") {
    log_off(channel);
    return;
  }
  // Restored before prompt() is called, because in the module prompt() asks the host to repeat
  // whatever prompt it has kept.
  host_.set_prompt(channel, c.prompt_before_exit);
  say(channel, "You stay on.\n");
  prompt(channel);
}

// "/TERM" shows how the caller's terminal is served; "/TERM XTERM", "/TERM
// ANSI" or "/TERM AUTO" sets the account's own setting. An operator (the
// host's operator key) sets another account's with "/TERM KIND USER-ID".
void BbsShell::terminal_setting(int channel, const std::string& setting, const std::string& other) {
  const std::string userid = host_.userid(channel);
  if (!other.empty()) {
    if (!(host_.session_flags(channel) & bbs::kSessionConfig)) {
      say(channel, "\nOnly an operator sets another caller's terminal.\n");
      return;
    }
    std::string error;
    say(channel, host_.set_account_terminal(other, setting, &error)
                     ? "\nThe terminal setting of " + other + " is now " + upper(setting) + ".\n"
                     : "\n" + error + ".\n");
    return;
  }
  if (!setting.empty()) {
    std::string error;
    if (!host_.set_account_terminal(userid, setting, &error)) {
      say(channel, "\nThe setting is XTERM, ANSI or AUTO.\n");
      return;
    }
  }
  // Read again after a possible change above, so the report shows the new setting and not the old
  // one.
  const auto account = host_.find_account(userid);
  const std::string type = host_.terminal_type(channel);
  std::string out = "\nYour terminal " + (type.empty() ? std::string("did not name its type") : "is " + type) +
                    "; it is served as " + host_.terminal_kind(channel) + ".\nYour setting: " +
                    (account && !account->terminal.empty() ? account->terminal : std::string("auto")) +
                    " (/TERM XTERM, /TERM ANSI or /TERM AUTO changes it).\n";
  say(channel, out);
}

// Also puts the caller's place back to top, in expert mode too. It does not announce that someone
// has left the teleconference, so callers who are in it must go through leave_tele first.
void BbsShell::top_menu(int channel) {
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

// Asks again according to where the caller is: the module's kept prompt, the top-level question,
// or nothing at all in the teleconference, which has no prompt. Commands can therefore call it
// without knowing where they were typed.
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

void BbsShell::enter_tele(int channel) {
  Caller& c = caller(channel);
  if (c.place == Place::tele) {
    say(channel, "\nYou are in the teleconference already.\n");
    return;
  }
  c.place = Place::tele;
  host_.set_prompt(channel, "");  // the teleconference has no prompt
  // Lists those who would see the coming notice: logged on, in the teleconference and not inside
  // the module. These are the same conditions tele_notice uses.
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

// Does nothing for a caller who is elsewhere. It shows neither menu nor prompt, so the code that
// calls it decides what comes next; announce_to_self is for the caller who typed X and stays on.
void BbsShell::leave_tele(int channel, bool announce_to_self) {
  Caller& c = caller(channel);
  if (c.place != Place::tele) return;
  // Changed before the notice goes out, so the caller no longer counts as being in the
  // teleconference while the others are told.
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
    // Cleaned once per receiver, because whether colour is kept depends on the reader's setting
    // and not on the speaker's.
    if (coloured_text) out += clean_tele_line(raw, colour(ch));
    notify(ch, out);
  }
}

void BbsShell::tele_line(int channel, std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty()) return;
  // Only X as the whole line leaves: "x" does, while "x marks the spot" is sent to the others as
  // speech.
  if (upper(t) == "X") {
    leave_tele(channel, true);
    top_menu(channel);
    return;
  }
  tele_notice(channel, "From " + caller(channel).userid + ": ", true, line);
}

// The text for the who's-online list. The module is tested before the caller's place, since place
// still holds a top-level value while the module runs.
std::string BbsShell::where(int channel) const {
  const Caller& c = caller(channel);
  if (c.stage == Stage::idle) return "";
  if (c.stage != Stage::on) return "Logging on";
  if (host_.module_loaded() && host_.session_state(channel) == host_.module_number()) {
    return (host_.form_running(channel) ? "Form: " : "") + host_.module_title();
  }
  return c.place == Place::tele ? "Teleconference" : "Top menu";
}

std::vector<OnlineCaller> BbsShell::online() const {
  std::vector<OnlineCaller> out;
  for (int ch = 0; ch < host_.channel_count(); ++ch) {
    const Caller& c = caller(ch);
    if (c.stage == Stage::idle) continue;
    OnlineCaller o;
    o.line = ch + 1;
    if (c.stage == Stage::on) o.userid = host_.userid(ch);  // nobody is named before logon
    o.where = where(ch);
    o.idle = host_.idle_for(ch);
    o.transport = host_.transport(ch);
    o.terminal = host_.terminal_type(ch);
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

// Hours appear only when there are some: 65 seconds gives "1:05", and 3725 gives h = 1, m = 62 %
// 60 = 2, sec = 5, so "1:02:05".
std::string clock_text(std::chrono::seconds s) {
  const long long t = s.count(), h = t / 3600, m = t / 60 % 60, sec = t % 60;
  char buf[32];
  if (h > 0) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld", m, sec);
  return buf;
}

// Cuts or fills to the width and adds two blanks as the gap between columns: "12" at width 4
// becomes six characters.
std::string padded(std::string text, std::size_t width) {
  if (text.size() > width) text.resize(width);
  text.resize(width + 2, ' ');
  return text;
}

}  // namespace

std::string format_online(const std::vector<OnlineCaller>& callers) {
  // Columns as wide as their widest entry, so the table fits 80 columns for
  // ordinary user-ids; the last column is cut at the 79th.
  std::size_t id_w = 7, where_w = 5;
  for (const auto& c : callers) {
    // The starting widths 7 and 5 are those of the headings "User-ID" and "Where". An empty
    // user-id counts as one character because it is shown as "-". The place column stops growing
    // at 24, and padded cuts longer texts to fit.
    id_w = std::max(id_w, std::max<std::size_t>(c.userid.size(), 1));
    where_w = std::max(where_w, std::min<std::size_t>(c.where.size(), 24));
  }
  auto row = [&](std::string line, std::string id, std::string where, std::string idle, std::string how) {
    // With the narrowest columns the last one starts after 6 + 9 + 7 + 9 = 31 characters. Wider
    // user-ids and places push it to the right, and the cut at 79 takes what is left over.
    std::string r = padded(std::move(line), 4) + padded(std::move(id), id_w) + padded(std::move(where), where_w) +
                    padded(std::move(idle), 7) + how;
    if (r.size() > 79) r.resize(79);
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r + "\n";
  };
  std::string out = "\n" + row("Line", "User-ID", "Where", "Idle", "How");
  for (const auto& c : callers)
    out += row(std::to_string(c.line), c.userid.empty() ? "-" : c.userid, c.where, clock_text(c.idle),
               c.transport + (c.terminal.empty() ? "" : " " + c.terminal));
  return out;
}

void BbsShell::who(int channel) { say_paged(channel, format_online(online())); }

void BbsShell::help(int channel) {
  std::string out = "\nCommands you can type on any line:\n"
                    "  /GO TOP     the top menu\n"
                    "  /GO TELE    the teleconference\n";
  if (host_.module_loaded()) out += "  /GO ZAPMOD  " + host_.module_title() + "\n";
  out += "  /#          who is online\n"
         "  /EXPERT     menus show only their prompt (again: whole menus)\n"
         "  /TERM       how your terminal is served; /TERM XTERM, ANSI or AUTO sets it\n"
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
    // Twelve columns line the word up with the commands above, as in "/GO ZAPMOD  ". A longer word
    // still gets one blank after it: 12 characters are filled to 13.
    word.resize(std::max<std::size_t>(word.size() + 1, 12), ' ');
    out += "  " + word + "the control keys you have (Ctrl-Z types it)\n";
  }
  say_paged(channel, out);
}

void BbsShell::log_off(int channel) {
  Caller& c = caller(channel);
  if (c.place == Place::tele) leave_tele(channel, false);
  say(channel, "\nGoodbye, " + c.userid + ". Call again!\n");
  // Logged while the stage is still on, so the entry has the user-id. The stage is idle before
  // disconnect, so on_disconnect does not add a hang-up entry for the same call.
  event(channel, "logged off");
  c.stage = Stage::idle;
  host_.disconnect(channel);
}

void BbsShell::event(int channel, std::string_view text, LogLevel level) {
  const Caller& c = caller(channel);
  services_.log_event(level, channel, c.stage == Stage::on ? std::string_view(c.userid) : "", text);
}

// /HANGUP n and /NOTICE text, for holders of the operator key at the top level.
bool BbsShell::operator_command(int channel, const std::vector<std::string>& w,
                                std::string_view line) {
  if (w[0] != "/HANGUP" && w[0] != "/NOTICE") return false;
  // Without the operator's flag, or inside the module, the word is not recognised at all: false
  // lets the line pass as ordinary input, with no hint that such a command exists.
  if (!(host_.session_flags(channel) & bbs::kSessionConfig) || host_.session_state(channel) != 0) {
    return false;
  }
  const std::string& me = caller(channel).userid;
  if (w[0] == "/HANGUP") {
    int line_number = 0;
    if (w.size() == 2) {
      const auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), line_number);
      // The whole word has to be a number: "3x" stops early and an overflowing number sets ec, and
      // both become 0, which the range test below turns into the question "Which line?".
      if (ec != std::errc() || end != w[1].data() + w[1].size()) line_number = 0;
    }
    if (line_number < 1 || line_number > host_.channel_count()) {
      say(channel, "\nWhich line? /HANGUP and a line number from 1 to " +
                       std::to_string(host_.channel_count()) + " (see /#).\n");
    } else if (line_number - 1 == channel) {
      // Users count lines from 1 and channels count from 0, hence the - 1. The operator's own line
      // is turned away because the code below still has to answer on it.
      say(channel, "\nThat is your own line: /GO EXIT logs you off.\n");
    } else if (!hang_up_line(line_number - 1, "The operator has hung up your line.", me)) {
      say(channel, "\nNobody is on line " + std::to_string(line_number) + ".\n");
    } else {
      say(channel, "\nLine " + std::to_string(line_number) + " has been hung up.\n");
    }
  } else {
    // The text as typed after the command word, blanks inside kept.
    std::size_t pos = 0;
    // Called just to move pos past the command word. The text is then cut from the original line,
    // since w is upper-cased and has lost its spacing: "/notice Back at  9" sends "Back at  9".
    // The std::min keeps substr from throwing if pos lies past the end.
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

// The dialogue runs current, fresh, again, checking, hashing. An empty line at either of the first
// two questions gives up; at the repeat it merely counts as a mismatch and leads back to the new
// password.
void BbsShell::password_line(int channel, Caller& c, std::string_view line) {
  switch (c.change) {
    case Change::current: {
      if (line.empty()) {
        end_password_change(channel, c, "Your password is as it was.");
        return;
      }
      const auto account = host_.find_account(c.userid);
      PasswordJob job;
      job.ticket = c.ticket = ++next_ticket_;
      job.kind = PasswordJob::Kind::verify;
      job.password.assign(line);
      if (account) job.stored = account->password_hash;
      // The current password is checked once the new one is known, so the
      // caller is not kept waiting between the prompts.
      c.password = std::move(job.password);
      c.change = Change::fresh;
      say(channel, "\nNew password (" + std::to_string(kMinPassword) + " to " +
                       std::to_string(kMaxPassword) + " characters): ");
      return;
    }
    case Change::fresh:
      if (line.empty()) {
        end_password_change(channel, c, "Your password is as it was.");
        return;
      }
      if (line.size() < kMinPassword || line.size() > kMaxPassword) {
        say(channel, "\nThe password needs " + std::to_string(kMinPassword) + " to " +
                         std::to_string(kMaxPassword) + " characters.\nNew password: ");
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
      const auto account = host_.find_account(c.userid);
      PasswordJob job;
      job.ticket = c.ticket = ++next_ticket_;
      job.kind = PasswordJob::Kind::verify;
      job.password = std::move(c.password);
      c.password.clear();
      if (account) job.stored = account->password_hash;
      // The answer comes back through on_password_result to password_change_result, which reads
      // this value to tell the check of the old password from the hashing of the new one.
      c.change = Change::checking;
      host_.set_echo(channel, EchoMode::off);  // typing waits, unseen by the module, until the answer
      say(channel, "\n");
      services_.submit(std::move(job));
      return;
    }
    case Change::checking:
    case Change::hashing:
    case Change::none:
      return;  // typed while the password is being checked
  }
}

// Called twice in a successful change: first with the verdict on the current password, which sends
// the new one off to be hashed, then with the hash to store. Until that second result the stored
// password is unchanged, so a failure at either step leaves the old one in force.
void BbsShell::password_change_result(int channel, Caller& c, const PasswordResult& r) {
  if (c.change == Change::checking) {
    if (!r.ok) {
      // Counts against the address just like a failed logon, so guessing from inside a session
      // uses up the same allowance.
      throttle_.record_failure(c.address, services_.now());
      event(channel, "password change refused: wrong current password", LogLevel::warning);
      end_password_change(channel, c, "That is not your current password: the password is as it was.");
      return;
    }
    PasswordJob job;
    job.ticket = c.ticket = ++next_ticket_;
    job.kind = PasswordJob::Kind::hash;
    job.password = std::move(c.fresh);
    c.fresh.clear();
    c.change = Change::hashing;
    services_.submit(std::move(job));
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

// The single way out of a finished or abandoned change: both passwords are wiped, lines go to the
// commands again, and echo, which was masked or off, is restored before the text and prompt
// appear.
void BbsShell::end_password_change(int channel, Caller& c, std::string_view text) {
  wipe(c.password);
  wipe(c.fresh);
  c.change = Change::none;
  host_.set_echo(channel, EchoMode::on);
  say(channel, "\n" + std::string(text) + "\n");
  prompt(channel);
}

// Returns the channel that was hung up, counted from 0, or -1 if the user is not on. Stopping at
// the first match is enough, because finish_logon does not let an account on twice.
int BbsShell::hang_up_account(std::string_view userid, std::string_view notice) {
  const std::string wanted = upper(userid);
  for (int ch = 0; ch < host_.channel_count(); ++ch) {
    Caller& c = caller(ch);
    if (c.stage != Stage::on || upper(host_.userid(ch)) != wanted) continue;
    hang_up_line(ch, notice, "");
    return ch;
  }
  return -1;
}

// Works on callers who are still logging on as well, hence the separate test for the
// teleconference. Returns false for a channel out of range or with nobody on it. An empty `by`
// leaves the operator's name out of the log.
bool BbsShell::hang_up_line(int channel, std::string_view notice, std::string_view by) {
  if (channel < 0 || channel >= host_.channel_count()) return false;
  Caller& c = caller(channel);
  if (c.stage == Stage::idle) return false;
  if (c.stage == Stage::on && c.place == Place::tele) leave_tele(channel, false);
  say(channel, "\n" + std::string(notice) + "\n");
  // Must precede the change to idle, or the entry would lack the user-id of the caller who was
  // hung up.
  event(channel, by.empty() ? std::string("hung up by the operator")
                            : "hung up by the operator " + std::string(by));
  wipe(c.password);
  wipe(c.fresh);
  c.change = Change::none;
  c.stage = Stage::idle;
  ++c.generation;
  host_.disconnect(channel);
  return true;
}

int BbsShell::broadcast(std::string_view text, std::string_view from) {
  // One line, printable: the notice is shown on every caller's screen.
  std::string shown;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, fall below
  // 0x20 and turn into blanks. Line breaks and escape characters become blanks, so the notice
  // stays on one line and cannot send control sequences.
  for (char ch : text) shown += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? ' ' : ch;
  if (shown.size() > 200) shown.resize(200);
  int told = 0;
  for (int ch = 0; ch < host_.channel_count(); ++ch) {
    // Callers in the module and in the teleconference are told too; those still logging on are
    // not. A sender who is logged on receives the notice as well and is included in the count.
    if (caller(ch).stage != Stage::on) continue;
    notify(ch, "*** Notice from " + (from.empty() ? std::string("the operator") : std::string(from)) + ": " + shown);
    ++told;
  }
  // The -1 stands where a channel number would be, as the notice belongs to no single line.
  services_.log_event(LogLevel::info, -1, from, "notice to " + std::to_string(told) + " callers: " + shown);
  return told;
}

void BbsShell::on_module_exit(int channel) {
  // The stage is tested because a caller who is no longer logged on has no use for a menu.
  if (caller(channel).stage == Stage::on) top_menu(channel);
}

}  // namespace minibbs::server
