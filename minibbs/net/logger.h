// The server's log: one line per event with the time, the level, the line
// as screens number it (line 1 is channel 0) and the user, written to
// stderr or appended to a file that is opened again on SIGHUP (logrotate).
// Passwords and hashes are never handed to it.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace minibbs::server {

enum class LogLevel { info, warning, error };

struct LogEvent {
  LogLevel level = LogLevel::info;
  int channel = -1;       // -1: no line
  std::string_view user;  // empty: nobody logged on
  std::string_view text;
};

// "2025-06-01 12:00:00 INFO line 3 Bob: logged on from 10.0.0.1", without a
// newline; "line" and the user are left out when there are none. Control
// characters in the user or the text are shown as \xNN, so an event is
// always one line.
std::string format_log_line(std::time_t when, const LogEvent& event);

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

}  // namespace minibbs::server
