// Fuzz target: the message-file parser and the typed formatter. A file is
// either refused with a message naming it, or every text it yields is free of
// NUL bytes and bad conversions and formats with any arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "minibbs/storage/message_file.h"

namespace {

[[noreturn]] void fail(const char* what, int number) {
  std::fprintf(stderr, "message_file_fuzz: %s (message %d)\n", what, number);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto file = minibbs::storage::MessageFile::parse(content, "FUZZ.MCV", &error);
  if (!file) {
    if (error.rfind("FUZZ.MCV:", 0) != 0) fail("an error that does not name the file", -1);
    return 0;
  }
  // Too few, wrong kinds, then plenty: the formatter must cope with each.
  const bbs::message_arg args[] = {{bbs::message_arg::text, 0, "text"},
                                   {bbs::message_arg::integer, -32767, nullptr},
                                   {bbs::message_arg::text, 0, nullptr},
                                   {bbs::message_arg::integer, 2147483647, nullptr}};
  std::size_t seen = 0;
  for (int n = 0; n <= minibbs::storage::kMaxMessageNumber && seen < file->size(); ++n) {
    const std::string* text = file->find(n);
    if (!text) continue;
    ++seen;
    if (text->find('\0') != std::string::npos) fail("a NUL byte in a text", n);
    if (!minibbs::storage::check_conversions(*text).empty()) fail("a bad conversion was accepted", n);
    for (int count : {0, 1, 4}) {
      const std::string out = minibbs::storage::format_message(*text, args, count);
      if (out.find('\0') != std::string::npos) fail("a NUL byte in formatted output", n);
    }
  }
  if (seen != file->size()) fail("a message number outside 0..32767", -1);
  return 0;
}
