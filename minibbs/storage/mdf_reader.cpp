// The module definition file reader.
#include "minibbs/storage/mdf_reader.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "minibbs/text/ascii.h"

namespace minibbs::storage {

using namespace minibbs::text;

// A title that passes is never empty, so "" by itself marks a fault. error must not be null, since
// each fault is written through it unchecked. Empty text skips the loop and ends as a missing
// title.
std::string parse_module_definition(std::string_view text, const std::string& file, std::string* error) {
  std::string title;
  bool have_title = false;
  std::size_t start = 0;
  for (int n = 1; start < text.size(); ++n) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // On a last line without a newline this goes past the text's size, which ends the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = ascii::trim(line);
    if (t.empty() || t[0] == ';') continue;
    // The first '=' divides the line, so "title = a=b" gives the value "a=b".
    const std::size_t eq = t.find('=');
    const std::string where = file + ":" + std::to_string(n) + ": ";
    if (eq == std::string_view::npos) {
      *error = where + "expected \"setting = value\"";
      return {};
    }
    const std::string_view key = ascii::trim(t.substr(0, eq));
    const std::string_view value = ascii::trim(t.substr(eq + 1));
    if (!ascii::equal_ignoring_case(key, "title")) {
      *error = where + "unknown setting \"" + std::string(key) + "\"";
      return {};
    }
    if (have_title) {
      *error = where + "the title is given twice";
      return {};
    }
    if (value.empty() || value.size() > 80) {
      *error = where + "the title must have 1 to 80 characters";
      return {};
    }
    // Compared as unsigned, so bytes from 128 up pass; as a signed char they would be negative and
    // count as control characters.
    for (char c : value)
      if (uint8_t(c) < 32 || c == 127) {
        *error = where + "the title holds a control character";
        return {};
      }
    title = value;
    have_title = true;
  }
  if (!have_title) *error = file + ": no title setting";
  return title;
}

std::string read_module_definition(const std::filesystem::path& path, std::string* error) {
  // Binary mode hands the bytes over unchanged; the parser itself drops the CR of CRLF lines.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path.string() + ": cannot read the module definition file";
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_module_definition(text.str(), path.string(), error);
}

}  // namespace minibbs::storage
