// Command-line parsing: a walk over the option table (option_table.cpp).
#include "minibbs/ops/options.h"

#include <algorithm>
#include <charconv>

#include "minibbs/channels/host.h"
#include "minibbs/ops/option_table.h"
#include "minibbs/storage/accounts.h"

namespace minibbs::ops {

using namespace minibbs::storage;
namespace {

using std::chrono::seconds;

// from_chars reads a minus sign but no leading space or plus, and stops at the first character
// that does not fit. Comparing `end` with the end of the text therefore refuses "22x" and "22 ",
// while an empty text or a number too big for int comes back in `ec`.
std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// On the command line a flavour's name is written with '-' for '_' ("program-old").
std::optional<Flavour> flavour_of(std::string s) {
  // parse_flavour is given the underscore form, so "program-old" is looked up as "program_old".
  // `s` is a copy, so the caller still has the text as typed for its error.
  std::replace(s.begin(), s.end(), '-', '_');
  return parse_flavour(s);
}

// What an option takes, as its error says: "takes a port number from 1 to 65535".
std::string complaint(const OptionSpec& o) {
  switch (o.kind) {
    case ValueKind::number: {
      // Zero is left out of the range and named apart: with min 0, max 65535, unit "a port number"
      // and zero_means "none" the text is "takes a port number from 1 to 65535, or 0 for none".
      const std::string range = " from " + std::to_string(std::max(o.min, 1)) + " to " + std::to_string(o.max);
      return "takes " + std::string(o.unit) + range +
             (o.zero_means.empty() ? "" : ", or 0 for " + std::string(o.zero_means));
    }
    case ValueKind::list: return "takes " + std::string(o.wants) + ", comma-separated";
    case ValueKind::key_list: return "takes " + key_list_rule() + ", comma-separated";
    case ValueKind::key: return "takes a key name of 1 to " + std::to_string(kMaxKeyNameLength) + " characters";
    case ValueKind::flavour: return "takes " + std::string(o.wants);
    case ValueKind::yes_no: return "takes yes or no";
    case ValueKind::charset: return "takes utf-8 or cp437";
    // These two share the "needs ..." wording below; for text the value refused was an empty one.
    case ValueKind::text:
    case ValueKind::flag: break;
  }
  return "needs " + std::string(o.wants);
}

// Reads `value` into the option's field; false when the value is not one it takes.
bool store(const OptionSpec& o, const std::string& value, Command& cmd) {
  // The target is a function that returns a reference to one field of the Command it is given, so
  // the same table row can fill any Command. The kind decides which variant alternative is
  // fetched: a row whose kind and target type disagree makes std::get throw
  // std::bad_variant_access.
  switch (o.kind) {
    // `value` is ignored, so a flag can only be switched on here; callers deal with "no" or
    // "=VALUE" before they call.
    case ValueKind::flag: std::get<bool& (*)(Command&)>(o.target)(cmd) = true; return true;
    case ValueKind::yes_no:
      if (value != "yes" && value != "no") return false;
      std::get<bool& (*)(Command&)>(o.target)(cmd) = value == "yes";
      return true;
    case ValueKind::charset:
      if (value != "utf-8" && value != "cp437") return false;
      std::get<bool& (*)(Command&)>(o.target)(cmd) = value == "utf-8";
      return true;
    case ValueKind::number: {
      const auto n = number(value);
      // The test uses the row's real min, not the 1 that complaint() shows, so 0 passes where min
      // is 0.
      if (!n || *n < o.min || *n > o.max) return false;
      if (auto* as_int = std::get_if<int& (*)(Command&)>(&o.target)) (*as_int)(cmd) = *n;
      else std::get<seconds& (*)(Command&)>(o.target)(cmd) = seconds(*n);
      return true;
    }
    case ValueKind::text:
      if (value.empty()) return false;
      if (auto* as_path = std::get_if<std::filesystem::path& (*)(Command&)>(&o.target)) (*as_path)(cmd) = value;
      else std::get<std::string& (*)(Command&)>(o.target)(cmd) = value;
      return true;
    case ValueKind::key:
      if (value.empty() || value.size() > kMaxKeyNameLength) return false;
      std::get<std::string& (*)(Command&)>(o.target)(cmd) = value;
      return true;
    case ValueKind::key_list:
      return split_key_list(value, &std::get<std::vector<std::string>& (*)(Command&)>(o.target)(cmd));
    case ValueKind::list: {
      auto& list = std::get<std::vector<std::string>& (*)(Command&)>(o.target)(cmd);
      // Items are appended, so an option given twice adds up. For "a,b" the first pass takes "a"
      // and sets start to 2; the second finds no comma, takes "b" and returns. A trailing comma
      // leaves start at the end of the text, where substr gives an empty item and the value is
      // refused. Items stored before a refusal stay in the list, which does no harm as long as
      // callers drop the Command on false.
      for (std::size_t start = 0;;) {
        const std::size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma - start);
        if (item.empty()) return false;
        list.push_back(std::move(item));
        if (comma == std::string::npos) return true;
        start = comma + 1;
      }
    }
    case ValueKind::flavour: {
      const auto f = flavour_of(value);
      if (f) std::get<Flavour& (*)(Command&)>(o.target)(cmd) = *f;
      return f.has_value();
    }
  }
  return false;
}

// A row matches when it shares at least one bit with `bits`, and the first such row wins. The
// pointer is into the table itself, and parse_command later compares these pointers to recognise
// an option.
const OptionSpec* option_named(std::string_view name, unsigned bits) {
  for (const OptionSpec& o : option_table())
    if (o.name == name && (o.commands & bits)) return &o;
  return nullptr;
}

// The scope bit of a users action ("" before one is named).
unsigned users_scope(std::string_view action) {
  // take_users_action has already turned away unknown names, so in parse_command the fallback
  // serves the case where no action was given; finish_users then reports that.
  const UsersAction* a = users_action_named(action);
  return a ? a->scope : scope::users_other;
}

// users ssh-key add NAME FILE, list NAME, remove NAME FILE|N.
std::optional<Command> finish_ssh_key(Command cmd, const UsersAction& action, const std::vector<std::string>& names,
                                      std::string* error) {
  // `names` still includes the sub-action, so the counts do too: "list BOB" is 2 and "add BOB
  // key.pub" is 3. An unknown word also gets 3, but the test on `sub` refuses it whatever the
  // count.
  const std::string sub = names.empty() ? "" : names[0];
  const std::size_t wanted = sub == "list" ? 2 : 3;
  if ((sub != "add" && sub != "list" && sub != "remove") || names.size() != wanted) {
    *error = "users ssh-key: takes " + std::string(action.takes) + "\n" + command_help(Command::Kind::users);
    return std::nullopt;
  }
  cmd.ssh_key_action = sub;
  cmd.name = names[1];
  if (wanted == 3) cmd.ssh_key_file = names[2];
  return cmd;
}

// The arguments each users action takes.
std::optional<Command> finish_users(Command cmd, const std::vector<std::string>& names, std::string* error) {
  if (cmd.action.empty()) {
    *error = "users: which action?\n" + command_help(Command::Kind::users);
    return std::nullopt;
  }
  // Not null here: a non-empty action was found in the same table by take_users_action before the
  // options were read.
  const UsersAction* action = users_action_named(cmd.action);
  if (cmd.action == "ssh-key") return finish_ssh_key(std::move(cmd), *action, names, error);
  if (cmd.action == "last") {
    // Without an argument the count already in `cmd` is used, 20 by default. Two or more arguments
    // take that branch as well, which is why the size is tested again below.
    const auto n = names.size() == 1 ? number(names[0]) : std::optional<int>(cmd.count);
    if (names.size() > 1 || !n || *n < 1 || *n > int(kLogonHistory)) {
      *error = "users last: takes a count from 1 to " + std::to_string(kLogonHistory) + "\n" +
               command_help(Command::Kind::users);
      return std::nullopt;
    }
    cmd.count = *n;
    return cmd;
  }
  // `ansi` starts out true, so its value cannot tell "--ansi yes" from no option at all;
  // ansi_given can.
  if (cmd.action == "set" && !cmd.ansi_given) {
    *error = "users set: what to set? --ansi yes|no\n" + command_help(Command::Kind::users);
    return std::nullopt;
  }
  // The element accesses below rest on this check. The table rows for rename and keys must ask for
  // two names, since names[1] is read with no further test.
  if (names.size() != action->names) {
    *error = "users " + cmd.action + ": takes " + std::string(action->takes) + "\n" + command_help(Command::Kind::users);
    return std::nullopt;
  }
  if (!names.empty()) cmd.name = names[0];
  if (cmd.action == "rename") cmd.new_name = names[1];
  if (cmd.action == "keys" && !split_key_list(names[1], &cmd.keys)) {
    *error = "users keys: takes " + key_list_rule() + ", comma-separated, not \"" + names[1] + "\"";
    return std::nullopt;
  }
  return cmd;
}

// The arguments after the options: none for serve and who, one for the rest.
std::optional<Command> finish_operands(Command cmd, const std::string& verb, const std::vector<std::string>& names,
                                       std::string* error) {
  switch (cmd.kind) {
    case Command::Kind::users: return finish_users(std::move(cmd), names, error);
    case Command::Kind::serve:
    case Command::Kind::who:
    case Command::Kind::host_keys:
      if (names.empty()) return cmd;
      *error = verb + ": unexpected argument \"" + names[0] + "\"";
      return std::nullopt;
    case Command::Kind::backup:
      if (names.size() != 1) {
        *error = "backup: takes one destination directory\n" + command_help(cmd.kind);
        return std::nullopt;
      }
      cmd.dest = names[0];
      return cmd;
    case Command::Kind::restore:
      if (names.size() != 1) {
        *error = "restore: takes one backup directory\n" + command_help(cmd.kind);
        return std::nullopt;
      }
      cmd.source = names[0];
      return cmd;
    case Command::Kind::notice:
      // The shell splits an unquoted notice into words; they are joined again with one space, so
      // the arguments Back, at, 5 become "Back at 5".
      for (const auto& word : names) cmd.text += (cmd.text.empty() ? "" : " ") + word;
      // Testing the joined text and not the argument count also refuses a notice made of one empty
      // argument.
      if (cmd.text.empty()) {
        *error = "notice: the text is missing";
        return std::nullopt;
      }
      return cmd;
    case Command::Kind::hangup:
      if (names.size() != 1) {
        *error = "hangup: takes one line number or user-id\n" + command_help(cmd.kind);
        return std::nullopt;
      }
      cmd.text = names[0];
      return cmd;
    // adduser and deluser end here. A new Kind without a case of its own would too, and would be
    // asked for one user-id.
    default:
      if (names.size() != 1) {
        *error = verb + (names.empty() ? ": the user-id is missing" : ": only one user-id, please");
        return std::nullopt;
      }
      cmd.name = names[0];
      return cmd;
  }
}

// The users action named after "users", when one is; false for an unknown one.
bool take_users_action(const std::vector<std::string>& args, Command& cmd, std::size_t* first, std::string* error) {
  // The action must come straight after "users". When that place is empty or holds an option,
  // `action` stays empty and `first` stays 1, so "users --help" still reaches the option loop.
  if (args.size() < 2 || args[1].rfind("-", 0) == 0) return true;
  cmd.action = args[1];
  *first = 2;
  if (users_action_named(cmd.action)) return true;
  *error = "users: unknown action \"" + cmd.action + "\"\n" + command_help(Command::Kind::users);
  return false;
}

// The settings file's lines, each as its option would take it. A setting
// whose option the command does not take is still checked (a bad file is
// said by every tool), then left out. The list options the file set are
// noted: one given on the command line replaces the file's, not adds to it.
bool apply_config(Command& cmd, unsigned bits, const ConfigSearch& search, std::vector<const OptionSpec*>* lists,
                  std::string* error) {
  std::string fault;
  const auto file = config_file_to_read(cmd.config_given, search, &fault);
  // The fault is tested before the missing file: no file and no fault simply means there are no
  // settings, which is a success.
  if (!fault.empty()) {
    *error = fault;
    return false;
  }
  if (!file) return true;
  std::vector<ConfigSetting> settings;
  if (!read_config_file(*file, &settings, error)) return false;
  cmd.config_file = *file;
  for (const ConfigSetting& s : settings) {
    const std::string at = file->string() + ":" + std::to_string(s.line) + ": ";
    // Names are looked up among serve's options whatever command is running, so one file can serve
    // them all. "config" is refused, so a settings file cannot name another.
    const OptionSpec* o = s.name == "config" ? nullptr : option_named("--" + s.name, scope::serve);
    if (!o) {
      *error = at + "unknown setting \"" + s.name + "\" (a setting is named as serve's option, without the dashes)";
      return false;
    }
    Command unused;
    // store() writes through a reference, so handing it a throwaway Command runs the same checks
    // while `cmd` stays untouched.
    Command& into = (o->commands & bits) ? cmd : unused;
    if (o->kind == ValueKind::flag) {
      if (s.value != "yes" && s.value != "no") {
        *error = at + s.name + " takes yes or no, not \"" + s.value + "\"";
        return false;
      }
      if (s.value == "yes") store(*o, "", into);
      continue;
    }
    if (!store(*o, s.value, into)) {
      *error = at + s.name + " " + complaint(*o) + ", not \"" + s.value + "\"";
      return false;
    }
    if (&into == &cmd && o->name == "--data") cmd.data_named_by = "the settings file " + file->string();
    // Each list is noted once even when several lines add to it. parse_command erases one entry at
    // the first use on the command line; a second entry would make the next use clear what the
    // first had stored.
    if (&into == &cmd && o->kind == ValueKind::list &&
        std::find(lists->begin(), lists->end(), o) == lists->end())
      lists->push_back(o);
  }
  return true;
}

// --config FILE (or --config=FILE) wherever it stands among the options.
void take_config_given(const std::vector<std::string>& args, std::size_t first, Command& cmd) {
  // This runs ahead of the option loop because the file has to be applied before the options that
  // override it. The last --config wins, and one with no argument after it is passed over here.
  for (std::size_t i = first; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) cmd.config_given = args[i + 1];
    else if (args[i].rfind("--config=", 0) == 0) cmd.config_given = args[i].substr(9);
  }
}

}  // namespace

std::string config_file_rule() {
  // The variable and the system path come from constants, but the search order is plain prose and
  // has to be kept in step with config_file_to_read by hand.
  return std::string("Settings come from a file first: --config FILE, else the file $") + kConfigVariable +
         " names (set empty for none), else " + kSystemConfigFile +
         " when it exists. One setting a line, name = value, named as serve's options without the dashes "
         "(data = /var/lib/minibbs, ssh-port = 2222; a flag is name = yes or no); # starts a comment. The "
         "command line overrides the file; every command takes its data directory from it.";
}

std::string module_file_name(Flavour flavour) {
  // Uses the flavour's own name, not the dashed form of flavour_shown, and gives no directory.
  return std::string("zapmod_") + flavour_name(flavour) + ".so";
}

std::optional<Command> parse_command(const std::vector<std::string>& args, std::string* error,
                                     const ConfigSearch& search) {
  // `error` must not be null, as each failure writes to it unchecked. The order matters: the users
  // action settles the scope bits, the bits decide which settings and options apply, the file goes
  // in before the command line, and the operands are judged last.
  Command cmd;
  if (args.empty()) {
    *error = "a command is needed\n" + usage_text();
    return std::nullopt;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    cmd.help = usage_text();
    return cmd;
  }
  const std::string& verb = args[0];
  const CommandSpec* spec = command_named(verb);
  if (!spec) {
    *error = "unknown command \"" + verb + "\"\n" + usage_text();
    return std::nullopt;
  }
  cmd.kind = spec->kind;
  std::size_t first = 1;
  if (cmd.kind == Command::Kind::users && !take_users_action(args, cmd, &first, error)) return std::nullopt;
  const unsigned bits = cmd.kind == Command::Kind::users ? users_scope(cmd.action) : spec->scope;
  // A --help anywhere needs no settings file (and is given even with a bad one).
  const bool asks_help = std::any_of(args.begin() + std::ptrdiff_t(first), args.end(),
                                     [](const std::string& a) { return a == "--help" || a == "-h"; });
  std::vector<const OptionSpec*> lists_from_file;
  take_config_given(args, first, cmd);
  if (!asks_help && !apply_config(cmd, bits, search, &lists_from_file, error)) return std::nullopt;

  std::vector<std::string> names;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      // A fresh Command keeps Kind::help and carries nothing parsed so far. Arguments are read
      // left to right, so a bad option before --help is still reported as an error.
      Command h;
      h.help = command_help(cmd.kind);
      return h;
    }
    // "--opt VALUE" or "--opt=VALUE"; a flag takes no "=VALUE".
    const std::size_t equals = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    const std::string name = a.substr(0, equals);
    const OptionSpec* o = option_named(name, bits);
    if (o && o->kind == ValueKind::flag && equals != std::string::npos) o = nullptr;
    if (!o) {
      // A lone "-" counts as an operand. Operands and options may be mixed in any order.
      if (a.size() > 1 && a[0] == '-') {
        *error = verb + ": unknown option \"" + a + "\"\n" + command_help(cmd.kind);
        return std::nullopt;
      }
      names.push_back(a);
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = a.substr(equals + 1);
    } else if (o->kind != ValueKind::flag) {
      if (i + 1 >= args.size()) {
        *error = verb + ": " + name + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken as the value even if it starts with '-', and advancing `i`
      // keeps it from being read again as an option or operand.
      value = args[++i];
    }
    // The clearing must come before store(), which appends. If the file gave a,b and the command
    // line gives the option twice, with c and then d, the first use empties the list and drops the
    // note, the second only adds, and c,d remains.
    if (auto from_file = std::find(lists_from_file.begin(), lists_from_file.end(), o);
        from_file != lists_from_file.end()) {
      std::get<std::vector<std::string>& (*)(Command&)>(o->target)(cmd).clear();
      lists_from_file.erase(from_file);
    }
    if (!store(*o, value, cmd)) {
      *error = verb + ": " + name + " " + complaint(*o) + ", not \"" + value + "\"";
      return std::nullopt;
    }
    if (o->name == "--ansi") cmd.ansi_given = true;
    if (o->name == "--data") cmd.data_named_by = "--data";
  }
  // Taken from the field and not from the option, so a module named in the settings file counts as
  // given too.
  cmd.module_given = !cmd.serve.module.empty();
  return finish_operands(std::move(cmd), verb, names, error);
}

std::vector<CommandHelp> command_helps() {
  // The program's own usage goes first under an empty name; the commands follow in table order.
  std::vector<CommandHelp> helps{{"", usage_text()}};
  for (const CommandSpec& c : command_table()) helps.push_back({std::string(c.verb), command_help(c.kind)});
  return helps;
}

}  // namespace minibbs::ops
