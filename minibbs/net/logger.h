// The server's log: one line per event with the time, the level, the line
// as screens number it (line 1 is channel 0) and the user, written to
// stderr or appended to a file that is opened again on SIGHUP (logrotate).
// Passwords and hashes are never handed to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/shell/events.h"

namespace minibbs::net {

struct LogEvent {
  shell::LogLevel level = shell::LogLevel::info;
  int channel = -1;       // -1: no line
  std::string_view user;  // empty: nobody logged on
  std::string_view text;
};

// "2025-06-01 12:00:00 INFO line 3 Bob: logged on from 10.0.0.1", without a
// newline; "line" and the user are left out when there are none. Every byte
// of the user or the text outside printable ASCII (controls, DEL, C1 and all
// other non-ASCII bytes) is shown as \xNN, so an event is always one line and
// never a terminal's command; a line longer than kMaxLogLine is cut there and
// ends in kCutMark.
std::string format_log_line(std::time_t when, const LogEvent& event);
inline constexpr std::size_t kMaxLogLine = 1024;
// A new log file's mode: the owner writes, the group reads.
inline constexpr unsigned kLogFileMode = 0640;
inline constexpr std::string_view kCutMark = " [line cut]";

// Refused connections, logged so that a flood cannot fill the log: an
// address's first refusal for a reason is logged whole; those after it in the
// next kInterval are only counted, and one line per address and reason then
// gives the count ("127.0.0.5: 4,812 more connections refused in the last
// 60 s (too many from this address)").
class RefusalSummary {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kInterval{60};
  // Addresses counted at once; refusals of any further ones are counted together.
  static constexpr std::size_t kMaxAddresses = 1024;

  // True when this refusal starts an interval: log it whole, and call due()
  // kInterval from now. False: it was counted.
  bool first(std::string_view address, std::string_view reason, time_point now);
  // The count lines of the intervals over by `now`; those are forgotten.
  std::vector<std::string> due(time_point now);

 private:
  struct Counted {
    time_point since{};
    uint64_t more = 0;
  };
  using Key = std::pair<std::string, std::string>;  // address, reason
  using Entry = std::pair<const Key, Counted>;
  static std::string count_line(const Entry& e);
  std::map<Key, Counted> counted_;
  std::vector<std::string> over_;  // count lines of intervals that a new refusal ended
};

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends to `file` from now on (created 0640 when missing). False with a
  // message naming the file; the log stays where it was.
  bool open(const std::filesystem::path& file, std::string* error);
  // Opens the file again under its name, for a log that was moved away;
  // false with a message (the old file stays in use). Nothing with stderr.
  bool reopen(std::string* error);
  void write(const LogEvent& event);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;  // empty: stderr
  int fd_ = -1;
};

// The process's log (one server per process).
Logger& server_log();

}  // namespace minibbs::net
