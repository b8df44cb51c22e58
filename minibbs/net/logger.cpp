// The server's log lines and the file they go to.
#include "minibbs/net/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace minibbs::server {
namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

void append_shown(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
}

// Writes all of `line`; a full disk or a closed descriptor loses the line,
// never the server.
void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_log_line(std::time_t when, const LogEvent& event) {
  char stamp[32];
  std::tm local{};
  localtime_r(&when, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = stamp;
  out += ' ';
  out += level_name(event.level);
  if (event.channel >= 0) out += " line " + std::to_string(event.channel + 1);
  if (!event.user.empty()) {
    out += ' ';
    append_shown(out, event.user);
  }
  out += ": ";
  append_shown(out, event.text);
  return out;
}

Logger::~Logger() {
  if (fd_ >= 0) close(fd_);
}

bool Logger::open(const std::filesystem::path& file, std::string* error) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open the log file " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  file_ = file;
  return true;
}

bool Logger::reopen(std::string* error) {
  if (file_.empty()) return true;
  return open(file_, error);
}

void Logger::write(const LogEvent& event) {
  write_all(fd_ >= 0 ? fd_ : STDERR_FILENO, format_log_line(std::time(nullptr), event) + "\n");
}

Logger& server_log() {
  static Logger log;
  return log;
}

}  // namespace minibbs::server
