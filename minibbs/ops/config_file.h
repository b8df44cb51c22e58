// The settings file: `name = value` lines, one a line, with the names of
// serve's options (without the dashes). Which file is read: --config FILE,
// else $MINIBBS_CONFIG, else /etc/minibbs/minibbs.conf when it exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace minibbs::ops {

inline constexpr const char* kSystemConfigFile = "/etc/minibbs/minibbs.conf";
inline constexpr const char* kConfigVariable = "MINIBBS_CONFIG";

// Where a settings file may come from besides --config. Empty: nowhere
// (what the parser's tests and a caller that wants no file use).
struct ConfigSearch {
  std::optional<std::string> variable;  // $MINIBBS_CONFIG when set
  std::filesystem::path system_file;    // read when it exists
};

// The search of an installed program: the variable from the environment,
// the system file at its place.
ConfigSearch config_search_from_environment();

// The file to read: `given` (from --config), else the variable (set but
// empty means none), else the system file when it exists; nullopt for none.
// "" in *error unless the system file is there but cannot be looked at.
std::optional<std::filesystem::path> config_file_to_read(const std::filesystem::path& given,
                                                         const ConfigSearch& search, std::string* error);

struct ConfigSetting {
  std::string name;   // "ssh-port"
  std::string value;  // "2222"; a flag's "yes" or "no"
  int line = 0;
};

// The file's settings in order. false with a message naming the file (and
// the line) when it cannot be read or a line is no `name = value`.
bool read_config_file(const std::filesystem::path& file, std::vector<ConfigSetting>* settings, std::string* error);

}  // namespace minibbs::ops
