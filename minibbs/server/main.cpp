// minibbs: serve the BBS; add, delete and look after accounts; back up.
#include <signal.h>
#include <sodium.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "minibbs/accounts.h"
#include "minibbs/host.h"
#include "minibbs/server/backup.h"
#include "minibbs/server/options.h"
#include "minibbs/server/passwords.h"
#include "minibbs/server/server.h"
#include "minibbs/server/shell.h"
#include "minibbs/server/users_command.h"

namespace {

using namespace minibbs;
using namespace minibbs::server;

// The module built for the flavour: in the build's modules/ directory, found
// from the program's own place first; then where an install puts it beside
// the program (../lib/minibbs from bin/); then where the build put it.
std::filesystem::path default_module(Flavour flavour) {
  const std::string file = module_file_name(flavour);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Tries each directory from the program's own upwards and stops before the root, so /modules
    // itself is not tried. A program at /srv/bbs/bin/minibbs looks in /srv/bbs/bin/modules, then
    // /srv/bbs/modules, then /srv/modules.
    for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "modules" / file)) return dir / "modules" / file;
    }
    const auto installed = self.parent_path() / MINIBBS_INSTALLED_MODULE_DIR / file;
    if (std::filesystem::exists(installed, ec)) return installed.lexically_normal();
  }
  // Returned without a check that the file exists; a wrong path shows up later, when the caller's
  // load_module fails.
  return std::filesystem::path(MINIBBS_MODULE_DIR) / file;
}

// Options for the commands that open a Host briefly without serving callers: one channel is
// enough, and fields not set here keep their defaults.
HostOptions host_options(const Command& cmd) {
  HostOptions o;
  o.data_dir = cmd.serve.data_dir;
  o.channels = 1;
  o.flavour = cmd.serve.flavour;
  return o;
}

// Exits with 2 for a user-id that breaks the rules, 1 for a later failure, or whatever status
// read_new_password gives. The plaintext is hashed and wiped before the Host is opened.
int adduser(const Command& cmd) {
  // The user-id first, so nobody types a password for a name that cannot be had.
  if (std::string fault = check_new_userid(cmd.name); !fault.empty()) {
    std::cerr << "minibbs adduser: \"" << cmd.name << "\": " << fault << "\n";
    return 2;
  }
  {
    // An early look, so a taken name is refused before the password prompt. A missing accounts.db
    // is no error here and just skips the look. The block closes the store before the Host below
    // opens the data directory, and create_account's own result still decides.
    std::string error;
    const auto path = cmd.serve.data_dir / "accounts.db";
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
  std::string password;
  if (int status = read_new_password("adduser", cmd.password_stdin, &password); status != 0) return status;
  const std::string hash = hash_password(password);
  // Wiped before the hash is checked, so the failure path leaves no plaintext in this string
  // either.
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
    host.shut_down();
  } catch (const HostError& e) {
    std::cerr << "minibbs adduser: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "minibbs adduser: account \"" << cmd.name << "\" created\n";
  return 0;
}

// The module is loaded before the account is deleted, so a module that cannot be loaded ends the
// command with 1 and delete_account is not reached.
int deluser(const Command& cmd) {
  try {
    Host host(host_options(cmd));
    std::string error;
    const auto module = cmd.module_given ? cmd.serve.module : default_module(cmd.serve.flavour);
    if (!host.load_module(module, &error)) {
      std::cerr << "minibbs deluser: " << error << "\n";
      return 1;
    }
    if (!host.delete_account(cmd.name, &error)) {
      std::cerr << "minibbs deluser: " << error << "\n";
      return 1;
    }
    host.shut_down();
  } catch (const HostError& e) {
    std::cerr << "minibbs deluser: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "minibbs deluser: account \"" << cmd.name << "\" deleted\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto cmd = parse_command(args, &error);
  if (!cmd) {
    std::cerr << "minibbs: " << error << "\n";
    return 2;
  }
  // Answered before libsodium starts, so help works even where that fails. It goes to standard
  // output, while errors go to standard error.
  if (cmd->kind == Command::Kind::help) {
    std::cout << cmd->help;
    return 0;
  }
  // Must come before any command that hashes a password or draws random bytes. Only a negative
  // result is a failure: 1 means the library was already initialised.
  if (sodium_init() < 0) {
    std::cerr << "minibbs: libsodium could not start\n";
    return 1;
  }
  switch (cmd->kind) {
    case Command::Kind::serve: {
      // A copy, so the default module can be filled in; it outlives the server, which keeps only a
      // reference to it.
      ServeOptions o = cmd->serve;
      if (!cmd->module_given) o.module = default_module(o.flavour);
      // systemd's reload sends SIGHUP; it must never end the server.
      signal(SIGHUP, SIG_IGN);
      return serve(o);
    }
    case Command::Kind::adduser: return adduser(*cmd);
    case Command::Kind::deluser: return deluser(*cmd);
    case Command::Kind::users: return users_command(*cmd);
    case Command::Kind::backup: return backup_command(cmd->serve.data_dir, cmd->dest);
    case Command::Kind::help: break;
  }
  return 0;
}
