// The server's log lines and the file they go to.
#include "minibbs/net/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace minibbs::net {

using namespace minibbs::shell;
namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

// Appends `text` with every byte outside printable ASCII as \xNN, while the
// line stays within `cap` bytes; false when something had to be left out.
bool append_shown(std::string& out, std::string_view text, std::size_t cap) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // A plain char may be signed, so the byte is made unsigned before its two halves index kHex:
    // 0xe9 gives 14 and 9, shown as \xe9.
    const auto b = static_cast<unsigned char>(ch);
    const bool printable = b >= 0x20 && b < 0x7f;
    // An escape goes in whole or not at all: with a cap of 1013 and 1010 bytes in the line, a
    // control byte would need 1014 and ends the copy, while a letter still fits.
    if (out.size() + (printable ? 1 : 4) > cap) return false;
    if (printable) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return true;
}

// "4812" as "4,812".
std::string with_thousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The comma goes where a multiple of three digits is left: in 4812 at i = 1, with three to go.
    // i > 0 keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Writes all of `line`; a full disk or a closed descriptor loses the line,
// never the server.
void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // A signal can interrupt the write before anything went out; the same rest is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_log_line(std::time_t when, const LogEvent& event) {
  char stamp[32];
  std::tm utc{};
  gmtime_r(&when, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &utc);
  std::string out = stamp;
  out += ' ';
  out += level_name(event.level);
  if (event.channel >= 0) out += " line " + std::to_string(event.channel + 1);
  const std::size_t cap = kMaxLogLine - kCutMark.size();
  bool whole = true;
  if (!event.user.empty()) {
    out += ' ';
    whole = append_shown(out, event.user, cap);
  }
  if (whole) {
    out += ": ";
    whole = append_shown(out, event.text, cap);
  }
  if (!whole) out += kCutMark;
  return out;
}

bool RefusalSummary::first(std::string_view address, std::string_view reason, time_point now) {
  std::pair<std::string, std::string> key{std::string(address), std::string(reason)};
  auto it = counted_.find(key);
  // With the table full, a new pair shares one entry per reason, so the map grows past the limit
  // only by the number of distinct reasons.
  if (it == counted_.end() && counted_.size() >= kMaxAddresses) {
    key.first = "other addresses";
    it = counted_.find(key);
  }
  // Counting leaves `since` alone, so a steady flood cannot stretch the interval.
  if (it != counted_.end() && now < it->second.since + kInterval) {
    ++it->second.more;
    return false;
  }
  // The old count must be saved before the entry is overwritten below; the next due() hands it
  // out.
  if (it != counted_.end() && it->second.more > 0) over_.push_back(count_line(*it));
  counted_[key] = Counted{now, 0};
  return true;
}

std::string RefusalSummary::count_line(const Entry& e) {
  return e.first.first + ": " + with_thousands(e.second.more) + " more connection" +
         (e.second.more == 1 ? "" : "s") + " refused in the last " + std::to_string(kInterval.count()) +
         " s (" + e.first.second + ")";
}

std::vector<std::string> RefusalSummary::due(time_point now) {
  std::vector<std::string> lines = std::move(over_);
  over_.clear();
  for (auto it = counted_.begin(); it != counted_.end();) {
    if (now < it->second.since + kInterval) {
      ++it;
      continue;
    }
    // An interval with no further refusals gives no line, as its first was logged whole.
    if (it->second.more > 0) lines.push_back(count_line(*it));
    it = counted_.erase(it);
  }
  return lines;
}

Logger::~Logger() {
  if (fd_ >= 0) close(fd_);
}

bool Logger::open(const std::filesystem::path& file, std::string* error) {
  // A new log is 0640 whatever the umask: the group (adm, in the package's
  // set-group-id log directory) may read it. It holds user-ids and
  // addresses, never a password. An existing file keeps its mode
  // (logrotate's "create" sets it).
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
  if (fd >= 0) {
    fchmod(fd, kLogFileMode);
  } else if (errno == EEXIST) {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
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
  // Line and newline go out in one buffer, normally in a single write.
  write_all(fd_ >= 0 ? fd_ : STDERR_FILENO, format_log_line(std::time(nullptr), event) + "\n");
}

Logger& server_log() {
  static Logger log;
  return log;
}

}  // namespace minibbs::net
