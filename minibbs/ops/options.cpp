// Command-line parsing: a walk over one table of options, from which the
// usage and each command's --help are written too.
#include "minibbs/ops/options.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "minibbs/accounts.h"
#include "minibbs/host.h"

namespace minibbs::server {
namespace {

using std::chrono::seconds;

// Field accessors for the table; captureless, so they are plain function pointers.
template <typename F>
constexpr auto field(F f) {
  return +f;
}

const std::array<OptionSpec, 22> kOptions{{
    {.name = "--data", .commands = scope::every, .kind = ValueKind::text, .value_name = "DIR",
     .help = "data directory, created by serve when missing",
     .target = field([](Command& c) -> std::filesystem::path& { return c.serve.data_dir; }),
     .wants = "a directory"},
    {.name = "--bind", .commands = scope::serve, .kind = ValueKind::text, .value_name = "ADDR",
     .help = "address to listen on",
     .target = field([](Command& c) -> std::string& { return c.serve.bind; }), .wants = "an address"},
    {.name = "--port", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "telnet TCP port", .target = field([](Command& c) -> int& { return c.serve.port; }),
     .min = 1, .max = 65535, .unit = "a port number"},
    {.name = "--ssh-port", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "ssh TCP port", .target = field([](Command& c) -> int& { return c.serve.ssh_port; }),
     .min = 0, .max = 65535, .unit = "a port number", .zero_means = "none",
     .after = ". The host key is DIR/ssh_host_ed25519_key, made at the first start"},
    {.name = "--channels", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "lines", .target = field([](Command& c) -> int& { return c.serve.channels; }), .min = 1,
     .max = kMaxChannels, .unit = "a number", .after = "; a caller beyond them is told all lines are busy"},
    {.name = "--flavour", .commands = scope::serve | scope::deluser, .kind = ValueKind::flavour,
     .value_name = "F", .help = "which host to be: server, program or program-old",
     .target = field([](Command& c) -> Flavour& { return c.serve.flavour; }),
     .wants = "server, program or program-old"},
    {.name = "--module", .commands = scope::serve | scope::deluser, .kind = ValueKind::text,
     .value_name = "FILE", .help = "the module to load",
     .target = field([](Command& c) -> std::filesystem::path& { return c.serve.module; }),
     .wants = "a file", .default_text = "the one built for the flavour"},
    {.name = "--log", .commands = scope::serve, .kind = ValueKind::text, .value_name = "FILE",
     .help = "append the log to FILE, opened again on SIGHUP",
     .target = field([](Command& c) -> std::filesystem::path& { return c.serve.log_file; }),
     .wants = "a file", .default_text = "standard error"},
    {.name = "--idle-logon", .commands = scope::serve, .kind = ValueKind::number, .value_name = "S",
     .help = "close a line left at the logon prompts S seconds without a key",
     .target = field([](Command& c) -> seconds& { return c.serve.idle.logon; }), .min = 0, .max = 86400,
     .unit = "seconds", .zero_means = "never"},
    {.name = "--idle", .commands = scope::serve, .kind = ValueKind::number, .value_name = "S",
     .help = "close a logged-on caller's line after S seconds without a key",
     .target = field([](Command& c) -> seconds& { return c.serve.idle.session; }), .min = 0,
     .max = 86400, .unit = "seconds", .zero_means = "never", .after = "; a warning with a bell comes first"},
    {.name = "--idle-exempt-operators", .commands = scope::serve, .kind = ValueKind::flag,
     .help = "holders of the SYSOP key are never cut for idling",
     .target = field([](Command& c) -> bool& { return c.serve.idle.exempt_operators; })},
    {.name = "--web-port", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "web page and WebSocket port", .target = field([](Command& c) -> int& { return c.serve.web_port; }),
     .min = 0, .max = 65535, .unit = "a port number", .zero_means = "none"},
    {.name = "--web-origin", .commands = scope::serve, .kind = ValueKind::list, .value_name = "O,...",
     .help = "origins whose pages may open a line, e.g. https://bbs.example; * for any",
     .target = field([](Command& c) -> std::vector<std::string>& { return c.serve.web_origins; }),
     .wants = "origins", .default_text = "the page's own"},
    {.name = "--web-proxy", .commands = scope::serve, .kind = ValueKind::list, .value_name = "ADDR,...",
     .help = "addresses of reverse proxies whose X-Forwarded-For is believed",
     .target = field([](Command& c) -> std::vector<std::string>& { return c.serve.web_proxies; }),
     .wants = "addresses", .default_text = "none"},
    {.name = "--web-root", .commands = scope::serve, .kind = ValueKind::text, .value_name = "DIR",
     .help = "the page's files",
     .target = field([](Command& c) -> std::filesystem::path& { return c.serve.web_root; }),
     .wants = "a directory", .default_text = "web/ found above the program"},
    {.name = "--web-ping", .commands = scope::serve, .kind = ValueKind::number, .value_name = "S",
     .help = "seconds between WebSocket pings",
     .target = field([](Command& c) -> int& { return c.serve.web_ping_seconds; }), .min = 1, .max = 3600,
     .unit = "seconds", .after = "; a client silent from one ping to the next is dropped"},
    {.name = "--keys", .commands = scope::adduser, .kind = ValueKind::key_list, .value_name = "K1,K2,...",
     .help = "the account's keys; SYSOP makes an operator",
     .target = field([](Command& c) -> std::vector<std::string>& { return c.keys; })},
    {.name = "--ansi", .commands = scope::adduser, .kind = ValueKind::yes_no, .value_name = "yes|no",
     .help = "whether the caller wants ANSI colour", .target = field([](Command& c) -> bool& { return c.ansi; })},
    {.name = "--password-stdin", .commands = scope::adduser | scope::users_passwd, .kind = ValueKind::flag,
     .help = "read the password as one line from standard input",
     .target = field([](Command& c) -> bool& { return c.password_stdin; })},
    {.name = "--ssh-key", .commands = scope::adduser, .kind = ValueKind::text, .value_name = "FILE",
     .help = "authorise the OpenSSH public key in FILE (id_ed25519.pub) to log on over ssh",
     .target = field([](Command& c) -> std::string& { return c.ssh_key_file; }), .wants = "a file"},
    {.name = "--key", .commands = scope::users_list, .kind = ValueKind::key, .value_name = "KEY",
     .help = "list only the holders of KEY",
     .target = field([](Command& c) -> std::string& { return c.key_filter; })},
}};

// A command: its verb, what follows the options in its usage, and its --help
// around the option lines.
struct CommandSpec {
  std::string_view verb;
  Command::Kind kind;
  unsigned scope;
  std::string_view operands;  // "NAME", "DEST", ""
  std::string_view about;     // after the usage
  std::string_view epilogue;  // after the option lines
};

constexpr std::array<CommandSpec, 6> kCommands{{
    {"serve", Command::Kind::serve, scope::serve, "",
     "Runs the BBS: callers connect with telnet, ssh or a web browser.",
     "Stops cleanly on SIGINT or SIGTERM. Listens for the operator's commands on DIR/minibbs.sock "
     "(mode 0600)."},
    {"adduser", Command::Kind::adduser, scope::adduser, "NAME",
     "Creates an account. The password is asked for twice on the terminal, or read as one line from "
     "standard input with --password-stdin.",
     ""},
    {"deluser", Command::Kind::deluser, scope::deluser, "NAME",
     "Deletes an account; the module's account-deletion routine runs first. With a server running on "
     "the data directory the server does it: a caller on that account is hung up first (--flavour and "
     "--module are then the server's).",
     ""},
    {"users", Command::Kind::users, scope::users, "",
     "The accounts of a data directory, with or without the server running on it.", ""},
    {"backup", Command::Kind::backup, scope::backup, "DEST",
     "Copies every data file of DIR, and the ssh host key, into the directory DEST (made when missing; "
     "it must not hold copies already). Each copy is consistent and checked, also while the server runs "
     "and writes.",
     ""},
    {"who", Command::Kind::who, scope::who, "",
     "Lists who is on the server running on the data directory: line, user-id, where they are, how long "
     "they have typed nothing, and how they came in.",
     ""},
}};

// The users actions: the user-ids each takes and what it does.
struct UsersAction {
  std::string_view name;
  unsigned scope;
  std::size_t names;          // arguments after the options
  std::string_view operands;  // as the usage shows them
  std::string_view takes;     // the error when the count is wrong: "takes ..."
  std::string_view about;
};

constexpr std::array<UsersAction, 7> kUsersActions{{
    {"list", scope::users_list, 0, "", "no user-id",
     "one line per account: user-id, keys, and \"locked\" when it is"},
    {"info", scope::users_other, 1, "NAME", "one user-id",
     "the account's keys, colour, lock, password, and the data files that hold a record of it"},
    {"lock", scope::users_other, 1, "NAME", "one user-id",
     "logons to the account are refused (unlock lets them in again)"},
    {"unlock", scope::users_other, 1, "NAME", "one user-id", "lets logons to a locked account in again"},
    {"passwd", scope::users_passwd, 1, "NAME", "one user-id", "sets a new password, asked for as adduser asks"},
    {"keys", scope::users_other, 2, "NAME K1,K2,...", "a user-id and the keys K1,K2,...",
     "sets the account's keys (replacing the old ones)"},
    {"rename", scope::users_other, 2, "NAME NEW-NAME", "the user-id and the new user-id",
     "gives the account a new user-id; its records in the data files (the module's personal record "
     "among them) move along with it"},
}};

constexpr std::size_t kWidth = 80;  // of the help text

// `words` after `first`, wrapped at kWidth, each further line indented by
// `indent`. A '\x01' in `words` is a space that never breaks.
std::string wrap(std::string first, std::size_t indent, std::string_view words) {
  std::string out = std::move(first);
  std::size_t line_start = 0;
  for (std::size_t pos = 0; pos < words.size();) {
    const std::size_t space = std::min(words.find(' ', pos), words.size());
    const std::string_view word = words.substr(pos, space - pos);
    pos = space + 1;
    if (word.empty()) continue;
    const bool line_has_word = out.size() > line_start + indent && out.back() != ' ';
    if (line_has_word && out.size() - line_start + 1 + word.size() > kWidth) {
      out += '\n';
      line_start = out.size();
      out.append(indent, ' ');
    } else if (line_has_word) {
      out += ' ';
    }
    out += word;
  }
  std::replace(out.begin(), out.end(), '\x01', ' ');
  return out + "\n";
}

std::string padded(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string synopsis_item(const OptionSpec& o) {
  std::string item = "[" + std::string(o.name);
  if (!o.value_name.empty()) item += "\x01" + std::string(o.value_name);
  return item + "]";
}

// "[--data DIR] [--bind ADDR] ... OPERANDS" for the options of `bits`.
std::string synopsis(unsigned bits, std::string_view operands) {
  std::string items;
  for (const OptionSpec& o : kOptions)
    if (o.commands & bits) items += synopsis_item(o) + " ";
  return items + std::string(operands);
}

std::string option_line(const OptionSpec& o) {
  std::string left = "  " + std::string(o.name);
  if (!o.value_name.empty()) left += " " + std::string(o.value_name);
  left = left.size() + 2 > 18 ? left + "  " : padded(left, 18);
  std::string text(o.help);
  // A flag is off unless given; the rest say their default.
  const std::string shown = o.kind == ValueKind::flag ? "" : option_default(o);
  if (!shown.empty() || !o.zero_means.empty()) {
    text += " (";
    if (!shown.empty()) text += (o.default_text.empty() ? "default " : "default: ") + shown;
    if (!o.zero_means.empty()) text += (shown.empty() ? "" : "; ") + std::string("0: ") + std::string(o.zero_means);
    text += ")";
  }
  text += o.after;
  return wrap(left, 18, text);
}

std::string option_lines(unsigned bits) {
  std::string out;
  for (const OptionSpec& o : kOptions)
    if (o.commands & bits) out += option_line(o);
  return out;
}

std::string users_help() {
  std::string out;
  for (std::size_t i = 0; i < kUsersActions.size(); ++i) {
    const UsersAction& a = kUsersActions[i];
    const std::string lead = std::string(i == 0 ? "usage: " : "       ") + "minibbs users " +
                             padded(std::string(a.name), 6) + " ";
    out += wrap(lead, lead.size(), synopsis(a.scope, a.operands));
  }
  out += wrap("", 0, kCommands[3].about);
  for (const UsersAction& a : kUsersActions) out += wrap(padded("  " + std::string(a.name), 12), 12, a.about);
  return out + option_lines(scope::users);
}

const CommandSpec* command_named(std::string_view verb) {
  for (const CommandSpec& c : kCommands)
    if (c.verb == verb) return &c;
  return nullptr;
}

std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// On the command line a flavour's name is written with '-' for '_' ("program-old").
std::optional<Flavour> flavour_of(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return parse_flavour(s);
}

std::string flavour_shown(Flavour f) {
  std::string s = flavour_name(f);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// What an option takes, as its error says: "takes a port number from 1 to 65535".
std::string complaint(const OptionSpec& o) {
  switch (o.kind) {
    case ValueKind::number: {
      const std::string range = " from " + std::to_string(std::max(o.min, 1)) + " to " + std::to_string(o.max);
      return "takes " + std::string(o.unit) + range +
             (o.zero_means.empty() ? "" : ", or 0 for " + std::string(o.zero_means));
    }
    case ValueKind::list: return "takes " + std::string(o.wants) + ", comma-separated";
    case ValueKind::key_list: return "takes " + key_list_rule() + ", comma-separated";
    case ValueKind::key: return "takes a key name of 1 to " + std::to_string(kMaxKeyNameLength) + " characters";
    case ValueKind::flavour: return "takes " + std::string(o.wants);
    case ValueKind::yes_no: return "takes yes or no";
    case ValueKind::text:
    case ValueKind::flag: break;
  }
  return "needs " + std::string(o.wants);
}

// Reads `value` into the option's field; false when the value is not one it takes.
bool store(const OptionSpec& o, const std::string& value, Command& cmd) {
  switch (o.kind) {
    case ValueKind::flag: std::get<bool& (*)(Command&)>(o.target)(cmd) = true; return true;
    case ValueKind::yes_no:
      if (value != "yes" && value != "no") return false;
      std::get<bool& (*)(Command&)>(o.target)(cmd) = value == "yes";
      return true;
    case ValueKind::number: {
      const auto n = number(value);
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

const OptionSpec* option_named(std::string_view name, unsigned bits) {
  for (const OptionSpec& o : kOptions)
    if (o.name == name && (o.commands & bits)) return &o;
  return nullptr;
}

// The scope bit of a users action ("" before one is named).
unsigned users_scope(std::string_view action) {
  for (const UsersAction& a : kUsersActions)
    if (a.name == action) return a.scope;
  return scope::users_other;
}

// The arguments each users action takes.
std::optional<Command> finish_users(Command cmd, const std::vector<std::string>& names, std::string* error) {
  if (cmd.action.empty()) {
    *error = "users: which action?\n" + users_help();
    return std::nullopt;
  }
  const auto action = std::find_if(kUsersActions.begin(), kUsersActions.end(),
                                   [&](const UsersAction& a) { return a.name == cmd.action; });
  if (names.size() != action->names) {
    *error = "users " + cmd.action + ": takes " + std::string(action->takes) + "\n" + users_help();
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
  if (args.size() < 2 || args[1].rfind("-", 0) == 0) return true;
  cmd.action = args[1];
  *first = 2;
  if (std::any_of(kUsersActions.begin(), kUsersActions.end(),
                  [&](const UsersAction& a) { return a.name == cmd.action; }))
    return true;
  *error = "users: unknown action \"" + cmd.action + "\"\n" + users_help();
  return false;
}

}  // namespace

std::span<const OptionSpec> option_table() { return kOptions; }

std::string option_default(const OptionSpec& o) {
  if (!o.default_text.empty()) return std::string(o.default_text);
  Command defaults;
  struct Shown {
    const OptionSpec& o;
    Command& c;
    std::string operator()(bool& (*f)(Command&)) const {
      if (o.kind == ValueKind::yes_no) return f(c) ? "yes" : "no";
      return f(c) ? "on" : "off";
    }
    std::string operator()(int& (*f)(Command&)) const { return std::to_string(f(c)); }
    std::string operator()(seconds& (*f)(Command&)) const { return std::to_string(f(c).count()); }
    std::string operator()(std::string& (*f)(Command&)) const { return f(c); }
    std::string operator()(std::filesystem::path& (*f)(Command&)) const {
      const std::filesystem::path& p = f(c);
      return p.empty() || p.is_absolute() ? p.string() : "./" + p.string();
    }
    std::string operator()(std::vector<std::string>& (*f)(Command&)) const {
      std::string joined;
      for (const auto& item : f(c)) joined += (joined.empty() ? "" : ",") + item;
      return joined;
    }
    std::string operator()(Flavour& (*f)(Command&)) const { return flavour_shown(f(c)); }
  };
  return std::visit(Shown{o, defaults}, o.target);
}

std::string usage_text() {
  std::string out;
  for (const CommandSpec& c : kCommands) {
    const std::string lead = std::string(out.empty() ? "usage: " : "       ") + "minibbs " +
                             padded(std::string(c.verb), 7) + " ";
    std::string items;
    if (c.kind == Command::Kind::users) {
      for (const UsersAction& a : kUsersActions) items += (items.empty() ? "" : "|") + std::string(a.name);
      items += " " + synopsis(c.scope, "...");
    } else {
      items = synopsis(c.scope, c.operands);
    }
    out += wrap(lead, lead.size(), items);
  }
  return out + "       minibbs COMMAND --help\n";
}

std::string command_help(Command::Kind kind) {
  if (kind == Command::Kind::users) return users_help();
  for (const CommandSpec& c : kCommands) {
    if (c.kind != kind) continue;
    const std::string lead = "usage: minibbs " + std::string(c.verb) + " ";
    std::string out = wrap(lead, lead.size(), synopsis(c.scope, c.operands));
    out += wrap("", 0, c.about) + option_lines(c.scope);
    if (!c.epilogue.empty()) out += wrap("", 0, c.epilogue);
    return out;
  }
  return usage_text();
}

std::string module_file_name(Flavour flavour) {
  return std::string("zapmod_") + flavour_name(flavour) + ".so";
}

std::optional<Command> parse_command(const std::vector<std::string>& args, std::string* error) {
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

  std::vector<std::string> names;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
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
      value = args[++i];
    }
    if (!store(*o, value, cmd)) {
      *error = verb + ": " + name + " " + complaint(*o) + ", not \"" + value + "\"";
      return std::nullopt;
    }
  }
  cmd.module_given = !cmd.serve.module.empty();
  return finish_operands(std::move(cmd), verb, names, error);
}

}  // namespace minibbs::server
