// The logon dialogue and the NEW sign-up: accepting a caller (the throttle's
// refusal), the user-id and password prompts, the checks a transport asks
// for (check_logon, key_logon), the password jobs' results, failed attempts
// and their delays, making a new account and the step onto the top menu.
#include "minibbs/shell/shell.h"

#include <utility>

#include "minibbs/shell/logon_refusals.h"
#include "minibbs/storage/accounts.h"
#include "minibbs/text/ascii.h"
#include "minibbs/text/caller_text.h"

namespace minibbs::shell {

using namespace minibbs::text;
using namespace minibbs::storage;

using ascii::trim;
using ascii::upper;

bool BbsShell::on_accept(int channel, std::string address) {
  Caller& c = caller(channel);
  c = Caller{};
  c.generation = ++next_generation_;
  c.address = std::move(address);
  host_.caller_connected(channel);  // the idle clock of the logon prompts
  const auto now = services_.now();
  if (throttle_.blocked(c.address, now)) {
    const auto minutes = (throttle_.retry_after(c.address, now).count() + 59) / 60;
    say(channel, "\nToo many failed logons from your address. Try again in " +
                     std::to_string(minutes) + " minute" + (minutes == 1 ? "" : "s") + ".\n");
    services_.refused(channel, c.address, "too many failed logons");
    c.stage = Stage::idle;
    return false;
  }
  c.stage = Stage::connected;
  return true;
}

bool BbsShell::on_connect(int channel, std::string address) {
  if (!on_accept(channel, std::move(address))) return false;
  start_session(channel);
  return true;
}

void BbsShell::start_session(int channel) {
  Caller& c = caller(channel);
  if (c.stage == Stage::authorised) {
    if (!c.sign_up) {
      finish_logon(channel, c, c.userid);
      return;
    }
    c.sign_up = false;
    c.remote = false;  // from here the dialogue is the shell's own, as on telnet
    say(channel, std::string("\nminibbs - line ") +
                     std::to_string(channel + 1) + " of " + std::to_string(host_.channel_count()) + "\n");
    new_userid_prompt(channel, c);
    return;
  }
  if (c.stage != Stage::connected) return;
  // Plain, as everything before logon: whether the caller wants colour is not known yet.
  say(channel, std::string("\nminibbs - line ") +
                   std::to_string(channel + 1) + " of " + std::to_string(host_.channel_count()) +
                   "\n\nEnter your user-id, or NEW to create an account.\n");
  ask_userid(channel);
}

void BbsShell::new_userid_prompt(int channel, Caller& c) {
  if (!throttle_.sign_up_open(c.address, services_.now())) {
    sign_up_refused(channel, c);
    return;
  }
  c.stage = Stage::new_userid;
  host_.set_echo(channel, EchoMode::on);
  say(channel, "\nChoose a user-id: 1 to 29 letters, digits or punctuation marks, no\n"
               "blanks; case does not matter when you log on.\nNew user-id: ");
}

void BbsShell::check_logon(int channel, std::string_view userid, std::string password) {
  Caller& c = caller(channel);
  if (c.stage != Stage::connected) {  // a question while one is open, or after the logon
    wipe(password);
    services_.logon_answer(channel, LogonAnswer::refused);
    return;
  }
  c.remote = true;
  c.userid = caller_text(trim(userid), kMaxCallerName);
  if (upper(c.userid) == "NEW") {
    wipe(password);
    c.stage = Stage::authorised;
    c.sign_up = true;
    services_.logon_answer(channel, LogonAnswer::accepted);
    return;
  }
  c.stage = Stage::checking;
  submit_password_job(channel, c, PasswordJob::Kind::verify, std::move(password));
}

void BbsShell::key_logon(int channel, std::string_view userid) {
  Caller& c = caller(channel);
  const auto account = host_.find_account(userid);
  if (c.stage != Stage::connected || !account || account->locked) return;
  c.remote = true;
  c.userid = account->userid;
  c.stage = Stage::authorised;
  services_.log_event(LogLevel::info, channel, account->userid, "ssh key accepted from " + c.address);
}

// Starts a password check (a logon, or /PASSWORD's current password),
// counted against the caller's address before its answer is known, so
// checks running at once cannot pass the limit. With failures and checks
// under way at the limit it waits for one of those to end; with the address
// blocked, the caller is refused.
void BbsShell::start_check(int channel, Caller& c, PasswordJob job) {
  switch (throttle_.admit(c.address, services_.now())) {
    case LogonThrottle::Admission::go:
      job.ticket = c.ticket = new_ticket(channel, c.address);
      services_.submit(std::move(job));
      return;
    case LogonThrottle::Admission::wait:
      c.parked_job = std::move(job);
      c.parked = true;
      parked_.emplace_back(channel, c.generation);
      return;
    case LogonThrottle::Admission::refused:
      wipe(job.password);
      refuse_check(channel, c);
      return;
  }
}

// The checks that waited for a place, in the order they came.
void BbsShell::resume_parked() {
  std::deque<std::pair<int, uint64_t>> waiting;
  waiting.swap(parked_);
  for (const auto& [ch, generation] : waiting) {
    Caller& c = caller(ch);
    if (c.generation != generation || !c.parked) continue;
    c.parked = false;
    start_check(ch, c, std::move(c.parked_job));  // may wait again
  }
}

void BbsShell::refuse_check(int channel, Caller& c) {
  if (c.stage == Stage::on) {  // /PASSWORD
    event(channel, "password change refused: too many wrong passwords from " + c.address, LogLevel::warning);
    end_password_change(channel, c, "Too many wrong passwords from your address: try again later.");
    return;
  }
  services_.log_event(LogLevel::warning, channel, "",
                      "refused a logon attempt from " + c.address + " (too many failed logons)");
  if (c.remote) services_.logon_answer(channel, LogonAnswer::last);
  say(channel, "\nToo many failed logons from your address. Try again later.\n");
  c.stage = Stage::idle;
  host_.disconnect(channel);
}

void BbsShell::sign_up_refused(int channel, Caller& c) {
  services_.log_event(LogLevel::warning, channel, "",
                      "refused a new account from " + c.address + " (" +
                          std::to_string(throttle_.sign_up_limit()) + " an hour made already)");
  say(channel, "\nNo more new accounts from your address for now (at most " +
                   std::to_string(throttle_.sign_up_limit()) +
                   " an hour). Try again later, or log on.\n");
  ask_userid(channel);
}

void BbsShell::ask_userid(int channel) {
  Caller& c = caller(channel);
  c.stage = Stage::userid;
  c.userid.clear();
  host_.set_echo(channel, EchoMode::on);
  say(channel, "User-ID: ");
}

void BbsShell::logon_line(int channel, Caller& c, std::string_view line) {
  switch (c.stage) {
    case Stage::userid: return userid_line(channel, c, line);
    case Stage::password:
      host_.set_echo(channel, EchoMode::on);
      c.stage = Stage::checking;
      submit_password_job(channel, c, PasswordJob::Kind::verify, std::string(line));
      return;
    case Stage::take_over: return take_over_answer(channel, c, line);
    case Stage::new_userid: return new_userid_line(channel, c, line);
    case Stage::new_ansi: return new_ansi_line(channel, c, line);
    case Stage::new_password: return new_password_line(channel, c, line);
    case Stage::new_again: return new_again_line(channel, c, line);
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

void BbsShell::userid_line(int channel, Caller& c, std::string_view line) {
  const std::string_view id = trim(line);
  if (id.empty()) {
    say(channel, "User-ID: ");
  } else if (upper(id) == "NEW") {
    new_userid_prompt(channel, c);
  } else {
    c.userid = caller_text(id, kMaxCallerName);
    c.stage = Stage::password;
    host_.set_echo(channel, EchoMode::masked);
    say(channel, "Password: ");
  }
}

void BbsShell::new_userid_line(int channel, Caller& c, std::string_view line) {
  const std::string_view id = trim(line);
  if (id.empty()) {
    say(channel, "\n");
    ask_userid(channel);
    return;
  }
  std::string fault = check_userid(id);
  if (fault.empty() && host_.find_account(id)) fault = "That user-id is taken.";
  // An old account's records under the name would go to the new one.
  if (fault.empty())
    if (const std::string left = host_.records_left_of(id); !left.empty()) {
      services_.log_event(LogLevel::warning, channel, "",
                          "NEW refused the user-id " + caller_text(id, kMaxCallerName) +
                              ": an old account's records are still in " + left + " (minibbs deluser " +
                              caller_text(id, kMaxCallerName) + " clears them)");
      fault = "That user-id is taken.";
    }
  if (!fault.empty()) {
    say(channel, fault + "\nNew user-id (empty line to go back): ");
    return;
  }
  c.userid = id;
  // A terminal that answers the cursor-position request within a second
  // speaks ANSI: "yes" becomes the default of the colour question.
  c.stage = Stage::new_probe;
  host_.ask_cursor_position(channel);
  later(channel, std::chrono::milliseconds(1000), [this](int ch, Caller& now) {
    if (now.stage == Stage::new_probe) ask_ansi(ch, now);
  });
}

void BbsShell::new_ansi_line(int channel, Caller& c, std::string_view line) {
  std::string answer = upper(trim(line));
  if (answer.empty()) answer = c.ansi_default ? "Y" : "N";
  if (answer != "Y" && answer != "N" && answer != "YES" && answer != "NO") {
    say(channel, "Please answer Y or N: ");
    return;
  }
  c.ansi = answer[0] == 'Y';
  c.stage = Stage::new_password;
  host_.set_echo(channel, EchoMode::masked);
  say(channel, "Choose a password (" + password_lengths() + "): ");
}

void BbsShell::new_password_line(int channel, Caller& c, std::string_view line) {
  if (std::string fault = password_length_fault(line); !fault.empty()) {
    fault[0] = upper(fault[0]);
    say(channel, fault + ".\nPassword: ");
    return;
  }
  c.password.assign(line);
  c.stage = Stage::new_again;
  say(channel, "Type it again: ");
}

void BbsShell::new_again_line(int channel, Caller& c, std::string_view line) {
  if (line != c.password) {
    wipe(c.password);
    c.stage = Stage::new_password;
    say(channel, "The two differ. Choose a password: ");
    return;
  }
  host_.set_echo(channel, EchoMode::on);
  const auto now = services_.now();
  if (!throttle_.start_sign_up(c.address, now)) {
    wipe(c.password);
    sign_up_refused(channel, c);
    return;
  }
  c.sign_up_started = now;
  c.stage = Stage::creating;
  submit_password_job(channel, c, PasswordJob::Kind::hash, std::exchange(c.password, {}));
}

void BbsShell::ask_ansi(int channel, Caller& c) {
  c.ansi_default = host_.cursor_reported(channel);
  c.stage = Stage::new_ansi;
  say(channel, std::string("Do you want ANSI colour (") + (c.ansi_default ? "Y/n" : "y/N") + ")? ");
}

uint64_t BbsShell::new_ticket(int channel, std::string counted) {
  ticket_channels_[++next_ticket_] = TicketOf{channel, std::move(counted)};
  return next_ticket_;
}

void BbsShell::submit_password_job(int channel, Caller& c, PasswordJob::Kind kind, std::string password) {
  PasswordJob job;
  job.kind = kind;
  job.password = std::move(password);
  if (kind == PasswordJob::Kind::verify) {
    if (const auto account = host_.find_account(c.userid)) job.stored = account->password_hash;  // else a decoy
    start_check(channel, c, std::move(job));  // counted against the address; may wait for a place
    return;
  }
  job.ticket = c.ticket = new_ticket(channel);
  services_.submit(std::move(job));
}

void BbsShell::on_password_result(const PasswordResult& r) {
  const auto made_for = ticket_channels_.find(r.ticket);
  if (made_for == ticket_channels_.end()) return;
  const int ch = made_for->second.channel;
  const std::string counted = std::move(made_for->second.counted);
  ticket_channels_.erase(made_for);
  // A counted check is settled whoever asked, gone or not.
  if (!counted.empty()) throttle_.settle(counted, !r.ok, services_.now());
  Caller& c = caller(ch);
  if (c.ticket == r.ticket) {  // else the caller who asked has gone, or asked again
    if (c.stage == Stage::checking) password_checked(ch, c, r);
    else if (c.stage == Stage::creating) account_made(ch, c, r);
    else if (c.stage == Stage::on) password_change_result(ch, c, r);
  }
  if (!counted.empty()) resume_parked();
}

void BbsShell::password_checked(int channel, Caller& c, const PasswordResult& r) {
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
    if (c.remote) services_.logon_answer(channel, LogonAnswer::locked);
    say(channel, "\n" + locked_refusal(account->userid) + "\n");
    c.stage = Stage::idle;
    host_.disconnect(channel);
    return;
  }
  if (c.remote) {
    c.userid = account->userid;
    c.stage = Stage::authorised;
    services_.logon_answer(channel, LogonAnswer::accepted);
    return;
  }
  finish_logon(channel, c, account->userid);
}

void BbsShell::failed_attempt(int channel, Caller& c) {
  ++c.failures;  // already counted against the address when the check started
  const auto now = services_.now();
  // The user-id is logged only when it names an account: a caller who typed
  // the password into the wrong prompt must not find it in the log.
  const auto account = host_.find_account(c.userid);
  services_.log_event(LogLevel::warning, channel, account ? account->userid : "",
                      "failed logon " + std::to_string(c.failures) + " from " + c.address +
                          (account ? "" : " (an unknown user-id)"));
  if (c.failures >= LogonThrottle::kAttemptsPerCall || throttle_.blocked(c.address, now)) {
    if (c.remote) services_.logon_answer(channel, LogonAnswer::last);
    say(channel, "\n" + std::string(kLastAttemptRefusal) + "\n");
    c.stage = Stage::idle;
    host_.disconnect(channel);
    return;
  }
  const auto delay = throttle_.delay_after(c.failures, c.address, now);
  c.stage = Stage::waiting;
  if (c.remote) {  // the refusal comes after the same delay as the next prompt would
    later(channel, delay, [this](int ch, Caller& caller_now) {
      if (caller_now.stage != Stage::waiting) return;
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
    throttle_.sign_up_failed(c.address, c.sign_up_started);
    say(channel, "\nThe account could not be made (no memory for the password). Try later.\n");
    ask_userid(channel);
    return;
  }
  if (!host_.create_account(c.userid, {"NORMAL"}, c.ansi, &error)) {
    throttle_.sign_up_failed(c.address, c.sign_up_started);
    // Taken meanwhile (by a sign-up on another line) is the caller's to know;
    // a store that failed is the operator's: the caller gets no server path.
    if (host_.find_account(c.userid)) {
      say(channel, "\nThat user-id is taken.\nNew user-id (empty line to go back): ");
    } else {
      services_.log_event(LogLevel::error, channel, c.userid, "NEW could not make the account: " + error);
      say(channel, "\nThe board could not make your account just now. Please try again later.\n"
                   "New user-id (empty line to go back): ");
    }
    c.stage = Stage::new_userid;
    return;
  }
  if (!host_.set_password_hash(c.userid, r.hash)) {
    // An account without its password would let nobody in: it goes again.
    throttle_.sign_up_failed(c.address, c.sign_up_started);
    std::string why;
    const bool removed = host_.delete_account(c.userid, &why);
    services_.log_event(LogLevel::error, channel, c.userid,
                        "NEW could not store the password of the account" +
                            std::string(removed ? ", so it was removed again"
                                                : "; it is left without one and cannot be logged on to (" + why + ")"));
    say(channel, "\nThe board could not make your account just now. Please try again later.\n"
                 "New user-id (empty line to go back): ");
    c.stage = Stage::new_userid;
    return;
  }
  services_.log_event(LogLevel::info, channel, c.userid, "new account made from " + c.address);
  finish_logon(channel, c, c.userid);
}

void BbsShell::finish_logon(int channel, Caller& c, const std::string& userid) {
  if (const int other = host_.channel_of_user(userid); other >= 0 && other != channel) {
    // Only after the password or key: the question tells nobody else who is on.
    say(channel, "\n" + userid + " is already on line " + std::to_string(other + 1) +
                     ".\nEnd that session and log on here (y/N)? ");
    c.remote = false;  // the logon dialogue goes on inside the session
    c.userid = userid;
    c.stage = Stage::take_over;
    return;
  }
  std::string error;
  if (!host_.log_on(channel, userid, &error)) {
    services_.log_event(LogLevel::error, channel, userid, "logon failed: " + error);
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
  services_.logged_on(channel);
  event(channel, "logged on from " + c.address + " (" + host_.transport(channel) +
                     (terminal.empty() ? "" : ", terminal " + terminal) + ")");
  say(channel, std::string("\nWelcome, ") + userid + "!\n");
  top_menu(channel);
}

// The answer to "End that session and log on here?": yes hangs up the
// account's other line (a dropped connection not yet timed out, another
// device) and logs on here; no goes back to the User-ID prompt.
void BbsShell::take_over_answer(int channel, Caller& c, std::string_view line) {
  const std::string answer = upper(trim(line));
  if (answer.empty() || answer == "N" || answer == "NO") {
    say(channel, "\n");
    ask_userid(channel);
    return;
  }
  if (answer != "Y" && answer != "YES") {
    say(channel, "Please answer Y or N: ");
    return;
  }
  const std::string userid = c.userid;
  if (const int other = host_.channel_of_user(userid); other >= 0 && other != channel) {
    Caller& old = caller(other);
    if (old.stage == Stage::on && old.place == Place::tele) leave_tele(other, false);
    say(other, "\n" + userid + " has logged on again on line " + std::to_string(channel + 1) +
                   ": this session is ended.\n");
    event(other, "session ended: " + userid + " logged on again on line " +
                     std::to_string(channel + 1) + " from " + c.address);
    end_call(old);
    host_.disconnect(other);
    services_.log_event(LogLevel::info, channel, userid,
                        "took over the session of line " + std::to_string(other + 1));
  }
  finish_logon(channel, c, userid);
}

}  // namespace minibbs::shell
