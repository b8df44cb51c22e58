// Command-line parsing.
#include "minibbs/ops/options.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "minibbs/host.h"

namespace minibbs::server {
namespace {

constexpr const char* kUsage =
    "usage: minibbs serve   [--data DIR] [--bind ADDR] [--port N] [--ssh-port N] [--channels N]\n"
    "                       [--flavour server|program|program-old] [--module FILE] [--log FILE]\n"
    "                       [--idle-logon SECONDS] [--idle SECONDS] [--idle-exempt-operators]\n"
    "                       [--web-port N] [--web-origin O,...] [--web-proxy ADDR,...]\n"
    "       minibbs adduser [--data DIR] NAME [--keys K1,K2,...] [--ansi yes|no] [--password-stdin]\n"
    "                       [--ssh-key FILE]\n"
    "       minibbs deluser [--data DIR] [--flavour F] [--module FILE] NAME\n"
    "       minibbs users   list|info|lock|unlock|passwd|keys|rename|set [--data DIR] ...\n"
    "       minibbs backup  [--data DIR] DEST\n"
    "       minibbs who     [--data DIR]\n"
    "       minibbs COMMAND --help\n";

constexpr const char* kServeHelp =
    "usage: minibbs serve [--data DIR] [--bind ADDR] [--port N] [--ssh-port N] [--channels N]\n"
    "                     [--flavour server|program|program-old] [--module FILE] [--log FILE]\n"
    "                     [--idle-logon SECONDS] [--idle SECONDS] [--idle-exempt-operators]\n"
    "                     [--web-port N] [--web-origin O,...] [--web-proxy ADDR,...]\n"
    "                     [--web-root DIR] [--web-ping S] [--charset utf-8|cp437]\n"
    "Runs the BBS: callers connect with telnet, ssh or a web browser.\n"
    "  --data DIR      data directory, created when missing (default ./var)\n"
    "  --bind ADDR     address to listen on (default 127.0.0.1)\n"
    "  --port N        telnet TCP port (default 2323)\n"
    "  --ssh-port N    ssh TCP port (default 2222); 0: no ssh. The host key is\n"
    "                  DIR/ssh_host_ed25519_key, made at the first start\n"
    "  --channels N    lines, 1 to 4096 (default 16); a caller beyond them is told all\n"
    "                  lines are busy\n"
    "  --flavour F     which host to be: server, program or program-old (default server)\n"
    "  --module FILE   the module to load (default: the one built for the flavour)\n"
    "  --idle-logon S  close a line left at the logon prompts S seconds without a key\n"
    "                  (default 180; 0: never)\n"
    "  --idle S        close a logged-on caller's line after S seconds without a key\n"
    "                  (default 600; 0: never); a warning with a bell comes first\n"
    "  --idle-exempt-operators  holders of the SYSOP key are never cut for idling\n"
    "  --web-port N    web page and WebSocket port (default 8080); 0: none\n"
    "  --web-origin O  origins whose pages may open a line, e.g. https://bbs.example\n"
    "                  (comma-separated; * for any; default: the page's own origin)\n"
    "  --web-proxy A   addresses of reverse proxies whose X-Forwarded-For is believed\n"
    "  --web-root DIR  the page's files (default: web/ found beside the program)\n"
    "  --web-ping S    seconds between WebSocket pings (default 30); a client silent\n"
    "                  from one ping to the next is dropped\n"
    "  --log FILE      append the log to FILE, opened again on SIGHUP (default: stderr)\n"
    "  --charset C     what xterm-family terminals get of the BBS's CP437 texts: utf-8\n"
    "                  (default) or cp437 (the bytes); a caller sets their own with\n"
    "                  /TERM UTF-8 or /TERM CP437\n"
    "Stops cleanly on SIGINT or SIGTERM. Listens for the operator's commands on\n"
    "DIR/minibbs.sock (mode 0600).\n";

constexpr const char* kAdduserHelp =
    "usage: minibbs adduser [--data DIR] NAME [--keys K1,K2,...] [--ansi yes|no] [--password-stdin]\n"
    "                       [--ssh-key FILE]\n"
    "Creates an account. The password is asked for twice on the terminal, or read as\n"
    "one line from standard input with --password-stdin.\n"
    "  --data DIR        data directory (default ./var)\n"
    "  --keys K1,K2      the account's keys (default NORMAL); SYSOP makes an operator\n"
    "  --ansi yes|no     whether the caller wants ANSI colour (default yes)\n"
    "  --password-stdin  read the password from standard input\n"
    "  --ssh-key FILE    authorise the OpenSSH public key in FILE (id_ed25519.pub)\n"
    "                    to log on over ssh\n";

constexpr const char* kDeluserHelp =
    "usage: minibbs deluser [--data DIR] [--flavour F] [--module FILE] NAME\n"
    "Deletes an account; the module's account-deletion routine runs first. With a\n"
    "server running on the data directory the server does it: a caller on that\n"
    "account is hung up first (--flavour and --module are then the server's).\n"
    "  --data DIR      data directory (default ./var)\n"
    "  --flavour F     server, program or program-old (default server)\n"
    "  --module FILE   the module (default: the one built for the flavour)\n";

constexpr const char* kUsersHelp =
    "usage: minibbs users list   [--data DIR] [--key KEY]\n"
    "       minibbs users info   [--data DIR] NAME\n"
    "       minibbs users lock   [--data DIR] NAME\n"
    "       minibbs users unlock [--data DIR] NAME\n"
    "       minibbs users passwd [--data DIR] NAME [--password-stdin]\n"
    "       minibbs users keys   [--data DIR] NAME K1,K2,...\n"
    "       minibbs users rename [--data DIR] NAME NEW-NAME\n"
    "       minibbs users set    [--data DIR] NAME --ansi yes|no\n"
    "The accounts of a data directory (default ./var), with or without the server\n"
    "running on it.\n"
    "  list      one line per account: user-id, keys, and \"locked\" when it is;\n"
    "            --key KEY lists only the holders of KEY\n"
    "  info      the account's keys, colour, lock, password, and the data files that\n"
    "            hold a record of it\n"
    "  lock      logons to the account are refused (unlock lets them in again)\n"
    "  passwd    sets a new password, asked for as adduser asks\n"
    "  keys      sets the account's keys (replacing the old ones)\n"
    "  rename    gives the account a new user-id; its records in the data files\n"
    "            (the module's personal record among them) move along with it\n"
    "  set       --ansi yes|no switches the account's ANSI colour (a caller who is on\n"
    "            gets it at once)\n";

constexpr const char* kBackupHelp =
    "usage: minibbs backup [--data DIR] DEST\n"
    "Copies every data file of DIR (default ./var), and the ssh host key, into\n"
    "the directory DEST (made when missing; it must not hold copies already).\n"
    "Each copy is consistent and checked, also while the server runs and writes.\n";
constexpr const char* kWhoHelp =
    "usage: minibbs who [--data DIR]\n"
    "Lists who is on the server running on the data directory: line, user-id,\n"
    "where they are, how long they have typed nothing, and how they came in.\n"
    "  --data DIR      data directory (default ./var)\n";

std::optional<int> number(const std::string& s) {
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

// "K1,K2,..." into key names; false when one is empty or too long.
bool split_keys(const std::string& value, std::vector<std::string>* keys) {
  keys->clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string key = value.substr(start, comma - start);
    if (key.empty() || key.size() > 15) return false;
    keys->push_back(key);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The arguments each users action takes.
std::optional<Command> finish_users(Command cmd, const std::vector<std::string>& names,
                                    std::string* error) {
  if (cmd.action.empty()) {
    *error = std::string("users: which action?\n") + kUsersHelp;
    return std::nullopt;
  }
  const std::size_t wanted = cmd.action == "list" ? 0 : (cmd.action == "keys" || cmd.action == "rename") ? 2 : 1;
  if (names.size() != wanted) {
    static const char* const kWhat[] = {"no user-id", "one user-id", ""};
    const std::string what = cmd.action == "keys"     ? "a user-id and the keys K1,K2,..."
                             : cmd.action == "rename" ? "the user-id and the new user-id"
                                                      : kWhat[wanted];
    *error = "users " + cmd.action + ": takes " + what + "\n" + kUsersHelp;
    return std::nullopt;
  }
  if (wanted > 0) cmd.name = names[0];
  if (cmd.action == "rename") cmd.new_name = names[1];
  if (cmd.action == "set" && !cmd.ansi_given) {
    *error = std::string("users set: what to set? --ansi yes|no\n") + kUsersHelp;
    return std::nullopt;
  }
  if (cmd.action == "keys" && !split_keys(names[1], &cmd.keys)) {
    *error = "users keys: takes key names of 1 to 15 characters, comma-separated, not \"" + names[1] + "\"";
    return std::nullopt;
  }
  return cmd;
}

}  // namespace

std::string module_file_name(Flavour flavour) {
  return std::string("zapmod_") + flavour_name(flavour) + ".so";
}

std::optional<Command> parse_command(const std::vector<std::string>& args, std::string* error) {
  Command cmd;
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    if (args.empty()) {
      *error = std::string("a command is needed\n") + kUsage;
      return std::nullopt;
    }
    cmd.help = kUsage;
    return cmd;
  }
  const std::string& verb = args[0];
  const char* help = nullptr;
  if (verb == "serve") cmd.kind = Command::Kind::serve, help = kServeHelp;
  else if (verb == "adduser") cmd.kind = Command::Kind::adduser, help = kAdduserHelp;
  else if (verb == "deluser") cmd.kind = Command::Kind::deluser, help = kDeluserHelp;
  else if (verb == "users") cmd.kind = Command::Kind::users, help = kUsersHelp;
  else if (verb == "backup") cmd.kind = Command::Kind::backup, help = kBackupHelp;
  else if (verb == "who") cmd.kind = Command::Kind::who, help = kWhoHelp;
  else {
    *error = "unknown command \"" + verb + "\"\n" + kUsage;
    return std::nullopt;
  }
  const bool serve = cmd.kind == Command::Kind::serve;
  const bool adduser = cmd.kind == Command::Kind::adduser;
  const bool deluser = cmd.kind == Command::Kind::deluser;
  const bool users = cmd.kind == Command::Kind::users;
  std::size_t first = 1;
  if (users && args.size() > 1 && args[1].rfind("-", 0) != 0) {
    cmd.action = args[1];
    first = 2;
    static const char* const kActions[] = {"list", "info", "lock", "unlock", "passwd", "keys", "rename", "set"};
    if (std::find(std::begin(kActions), std::end(kActions), cmd.action) == std::end(kActions)) {
      *error = "users: unknown action \"" + cmd.action + "\"\n" + kUsersHelp;
      return std::nullopt;
    }
  }

  std::vector<std::string> names;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      Command h;
      h.help = help;
      return h;
    }
    // Options that take a value: "--opt VALUE" or "--opt=VALUE".
    std::string opt = a, value;
    bool has_value = false;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      opt = a.substr(0, a.find('='));
      value = a.substr(a.find('=') + 1);
      has_value = true;
    }
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) {
        *error = verb + ": " + opt + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    auto bad = [&](const std::string& what) {
      *error = verb + ": " + opt + " " + what + ", not \"" + value + "\"";
      return std::nullopt;
    };
    if (opt == "--data") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("needs a directory");
      cmd.serve.data_dir = value;
    } else if (serve && opt == "--bind") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("needs an address");
      cmd.serve.bind = value;
    } else if (serve && opt == "--port") {
      if (!take()) return std::nullopt;
      auto n = number(value);
      if (!n || *n < 1 || *n > 65535) return bad("takes a port number from 1 to 65535");
      cmd.serve.port = *n;
    } else if (serve && opt == "--ssh-port") {
      if (!take()) return std::nullopt;
      auto n = number(value);
      if (!n || *n < 0 || *n > 65535) return bad("takes a port number from 1 to 65535, or 0 for none");
      cmd.serve.ssh_port = *n;
    } else if (serve && opt == "--web-port") {
      if (!take()) return std::nullopt;
      auto n = number(value);
      if (!n || *n < 0 || *n > 65535) return bad("takes a port number from 1 to 65535, or 0 for none");
      cmd.serve.web_port = *n;
    } else if (serve && (opt == "--web-origin" || opt == "--web-proxy")) {
      if (!take()) return std::nullopt;
      auto& list = opt == "--web-origin" ? cmd.serve.web_origins : cmd.serve.web_proxies;
      for (std::size_t start = 0;;) {
        const std::size_t comma = value.find(',', start);
        const std::string item = value.substr(start, comma - start);
        if (item.empty()) return bad(opt == "--web-origin" ? "takes origins, comma-separated"
                                                          : "takes addresses, comma-separated");
        list.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (serve && opt == "--web-root") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("needs a directory");
      cmd.serve.web_root = value;
    } else if (serve && opt == "--web-ping") {
      if (!take()) return std::nullopt;
      auto n = number(value);
      if (!n || *n < 1 || *n > 3600) return bad("takes seconds from 1 to 3600");
      cmd.serve.web_ping_seconds = *n;
    } else if (adduser && opt == "--ssh-key") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("needs a file");
      cmd.ssh_key_file = value;
    } else if (serve && opt == "--channels") {
      if (!take()) return std::nullopt;
      auto n = number(value);
      if (!n || *n < 1 || *n > kMaxChannels)
        return bad("takes a number from 1 to " + std::to_string(kMaxChannels));
      cmd.serve.channels = *n;
    } else if (serve && opt == "--log") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("needs a file");
      cmd.serve.log_file = value;
    } else if ((serve || deluser) && opt == "--flavour") {
      if (!take()) return std::nullopt;
      auto f = flavour_of(value);
      if (!f) return bad("takes server, program or program-old");
      cmd.serve.flavour = *f;
    } else if ((serve || deluser) && opt == "--module") {
      if (!take()) return std::nullopt;
      if (value.empty()) return bad("needs a file");
      cmd.serve.module = value;
      cmd.module_given = true;
    } else if (serve && (opt == "--idle-logon" || opt == "--idle")) {
      if (!take()) return std::nullopt;
      auto n = number(value);
      if (!n || *n < 0 || *n > 86400) return bad("takes seconds from 0 (never) to 86400");
      (opt == "--idle" ? cmd.serve.idle.session : cmd.serve.idle.logon) = std::chrono::seconds(*n);
    } else if (serve && opt == "--charset") {
      if (!take()) return std::nullopt;
      if (value != "utf-8" && value != "cp437") return bad("takes utf-8 or cp437");
      cmd.serve.xterm_utf8 = value == "utf-8";
    } else if (serve && a == "--idle-exempt-operators") {
      cmd.serve.idle.exempt_operators = true;
    } else if (adduser && opt == "--keys") {
      if (!take()) return std::nullopt;
      if (!split_keys(value, &cmd.keys)) return bad("takes key names of 1 to 15 characters, comma-separated");
    } else if ((adduser || (users && cmd.action == "set")) && opt == "--ansi") {
      if (!take()) return std::nullopt;
      if (value != "yes" && value != "no") return bad("takes yes or no");
      cmd.ansi = value == "yes";
      cmd.ansi_given = true;
    } else if (users && cmd.action == "list" && opt == "--key") {
      if (!take()) return std::nullopt;
      if (value.empty() || value.size() > 15) return bad("takes a key name of 1 to 15 characters");
      cmd.key_filter = value;
    } else if ((adduser || (users && cmd.action == "passwd")) && a == "--password-stdin") {
      cmd.password_stdin = true;
    } else if (a.size() > 1 && a[0] == '-') {
      *error = verb + ": unknown option \"" + a + "\"\n" + help;
      return std::nullopt;
    } else {
      names.push_back(a);
    }
  }
  const bool who = cmd.kind == Command::Kind::who;
  if ((serve || who) && !names.empty()) {
    *error = verb + ": unexpected argument \"" + names[0] + "\"";
    return std::nullopt;
  }
  if (users) return finish_users(std::move(cmd), names, error);
  if (cmd.kind == Command::Kind::backup && names.size() != 1) {
    *error = std::string("backup: takes one destination directory\n") + kBackupHelp;
    return std::nullopt;
  }
  if (!serve && !who) {
    if (names.size() != 1) {
      *error = verb + (names.empty() ? ": the user-id is missing" : ": only one user-id, please");
      return std::nullopt;
    }
    if (cmd.kind == Command::Kind::backup) cmd.dest = names[0];
    else cmd.name = names[0];
  }
  return cmd;
}

}  // namespace minibbs::server
