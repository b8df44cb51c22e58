// The server's logic that runs without sockets: the command line, the
// teleconference filter, the failed-logon throttle, the password helper
// process, and the logon dialogue driven through a real Host with the
// password jobs run in place.
#include <gtest/gtest.h>

#include <tuple>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host_types.h"
#include "minibbs/accounts.h"
#include "minibbs/host.h"
#include "minibbs/server/logger.h"
#include "minibbs/server/options.h"
#include "minibbs/server/passwords.h"
#include "minibbs/server/shell.h"
#include "minibbs/server/tele_filter.h"
#include "minibbs/server/throttle.h"

namespace {

using namespace minibbs;
using namespace minibbs::server;
using std::chrono::seconds;

// ---- command line ----

struct GoodArgs {
  const char* description;
  std::vector<std::string> args;
  // Called only after parsing succeeded, so it always gets a filled Command. Each check looks just
  // at the settings its row is about.
  std::function<void(const Command&)> check;
};

TEST(CommandLine, GoodArgumentsGiveTheirSettings) {
  const GoodArgs cases[] = {
      {"serve_defaults", {"serve"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::serve);
         EXPECT_EQ(c.serve.data_dir, "var");
         EXPECT_EQ(c.serve.bind, "127.0.0.1");
         EXPECT_EQ(c.serve.port, 2323);
         EXPECT_EQ(c.serve.channels, 16);
         EXPECT_EQ(c.serve.flavour, Flavour::server);
         // Tells a module path given by the caller from one left to its default.
         EXPECT_FALSE(c.module_given);
         EXPECT_EQ(c.serve.idle.logon, seconds(180));
         EXPECT_EQ(c.serve.idle.session, seconds(600));
       }},
      {"serve_everything",
       {"serve", "--data", "/tmp/d", "--bind=0.0.0.0", "--port", "2424", "--channels=256",
        "--flavour", "program-old", "--module", "/x/m.so"},
       [](const Command& c) {
         EXPECT_EQ(c.serve.data_dir, "/tmp/d");
         EXPECT_EQ(c.serve.bind, "0.0.0.0");
         EXPECT_EQ(c.serve.port, 2424);
         EXPECT_EQ(c.serve.channels, 256);
         // The command line spells this flavour with a hyphen, the enumerator with an underscore.
         EXPECT_EQ(c.serve.flavour, Flavour::program_old);
         EXPECT_EQ(c.serve.module, "/x/m.so");
         EXPECT_TRUE(c.module_given);
       }},
      {"adduser_operator",
       {"adduser", "--data", "d", "Sysop", "--keys", "SYSOP,NORMAL", "--ansi", "no", "--password-stdin"},
       [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::adduser);
         // The user-id is positional and stands between options here, so it must be picked out
         // wherever it comes.
         EXPECT_EQ(c.name, "Sysop");
         // The comma-separated list is split with its order kept.
         EXPECT_EQ(c.keys, (std::vector<std::string>{"SYSOP", "NORMAL"}));
         EXPECT_FALSE(c.ansi);
         EXPECT_TRUE(c.password_stdin);
       }},
      {"serve_idle_limits", {"serve", "--idle-logon", "30", "--idle=0", "--idle-exempt-operators"},
       [](const Command& c) {
         EXPECT_EQ(c.serve.idle.logon, seconds(30));
         // Zero is a valid setting that means no limit, as the error text for a bad --idle says,
         // so it must not be taken for a missing value.
         EXPECT_EQ(c.serve.idle.session, seconds(0));
         EXPECT_TRUE(c.serve.idle.exempt_operators);
       }},
      {"adduser_defaults", {"adduser", "Bob"}, [](const Command& c) {
         EXPECT_EQ(c.keys, (std::vector<std::string>{"NORMAL"}));
         EXPECT_TRUE(c.ansi);
         EXPECT_FALSE(c.password_stdin);
       }},
      {"deluser", {"deluser", "Bob", "--flavour", "program"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::deluser);
         EXPECT_EQ(c.name, "Bob");
         EXPECT_EQ(c.serve.flavour, Flavour::program);
       }},
      {"users_keys", {"users", "keys", "--data", "d", "Bob", "NORMAL,EXTRA"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::users);
         // For users, the word after the command is the action, and options may come between it
         // and its arguments.
         EXPECT_EQ(c.action, "keys");
         EXPECT_EQ(c.serve.data_dir, "d");
         EXPECT_EQ(c.name, "Bob");
         EXPECT_EQ(c.keys, (std::vector<std::string>{"NORMAL", "EXTRA"}));
       }},
      {"users_rename", {"users", "rename", "Bob", "Robert"}, [](const Command& c) {
         EXPECT_EQ(c.name, "Bob");
         EXPECT_EQ(c.new_name, "Robert");
       }},
      {"users_list_of_a_key", {"users", "list", "--key=SYSOP"}, [](const Command& c) {
         EXPECT_EQ(c.action, "list");
         EXPECT_EQ(c.key_filter, "SYSOP");
       }},
      {"users_passwd_from_stdin", {"users", "passwd", "Bob", "--password-stdin"}, [](const Command& c) {
         EXPECT_TRUE(c.password_stdin);
       }},
      {"backup", {"backup", "--data", "d", "/srv/copy"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::backup);
         EXPECT_EQ(c.serve.data_dir, "d");
         EXPECT_EQ(c.dest, "/srv/copy");
       }},
      {"help_of_a_command", {"serve", "--port", "1", "--help"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::help);
         // Help wins over the other options given, and its text is that of the named command:
         // --channels belongs to serve.
         EXPECT_NE(c.help.find("--channels"), std::string::npos);
       }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.description);
    std::string error;
    auto cmd = parse_command(t.args, &error);
    // An ASSERT because the next line dereferences cmd. It ends the whole test at the first row
    // that fails to parse, and the trace above names that row.
    ASSERT_TRUE(cmd) << error;
    t.check(*cmd);
  }
}

// One command line that must be refused. It has no description, as the expected message identifies
// the row in a failure report.
struct BadArgs {
  std::vector<std::string> args;
  const char* message;  // part of the error
};

// A row passes only if parsing fails and the error holds the expected fragment, so a refusal for
// some other reason is caught too.
TEST(CommandLine, BadArgumentsAreNamedInTheError) {
  const BadArgs cases[] = {
      {{}, "a command is needed"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"serve", "--port", "0"}, "--port takes a port number from 1 to 65535, not \"0\""},
      {{"serve", "--port", "23x"}, "not \"23x\""},                   // trailing garbage
      {{"serve", "--port"}, "--port needs a value"},
      {{"serve", "--channels", "0"}, "--channels takes a number from 1 to 4096"},
      {{"serve", "--channels", "4097"}, "not \"4097\""},
      {{"serve", "--flavour", "program_older"}, "takes server, program or program-old"},
      {{"serve", "--verbose"}, "unknown option \"--verbose\""},
      {{"serve", "--idle", "-1"}, "--idle takes seconds from 0 (never) to 86400, not \"-1\""},
      {{"serve", "--idle-logon", "3m"}, "--idle-logon takes seconds"},
      {{"serve", "--keys", "SYSOP"}, "unknown option \"--keys\""},   // adduser's, not serve's
      {{"serve", "extra"}, "unexpected argument \"extra\""},
      {{"adduser"}, "the user-id is missing"},
      {{"adduser", "a", "b"}, "only one user-id"},
      {{"adduser", "a", "--ansi", "maybe"}, "--ansi takes yes or no"},
      {{"adduser", "a", "--keys", "SYSOP,"}, "--keys takes key names"},  // an empty key
      {{"deluser", "--port", "1", "a"}, "unknown option \"--port\""},
      {{"users"}, "users: which action?"},
      {{"users", "purge", "a"}, "unknown action \"purge\""},
      {{"users", "list", "a"}, "users list: takes no user-id"},
      {{"users", "lock"}, "users lock: takes one user-id"},
      {{"users", "keys", "a"}, "takes a user-id and the keys"},
      {{"users", "keys", "a", "X,,Y"}, "takes key names of 1 to 15 characters"},
      {{"users", "rename", "a"}, "takes the user-id and the new user-id"},
      {{"users", "lock", "a", "--password-stdin"}, "unknown option \"--password-stdin\""},
      {{"backup"}, "backup: takes one destination directory"},
      {{"backup", "a", "b"}, "backup: takes one destination directory"},
  };
  for (const auto& t : cases) {
    std::string error;
    // EXPECT lets the loop go on, so one run reports every row that fails.
    EXPECT_FALSE(parse_command(t.args, &error)) << t.message;
    EXPECT_NE(error.find(t.message), std::string::npos) << "error was: " << error;
  }
}

// ---- teleconference filter ----

struct TeleCase {
  const char* description;
  std::string line;
  // False for a receiving caller without colour: even a well-formed colour sequence is then
  // removed, and no reset is added.
  bool keep_colour;
  std::string expected;
};

// Colour sequences with the digits 0 to 7 stay, and a line that kept one ends in a reset so the
// colour does not run on into later text. Other escape sequences go as a whole, so that no tail
// such as "2J" is left behind as text.
TEST(TeleFilter, OnlyTheModulesColourSequencesReachOtherCallers) {
  // The two-byte escape row splits its literal because "\x1bcb" would be read as one long hex
  // escape. In the last row the byte 0x9b is dropped by itself, so the "[2J" after it stays as
  // ordinary text.
  const TeleCase cases[] = {
      {"plain text passes", "hello there", true, "hello there"},
      {"foreground colour kept, reset added", "\x1b[1;31mred", true, "\x1b[1;31mred\x1b[0m"},
      {"black and dim colours kept", "\x1b[0;30ma\x1b[0;37mb", true, "\x1b[0;30ma\x1b[0;37mb\x1b[0m"},
      {"background colour kept", "\x1b[44mx", true, "\x1b[44mx\x1b[0m"},
      {"colour dropped for a caller without colour", "\x1b[1;31mred", false, "red"},
      {"screen clear stripped whole", "a\x1b[2Jb", true, "ab"},
      {"cursor movement stripped whole", "a\x1b[10;10Hb", true, "ab"},
      {"other attributes stripped", "\x1b[5mblink\x1b[8m", true, "blink"},
      {"256-colour sequence stripped", "\x1b[38;5;196mx", true, "x"},
      {"colour digit out of range stripped", "\x1b[1;38mx\x1b[48my", true, "xy"},
      {"sequence cut off at the end stripped", "x\x1b[1;3", true, "x"},
      {"two-byte escape stripped", "a\x1b" "cb", true, "ab"},
      {"control characters and high bytes dropped", "a\b\r\n\x07\x9b[2J\xffz", true, "a[2Jz"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(clean_tele_line(t.line, t.keep_colour), t.expected) << t.description;
  }
}

// ---- log lines ----

// One event is one line whatever it holds, numbered as the screens number lines.
TEST(LogLine, NamesTimeLevelLineAndUserAndStaysOneLine) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 124, 4 and 1 mean 2024-05-01.
  t.tm_year = 124, t.tm_mon = 4, t.tm_mday = 1, t.tm_hour = 20, t.tm_min = 15, t.tm_sec = 9;
  // With -1, mktime works out itself whether daylight saving applies. It reads the fields as local
  // time, so the expected text matches only if the formatter shows local time as well.
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  struct Case {
    LogEvent event;
    const char* expected;
  } const cases[] = {
      {{LogLevel::info, 0, "Sysop", "logged on from 127.0.0.1"},
       "2024-05-01 20:15:09 INFO line 1 Sysop: logged on from 127.0.0.1"},
      {{LogLevel::warning, 41, "", "failed logon 1 from 10.0.0.7"},
       "2024-05-01 20:15:09 WARNING line 42: failed logon 1 from 10.0.0.7"},
      {{LogLevel::error, -1, "", "cannot listen"}, "2024-05-01 20:15:09 ERROR: cannot listen"},
      {{LogLevel::info, 2, "Bo\nb", "notice: a\r\nINFO forged\x1b[2J\x7f"},
       "2024-05-01 20:15:09 INFO line 3 Bo\\x0ab: notice: a\\x0d\\x0aINFO forged\\x1b[2J\\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(when, c.event), c.expected);
}

// ---- failed-logon throttle ----

TEST(LogonThrottle, DelaysGrowAndAnAddressWithManyFailuresIsRefusedForAWhile) {
  LogonThrottle t;
  // The throttle is handed the time with each call, so the test passes made-up times and never
  // waits.
  const std::chrono::steady_clock::time_point t0{};
  EXPECT_EQ(t.delay_after(1, "a", t0), seconds(2));
  // The attempt alone gives a doubling delay: 2 seconds after the first, 4 after the second.
  EXPECT_EQ(t.delay_after(2, "a", t0), seconds(4));
  // Five failures slow the address but do not block it; the five added a minute later bring it to
  // ten, which does.
  for (int i = 0; i < 5; ++i) t.record_failure("a", t0);
  EXPECT_EQ(t.delay_after(1, "a", t0), seconds(7));  // each recent failure adds a second
  EXPECT_EQ(t.delay_after(2, "b", t0), seconds(4));  // other addresses are not slowed
  EXPECT_FALSE(t.blocked("a", t0));
  for (int i = 0; i < 5; ++i) t.record_failure("a", t0 + seconds(60));
  EXPECT_TRUE(t.blocked("a", t0 + seconds(60)));
  EXPECT_FALSE(t.blocked("b", t0 + seconds(60)));
  // The first five expire 15 minutes after they were made; then it opens again.
  EXPECT_EQ(t.retry_after("a", t0 + seconds(60)), seconds(14 * 60));
  // The limit is exact: one second before the first five expire the address is still blocked, and
  // at 15 minutes only the later five count.
  EXPECT_TRUE(t.blocked("a", t0 + seconds(15 * 60 - 1)));
  EXPECT_FALSE(t.blocked("a", t0 + seconds(15 * 60)));
  EXPECT_EQ(t.recent_failures("a", t0 + seconds(15 * 60)), 5);
  // An address without failures pays for the attempt alone, whatever others have done.
  EXPECT_EQ(t.delay_after(2, "z", t0 + seconds(15 * 60)), seconds(4));
}

TEST(LogonThrottle, DelayIsCappedAndTheTableIsBounded) {
  LogonThrottle t;
  const std::chrono::steady_clock::time_point t0{};
  for (int i = 0; i < 9; ++i) t.record_failure("a", t0);
  // The attempt part stops at 32 seconds and the nine failures add one each, which makes 41.
  // Attempt 50 gives the same.
  EXPECT_EQ(t.delay_after(5, "a", t0), seconds(41));
  EXPECT_EQ(t.delay_after(50, "a", t0), seconds(41));  // the shift itself is bounded
  // A flood from many addresses pushes the oldest out rather than growing.
  // (all within the window, so nothing expires on its own)
  for (std::size_t i = 0; i < LogonThrottle::kMaxAddresses + 10; ++i) {
    // Each address fails one millisecond after the one before, which gives them a definite order
    // of age, with "a" at t0 as the oldest.
    t.record_failure("10.0." + std::to_string(i),
                     t0 + std::chrono::milliseconds(1 + static_cast<long>(i)));
  }
  // The loop adds ten addresses more than the table holds, so "a" and the first of the new ones
  // must be gone, while the newest is still there with its single failure.
  EXPECT_EQ(t.recent_failures("a", t0 + seconds(10)), 0);
  EXPECT_EQ(t.recent_failures("10.0.0", t0 + seconds(10)), 0);
  EXPECT_EQ(t.recent_failures("10.0." + std::to_string(LogonThrottle::kMaxAddresses + 9),
                              t0 + seconds(10)), 1);
}

// ---- password helper process ----

// The results of the jobs given, waited for on fd() (10 s at most).
std::map<uint64_t, PasswordResult> results_of(PasswordWorker& w, std::size_t count) {
  // Keyed by ticket, because results need not arrive in the order of the jobs.
  std::map<uint64_t, PasswordResult> got;
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
    pollfd p{w.fd(), POLLIN, 0};
    // The wait is cut into slices of 100 ms so that the overall deadline is checked again. A
    // time-out or an interrupted poll just goes round once more.
    if (poll(&p, 1, 100) <= 0) continue;
    for (auto& r : w.take()) got[r.ticket] = r;
  }
  // On a time-out this holds fewer results than asked for, so callers check the size before they
  // read entries.
  return got;
}

// Builds a job in one expression. Leaving out stored gives a verify job for a user-id that has no
// account.
PasswordJob job(uint64_t ticket, PasswordJob::Kind kind, std::string password, std::string stored = {}) {
  PasswordJob j;
  j.ticket = ticket;
  j.kind = kind;
  j.password = std::move(password);
  j.stored = std::move(stored);
  return j;
}

TEST(PasswordHelper, RunsTheJobsInAnotherProcessAndAnswersThroughItsDescriptor) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  PasswordWorker w(2);
  EXPECT_GT(w.helper_pid(), 0);
  EXPECT_NE(w.helper_pid(), getpid());
  const std::string stored = hash_password("right horse");
  using K = PasswordJob::Kind;
  w.submit(job(1, K::hash, "a new one"));
  w.submit(job(2, K::verify, "right horse", stored));
  w.submit(job(3, K::verify, "wrong horse", stored));
  w.submit(job(4, K::verify, "right horse"));  // unknown user-id: the decoy, never a match
  w.submit(job(5, K::verify, std::string(70000, 'x'), stored));  // too long to send: refused here
  auto got = results_of(w, 5);
  // The job that was too long to send counts as well: a refusal must still produce a result, or
  // whoever waits on that ticket would never be answered.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[1].ok);
  // Hashes carry a random salt, so the new one cannot be compared with a fixed string; it is
  // checked by verifying the password against it.
  EXPECT_EQ(verify_password("a new one", got[1].hash), Verdict::right);
  EXPECT_TRUE(got[2].ok);
  EXPECT_TRUE(got[2].hash.empty());  // made with today's limits: no rehash
  EXPECT_FALSE(got[3].ok);
  EXPECT_FALSE(got[4].ok);
  EXPECT_FALSE(got[5].ok);
  pollfd p{w.fd(), POLLIN, 0};
  // A time-out of 0 makes this a look at the descriptor's present state. If it stayed readable
  // after take(), an event loop polling it would spin.
  EXPECT_EQ(poll(&p, 1, 0), 0);  // all taken: not readable any more
}

TEST(PasswordHelper, AHelperThatDiesFailsItsJobAndTheNextJobGetsANewOne) {
  PasswordWorker w(1);
  const std::string stored = hash_password("right horse");
  // Noted before the kill, so that the helper found at the end can be told from this one.
  const int first = w.helper_pid();
  using K = PasswordJob::Kind;
  w.submit(job(1, K::verify, "right horse", stored));  // a verify takes tens of ms
  // Sent straight after the submit so that it lands while the verify is still running and no
  // answer has come back.
  kill(first, SIGKILL);
  auto got = results_of(w, 1);
  ASSERT_EQ(got.size(), 1u);
  // The password was right, so a false result here comes from the lost helper. The job must be
  // answered as failed, not left open.
  EXPECT_FALSE(got[1].ok);
  // Nothing restarts the helper explicitly; submitting the next job has to be enough.
  w.submit(job(2, K::verify, "right horse", stored));
  got = results_of(w, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[2].ok);
  EXPECT_GT(w.helper_pid(), 0);
  EXPECT_NE(w.helper_pid(), first);
}

// ---- logon dialogue through a real host ----

// Records the host's output and runs password jobs and timers when told to,
// on a clock the test moves.
class Rig final : public Sink, public ShellServices {
 public:
  Rig() {
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium";
    // The process id and the test name keep tests that run at the same time in separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("minibbs-shell-" + std::to_string(::getpid()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a directory of this name, and its accounts would make
    // make_account fail.
    std::filesystem::remove_all(dir_);
    HostOptions o;
    o.data_dir = dir_;
    o.channels = 2;
    o.clock = &clock_;
    o.log = [](std::string_view) {};
    host = std::make_unique<Host>(std::move(o));
    // The Rig itself is passed as the shell's services, so password jobs, timers and log lines
    // come back to the members below.
    shell = std::make_unique<BbsShell>(*host, *this, throttle);
    host->set_sink(this);
    host->set_shell(shell.get());
    // Stands in for the stored hash when the user-id is unknown, so that finish_jobs does the same
    // kind of work for such a job.
    decoy_ = hash_password("decoy");
  }
  ~Rig() override {
    // The shell was given the host, so it goes first; the host goes before the directory that
    // holds its data.
    shell.reset();
    host.reset();
    std::filesystem::remove_all(dir_);
  }

  void on_output(int channel, std::string_view bytes) override { screen[channel] += bytes; }
  void on_hang_up(int channel) override {
    hung_up[channel] = true;
    // There is no socket to close, so the shell is told at once that the connection is gone. The
    // flag stays set until a test clears it.
    shell->on_disconnect(channel);
  }
  // The job only waits here. Nothing is verified until finish_jobs, so a test can look at the
  // state in between or hang up first.
  void submit(PasswordJob job) override { jobs.push_back(std::move(job)); }
  void call_later(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // Kept apart from the timers, which are erased as they run, so a test can still compare the
    // delays afterwards.
    delays.push_back(std::chrono::duration_cast<seconds>(delay));
    // A multimap keeps timers in order of due time and allows two that fall due at the same
    // moment.
    timers.emplace(clock_.now() + delay, std::move(fn));
  }
  std::chrono::steady_clock::time_point now() const override { return clock_.now(); }
  void log(std::string_view line) override { logged.emplace_back(line); }

  // Runs the waiting password jobs, as the workers would, and hands back the results.
  void finish_jobs() {
    while (!jobs.empty()) {
      PasswordJob j = std::move(jobs.front());
      // Taken off the queue before the shell hears the result, since the shell may submit another
      // job in reply; the loop then runs that one too.
      jobs.pop_front();
      shell->on_password_result(run_password_job(j, decoy_));
    }
  }
  void advance(seconds d) {
    // The clock jumps the whole way first, so a timer due after 4 seconds of a 10-second advance
    // sees now() at 10.
    clock_.advance(d);
    while (!timers.empty() && timers.begin()->first <= clock_.now()) {
      auto fn = std::move(timers.begin()->second);
      // Erased before the call because the function may add timers of its own. One that is already
      // due runs in this same loop.
      timers.erase(timers.begin());
      fn();
    }
  }
  // Types a line on the channel as the caller would, Enter included.
  void type(int channel, const std::string& line) { host->receive(channel, line + "\r"); }
  // Returns the text and leaves the screen empty, so the next check sees only newer output. Tests
  // read screen directly when a later check needs the same text.
  std::string take_screen(int channel) { return std::exchange(screen[channel], ""); }

  void make_account(const std::string& id, const std::string& password,
                    const std::vector<std::string>& keys = {"NORMAL"}) {
    // A failed ASSERT ends only this helper, not the calling test, which goes on without the
    // account.
    std::string error;
    ASSERT_TRUE(host->create_account(id, keys, true, &error)) << error;
    // The hash is made here in place, so no password job is left in the queue when the test
    // begins.
    ASSERT_TRUE(host->set_password_hash(id, hash_password(password)));
  }

  ManualClock clock_;
  // Declared before shell, which is given a reference to it, so it is destroyed after the shell.
  LogonThrottle throttle;
  std::unique_ptr<Host> host;
  std::unique_ptr<BbsShell> shell;
  std::map<int, std::string> screen;
  std::map<int, bool> hung_up;
  std::deque<PasswordJob> jobs;
  std::vector<seconds> delays;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  std::vector<std::string> logged;

 private:
  std::filesystem::path dir_;
  std::string decoy_;
};

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(Logon, RightPasswordLogsOnAsClassSixAtTheTopLevel) {
  Rig r;
  r.make_account("Sysop", "secret-1", {"SYSOP", "NORMAL"});
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  EXPECT_TRUE(contains(r.take_screen(0), "User-ID: "));
  EXPECT_NE(r.host->session_class(0), 6);  // no shortcut may act at the prompts
  r.type(0, "sysop");                      // user-ids match without regard to case
  EXPECT_TRUE(contains(r.take_screen(0), "Password: "));
  r.type(0, "secret-1");
  // The password has been typed but its job is still queued, so the session must not exist yet.
  EXPECT_FALSE(r.host->logged_on(0));  // not before the worker has verified
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  EXPECT_EQ(r.host->userid(0), "Sysop");
  EXPECT_EQ(r.host->session_class(0), 6);
  EXPECT_EQ(r.host->session_state(0), 0);
  // make_account turns ANSI on, and logon carries that into this flag; the account made below with
  // the answer N has it clear.
  EXPECT_EQ(r.host->session_flags(0) & bbs::kSessionConfig, bbs::kSessionConfig);
  const std::string screen = r.take_screen(0);
  EXPECT_TRUE(contains(screen, "Welcome, Sysop!")) << screen;
  EXPECT_TRUE(contains(screen, "TOP MENU")) << screen;
  EXPECT_FALSE(contains(screen, "secret-1"));  // masked echo
  // The password must not turn up in the log either, whichever line it might slip into.
  for (const auto& l : r.logged) EXPECT_FALSE(contains(l, "secret-1")) << l;
}

// One session per account: a second logon, in any case, is told where the
// first one is and asked again; once the first has hung up, it goes in.
TEST(Logon, AnAccountAlreadyOnIsToldItsLineUntilThatSessionEnds) {
  Rig r;
  r.make_account("Alice", "right-one");
  for (int ch : {0, 1}) {
    ASSERT_TRUE(r.shell->on_connect(ch, "127.0.0.1"));
    // The two spellings differ only in case, so both must lead to the same account.
    r.type(ch, ch == 0 ? "alice" : "ALICE");
    r.type(ch, "right-one");
    r.finish_jobs();
  }
  ASSERT_TRUE(r.host->logged_on(0));
  EXPECT_FALSE(r.host->logged_on(1));
  const std::string screen = r.take_screen(1);
  EXPECT_TRUE(contains(screen, "Alice is already on line 1.")) << screen;
  // The screen still holds the first prompt of the call, so the search starts at the message to
  // prove that the question came again.
  EXPECT_TRUE(contains(screen.substr(screen.find("already on line")), "User-ID: ")) << screen;
  EXPECT_EQ(r.host->channel_of_user("ALICE"), 0);
  r.host->disconnect(0);
  EXPECT_EQ(r.host->channel_of_user("alice"), -1);
  // Channel 1 was never disconnected: it goes on from the prompt it was given after the refusal.
  r.type(1, "Alice");
  r.type(1, "right-one");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(1));
  EXPECT_EQ(r.host->channel_of_user("alice"), 1);
}

TEST(Logon, ThreeWrongPasswordsEndTheCallAfterGrowingDelays) {
  Rig r;
  r.make_account("Alice", "right-one");
  ASSERT_TRUE(r.shell->on_connect(0, "10.1.1.1"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    r.take_screen(0);
    // The wording must be the same for an unknown user-id, or a caller could find out which
    // accounts exist.
    r.type(0, attempt == 2 ? "nobody" : "Alice");  // an unknown user-id fails the same way
    r.type(0, "wrong-one");
    r.finish_jobs();
    EXPECT_TRUE(contains(r.screen[0], "Wrong user-id or password."));
    EXPECT_FALSE(r.host->logged_on(0));
    // The third failure ends the call at once, so only the first two attempts have a delay to wait
    // for.
    if (attempt < 3) {
      // Nothing is asked until the delay is over; lines typed meanwhile are dropped.
      EXPECT_FALSE(contains(r.take_screen(0), "User-ID: "));
      r.type(0, "Alice");
      // Uses the delay the shell asked for, not a fixed number, and stops one second short; the
      // second advance then lands exactly on the due time.
      r.advance(r.delays.back() - seconds(1));
      EXPECT_FALSE(contains(r.screen[0], "User-ID: "));
      r.advance(seconds(1));
      EXPECT_TRUE(contains(r.screen[0], "User-ID: "));
      EXPECT_FALSE(r.hung_up[0]);
    }
  }
  EXPECT_TRUE(r.hung_up[0]);
  ASSERT_EQ(r.delays.size(), 2u);
  EXPECT_LT(r.delays[0], r.delays[1]);
  // The attempt with the unknown user-id counts as a failure too, which makes three.
  EXPECT_EQ(r.throttle.recent_failures("10.1.1.1", r.now()), 3);
}

TEST(Logon, AnAddressWithTooManyFailuresIsRefusedAtConnect) {
  Rig r;
  // Exactly the limit is enough to be refused; it does not have to be exceeded.
  for (int i = 0; i < LogonThrottle::kAddressLimit; ++i) r.throttle.record_failure("10.9.9.9", r.now());
  EXPECT_FALSE(r.shell->on_connect(0, "10.9.9.9"));
  EXPECT_TRUE(contains(r.take_screen(0), "Too many failed logons"));
  // The count belongs to one address, so a neighbouring one still gets in.
  EXPECT_TRUE(r.shell->on_connect(1, "10.9.9.8"));
}

TEST(Logon, NewCreatesAnAccountWithTheColourAnswerAndLogsItOn) {
  Rig r;
  r.make_account("Taken", "whatever");
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  // Typed at the User-ID prompt, this word starts the sign-up dialogue: user-id, colour, then the
  // password twice. A refused answer repeats its own step and keeps the earlier ones.
  r.type(0, "new");
  r.type(0, "TAKEN");  // unique without regard to case
  EXPECT_TRUE(contains(r.take_screen(0), "That user-id is taken."));
  // One character over the limit of 29.
  r.type(0, std::string(30, 'x'));
  EXPECT_TRUE(contains(r.take_screen(0), "at most 29 characters"));
  r.type(0, "Carol Ann");
  EXPECT_TRUE(contains(r.take_screen(0), "A user-id has no blanks."));
  r.type(0, "Carol_Ann");
  r.advance(seconds(1));  // no answer to the cursor-position request: "no" is the default
  EXPECT_TRUE(contains(r.take_screen(0), "ANSI colour (y/N)? "));
  r.type(0, "maybe");
  EXPECT_TRUE(contains(r.take_screen(0), "Please answer Y or N"));
  r.type(0, "n");
  // Five characters, one below the minimum.
  r.type(0, "short");
  EXPECT_TRUE(contains(r.take_screen(0), "needs 6 to 64 characters"));
  r.type(0, "pass-word");
  r.type(0, "pass-wort");
  EXPECT_TRUE(contains(r.take_screen(0), "The two differ."));
  // After a mismatch both entries are asked for again, so the password is typed twice more.
  r.type(0, "pass-word");
  r.type(0, "pass-word");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0)) << r.screen[0];
  EXPECT_EQ(r.host->userid(0), "Carol_Ann");
  // Bit 0 of this byte in the account record holds the colour answer, here N.
  EXPECT_EQ(r.host->account_record(0)[bbs::kAccountAnsiByte] & 1, 0);
  EXPECT_EQ(r.host->session_flags(0) & bbs::kSessionConfig, 0u);
  const auto account = r.host->find_account("CAROL_ANN");
  ASSERT_TRUE(account);
  // rfind with position 0 matches only at the start, so this tests for the prefix that names the
  // hash algorithm.
  EXPECT_EQ(account->password_hash.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(verify_password("pass-word", account->password_hash), Verdict::right);
  EXPECT_EQ(verify_password("pass-wort", account->password_hash), Verdict::wrong);
}

TEST(Logon, ATerminalThatReportsItsCursorMakesYesTheColourDefault) {
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "answers ESC [ 6 n" : "silent");
    Rig r;
    ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
    r.type(0, "new");
    // Cleared so that the next look holds only what follows the new user-id.
    r.take_screen(0);
    r.type(0, "Dora");
    EXPECT_TRUE(contains(r.take_screen(0), "\x1b[6n"));
    if (reports) r.host->receive(0, "\x1b[12;40R");  // consumed whole, never part of a line
    // Both runs wait out the second, so that the question is on screen whether or not the terminal
    // replied.
    r.advance(seconds(1));
    // The capital letter marks the answer that an empty line gives.
    EXPECT_TRUE(contains(r.take_screen(0), reports ? "(Y/n)? " : "(y/N)? "));
    r.type(0, "");  // the default
    r.type(0, "pass-word");
    r.type(0, "pass-word");
    r.finish_jobs();
    ASSERT_TRUE(r.host->logged_on(0));
    EXPECT_EQ(r.host->account_record(0)[bbs::kAccountAnsiByte] & 1, reports ? 1 : 0);
  }
}

TEST(Logon, AHashMadeWithWeakerLimitsIsReplacedAtLogon) {
  Rig r;
  r.make_account("Dave", "unused");
  char weak[crypto_pwhash_STRBYTES];
  // The length 7 is that of "pw-1234" without its terminating zero. The minimum limits make a
  // valid hash that is cheaper than today's.
  ASSERT_EQ(crypto_pwhash_str(weak, "pw-1234", 7, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
  ASSERT_TRUE(r.host->set_password_hash("Dave", weak));
  // Checks the starting point: the password matches, but the hash is reported as due for
  // replacement.
  EXPECT_EQ(verify_password("pw-1234", weak), Verdict::right_rehash);
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.type(0, "Dave");
  r.type(0, "pw-1234");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  const auto stored = r.host->find_account("Dave")->password_hash;
  EXPECT_NE(stored, weak);
  // A plain right, no longer right_rehash, shows that the new hash meets today's limits and the
  // next logon will not replace it again.
  EXPECT_EQ(verify_password("pw-1234", stored), Verdict::right);
}

TEST(Logon, ACallerWhoHangsUpWhileTheWorkerRunsIsNotLoggedOnLater) {
  Rig r;
  r.make_account("Erin", "erin-pass");
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.type(0, "Erin");
  r.type(0, "erin-pass");
  r.host->hang_up(0);
  r.shell->on_disconnect(0);
  // The old job is still queued when the line is taken again. Its result must be recognised as
  // belonging to the earlier call, as the channel number alone would log the new caller on as
  // Erin.
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.2"));  // the next caller on the line
  r.finish_jobs();
  EXPECT_FALSE(r.host->logged_on(0));
}

}  // namespace

namespace {

// ---- the host's own commands ----

TEST(Operator, HangingUpAnAccountEndsJustItsSessionAndALockedAccountCannotLogOn) {
  Rig r;
  r.make_account("Ann", "ann-pass-1");
  r.make_account("Ben", "ben-pass-1");
  for (auto [channel, id] : {std::pair{0, "Ann"}, std::pair{1, "Ben"}}) {
    ASSERT_TRUE(r.shell->on_connect(channel, "127.0.0.1"));
    r.type(channel, id);
    r.type(channel, std::string(id) == "Ann" ? "ann-pass-1" : "ben-pass-1");
  }
  // Both password jobs have been waiting until now, so two dialogues are in progress at once and
  // each result must reach its own channel.
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0) && r.host->logged_on(1));
  r.take_screen(0);
  // Returns the channel that was hung up, found without regard to case, or -1 when the account has
  // no session.
  EXPECT_EQ(r.shell->hang_up_account("ANN", "Your account has been locked."), 0);
  EXPECT_TRUE(contains(r.take_screen(0), "Your account has been locked."));
  EXPECT_TRUE(r.hung_up[0]);
  EXPECT_FALSE(r.host->logged_on(0));
  EXPECT_TRUE(r.host->logged_on(1));
  EXPECT_FALSE(r.hung_up[1]);
  EXPECT_EQ(r.shell->hang_up_account("Ann", "again"), -1);  // nobody on
  EXPECT_EQ(r.shell->where(0), "");

  std::string error;
  // Opens the accounts file a second time beside the running host, so the lock is set behind its
  // back and must still be seen at the next logon.
  auto accounts = AccountStore::open(r.host->data_dir() / "accounts.db", &error);
  ASSERT_TRUE(accounts) << error;
  ASSERT_TRUE(accounts->set_locked("ann", true));
  // The host refuses by itself, even when no shell dialogue comes before it.
  EXPECT_FALSE(r.host->log_on(0, "Ann", &error));
  EXPECT_EQ(error, "the account \"Ann\" is locked");
  // Channel 0 is still marked from the first hang-up, and without this the last check would pass
  // whatever happened.
  r.hung_up.clear();
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.type(0, "Ann");
  // The right password, so the refusal can only come from the lock.
  r.type(0, "ann-pass-1");
  r.finish_jobs();
  EXPECT_TRUE(contains(r.take_screen(0), "The account Ann is locked."));
  EXPECT_FALSE(r.host->logged_on(0));
  EXPECT_TRUE(r.hung_up[0]);
}

TEST(HostCommands, ActOnlyForLoggedOnCallersAndLeaveTheModule) {
  Rig r;
  r.make_account("Frank", "frank-pass");
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  // Before logon a command is no command: "/#" is taken as a user-id.
  EXPECT_FALSE(r.shell->on_command(0, "/#"));
  r.type(0, "/#");
  EXPECT_TRUE(contains(r.take_screen(0), "Password: "));
  r.type(0, "x");
  r.finish_jobs();
  // One failed attempt delays the next prompt by a few seconds; ten are enough to bring it back.
  r.advance(seconds(10));
  r.type(0, "Frank");
  r.type(0, "frank-pass");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  r.take_screen(0);

  // Somewhere else than the top level (as inside a module): /GO TOP comes back.
  r.host->set_session_state(0, 7);
  // Neither case nor the number of blanks between the words matters.
  EXPECT_TRUE(r.shell->on_command(0, "/go   top"));
  EXPECT_EQ(r.host->session_state(0), 0);
  EXPECT_TRUE(contains(r.take_screen(0), "TOP MENU"));

  EXPECT_TRUE(r.shell->on_command(0, "/#"));
  const std::string who = r.take_screen(0);
  EXPECT_TRUE(contains(who, "Frank")) << who;
  EXPECT_TRUE(contains(who, "Top menu")) << who;

  // Expert mode: the session flag the menus read, and the top menu shrinks to its prompt.
  EXPECT_TRUE(r.shell->on_command(0, "/EXPERT"));
  EXPECT_EQ(r.host->session_flags(0) & bbs::kSessionExpert, bbs::kSessionExpert);
  r.take_screen(0);
  // An empty line makes the menu appear again, which shows what expert mode leaves of it.
  r.type(0, "");
  const std::string prompt = r.take_screen(0);
  EXPECT_TRUE(contains(prompt, "Your choice")) << prompt;
  EXPECT_FALSE(contains(prompt, "TOP MENU")) << prompt;
  // The same command switches the mode off again.
  EXPECT_TRUE(r.shell->on_command(0, "/expert"));
  EXPECT_EQ(r.host->session_flags(0) & bbs::kSessionExpert, 0u);

  // False means the line was not consumed, so it can still go on to the module.
  EXPECT_FALSE(r.shell->on_command(0, "/ZAPCODES"));  // the module's, not the host's
  EXPECT_FALSE(r.shell->on_command(0, "hello"));
  // /GO EXIT asks first: anything but Enter or Y stays, with the prompt again.
  r.take_screen(0);
  EXPECT_TRUE(r.shell->on_command(0, "/GO EXIT"));
  EXPECT_TRUE(contains(r.take_screen(0), "Log off now?"));
  r.type(0, "n");
  EXPECT_FALSE(r.hung_up[0]);
  const std::string stayed = r.take_screen(0);
  EXPECT_TRUE(contains(stayed, "Your choice")) << stayed;
  EXPECT_TRUE(r.shell->on_command(0, "/GO EXIT"));
  // Here an empty line confirms, while the "n" above kept the session going.
  r.type(0, "");  // Enter: yes
  EXPECT_TRUE(r.hung_up[0]);
  EXPECT_FALSE(r.host->logged_on(0));
}

// The terminal kind: the client's type, the caller's own /TERM setting over
// it (kept in accounts.db), and an operator's setting for another account.
TEST(HostCommands, TerminalKindFromTypeAndTheAccountSetting) {
  Rig r;
  r.make_account("Frank", "frank-pass");
  // The SYSOP key is what makes Olga an operator in the checks below.
  r.make_account("Olga", "olga-pass", {"SYSOP", "NORMAL"});
  for (int ch : {0, 1}) {
    ASSERT_TRUE(r.shell->on_connect(ch, "127.0.0.1"));
    // The client's type is matched without regard to case and maps to a kind: this one is served
    // as ansi-bbs.
    r.host->set_terminal_type(ch, "SYNCTERM");
  }
  for (auto [ch, id, pw] : {std::tuple{0, "Frank", "frank-pass"}, std::tuple{1, "Olga", "olga-pass"}}) {
    r.type(ch, id);
    r.type(ch, pw);
  }
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0) && r.host->logged_on(1));
  EXPECT_EQ(r.host->terminal_kind(0), "ansi-bbs");
  r.take_screen(0);
  // Typed through the host rather than handed to on_command, so the line takes the same way as a
  // caller's.
  r.type(0, "/term xterm");
  EXPECT_EQ(r.host->terminal_kind(0), "xterm");
  EXPECT_EQ(r.host->find_account("frank")->terminal, "xterm");
  EXPECT_TRUE(contains(r.take_screen(0), "served as xterm"));
  r.type(0, "/TERM ANSI Olga");  // not an operator
  EXPECT_TRUE(contains(r.take_screen(0), "Only an operator"));
  // The refusal must also leave the other session as it was.
  EXPECT_EQ(r.host->terminal_kind(1), "ansi-bbs");
  r.type(1, "/TERM AUTO Frank");
  EXPECT_EQ(r.host->terminal_kind(0), "ansi-bbs");  // by the client's type again
  // AUTO is stored as an empty setting, which hands the choice back to the client's type.
  EXPECT_EQ(r.host->find_account("Frank")->terminal, "");
  r.type(1, "/TERM VT52 Frank");
  EXPECT_TRUE(contains(r.take_screen(1), "no terminal setting"));
  // Without ANSI the caller is plain whatever the type.
  ASSERT_TRUE(r.host->set_account_ansi("Frank", false));
  // The session is still running: the change to the account acts on it without a new logon.
  EXPECT_EQ(r.host->terminal_kind(0), "plain");
}

}  // namespace

namespace {

// ---- who's online ----

TEST(WhoIsOnline, ShowsWhereHowLongIdleAndHowButNoNamesAtTheLogonPrompts) {
  Rig r;
  r.make_account("Frank", "frank-pass");
  ASSERT_TRUE(r.shell->on_connect(0, "127.0.0.1"));
  r.host->set_terminal_type(0, "xterm-256color");
  r.type(0, "Frank");
  r.type(0, "frank-pass");
  r.finish_jobs();
  ASSERT_TRUE(r.host->logged_on(0));
  ASSERT_TRUE(r.shell->on_connect(1, "127.0.0.2"));
  r.host->set_transport(1, "ssh");
  r.type(1, "Mallory");  // a user-id typed at the prompt is nobody's business
  // Both callers have now been idle for 42 seconds. Frank's command then resets his own count,
  // which is why the list shows 0 for him and 42 for the other line.
  r.advance(seconds(42));
  r.take_screen(0);
  r.type(0, "/#");

  const auto online = r.shell->online();
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(online[0].userid, "Frank");
  EXPECT_EQ(online[0].where, "Top menu");
  EXPECT_EQ(online[0].idle, seconds(0)) << "Frank just typed";
  // A caller still at the prompts is listed without a name, even though a user-id has been typed.
  EXPECT_EQ(online[1].userid, "");
  EXPECT_EQ(online[1].where, "Logging on");
  EXPECT_EQ(online[1].idle, seconds(42));

  const std::string who = r.take_screen(0);
  EXPECT_TRUE(contains(who, "Line  User-ID  Where       Idle     How")) << who;
  EXPECT_TRUE(contains(who, "1     Frank    Top menu    0:00     telnet xterm-256color")) << who;
  // The table shows "-" for the missing name and only the transport, as this client named no
  // terminal type. Columns are padded to their widest entry, here "Logging on".
  EXPECT_TRUE(contains(who, "2     -        Logging on  0:42     ssh")) << who;
  EXPECT_FALSE(contains(who, "Mallory"));
}

TEST(WhoIsOnline, LongIdleTimesAndLongWheresKeepTheTableInEightyColumns) {
  // A user-id of the greatest allowed length together with an overlong place and terminal type, so
  // that the columns cannot all fit unshortened.
  const std::vector<OnlineCaller> callers = {
      {1, std::string(29, 'u'), "Form: " + std::string(40, 'w'), seconds(3 * 3600 + 2 * 60 + 1), "web",
       std::string(40, 't')},
  };
  const std::string table = format_online(callers);
  // 3 * 3600 + 2 * 60 + 1 seconds: from an hour up the hours are shown too, and minutes and
  // seconds have two digits.
  EXPECT_TRUE(contains(table, " 3:02:01 ")) << table;
  // Walks the table line by line; end - start is the length without the line break, so at most 79
  // characters stay inside eighty columns.
  for (std::size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 79u) << table.substr(start, end - start);
}

}  // namespace
