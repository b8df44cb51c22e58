// Small text helpers for the module's fixed-width, NUL-terminated fields.
#pragma once

#include <cstddef>
#include <cstring>

namespace zapmod {

// Length of a text stored in a field of `width` bytes: up to its NUL, and never
// more than width - 1, so a field that lost its NUL cannot run into the next.
// Reads no byte past the NUL, so a short text is a valid argument too.
inline std::size_t field_length(const char* field, std::size_t width) {
  std::size_t n = 0;
  while (n < width - 1 && field[n] != '\0') ++n;
  return n;
}

// Writes `text` into a field of `width` bytes: at most width - 1 characters,
// then NUL; the rest of the field is left as it is.
inline void set_field(char* field, std::size_t width, const char* text) {
  std::size_t n = std::strlen(text);
  if (n > width - 1) n = width - 1;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// Copies a field into `out` (same width), NUL-terminated within the width.
template <std::size_t W>
inline void copy_field(const char* field, char (&out)[W]) {
  std::size_t n = field_length(field, W);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

}  // namespace zapmod
