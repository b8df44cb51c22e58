// The minibbs host: loads a module, serves its host and channel services,
// keeps the accounts, data files and channels, and hands typed bytes through
// the channel library to the module and to the host's own shell.
//
// One thread. At most one Host may have a module loaded in a process at a
// time: the module reaches the host through the process-wide C entry points
// bbs_host_services() and channelio_services().
//
// Which file implements what: docs/architecture.md, "Where things are".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/channels/idle.h"
#include "minibbs/storage/accounts.h"

namespace minibbs {

namespace detail {
class HostImpl;  // the host's state, private to its files
}

// The most channels a host serves (the server's --channels allows fewer).
inline constexpr int kMaxChannels = 4096;

// Which host the minibbs pretends to be, one per row of host/flavours.def; a
// module built for another one is refused.
enum class Flavour : uint32_t {
#define BBS_FLAVOUR(name, code, ...) name = code,
#include "host/flavours.def"
};

// Every flavour, in the order of host/flavours.def.
inline constexpr Flavour kAllFlavours[] = {
#define BBS_FLAVOUR(name, ...) Flavour::name,
#include "host/flavours.def"
};

// A flavour's name ("server", "program", "program_old") -> the flavour;
// nullopt for anything else.
std::optional<Flavour> parse_flavour(std::string_view name);
// The inverse of parse_flavour: "server", "program", "program_old".
const char* flavour_name(Flavour f);
// The host the flavour stands for, as load errors name it: "BBSSERVER",
// "BBSPROGRAM", "BBSPROGRAM (older build)".
const char* flavour_host_name(Flavour f);

// Time source of timers and channel routines; tests inject a ManualClock and never sleep.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

class ManualClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  void advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  time_point now_{};
};

struct HostOptions {
  std::filesystem::path data_dir;  // created when missing
  int channels = 4;                // 1..kMaxChannels
  Flavour flavour = Flavour::server;
  Clock* clock = nullptr;  // null: a SystemClock owned by the host
  std::function<void(std::string_view)> log;  // one line, no newline; null: stderr
  IdleLimits idle;  // idle time-outs; none by default (the server sets its own)
  // xterm-family terminals (not the web page, which draws CP437 itself) get
  // the CP437 upper half as UTF-8; false: as bytes, as ANSI-BBS ones do.
  bool xterm_utf8 = true;
  // What the operator's log records besides faults: a caller's saved form
  // that wrote a record ("saved the form \"...\": GENERIC.DAT record ..."),
  // an idle caller cut off.
  // `channel` is the caller's; null: not reported.
  std::function<void(int channel, std::string_view user, std::string_view text)> event;
  // A write that failed for a caller (a record, a form's save, the logon
  // time: a full disk, say), for the log as an error with the caller's line
  // and user-id; null: through `log`.
  std::function<void(int channel, std::string_view user, std::string_view text)> fault;
};

// Where one channel's output goes: the connection on that channel, which
// writes it to its caller. It takes the host-wide OutputSink's place for the
// channel while it is set (Host::set_channel_output).
class ChannelOutput {
 public:
  virtual ~ChannelOutput() = default;
  // Bytes for the terminal, LF already turned into CR LF.
  virtual void output(std::string_view bytes) = 0;
  // The host wants the connection closed (the channel has already been hung up).
  virtual void hung_up() = 0;
};

// Where the output of channels without a ChannelOutput goes (an in-process
// driver that watches every channel).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Bytes for the channel's terminal, LF already turned into CR LF.
  virtual void on_output(int channel, std::string_view bytes) = 0;
  // The host wants the connection closed (the channel has already been hung up).
  virtual void on_hang_up(int channel) = 0;
};

// The host's own top level: logon dialogue and the host's commands.
class Shell {
 public:
  virtual ~Shell() = default;
  // A completed line that no module handled; every line of a channel that is
  // not logged on comes here too. The shell may call any Host method, among
  // them send, log_on, enter_module, set_echo and disconnect.
  virtual void on_line(int channel, std::string_view line) = 0;
  // The module's input routine returned 0: the caller is back at the host's top level.
  virtual void on_module_exit(int channel) = 0;
  // The host's own commands ("/GO TOP" and the like): offered each line of a
  // logged-on caller after the modules' global command handlers and before
  // the module's input routine, so they work inside the module too. True:
  // the line was one and has been acted on.
  virtual bool on_command(int channel, std::string_view line) {
    (void)channel;
    (void)line;
    return false;
  }
  // A module's global command handler took the caller's line: the caller may
  // need the prompt of where they are again.
  virtual void on_handled(int channel) { (void)channel; }
};

// How the channel library echoes stored characters (logon prompts use masked and off).
// While it is not `on`, typed bytes skip the module's interceptor and lines go
// to the shell alone: a password is never shown to a module.
enum class EchoMode { on, masked, off };

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host's API speaks of accounts as the store keeps them.
using storage::Account;
using storage::kAccountsFile;
using storage::kGenericDatabaseFile;
// The host's operator key: its holders get session flag 0x40 at logon.
inline constexpr const char* kOperatorKey = "SYSOP";

class Host {
 public:
  // Opens (creating when missing) the data dir, accounts.db and the generic
  // database. Throws HostError with a message naming the file and the fault.
  explicit Host(HostOptions options);
  ~Host();  // shuts down (routine 9) when shut_down() was not called
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- module ----
  // Loads the module file and runs its start-up entry once. False with a
  // message naming the file: cannot open, no entry point, built for another
  // flavour, asked for newer services, start-up did not register, a bad
  // message file or module definition file. Only one module per host.
  bool load_module(const std::filesystem::path& path, std::string* error);
  bool module_loaded() const;
  int module_number() const;        // the number register_module returned; 0 when none
  std::string module_title() const;  // the title in the module's routine table
  // The text of a registered text variable, or nullopt when none has that name.
  std::optional<std::string> text_variable(std::string_view name) const;
  // Routine 9 once, then closes every file. Later calls do nothing.
  void shut_down();

  // Not owned; each must outlive the host (or be unset first): shutting
  // down may still end forms and deliver their output. Null drops output / lines.
  void set_sink(OutputSink* sink);
  // The channel's own output, or null for the host-wide sink again. Kept
  // across the channel's sessions (a hang-up does not clear it).
  void set_channel_output(int channel, ChannelOutput* output);
  void set_shell(Shell* shell);

  // ---- accounts (accounts.db) ----
  // False with a message when the user-id is invalid or taken (without regard to case).
  bool create_account(std::string_view userid, const std::vector<std::string>& keys, bool ansi,
                      std::string* error);
  std::optional<Account> find_account(std::string_view userid) const;  // case-insensitive
  // The module's data files (open now) that still hold records keyed by
  // `userid`, "ZAPMOD.DAT (1)"; "" for none. An account made under the
  // name would inherit them. The generic database is left out: modules
  // keep their settings there under a user-id of their choosing ("Sysop").
  std::string records_left_of(std::string_view userid) const;
  // Routine 8 with the stored user-id, then removes the account. False when
  // there is none or the user is logged on.
  bool delete_account(std::string_view userid, std::string* error);
  bool set_password_hash(std::string_view userid, std::string_view hash);
  // A logged-on caller's session takes the new keys at once, with the config
  // flag following the operator key.
  bool set_account_keys(std::string_view userid, const std::vector<std::string>& keys);
  bool set_account_ansi(std::string_view userid, bool ansi);
  // The account's terminal kind, overriding the client's terminal type:
  // "xterm", "ansi-bbs" (or "ansi"), or "auto" / "" to go by the type. Takes
  // effect at once on a channel where the account is logged on. False with
  // a message for any other value or no such account.
  bool set_account_terminal(std::string_view userid, std::string_view setting, std::string* error);
  std::vector<std::string> list_accounts() const;  // user-ids, sorted without regard to case
  // An account's authorised ssh public keys, as authorized_keys lines
  // ("ssh-ed25519 AAAA... comment"), oldest first; none for an unknown user-id.
  std::vector<std::string> authorized_keys(std::string_view userid) const;
  // Adds a key line (checked by the caller) to an account. False with a message.
  bool add_authorized_key(std::string_view userid, std::string_view key_line, std::string* error);

  // ---- channels ----
  int channel_count() const;
  // Fills the session record (class `cls`, state 0, flags: 0x40 for holders
  // of "SYSOP", OR `extra_flags`), loads the account record and calls
  // routine 1. False with a message when the channel is busy or out of
  // range, there is no such account, or the account is locked.
  bool log_on(int channel, std::string_view userid, std::string* error, int16_t cls = 6,
              uint32_t extra_flags = 0);
  bool logged_on(int channel) const;
  std::string userid(int channel) const;  // "" when not logged on
  // The channel `userid` (any case) is logged on at, or -1.
  int channel_of_user(std::string_view userid) const;
  // The connection is gone: a running form ends with done(0), routine 6 runs,
  // the channel is cleared. Does nothing on a free channel.
  void hang_up(int channel);
  // hang_up, then asks the sink to close the connection.
  void disconnect(int channel);
  // Typed bytes, as typed (the server turns the telnet's CR LF and CR NUL
  // into one CR). Each byte goes through the form, the interceptor or the
  // library's own editing; completed lines are dispatched after each byte.
  void receive(int channel, std::string_view bytes);
  // Runs the channel routines asked for with start_channel_routine, then the due timers.
  void run_cycle();
  // When run_cycle has work next: now while a channel routine is active;
  // nullopt when nothing is scheduled.
  std::optional<Clock::time_point> next_deadline() const;
  // Puts the caller into the module (state = module number, substate 0) and
  // calls its input routine with an empty line at once.
  void enter_module(int channel);
  // The host's own text, straight to the terminal (LF -> CR LF). Text that
  // ends part-way through a line is kept as the channel's prompt.
  void send(int channel, std::string_view bytes);
  // A notice for a caller who may be part-way through a line (a
  // teleconference line, "has joined"): the partial line is taken off the
  // screen, the notice shown from plain attributes, and the line put back in
  // its own colours.
  void send_notice(int channel, std::string_view text);
  // The last text the caller sees before the line closes (the system
  // shutting down): past the pager, below a form, in plain attributes; what
  // the channel would show after it (a form's end) is not shown.
  void goodbye(int channel, std::string_view text);
  // The channel's last prompt (from send or the module's output) again, on
  // a line of its own; nothing when there is none.
  void prompt_again(int channel);
  // Sets the kept prompt ("" where the caller has none, as in the teleconference).
  void set_prompt(int channel, std::string_view prompt);
  std::string kept_prompt(int channel) const;
  // How the output layer serves the caller: "xterm", "ansi-bbs" or "plain"
  // (before logon; a caller without ANSI; a "dumb" terminal; a terminal of
  // no type unless the account names a kind). See docs/operator.md.
  std::string terminal_kind(int channel) const;
  // The black screen and grey text the BBS's colours are drawn for (OSC 11
  // and 10), for this call, at the caller's own asking; every end of the
  // call gives the terminal its own colours back (OSC 111 and 110). Refused
  // (false, the reason in *why) for terminals that are not xterm-family or
  // are served plain, the web page, and terminals that cannot be given their
  // colours back (restores_own_colours). Switching off always succeeds.
  bool set_dark_screen(int channel, bool on, std::string* why);
  bool dark_screen(int channel) const;
  void set_echo(int channel, EchoMode mode);
  // The caller's screen size (telnet NAWS, the SSH pty and its window
  // changes, the browser page); 80x24 until set. Paging and full-screen forms
  // use it: a running form is drawn again, or ended (done 0) with a message
  // when it no longer fits. A size outside kMinScreen..kMaxScreenSide is
  // ignored: 0 means "unknown" (telnet NAWS, ssh without a terminal), and an
  // absurd size is the client's fault; either way the last good size stays.
  void set_screen_size(int channel, int cols, int rows);
  struct ScreenSize {
    int cols, rows;
  };
  static constexpr ScreenSize kMinScreen{20, 5};
  static constexpr int kMaxScreenSide = 1000;
  int screen_cols(int channel) const;
  int screen_rows(int channel) const;
  // Host text that is a listing (who's online, help, menus): paged like the
  // module's printed output, at the channel mode's page length.
  void send_paged(int channel, std::string_view bytes);
  // How the caller came in ("telnet", "ssh", "web") and their terminal type
  // ("xterm-256color"; "" when unknown: telnet TERMINAL-TYPE, the ssh pty's
  // TERM), for who's online, the log and the output layer's kind. Both stay
  // until the transport sets them again for the next caller.
  void set_transport(int channel, std::string_view name);
  std::string transport(int channel) const;
  // The caller's address as the server shows it, kept with the logon (the
  // last callers, `users info`); set with the transport.
  void set_peer_address(int channel, std::string_view address);
  void set_terminal_type(int channel, std::string_view type);
  std::string terminal_type(int channel) const;
  // The characters this call's terminal gets: "utf-8", "cp437" or "auto"
  // (UTF-8 for xterm-family terminals unless the server says otherwise);
  // for the call only. False for any other setting. ANSI-BBS terminals
  // always get CP437.
  bool set_charset(int channel, std::string_view setting);
  // "utf-8" or "cp437": what the channel's terminal gets now.
  std::string charset(int channel) const;

  // ---- idle time-outs and the terminal probe ----
  // A caller has connected on the channel: its idle clock starts at the
  // logon limit (logon moves it to the session limit; hang-up stops it).
  void caller_connected(int channel);
  // How long the channel's caller has typed nothing.
  std::chrono::seconds idle_for(int channel) const;
  // Sends ESC [ 6 n, past the plain layer of a caller not yet on, but only
  // to a terminal that named its type; cursor_reported() is true once the
  // terminal answers.
  void ask_cursor_position(int channel);
  bool cursor_reported(int channel) const;

  // Offers `line` to the global command handlers as if the logged-on caller
  // on `channel` had typed it, without the shell; true when one took it.
  // For benchmarks of the handlers.
  bool offer_global_command(int channel, std::string_view line);

  // ---- what the shell, tests, tools and benchmarks read and set ----

  // What the host sees of a channel (session_fields.cpp).
  std::span<uint8_t, 64> session_record(int channel);
  std::span<uint8_t, 256> account_record(int channel);
  int16_t session_class(int channel) const;
  uint32_t session_flags(int channel) const;
  int16_t session_state(int channel) const;
  int16_t session_substate(int channel) const;
  void set_session_class(int channel, int16_t v);
  void set_session_flags(int channel, uint32_t v);
  void set_session_state(int channel, int16_t v);
  void set_session_substate(int channel, int16_t v);
  std::string input_line(int channel) const;
  bool interceptor_installed(int channel) const;
  int16_t channel_mode(int channel) const;  // page length of host listings; 0 = non-stop
  bool form_running(int channel) const;
  bool channel_routine_active(int channel) const;
  // The channel the module sees as current: the current_channel variable as
  // the module last left it (-1: none).
  int current_channel() const;

  // Module memory the host handed out (module_memory.cpp).
  std::size_t allocation_count() const;
  void* allocation(std::size_t i) const;             // in the order allocate was called
  std::size_t allocation_size(std::size_t i) const;
  void* last_allocation_of(std::size_t bytes) const;  // null when none had that size
  std::size_t scratch_size() const;                   // total declared with declare_scratch
  // How often select_data_file or select_message_file has been called since
  // the host started (each call counts, a refused one too).
  std::size_t selection_count() const;

  // Data files' records by name, to look at and to prepare (records_by_name.cpp).
  // Keys: the user-id (case-insensitive) and, for the generic database, the module name.
  std::optional<std::vector<uint8_t>> read_record(std::string_view file_name,
                                                  std::string_view userid,
                                                  std::string_view module_name = {});
  // Inserts or replaces the record with the record's own key. False with a
  // message on a wrong length or an unopenable file.
  bool write_record(std::string_view file_name, std::span<const uint8_t> record,
                    std::string* error);
  // -1 when the file cannot be opened.
  long record_count(std::string_view file_name);
  // The next n inserts, updates and deletes the module asks of the open data
  // file `file_name` (or of the generic database) fail as a disk error would:
  // the service returns 0, logs the error and leaves the file as it was.
  // False when no file of that name is open.
  bool fail_next_writes(std::string_view file_name, int n);
  // Until channel n's session ends the module sees no scratch area on it
  // (a null scratch_area), as on a host that gives none. False: no such channel.
  bool withhold_scratch_area(int n);

  const std::filesystem::path& data_dir() const;
  Flavour flavour() const;

 private:
  std::unique_ptr<detail::HostImpl> impl_;
};

}  // namespace minibbs
