// Reading the settings file. What a name may be and what its value takes is
// the option table's to say (options.cpp); here only the lines.
#include "minibbs/ops/config_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace minibbs::ops {
namespace {

// Far above any real file; a bigger one is a wrong file given.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;
constexpr std::size_t kMaxLineBytes = 1024;

// A '\r' is cut only at the end, so files with CRLF line ends read the same as others, while one
// elsewhere stays in and is refused as unprintable. A string of blanks alone gives "", as both
// ends meet.
std::string trimmed(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// The bytes are taken as unsigned char: where char is signed, a UTF-8 byte would be negative and
// the upper bound would not mean what it says. A tab inside a line is refused too, even beside the
// '='.
bool printable(const std::string& s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch > 0x7e) return false;
  return true;
}

}  // namespace

ConfigSearch config_search_from_environment() {
  ConfigSearch search;
  // A variable set to nothing still fills the optional, which keeps "set but empty" apart from
  // "not set".
  if (const char* v = std::getenv(kConfigVariable)) search.variable = v;
  search.system_file = kSystemConfigFile;
  return search;
}

std::optional<std::filesystem::path> config_file_to_read(const std::filesystem::path& given,
                                                         const ConfigSearch& search, std::string* error) {
  error->clear();
  if (!given.empty()) return given;
  if (search.variable) {
    if (search.variable->empty()) return std::nullopt;
    return std::filesystem::path(*search.variable);
  }
  if (search.system_file.empty()) return std::nullopt;
  std::error_code ec;
  const bool there = std::filesystem::exists(search.system_file, ec);
  // Only a file that is missing counts as no file. Another failure, such as a directory on the way
  // that may not be searched, is reported, or the program would run without settings that do
  // exist.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    *error = search.system_file.string() + ": cannot look at the settings file (" + ec.message() + ")";
    return std::nullopt;
  }
  if (!there) return std::nullopt;
  return search.system_file;
}

bool read_config_file(const std::filesystem::path& file, std::vector<ConfigSetting>* settings, std::string* error) {
  std::error_code ec;
  // Asked first because opening a directory for reading can succeed on POSIX and fail only at the
  // first read.
  if (std::filesystem::is_directory(file, ec)) {
    *error = file.string() + ": is a directory, not a settings file";
    return false;
  }
  // Cleared so that the message cannot show an error left by some earlier call.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = file.string() + ": cannot read the settings file (" + std::strerror(errno ? errno : ENOENT) + ")";
    return false;
  }
  std::string line;
  std::size_t total = 0;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string at = file.string() + ":" + std::to_string(number) + ": ";
    // The 1 stands for the newline that getline drops, so a file of empty lines reaches the limit
    // as well.
    total += line.size() + 1;
    if (total > kMaxConfigBytes) {
      *error = file.string() + ": over " + std::to_string(kMaxConfigBytes / 1024) + " KiB: not a settings file";
      return false;
    }
    if (line.size() > kMaxLineBytes) {
      *error = at + "the line is over " + std::to_string(kMaxLineBytes) + " bytes";
      return false;
    }
    const std::string text = trimmed(line);
    // A '#' opens a comment only as the first character: "name = a # b" has the value "a # b".
    // Comments are passed over before the printable check and may hold any text.
    if (text.empty() || text[0] == '#') continue;
    if (!printable(text)) {
      *error = at + "the line holds a character other than printable ASCII";
      return false;
    }
    // The first '=' divides the line, so a value may hold more of them: "a = b=c" gives "a" and
    // "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      *error = at + "not a setting: write name = value (\"" + text.substr(0, 64) + "\")";
      return false;
    }
    ConfigSetting s{trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1)), number};
    if (s.name.empty()) {
      *error = at + "the setting has no name before '='";
      return false;
    }
    // Settings are appended, repeated names included; after a fault further down, those read
    // before it are still in the vector.
    settings->push_back(std::move(s));
  }
  // The loop ends alike at the end of the file and at a read error; bad() tells the two apart.
  if (in.bad()) {
    *error = file.string() + ": cannot read the settings file (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace minibbs::ops
