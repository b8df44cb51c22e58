// The host's ASCII text rules, one source for each: case folding, comparing
// without case, trimming, splitting a line into words, and the check of a
// file name a module or a caller may use. Only 'a'..'z' and 'A'..'Z' fold;
// other bytes, those above 127 among them, compare as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace minibbs::text::ascii {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// NUL-terminated texts, compared without measuring them first.
constexpr bool equal_ignoring_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (upper(*a) != upper(*b)) return false;
    if (*a == 0) return true;
  }
}

// `s` without its leading and trailing blanks and tabs.
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next blank-separated word of `line` at or after `pos`, which moves just
// past it; empty when no word is left. A word is a run of non-blanks.
constexpr std::string_view next_word(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

inline constexpr std::size_t kMaxFileName = 64;

// A name that stays a plain file inside the directory it is looked up in:
// 1..64 bytes, not "." or "..", no '/' or '\\', no control character (below
// 32, or 127).
constexpr bool safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileName || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || (unsigned char)c < 32 || c == 127) return false;
  return true;
}

}  // namespace minibbs::text::ascii
