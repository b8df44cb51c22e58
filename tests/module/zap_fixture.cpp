// The module-under-test fixture: a private module directory with a probe
// message file, the stored records read back as the module's own layouts.
#include "tests/module/zap_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace module_tests {
namespace fs = std::filesystem;

namespace {

// Each text message prints its number and its arguments, nothing else.
constexpr const char* kProbeMessages =
    "@4\n<4>\n@5\n<5>\n@6\n<6|%c|%s>\n@7\n<7|%c|%s>\n@8\n<8>\n@9\n<9>\n@10\n<10>\n"
    "@11\n<11>\n@12\n<12|%s>\n@13\n<13>\n@14\n<14>\n@15\n<15>\n@16\n<16>\n@17\n<17>\n"
    "@18\n<18>\n@19\n<19>\n@20\n<20|%c|%s>\n@21\n<21>\n@22\n<22|%d|%c|%s>\n@23\n<23>\n"
    "@28\n<28>\n@29\n<29|%s>\n";

// A file that cannot be opened reads as empty text, with no error raised here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The form templates of the shipped file: everything from its marker line on.
std::string shipped_templates(const fs::path& shipped) {
  // The marker must stand in the shipped file exactly as searched for. Without it the result is
  // empty, and the probe file holds the probe messages with no form templates.
  const std::string all = read_file(shipped);
  const std::size_t at = all.find("; form templates 25-27 follow");
  return at == std::string::npos ? std::string() : all.substr(at);
}

// Together with the process id this keeps directories apart, both between fixtures in one process
// and between test processes running at once.
int unique_number() {
  static int n = 0;
  return ++n;
}

}  // namespace

// The width must be at least 1. Clearing the whole field first leaves no stray bytes behind a
// short text, and copying at most width - 1 bytes keeps the last one NUL: a field of 16 holds 15
// characters, and longer text is cut without notice.
void put_text(char* field, std::size_t width, std::string_view text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

zapmod::config_record default_config() {
  zapmod::config_record c{};
  put_text(c.userid, sizeof c.userid, "Sysop");
  put_text(c.module_name, sizeof c.module_name, "ZAPMOD");
  c.logon_notice.set(1);
  put_text(c.sysop_key, 16, "SYSOP");
  put_text(c.shortcut_key, 16, "NORMAL");
  put_text(c.colour_key, 16, "NORMAL");
  put_text(c.control_descriptions[0], 21, "Chat/Teleconference");
  put_text(c.control_commands[0], 31, "/GO TELE");
  put_text(c.control_descriptions[9], 21, "TOP Menu");
  put_text(c.control_commands[9], 31, "/GO TOP");
  put_text(c.control_descriptions[12], 21, "Who's Online");
  put_text(c.control_commands[12], 31, "/#");
  put_text(c.control_descriptions[13], 21, "Exit the system");
  put_text(c.control_commands[13], 31, "/GO EXIT");
  put_text(c.personal_key, 16, "NORMAL");
  put_text(c.enable_command, 16, "/ZAPON");
  put_text(c.disable_command, 16, "/ZAPOFF");
  put_text(c.list_command, 16, "/ZAPLIST");
  put_text(c.help_command, 16, "/ZAPCODES");
  return c;
}

// Walks the stream once. For example "abc" + "<4>" + two line breaks + "<5>" + a line break gives
// "<4>", two newlines and "<5>": the echo is skipped, and the newline added after the last token
// is popped at the end.
std::string probes(std::string_view screen) {
  std::string out;
  std::size_t i = 0;
  while (i < screen.size()) {
    if (screen[i] == '<') {
      const std::size_t end = screen.find('>', i);
      // A '<' that is never closed ends the scan, so whatever follows it is left out of the
      // result.
      if (end == std::string_view::npos) break;
      out.append(screen.substr(i, end - i + 1));
      i = end + 1;
    } else if (screen.substr(i, 2) == "\r\n") {
      if (!out.empty()) out += '\n';
      i += 2;
    } else {
      // Echoed characters, escape bytes and a CR or LF standing alone all end up here and are
      // dropped.
      ++i;
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Everything the module may look for at start-up has to be in place before try_load_module(): its
// directory, message file, definition file and stored record. A step added after that call cannot
// influence the load.
Zap::Zap(minibbs::Flavour flavour, ZapOptions options)
    : d(flavour, options.channels), channels_(options.channels) {
  const fs::path built = testing_support::module_path(flavour);
  module_dir_ = fs::temp_directory_path() /
                ("zapmod-module-" + std::to_string(::getpid()) + "-" + std::to_string(unique_number()));
  fs::create_directories(module_dir_);
  fs::copy_file(built, module_dir_ / built.filename());
  const fs::path shipped_dir = built.parent_path();
  if (options.shipped_messages) {
    fs::copy_file(shipped_dir / "ZAPMOD.MCV", module_dir_ / "ZAPMOD.MCV");
  } else {
    // Only the text messages are replaced by probes. The form templates are still the shipped
    // ones, appended behind them.
    write_file(module_dir_ / "ZAPMOD.MCV",
               std::string(kProbeMessages) + shipped_templates(shipped_dir / "ZAPMOD.MCV"));
  }
  if (options.title) {
    write_file(module_dir_ / "ZapMod.MDF", "; test module definition\ntitle = " + *options.title + "\n");
  } else {
    fs::copy_file(shipped_dir / "ZapMod.MDF", module_dir_ / "ZapMod.MDF");
  }
  if (options.stored) {
    std::string error;
    // The record goes in as its raw bytes in memory, which is also how stored_config() reads it
    // back.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&*options.stored);
    EXPECT_TRUE(host().write_record(minibbs::storage::kGenericDatabaseFile, {bytes, sizeof(zapmod::config_record)},
                                    &error))
        << error;
  }
  // Runs after the stored record is written, so the callback can build on that record or replace
  // it.
  if (options.before_load) options.before_load(d);
  const std::string error = d.try_load_module(module_dir_ / built.filename());
  EXPECT_EQ(error, "");
}

Zap::~Zap() {
  // The overload taking an error code keeps a failed removal from throwing out of the destructor.
  // The host in d is destroyed only after this body, so its teardown cannot count on these files.
  std::error_code ignored;
  fs::remove_all(module_dir_, ignored);
}

void Zap::log_on(int channel, std::string userid, std::vector<std::string> keys, uint32_t flags) {
  UserSpec user;
  user.userid = std::move(userid);
  user.keys = std::move(keys);
  user.flags = flags;
  d.log_on(channel, user);
  d.discard_screen(channel);
}

// Older output is discarded first, so the tokens belong to this line alone. The screen is read
// straight after typing; output that comes later is left for the next read.
std::string Zap::command(int channel, std::string_view line) {
  d.discard_screen(channel);
  d.type(channel, std::string(line) + "\r");
  return tokens(channel);
}

std::optional<zapmod::config_record> Zap::stored_config() {
  // The two keys are the userid and module_name that default_config() puts into the record.
  auto bytes = host().read_record(minibbs::storage::kGenericDatabaseFile, "Sysop", "ZAPMOD");
  // A missing record and one of another size both give nullopt. The size check must come before
  // the copy, which reads the full size of the record.
  if (!bytes || bytes->size() != sizeof(zapmod::config_record)) return std::nullopt;
  zapmod::config_record c;
  std::memcpy(&c, bytes->data(), sizeof c);
  return c;
}

std::optional<zapmod::personal_record> Zap::stored_personal(std::string_view userid) {
  auto bytes = host().read_record("ZAPMOD.DAT", userid);
  if (!bytes || bytes->size() != sizeof(zapmod::personal_record)) return std::nullopt;
  zapmod::personal_record r;
  std::memcpy(&r, bytes->data(), sizeof r);
  return r;
}

// The module's array is found by its allocation size, so channels_ must be the count the host was
// built with. With the default of 4 channels the block is four states long, and channel 2 starts
// two states in. The result is a copy: fetch it again after more typing.
zapmod::channel_state Zap::state(int channel) {
  zapmod::channel_state s;
  const uint8_t* array = d.allocation_of(sizeof(zapmod::channel_state) * std::size_t(channels_));
  // ASSERT_NE needs a function returning void, so the failure is recorded here and an empty state
  // returned below.
  EXPECT_NE(array, nullptr);
  if (!array) return {};
  std::memcpy(&s, array + sizeof s * std::size_t(channel), sizeof s);
  return s;
}

}  // namespace module_tests
