// Message files: numbered texts with typed printf-like conversions, in the
// format described in docs/message-file.md.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/host_types.h"

namespace minibbs::storage {

inline constexpr int kMaxMessageNumber = 32767;
inline constexpr int kMaxConversionWidth = 255;

class MessageFile {
 public:
  // Parses `content`; `name` is used in errors, which read "NAME:LINE: what
  // is wrong". Null with *error set on a malformed file.
  static std::unique_ptr<MessageFile> parse(std::string_view content, std::string_view name,
                                            std::string* error);
  // Reads and parses a file; an unreadable file is an error naming it.
  static std::unique_ptr<MessageFile> load(const std::filesystem::path& path, std::string* error);

  // The text of message `number`, or null when the file has none.
  const std::string* find(int number) const;
  const std::string& name() const { return name_; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::string name_;
  std::map<int, std::string> texts_;
};

// Checks the conversions of a text: %%, or %[-][width](s|c|d) with width at
// most kMaxConversionWidth. Returns "" or a description of the first fault.
std::string check_conversions(std::string_view text);

// Formats `format` with typed arguments. A conversion without an argument,
// with an argument of the wrong kind, or malformed renders a visible marker
// ("[missing argument 2]", "[argument 1 is not text]", "[bad conversion]")
// instead of reading anything else. Surplus arguments are ignored.
std::string format_message(std::string_view format, const bbs::message_arg* args, int count);

}  // namespace minibbs::storage
