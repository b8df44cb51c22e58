// Inside the server: the event loop (Server) and a caller's connection
// (Connection), which stands between a Transport and the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/channels/host.h"
#include "minibbs/net/admission.h"
#include "minibbs/net/connection_state.h"
#include "minibbs/net/control_socket.h"
#include "minibbs/net/lingering_close.h"
#include "minibbs/net/logger.h"
#include "minibbs/net/server.h"
#include "minibbs/net/transport.h"
#include "minibbs/shell/passwords.h"
#include "minibbs/shell/shell.h"
#include "minibbs/shell/throttle.h"
#include "minibbs/storage/data_dir.h"

struct epoll_event;

namespace minibbs::net {

class Server;
class SshListener;
class WebListener;

// A line of the server's own, for the log.
void log_line(std::string_view line, shell::LogLevel level = shell::LogLevel::info);
// Whether input waits on the socket (looked at, not read).
bool sent_something(int fd);

// One caller's connection: its transport, and what the loop knows of it.
// A connection on a line has channel == slot; one told that the lines are
// busy sits in a spare slot with channel -1 until its transport has said so.
class Connection final : public TransportEvents, public ChannelOutput {
 public:
  Connection(Server& server, int slot, int channel, std::string address, int port);
  ~Connection() override;

  // TransportEvents
  void typed(std::string_view bytes) override;
  void window_size(int columns, int rows) override;
  void terminal_type(std::string_view name) override;
  void auth_attempt(std::string_view what) override;
  void session_open() override;
  void output_ready() override;
  void input_ended() override;
  void hang_up(std::string_view why) override;
  void fault(std::string_view what) override;
  void check_password(std::string_view userid, std::string password) override;
  std::vector<std::string> authorized_keys(std::string_view userid) override;
  void key_accepted(std::string_view userid) override;

  // ChannelOutput: the host's output for the caller, and the host's hang-up.
  void output(std::string_view bytes) override;
  void hung_up() override;
  // After every call into the transport: the caller is cut off when its
  // queue has passed the output bound, and the connection is marked for the
  // end of the turn when it has something to write or has ended.
  void check_queue();
  // A call from the loop into the transport (`f`), then check_queue once:
  // output the host gives the connection meanwhile (an echo) is looked at
  // after the call, not at every piece of it.
  template <class F>
  void call_transport(F&& f) {
    ++in_calls_;
    f();
    if (--in_calls_ == 0) check_queue();
  }
  bool on_line() const { return channel >= 0; }

  Server& server;
  const int slot;
  const int channel;        // -1: refused, lines busy
  const std::string address;  // the caller's address, for the logon throttle
  const std::string peer;     // address:port, for the log
  const uint64_t call;        // this connection among all the server took, for timers
  std::string admission_key;  // counted against its address while it lives (empty: not counted)
  bool heard = false;       // the caller has sent at least one byte
  // Its lines are left out of the log (a refusal or a connection not logged
  // on, past the few of its address a minute the log takes whole); the
  // connect line waits here in case it logs on after all.
  bool quiet = false;
  std::string connect_line;
  std::unique_ptr<Transport> transport;
  ConnectionState state;
  int faults_logged = 0;    // protocol faults logged (a few per connection)
  bool input_over = false;  // the caller sends nothing more: closes once nothing waits but input

 private:
  friend class Server;
  // The loop's marks for this turn, changed only by Server::mark_for_turn_end, watch and finish_turn.
  bool marked_ = false;      // on the server's list of connections to write or close this turn
  bool want_write_ = false;  // the socket is watched for room to write
  bool want_read_ = true;    // ... and for input
  int in_calls_ = 0;         // inside call_transport: check_queue waits for its end
};

class Server final : public shell::ShellServices {
 public:
  // `clock`: the loop's time and the host's (tests pass a ManualClock).
  Server(const ServeOptions& options, Clock& clock);
  ~Server() override;
  // start(), then turns until SIGINT or SIGTERM, then the shutdown: serve()'s status.
  int run();
  // The set-up before the first turn: the log, the host, the data directory's
  // lock, the module, the listeners (none for a port of 0), the epoll set.
  // False (logged) when the server cannot start.
  bool start();
  // What a turn does after epoll's events: the host's cycle, the timers due,
  // then each connection with something to do written once or closed.
  void end_turn();
  // The connection in `slot` (a line's channel, or beyond the lines a spare
  // slot); null when there is none.
  Connection* connection(int slot) { return at(slot); }
  // Puts an accepted caller on a free line (or tells it the lines are busy),
  // its transport made by `make` for the connection's events.
  // `heard`: the caller has sent something already (a web request).
  void place_call(int fd, const std::string& address, int port,
                  const std::function<std::unique_ptr<Transport>(TransportEvents&)>& make,
                  bool heard = false);

  // ShellServices
  void submit(shell::PasswordJob job) override { workers_->submit(std::move(job)); }
  void call_later(std::chrono::milliseconds delay, std::function<void()> fn) override {
    timers_.emplace(clock_.now() + delay, std::move(fn));
  }
  std::chrono::steady_clock::time_point now() const override { return clock_.now(); }
  void log(std::string_view line) override { log_line(line); }
  void log_event(shell::LogLevel level, int channel, std::string_view user, std::string_view text) override {
    server_log().write({level, channel, user, text});
  }
  void logon_answer(int channel, shell::LogonAnswer answer) override;
  void refused(int channel, std::string_view address, std::string_view reason) override;
  void logged_on(int channel) override;

  // Every refusal's way into the log (too many from an address, busy, an
  // address shut for failed logons, a bad web request, a pre-logon drop):
  // true when this one is to be written whole, false when the summary only
  // counted it. The first `whole` of an address and reason a minute are
  // written; after them one count line a minute. `verb` is a literal.
  bool summarise(std::string_view address, std::string_view reason, unsigned whole = 1,
                 std::string_view verb = "refused");
  // A connection refused for `reason`: the refusal logged through the
  // summary, and when it was only counted, the connection's close too.
  void refused(Connection& c, std::string_view reason);

  Host& host() { return *host_; }
  shell::BbsShell& shell() { return *shell_; }
  // Puts the connection on this turn's list of those to write or close
  // (once a turn however often it is marked).
  void mark_for_turn_end(Connection& c);
  // A counted connection of the address key is over.
  void release_address(const std::string& key) { admitted_.release(key); }
  uint64_t next_call() { return ++calls_; }
  // Starts closing: what is queued is written (5 s at most), then the connection goes.
  void start_closing(Connection& c, std::string why);
  // The caller's input is over: looked at each turn until the line closes.
  void input_over(Connection& c);

 private:
  enum class Kind : uint8_t { telnet, ssh, web };
  struct Listener {
    int fd = -1;
    Kind kind = Kind::telnet;
    int port = 0;
  };

  bool listen_on(int port, Kind kind);
  void accept_callers(const Listener& l);
  std::unique_ptr<Transport> make_transport(Kind kind, int fd, TransportEvents& events);
  // A connection in `slot` (on line `channel`, -1 for one being refused),
  // its transport made by `make` and its socket watched; null (the socket
  // closed, the reason logged) when either fails.
  Connection* open_connection(int slot, int channel, int fd, const std::string& address, int port,
                              const std::function<std::unique_ptr<Transport>(TransportEvents&)>& make,
                              const std::function<void(Connection&)>& before_transport);
  // A connection on a line whose caller has not logged on (nor is leaving).
  bool logging_on(const Connection& c) const;
  // With every line taken: frees the line of a caller still logging on for
  // a newcomer from the address `key`, that caller told why; its slot, or -1.
  int free_line_for(const std::string& key);
  // Tells the caller `notice` from a spare slot (or at once when there is
  // none) and ends the call, logged as refused for `reason`.
  void refuse_call(int fd, const std::string& address, int port,
                   const std::function<std::unique_ptr<Transport>(TransportEvents&)>& make,
                   std::string_view notice, std::string_view reason);
  // One log line for a refusal, or only a count while the address keeps
  // coming; true when the line was written.
  void flush_summary();
  bool log_refusal(const std::string& address, const std::string& peer, std::string_view reason,
                   std::string_view via);
  // Hangs up the connections that have sent nothing in kSilentTime, and
  // forgets those heard from or gone.
  void cut_silent(std::chrono::steady_clock::time_point now);
  void close_connection(int slot, std::string_view why);
  // Hangs up the lines whose input is over once the host waits for nothing
  // but input and their output has gone, ending them as a log-off does.
  void close_lines_said_all();
  // Hands a transport's socket to the lingering closes (closed at once before the loop runs).
  void close_gently(Transport& t, bool watched);
  void run_timers();
  int wait_timeout() const;
  void shut_down();
  // The set-up steps of run(), in order; false (logged) when the server cannot start.
  bool open_log();
  bool start_host();
  bool lock_data_dir();
  bool load_module();
  bool open_protocols();
  bool catch_signals();
  bool open_ports();
  bool make_event_queue();
  // The loop: epoll's events, the host's cycle, timers and the end of the turn, until stopped.
  void serve_turns();
  // Serves what epoll reported, then accepts waiting callers; false when a stopping signal came.
  bool take_events(std::span<const epoll_event> events);
  // A connection's socket is readable or writable (handshakes: how many more may be served this turn).
  void connection_ready(Connection& c, uint32_t got, int& handshakes);
  // Watches the socket for input and, while output waits, for room to write.
  void watch(Connection& c, bool write);
  void finish_turn();
  bool open_control_socket();
  // The signal pipe: false when a stopping signal came.
  bool take_signals();
  Connection* at(int slot) { return connections_[static_cast<std::size_t>(slot)].get(); }

  const ServeOptions& options_;
  Clock& clock_;
  AddressCounts admitted_;    // connections on lines per address
  RefusalSummary refusals_;   // refused connections, for the log
  bool summary_timer_ = false;  // a flush of the summary's count lines is due
  uint64_t calls_ = 0;
  std::unique_ptr<Host> host_;
  std::optional<storage::DataDirLock> data_lock_;  // one server per data directory
  std::unique_ptr<shell::PasswordWorker> workers_;
  shell::LogonThrottle throttle_;
  std::unique_ptr<shell::BbsShell> shell_;
  std::unique_ptr<ControlContext> control_context_;
  ControlSocket control_;
  std::unique_ptr<SshListener> ssh_;
  std::unique_ptr<WebListener> web_;
  std::vector<Listener> listeners_;
  // By slot: the lines' channels first, then spare slots for callers told
  // that the lines are busy.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  int epoll_fd_ = -1;
  std::optional<LingeringCloses> lingering_;  // sockets closing gently, once the epoll set exists
  std::vector<int> marked_slots_;  // slots to write or close at the end of the turn
  std::vector<int> work_;     // the list being worked through
  std::vector<int> waiting_;  // slots closing or not yet opened, with a deadline
  struct SilentWatch {
    int slot;
    uint64_t call;  // the connection in the slot when it was added
    std::chrono::steady_clock::time_point by;
  };
  std::vector<SilentWatch> unheard_;  // connections not yet heard from: one entry each at most
  std::vector<int> input_over_;  // slots open after their caller's input ended
};

// Callers told that the lines are busy wait in this many spare slots while
// their transport says so (ssh needs its key exchange first); beyond them a
// caller is closed at once.
constexpr int kBusySlots = 8;
// How long a caller told that the lines are busy may take to be told.
constexpr std::chrono::seconds kBusyTime{10};

// How long a connection may stay without sending a single byte (a client
// answers telnet's option requests, ssh's version line, at once).
constexpr std::chrono::seconds kSilentTime{10};
// Connections of one address a minute whose connect and close lines the log
// takes whole while they have not logged on; beyond them only a count. With
// no limit of lines per address (--max-per-address 0: one address stands
// for many callers, a shared gateway) the share is larger, still bounded.
constexpr unsigned kWholeUnloggedPerMinute = 5, kWholeUnloggedShared = 1000;
inline constexpr std::string_view kUnloggedReason = "closed before logging on";
// How often a line whose input ended is looked at while its output drains.
constexpr std::chrono::milliseconds kInputOverLook{50};

}  // namespace minibbs::net
