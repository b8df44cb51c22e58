// The module definition file (.MDF) reader: "setting = value" lines, ';'
// comment lines and blank lines; the one setting is "title" (1..80
// printable characters), named without regard to case.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace minibbs::storage {

// The title in the text of a definition file, or "" with *error set to the
// fault, naming `file` and the line.
std::string parse_module_definition(std::string_view text, const std::string& file, std::string* error);

// Reads and parses the file; "" with *error naming the file on any fault.
std::string read_module_definition(const std::filesystem::path& path, std::string* error);

}  // namespace minibbs::storage
