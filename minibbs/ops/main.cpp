// minibbs: serve the BBS; add, delete and look after accounts; back up;
// list who is on.
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "minibbs/channels/host.h"
#include "minibbs/net/control_socket.h"
#include "minibbs/net/server.h"
#include "minibbs/net/ssh_keys.h"
#include "minibbs/ops/backup.h"
#include "minibbs/ops/control_commands.h"
#include "minibbs/ops/man_page.h"
#include "minibbs/ops/options.h"
#include "minibbs/ops/ssh_key_command.h"
#include "minibbs/ops/users_command.h"
#include "minibbs/shell/passwords.h"
#include "minibbs/shell/shell.h"
#include "minibbs/storage/accounts.h"
#include "minibbs/storage/data_dir.h"

namespace {

using namespace minibbs;
using namespace minibbs::net;
using namespace minibbs::ops;
using namespace minibbs::shell;
using namespace minibbs::storage;

// A notice is one line of the control socket's request, with room to spare.
constexpr std::size_t kMaxNoticeText = 900;

// The module built for the flavour: in the build's modules/ directory, found
// from the program's own place first; then where an install puts it beside
// the program (../lib/minibbs from bin/); then where the build put it.
std::filesystem::path default_module(Flavour flavour) {
  const std::string file = module_file_name(flavour);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "modules" / file)) return dir / "modules" / file;
    }
    const auto installed = self.parent_path() / MINIBBS_INSTALLED_MODULE_DIR / file;
    if (std::filesystem::exists(installed, ec)) return installed.lexically_normal();
  }
  return std::filesystem::path(MINIBBS_MODULE_DIR) / file;
}

HostOptions host_options(const Command& cmd) {
  HostOptions o;
  o.data_dir = cmd.serve.data_dir;
  o.channels = 1;
  o.flavour = cmd.serve.flavour;
  return o;
}

// False, said on stderr, when the command may not go on at the data
// directory: permission denied, an old one's leftovers, or none there when
// the command may not make one.
bool data_dir_ready(const Command& cmd, const char* me, bool may_create, const std::string& create_hint = "") {
  const std::string refusal =
      data_dir_refusal(cmd.serve.data_dir, may_create, cmd.data_named_by, create_hint, host_key_file_names());
  if (refusal.empty()) return true;
  std::cerr << "minibbs " << me << ": " << refusal << "\n";
  return false;
}

int adduser(const Command& cmd) {
  // The user-id first, so nobody types a password for a name that cannot be had.
  if (std::string fault = check_userid(cmd.name); !fault.empty()) {
    std::cerr << "minibbs adduser: \"" << cmd.name << "\": " << fault << "\n";
    return 2;
  }
  if (!data_dir_ready(cmd, "adduser", cmd.create, "--create makes a new one there")) return 1;
  if (std::string left = records_held(cmd.serve.data_dir, cmd.name); !left.empty()) {
    std::cerr << "minibbs adduser: an old account \"" << cmd.name << "\" still has records in " << left
              << ", which a new one would inherit: minibbs deluser " << cmd.name
              << " clears them, or choose another user-id\n";
    return 1;
  }
  {
    std::string error;
    const auto path = cmd.serve.data_dir / kAccountsFile;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      auto store = AccountStore::open(path, &error);
      if (!store) {
        std::cerr << "minibbs adduser: " << error << "\n";
        return 1;
      }
      if (auto taken = store->find(cmd.name)) {
        std::cerr << "minibbs adduser: the user-id \"" << taken->userid << "\" is taken\n";
        return 1;
      }
    }
  }
  std::vector<std::string> key_lines;
  if (cmd.ssh_key_file == kStandardInput && cmd.password_stdin) {
    std::cerr << "minibbs adduser: the key and the password cannot both come from standard input\n";
    return 2;
  }
  if (!cmd.ssh_key_file.empty()) {
    std::string error;
    key_lines = read_public_keys(cmd.ssh_key_file, &error);
    if (key_lines.empty()) {
      std::cerr << "minibbs adduser: " << error << "\n";
      return 2;
    }
  }
  std::string password;
  if (int status = read_new_password("adduser", cmd.password_stdin, &password); status != 0) return status;
  const std::string hash = hash_password(password);
  wipe(password);
  if (hash.empty()) {
    std::cerr << "minibbs adduser: the password could not be hashed (out of memory)\n";
    return 1;
  }
  try {
    Host host(host_options(cmd));
    std::string error;
    if (!host.create_account(cmd.name, cmd.keys, cmd.ansi, &error)) {
      std::cerr << "minibbs adduser: " << error << "\n";
      return 1;
    }
    if (!host.set_password_hash(cmd.name, hash)) {
      std::cerr << "minibbs adduser: the password of \"" << cmd.name << "\" could not be stored\n";
      return 1;
    }
    for (const auto& key_line : key_lines)
      if (!host.add_authorized_key(cmd.name, key_line, &error)) {
        std::cerr << "minibbs adduser: " << error << "\n";
        return 1;
      }
    host.shut_down();
  } catch (const HostError& e) {
    std::cerr << "minibbs adduser: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "minibbs adduser: account \"" << cmd.name << "\" created\n";
  // For the running server's log, as passwd and unlock leave a line there.
  return tell_server("minibbs adduser: ", cmd.serve.data_dir, "account " + cmd.name + " created") ? 0 : 1;
}

// Asks the server running on the data directory, if any. Returns the exit
// status when one answered (its reply told), nullopt when none runs there.
std::optional<int> through_server(const Command& cmd, const char* me, const std::string& request,
                                  std::string* reply_rows = nullptr) {
  std::string error;
  const auto reply = ask_server(cmd.serve.data_dir, request, &error);
  if (!reply) {
    if (error.empty()) return std::nullopt;
    std::cerr << "minibbs " << me << ": " << error << "\n";
    return 1;
  }
  const std::string first = reply->substr(0, reply->find('\n'));
  if (first.rfind("ERROR", 0) == 0) {
    std::cerr << "minibbs " << me << ": " << first.substr(first.size() > 6 ? 6 : first.size()) << "\n";
    return 1;
  }
  if (reply_rows) *reply_rows = reply->substr(std::min(reply->size(), first.size() + 1));
  else if (first.size() > 3) std::cerr << "minibbs " << me << ": " << first.substr(3) << "\n";
  return 0;
}

// Asks on the terminal whether to delete; without a terminal only --yes
// deletes. 0 to go on, else the exit status.
int confirm_deletion(const Command& cmd) {
  if (cmd.yes) return 0;
  if (!isatty(STDIN_FILENO)) {
    std::cerr << "minibbs deluser: standard input is not a terminal: give --yes to delete \"" << cmd.name
              << "\" without being asked\n";
    return 2;
  }
  std::cerr << "Delete the account \"" << cmd.name << "\" and its records in " << cmd.serve.data_dir.string()
            << "? This cannot be undone. [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  if (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes") return 0;
  std::cerr << "minibbs deluser: nothing deleted\n";
  return 1;
}

int deluser(const Command& cmd) {
  bool had_account = true;
  if (!data_dir_ready(cmd, "deluser", false)) return 1;
  if (int status = confirm_deletion(cmd); status != 0) return status;
  // A running server does it itself: it hangs the account's caller up first,
  // and its own module runs the account-deletion routine.
  if (auto status = through_server(cmd, "deluser", "deluser " + cmd.name)) return *status;
  try {
    Host host(host_options(cmd));
    std::string error;
    const auto module = cmd.module_given ? cmd.serve.module : default_module(cmd.serve.flavour);
    if (!host.load_module(module, &error)) {
      std::cerr << "minibbs deluser: " << error << "\n";
      return 1;
    }
    had_account = host.find_account(cmd.name).has_value();
    if (!host.delete_account(cmd.name, &error)) {
      std::cerr << "minibbs deluser: " << error << "\n";
      return 1;
    }
    host.shut_down();
  } catch (const HostError& e) {
    std::cerr << "minibbs deluser: " << e.what() << "\n";
    return 1;
  }
  if (!had_account) {
    std::cerr << "minibbs deluser: no account \"" << cmd.name << "\"; the records an old one left are cleared\n";
    return 0;
  }
  std::cerr << "minibbs deluser: account \"" << cmd.name << "\" deleted\n";
  return 0;
}

// What needs the running server: no server, no callers to tell or hang up.
int no_server(const Command& cmd, const char* me) {
  std::cerr << "minibbs " << me << ": no server is running on " << cmd.serve.data_dir.string() << "\n";
  return 1;
}

// False, said with the user, for a data directory this user may not use.
bool usable(const Command& cmd, const char* me) {
  return check_data_dir(cmd.serve.data_dir, host_key_file_names()).found != DataDirFound::unusable ||
         data_dir_ready(cmd, me, false);
}

int notice(const Command& cmd) {
  // One request line: no line breaks or other controls, and a bound.
  for (const char ch : cmd.text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      std::cerr << "minibbs notice: the text holds a control character (a line break?): one line of text, please\n";
      return 2;
    }
  if (cmd.text.size() > kMaxNoticeText) {
    std::cerr << "minibbs notice: the text is longer than " << kMaxNoticeText << " characters\n";
    return 2;
  }
  if (!usable(cmd, "notice")) return 1;
  auto status = through_server(cmd, "notice", "notice " + cmd.text);
  return status ? *status : no_server(cmd, "notice");
}

int hangup(const Command& cmd) {
  const bool line = cmd.text.find_first_not_of("0123456789") == std::string::npos;
  if (!line && !check_userid(cmd.text).empty()) {
    std::cerr << "minibbs hangup: \"" << cmd.text << "\" is neither a line number nor a user-id\n";
    return 2;
  }
  if (!usable(cmd, "hangup")) return 1;
  std::string error;
  const auto reply = ask_server(cmd.serve.data_dir, line ? "hangup " + cmd.text : "hangup-user " + cmd.text, &error);
  if (!reply) {
    if (error.empty()) return no_server(cmd, "hangup");
    std::cerr << "minibbs hangup: " << error << "\n";
    return 1;
  }
  const std::string first = reply->substr(0, reply->find('\n'));
  if (first.rfind("OK ", 0) != 0 || first == "OK not logged on") {
    std::cerr << "minibbs hangup: "
              << (first == "OK not logged on" ? "\"" + cmd.text + "\" is not logged on"
                                               : first.substr(std::min<std::size_t>(6, first.size())))
              << "\n";
    return 1;
  }
  std::cerr << "minibbs hangup: " << first.substr(3) << "\n";
  return 0;
}

// The server's rows, as the table callers see with /#, and where each came from.
int who(const Command& cmd) {
  // A directory this user may not use is said as such, with the user.
  if (check_data_dir(cmd.serve.data_dir, host_key_file_names()).found == DataDirFound::unusable && !data_dir_ready(cmd, "who", false))
    return 1;
  std::string rows;
  const auto status = through_server(cmd, "who", "who", &rows);
  if (!status) {
    std::cerr << "minibbs who: no server is running on " << cmd.serve.data_dir.string() << "\n";
    return 1;
  }
  if (*status != 0) return *status;
  std::vector<OnlineCaller> callers;
  std::size_t pos = 0;
  while (pos < rows.size()) {
    const std::size_t end = std::min(rows.find('\n', pos), rows.size());
    std::vector<std::string> f;
    for (std::size_t a = pos; a <= end;) {
      const std::size_t tab = std::min(rows.find('\t', a), end);
      f.push_back(rows.substr(a, tab - a));
      a = tab + 1;
    }
    pos = end + 1;
    if (f.size() < 6) continue;
    OnlineCaller o;
    o.line = std::atoi(f[0].c_str());
    o.userid = f[1] == "-" ? "" : f[1];
    o.where = f[2];
    o.idle = std::chrono::seconds(std::atol(f[3].c_str()));
    o.transport = f[4];
    o.terminal = f[5];
    if (f.size() > 6) o.address = f[6];
    callers.push_back(std::move(o));
  }
  std::string table = format_online(callers, /*with_addresses=*/true);
  std::cout << (table.rfind('\n', 0) == 0 ? table.substr(1) : table);
  if (callers.empty()) std::cout << "(nobody is on)\n";
  return 0;
}

// Every message starts "minibbs COMMAND: " ("minibbs users keys: ..."),
// those about no command in particular "minibbs: ".
std::string voiced(const std::string& error) {
  for (const char* verb : {"serve", "adduser", "deluser", "users", "backup", "restore", "who", "notice", "hangup"}) {
    const std::string v = verb;
    if (error.rfind(v, 0) == 0 && error.size() > v.size() && (error[v.size()] == ':' || error[v.size()] == ' '))
      return "minibbs " + error;
  }
  return "minibbs: " + error;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    std::cout << "minibbs " << MINIBBS_VERSION << "\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "--man") {  // for the build: minibbs(1)
    std::cout << man_page(MINIBBS_VERSION);
    return 0;
  }
  std::string error;
  auto cmd = parse_command(args, &error, config_search_from_environment());
  if (!cmd) {
    std::cerr << voiced(error) << "\n";
    return 2;
  }
  if (cmd->kind == Command::Kind::help) {
    std::cout << cmd->help;
    return 0;
  }
  make_new_files_private();  // data files, backups and the log: the owner's alone
  if (sodium_init() < 0) {
    std::cerr << "minibbs: libsodium could not start\n";
    return 1;
  }
  switch (cmd->kind) {
    case Command::Kind::serve: {
      ServeOptions o = cmd->serve;
      if (!cmd->module_given) o.module = default_module(o.flavour);
      o.control_commands = run_control_command;
      // systemd's reload sends SIGHUP; it must never end the server.
      signal(SIGHUP, SIG_IGN);
      return serve(o);
    }
    case Command::Kind::adduser: return adduser(*cmd);
    case Command::Kind::deluser: return deluser(*cmd);
    case Command::Kind::users: return users_command(*cmd);
    case Command::Kind::backup:
      if (!data_dir_ready(*cmd, "backup", false)) return 1;
      return backup_command(cmd->serve.data_dir, cmd->dest);
    case Command::Kind::restore:
      // A missing or broken directory is what a restore is for: only one
      // this user may not use is refused here.
      if (check_data_dir(cmd->serve.data_dir, host_key_file_names()).found == DataDirFound::unusable &&
          !data_dir_ready(*cmd, "restore", false))
        return 1;
      return restore_command(cmd->serve.data_dir, cmd->source);
    case Command::Kind::who: return who(*cmd);
    case Command::Kind::notice: return notice(*cmd);
    case Command::Kind::hangup: return hangup(*cmd);
    case Command::Kind::host_keys: return host_keys_command(cmd->serve.data_dir);
    case Command::Kind::help: break;
  }
  return 0;
}
