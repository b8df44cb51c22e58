// The BBS's own top level: the logon dialogue (user-id, password, NEW), the
// top menu, the teleconference, who's online and the host's slash commands.
// It drives the Host and leaves sockets, threads and timers to the server
// through ShellServices, so it runs the same in-process in tests. BbsShell's
// members are defined over shell.cpp (the frame: line routing, top menu,
// hang-ups), shell_logon.cpp, shell_commands.cpp, shell_tele.cpp and
// shell_online.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "minibbs/channels/host.h"
#include "minibbs/shell/events.h"
#include "minibbs/shell/passwords.h"
#include "minibbs/shell/throttle.h"

namespace minibbs::shell {

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Runs a password job off the loop; the result comes back through
  // BbsShell::on_password_result.
  virtual void submit(PasswordJob job) = 0;
  // Calls `fn` on the loop after `delay`.
  virtual void call_later(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void log(std::string_view line) = 0;
  // One event for the log: `channel` -1 for none, `user` empty for nobody.
  // The server stamps it; by default it goes to log() as one line.
  virtual void log_event(LogLevel level, int channel, std::string_view user, std::string_view text) {
    (void)level;
    std::string line = channel >= 0 ? "line " + std::to_string(channel + 1) + " " : "";
    if (!user.empty()) line.append(user).append(" ");
    line.append(": ").append(text);
    log(line);
  }
  // The connection on `channel` is refused for `reason` (its address is
  // shut for failed logons): the server's log counts such refusals per
  // address; by default it is one line.
  virtual void refused(int channel, std::string_view address, std::string_view reason) {
    log_event(LogLevel::warning, channel, "", "refused " + std::string(address) + " (" + std::string(reason) + ")");
  }
  // The caller on `channel` has logged on.
  virtual void logged_on(int channel) { (void)channel; }
  // The answer to check_logon, for the channel's transport.
  virtual void logon_answer(int channel, LogonAnswer answer) {
    (void)channel;
    (void)answer;
  }
};

// One line of who's online.
struct OnlineCaller {
  int line = 0;              // 1-based
  std::string userid;        // "" while the caller is at the logon prompts
  std::string where;         // "Top menu", "Teleconference", the module's title, "Form: ..." or "Logging on"
  std::chrono::seconds idle{0};  // since the caller's last key
  std::string transport;     // "telnet", "ssh", "web"
  std::string terminal;      // the terminal type, "" when unknown
  std::string address;       // where the caller came from (the operator's tools show it)
};

// The who's-online table as callers see it; with `with_addresses` (the
// operator's `minibbs who`) a last column says where each came from.
std::string format_online(const std::vector<OnlineCaller>& callers, bool with_addresses = false);

class BbsShell final : public Shell {
 public:
  BbsShell(Host& host, ShellServices& services, LogonThrottle& throttle);

  // A caller has connected on the channel from `address` (the host knows
  // the transport). Returns false when the address is refused for failed
  // logons (the caller has been told; the server then disconnects it).
  // Nothing else is said until start_session.
  bool on_accept(int channel, std::string address);
  // The caller's session is open: a caller the transport authenticated
  // (check_logon, key_logon) goes straight to the top menu, or to the NEW
  // sign-up; any other caller gets the logon dialogue.
  void start_session(int channel);
  // on_accept, then start_session (the telnet way).
  bool on_connect(int channel, std::string address);
  // A transport that authenticates asks whether `userid` and `password` log
  // on (the user-id NEW, any case, with any password: the sign-up). Checked
  // like the logon dialogue's answers: off the loop, the same throttle,
  // failure count, delays and decoy. The answer comes by
  // ShellServices::logon_answer; after the last failure the call ends.
  void check_logon(int channel, std::string_view userid, std::string password);
  // The transport verified the caller's key for the account `userid`.
  void key_logon(int channel, std::string_view userid);
  // The connection is gone and the host has hung the channel up; `why` goes
  // to the log when a caller was logged on ("the caller hung up", "shutdown",
  // "time-out: ..."); "" when whoever hung up has logged it.
  void on_disconnect(int channel, std::string_view why = "the caller hung up");
  void on_password_result(const PasswordResult& result);

  void on_line(int channel, std::string_view line) override;
  void on_module_exit(int channel) override;
  bool on_command(int channel, std::string_view line) override { return host_command(channel, line); }
  void on_handled(int channel) override { prompt(channel); }

  // The host's own commands of a logged-on caller ("/GO TOP", "/GO TELE",
  // "/GO ZAPMOD", "/GO EXIT", "/#", "/?", "/EXPERT", "/TERM"), and the answer
  // to "/GO EXIT"'s question: true when `line` was one and has been acted on.
  bool host_command(int channel, std::string_view line);

  // Nothing of the call is under way but waiting for the caller's next key:
  // no password checked or hashed, no delay or terminal report awaited, the
  // session started. A line whose input has ended closes then.
  bool waits_for_input_only(int channel) const;

  // Where a caller is, as "/#" shows it.
  std::string where(int channel) const;
  // Every line with a caller on it, in line order: what "/#" shows.
  std::vector<OnlineCaller> online() const;

  // Ends the session of the account `userid` (without regard to case), if it
  // is logged on: the caller is shown `notice`, the session ends as at a
  // log-off (the module's hang-up routine runs) and the line is freed. For an
  // account that has been locked or is about to be deleted. Returns the
  // channel, or -1 when the account was not logged on.
  int hang_up_account(std::string_view userid, std::string_view notice);
  // Hangs up whoever is on `channel` (logged on or not), telling them
  // `notice`; `by` names the operator for the log. False when the line is free.
  bool hang_up_line(int channel, std::string_view notice, std::string_view by);
  // Shows a one-line notice to every logged-on caller; returns how many got it.
  int broadcast(std::string_view text, std::string_view from);

 private:
  enum class Stage : uint8_t {
    idle,          // no caller
    userid,        // "User-ID:" asked
    password,      // "Password:" asked
    checking,      // password being verified off the loop
    waiting,       // the delay after a failed attempt
    new_userid,    // NEW: user-id asked
    new_probe,     // NEW: waiting a moment for the terminal's cursor report
    new_ansi,      // NEW: colour question
    new_password,  // NEW: password asked
    new_again,     // NEW: password asked again
    creating,      // NEW: password being hashed
    on,            // logged on
    connected,     // before start_session: nothing shown yet
    authorised,    // a transport authenticated the caller: logged on at start_session
    take_over,     // verified, but on another line already: "End that session?" asked
  };
  enum class Place : uint8_t { top, tele };
  // The steps of /PASSWORD: the current password, the new one twice, then
  // the current one checked and the new one hashed off the loop.
  enum class Change : uint8_t { none, current, fresh, again, checking, hashing };

  struct Caller {
    Stage stage = Stage::idle;
    Place place = Place::top;
    uint64_t generation = 0;  // tells this call from earlier ones on the channel
    uint64_t ticket = 0;      // of the password job in flight
    std::string address;
    std::string userid;       // as typed (logon) or chosen (NEW)
    std::string password;     // NEW: the first entry, wiped after the second
    bool ansi = false;
    bool ansi_default = false;  // NEW: the terminal answered the cursor-position request
    int failures = 0;         // failed attempts in this call
    Change change = Change::none;  // a change of one's own password under way
    std::string fresh;             // that change's new password, wiped when done
    bool confirming_exit = false;    // "/GO EXIT" asked "Log off now?"
    std::string prompt_before_exit;  // the prompt to give back if the caller stays
    bool remote = false;      // the transport asks the user-id and password (check_logon)
    bool sign_up = false;     // authorised as NEW: the sign-up follows start_session
    std::chrono::steady_clock::time_point sign_up_started;  // of the account being made
    bool parked = false;      // the password check waits for a place (throttle.h)
    PasswordJob parked_job;   // ... this one, its password wiped when it goes
    int wrong_current = 0;    // wrong current passwords given to /PASSWORD this session
  };

  // The frame (shell.cpp).
  Caller& caller(int channel) { return callers_[static_cast<std::size_t>(channel)]; }
  const Caller& caller(int channel) const { return callers_[static_cast<std::size_t>(channel)]; }
  void say(int channel, std::string_view text);
  void say_paged(int channel, std::string_view text);  // a listing: paged with More
  void later(int channel, std::chrono::milliseconds delay, std::function<void(int, Caller&)> fn);
  void top_menu(int channel);
  void prompt(int channel);  // the prompt of where the caller is, at the top level
  void top_choice(int channel, std::string_view line);
  void log_off(int channel);
  void event(int channel, std::string_view text, LogLevel level = LogLevel::info);
  bool colour(int channel) const;
  void notify(int channel, std::string_view text);

  // The logon dialogue and the NEW sign-up (shell_logon.cpp).
  void ask_ansi(int channel, Caller& c);
  void ask_userid(int channel);
  void new_userid_prompt(int channel, Caller& c);
  void logon_line(int channel, Caller& c, std::string_view line);  // by the stage, to one of:
  void userid_line(int channel, Caller& c, std::string_view line);
  void new_userid_line(int channel, Caller& c, std::string_view line);
  void new_ansi_line(int channel, Caller& c, std::string_view line);
  void new_password_line(int channel, Caller& c, std::string_view line);
  void new_again_line(int channel, Caller& c, std::string_view line);
  void password_checked(int channel, Caller& c, const PasswordResult& r);
  void account_made(int channel, Caller& c, const PasswordResult& r);
  void failed_attempt(int channel, Caller& c);
  void start_check(int channel, Caller& c, PasswordJob job);
  void refuse_check(int channel, Caller& c);
  void resume_parked();
  void sign_up_refused(int channel, Caller& c);
  void finish_logon(int channel, Caller& c, const std::string& userid);
  void take_over_answer(int channel, Caller& c, std::string_view line);
  // The call is over for the shell: its secrets wiped, a waiting check
  // dropped, its results and timers stale from now on.
  void end_call(Caller& c);

  // The host's own commands (shell_commands.cpp).
  void help(int channel);
  bool operator_command(int channel, const std::vector<std::string>& words, std::string_view line);
  void password_line(int channel, Caller& c, std::string_view line);
  void password_change_result(int channel, Caller& c, const PasswordResult& r);
  void end_password_change(int channel, Caller& c, std::string_view text);
  void ask_exit(int channel);
  void confirm_exit(int channel, std::string_view line);
  void terminal_setting(int channel, const std::string& setting, const std::string& other);
  void colour_setting(int channel, const std::string& setting);

  // The teleconference (shell_tele.cpp).
  void enter_tele(int channel);
  void leave_tele(int channel, bool announce_to_self);
  void tele_line(int channel, std::string_view line);
  void tele_notice(int except, std::string_view text, bool coloured_text, std::string_view raw);

  // Who's online (shell_online.cpp).
  void who(int channel);

  Host& host_;
  ShellServices& services_;
  LogonThrottle& throttle_;
  std::vector<Caller> callers_;
  uint64_t next_generation_ = 0;
  uint64_t next_ticket_ = 0;
  // The channel each password job in flight was made for: a result finds
  // its caller without visiting every line.
  struct TicketOf {
    int channel;
    std::string counted;  // the address a password check counts against; "" for a hash
  };
  std::unordered_map<uint64_t, TicketOf> ticket_channels_;
  uint64_t new_ticket(int channel, std::string counted = {});
  std::deque<std::pair<int, uint64_t>> parked_;  // line and call of the checks waiting, in order
  // Hands a password job for the caller to the helper: a hash at once under a
  // fresh ticket; a verify (of `password` against c.userid's stored hash, a
  // decoy when there is none) through start_check, counted against the address.
  void submit_password_job(int channel, Caller& c, PasswordJob::Kind kind, std::string password);
};

}  // namespace minibbs::shell
