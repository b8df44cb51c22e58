// Helpers shared by the host tests: a module directory holding one of the
// test plugins and its text files.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/bbs_driver.h"

namespace host_tests {

inline bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::filesystem::path plugin_file(std::string_view name) {
  return std::filesystem::path(HOST_TEST_PLUGIN_DIR) / (std::string("plugin_") + std::string(name) + ".so");
}

inline constexpr std::string_view kProbeMessages =
    "; the good plugin's texts\n"
    "@1 logon\n"
    "welcome %s\n"
    "@2 form\n"
    "Name [_____]\n"
    "Done [____]\n";

struct PluginSetup {
  std::string plugin = "good";
  std::optional<std::string> definition = "title = Probe module";  // ZapMod.MDF
  std::optional<std::string> messages = std::string(kProbeMessages);  // PROBE.MCV
};

// Copies the plugin into a directory of its own under the driver's temp dir
// with the given text files and loads it; returns the load error ("" = loaded).
inline std::string load_plugin(testing_support::BbsDriver& d, const PluginSetup& s) {
  auto dir = d.data_dir().parent_path() / "module";
  std::filesystem::create_directories(dir);
  auto target = dir / ("plugin_" + s.plugin + ".so");
  std::error_code ec;
  std::filesystem::copy_file(plugin_file(s.plugin), target,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (s.definition) write_file(dir / "ZapMod.MDF", *s.definition);
  if (s.messages) write_file(dir / "PROBE.MCV", *s.messages);
  return d.try_load_module(target);
}

}  // namespace host_tests
