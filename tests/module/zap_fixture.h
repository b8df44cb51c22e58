// A module under test: the built module copied into its own directory with a
// probe message file, so tests read exactly which messages were printed,
// with which arguments and in which order ("<6|C|Chat/Teleconference>").
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "tests/support/bbs_driver.h"

namespace module_tests {

using testing_support::BbsDriver;
using testing_support::UserSpec;

struct ZapOptions {
  int channels = 4;
  std::optional<std::string> title;             // a module definition file with this title
  std::optional<zapmod::config_record> stored;  // in the generic database before start-up
  bool shipped_messages = false;                // the real ZAPMOD.MCV instead of the probes
  std::function<void(BbsDriver&)> before_load;  // runs on the host before the module loads
};
inline ZapOptions with_title(std::string t) {
  ZapOptions o;
  o.title = std::move(t);
  return o;
}
inline ZapOptions with_stored(const zapmod::config_record& c) {
  ZapOptions o;
  o.stored = c;
  return o;
}
inline ZapOptions with_shipped_messages() {
  ZapOptions o;
  o.shipped_messages = true;
  return o;
}

// For table-driven suites run against every flavour:
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::Combine(all_flavours(),
//                            ::testing::ValuesIn(kCases)), CaseName{});
// Each case has a `description`; test names are "<description>_<flavour>".
using testing_support::all_flavours;
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return std::string(std::get<1>(p.param).description) + "_" +
           minibbs::flavour_name(std::get<0>(p.param));
  }
};

// The defaults of a first start, written out independently of the module.
zapmod::config_record default_config();
// Sets a fixed-width text field of a record (test data only).
void put_text(char* field, std::size_t width, std::string_view text);

// The probe tokens of a terminal stream: every "<...>" in order, and "\n" for
// a line break that follows a token (echoes before the first token and line
// breaks after the last are left out).
std::string probes(std::string_view screen);

class Zap {
 public:
  explicit Zap(minibbs::Flavour flavour, ZapOptions options = {});
  ~Zap();

  BbsDriver d;
  minibbs::Host& host() { return d.host(); }

  // Logs `userid` on with `keys` (and flags); clears the logon output.
  void log_on(int channel, std::string userid, std::vector<std::string> keys = {"NORMAL"},
              uint32_t flags = 0);
  // Types `line` and Enter; returns the probe tokens that came back.
  std::string command(int channel, std::string_view line);
  std::string tokens(int channel) { return probes(d.screen(channel)); }

  std::optional<zapmod::config_record> stored_config();
  std::optional<zapmod::personal_record> stored_personal(std::string_view userid);
  long personal_count() { return host().record_count("ZAPMOD.DAT"); }
  // The module's keystroke state of a channel, as the module keeps it.
  zapmod::channel_state state(int channel);

 private:
  int channels_;
  std::filesystem::path module_dir_;
};

// The text of a fixed-width field up to its NUL.
template <std::size_t N>
std::string text(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace module_tests
