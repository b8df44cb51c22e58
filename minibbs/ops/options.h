// The command line of the minibbs program: serve, adduser, deluser, users,
// backup, restore, who, notice, hangup, host-keys.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "minibbs/net/server.h"
#include "minibbs/ops/config_file.h"

namespace minibbs::ops {

struct Command {
  enum class Kind { serve, adduser, deluser, users, backup, restore, who, notice, hangup, host_keys, help };
  Kind kind = Kind::help;
  std::string help;             // for Kind::help: the text to print
  net::ServeOptions serve;           // serve; deluser uses data_dir, flavour and module too
  bool module_given = false;    // --module was given (else the built one for the flavour)
  std::string name;             // adduser, deluser: the user-id
  std::vector<std::string> keys{"NORMAL"};  // adduser
  bool ansi = true;             // adduser, users set --ansi
  bool ansi_given = false;      // users set: --ansi was given
  bool password_stdin = false;  // adduser, users passwd
  std::string action;           // users: list, info, lock, unlock, passwd, keys, rename, set
  std::string new_name;         // users rename: the new user-id
  std::string key_filter;       // users list --key: only holders of this key
  std::filesystem::path dest;   // backup: the directory the copies go to
  std::string ssh_key_file;     // adduser, users ssh-key add: a public key file; remove: FILE or N
  std::string ssh_key_action;   // users ssh-key: add, list or remove
  bool yes = false;             // deluser --yes: no question asked
  std::filesystem::path source; // restore: the backup directory
  std::string text;             // notice: the words; hangup: the line or user-id
  int count = 20;               // users last: how many logons
  std::filesystem::path config_given;  // --config FILE
  std::filesystem::path config_file;   // the settings file read, if any
  std::string data_named_by;    // "--data", "the settings file F", or "" for the default
  bool create = false;          // adduser --create: a new data directory may be made
};

// Where an option may be given: one bit per command, and per users action
// where the actions differ.
namespace scope {
inline constexpr unsigned serve = 1u << 0;
inline constexpr unsigned adduser = 1u << 1;
inline constexpr unsigned deluser = 1u << 2;
inline constexpr unsigned users_list = 1u << 3;
inline constexpr unsigned users_passwd = 1u << 4;
inline constexpr unsigned users_other = 1u << 5;  // info, lock, unlock, keys, rename
inline constexpr unsigned backup = 1u << 6;
inline constexpr unsigned who = 1u << 7;
inline constexpr unsigned users_set = 1u << 8;
inline constexpr unsigned restore = 1u << 9;
inline constexpr unsigned notice = 1u << 10;
inline constexpr unsigned hangup = 1u << 11;
inline constexpr unsigned host_keys = 1u << 12;
inline constexpr unsigned users = users_list | users_passwd | users_other | users_set;
inline constexpr unsigned every = serve | adduser | deluser | users | backup | restore | who | notice | hangup | host_keys;
}  // namespace scope

// How an option's value is read.
enum class ValueKind {
  flag,      // no value: sets the field true
  text,      // any non-empty text
  number,    // a decimal integer from min to max
  list,      // comma-separated non-empty items
  key_list,  // comma-separated key names
  key,       // one key name
  flavour,   // server, program or program-old
  yes_no,    // yes or no
  charset,   // utf-8 or cp437: sets the field true for utf-8
};

// The Command field an option sets.
using OptionTarget = std::variant<bool& (*)(Command&), int& (*)(Command&),
                                  std::chrono::seconds& (*)(Command&), std::string& (*)(Command&),
                                  std::filesystem::path& (*)(Command&),
                                  std::vector<std::string>& (*)(Command&), Flavour& (*)(Command&)>;

// One command-line option. The parser, each command's usage and --help, and
// the defaults shown all come from these.
struct OptionSpec {
  std::string_view name = {};        // "--port"
  unsigned commands = 0;            // scope:: bits
  ValueKind kind = ValueKind::flag;
  std::string_view value_name = {};  // "N", as the usage shows it; "" for a flag
  std::string_view help = {};        // what it sets, one phrase
  OptionTarget target{};
  int min = 0, max = 0;         // ValueKind::number
  std::string_view unit = {};        // ValueKind::number: "a port number", "seconds", ...
  std::string_view zero_means = {};  // ValueKind::number: what 0 turns it into ("none", "never"), or ""
  std::string_view wants = {};       // the other kinds: what the error says it takes or needs
  std::string_view default_text = {};  // when the field's own default says nothing ("the one built for the flavour")
  std::string_view after = {};       // said after the default in --help
};

// Every option, in the order the usage lists them (for a manual page, too).
std::span<const OptionSpec> option_table();

// The default an option shows: its default_text, else the field's value in a
// Command as parsed from no arguments ("./var", "2323", "off").
std::string option_default(const OptionSpec& option);

// The whole usage (what `minibbs --help` prints) and one command's --help.
std::string usage_text();
std::string command_help(Command::Kind kind);

// Parses the arguments after the program name, over the settings of the
// file `search` finds (or --config names); the command line wins. nullopt
// with a message that names the bad option or argument, or the file and
// line of a bad setting; the program then exits with status 2.
std::optional<Command> parse_command(const std::vector<std::string>& args, std::string* error,
                                     const ConfigSearch& search = {});

// Where the settings come from, for --help and the manual.
std::string config_file_rule();

// The usage ("" names the program's own) and each command's --help text,
// in the order the usage lists them: what the manual page is made from.
struct CommandHelp {
  std::string command;
  std::string text;
};
std::vector<CommandHelp> command_helps();

// The module built for a flavour, found beside the program's build:
// <dir>/zapmod_<flavour>.so for the given module directory.
std::string module_file_name(Flavour flavour);

}  // namespace minibbs::ops
