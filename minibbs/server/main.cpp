// minibbs: serve the BBS, or add and delete accounts.
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "minibbs/host.h"
#include "minibbs/server/options.h"
#include "minibbs/server/passwords.h"
#include "minibbs/server/server.h"
#include "minibbs/server/shell.h"

namespace {

using namespace minibbs;
using namespace minibbs::server;

// The module built for the flavour: in the build's modules/ directory, found
// from the program's own place first, then where the build put it.
std::filesystem::path default_module(Flavour flavour) {
  const std::string file = module_file_name(flavour);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "modules" / file)) return dir / "modules" / file;
    }
  }
  return std::filesystem::path(MINIBBS_MODULE_DIR) / file;
}

// One line from the stream without its line end; false at end of input.
bool read_line(std::istream& in, std::string* line) {
  if (!std::getline(in, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Asks for the password twice on the terminal, without echo.
bool ask_password(std::string* password) {
  termios saved{};
  const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  auto echo = [&](bool on) {
    if (!tty) return;
    termios t = saved;
    if (!on) t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  };
  std::string again;
  std::cerr << "Password: " << std::flush;
  echo(false);
  bool ok = read_line(std::cin, password);
  std::cerr << "\nAgain: " << std::flush;
  ok = ok && read_line(std::cin, &again);
  echo(true);
  std::cerr << "\n";
  if (ok && *password != again) {
    std::cerr << "minibbs adduser: the two passwords differ\n";
    ok = false;
  }
  wipe(again);
  return ok;
}

HostOptions host_options(const Command& cmd) {
  HostOptions o;
  o.data_dir = cmd.serve.data_dir;
  o.channels = 1;
  o.flavour = cmd.serve.flavour;
  return o;
}

int adduser(const Command& cmd) {
  std::string password;
  if (cmd.password_stdin) {
    if (!read_line(std::cin, &password)) {
      std::cerr << "minibbs adduser: no password on standard input\n";
      return 2;
    }
  } else if (!ask_password(&password)) {
    return 1;
  }
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    std::cerr << "minibbs adduser: the password needs " << kMinPassword << " to " << kMaxPassword
              << " characters\n";
    wipe(password);
    return 2;
  }
  if (std::string fault = check_new_userid(cmd.name); !fault.empty()) {
    std::cerr << "minibbs adduser: \"" << cmd.name << "\": " << fault << "\n";
    wipe(password);
    return 2;
  }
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
    host.shut_down();
  } catch (const HostError& e) {
    std::cerr << "minibbs adduser: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "minibbs adduser: account \"" << cmd.name << "\" created\n";
  return 0;
}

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
  if (cmd->kind == Command::Kind::help) {
    std::cout << cmd->help;
    return 0;
  }
  if (sodium_init() < 0) {
    std::cerr << "minibbs: libsodium could not start\n";
    return 1;
  }
  switch (cmd->kind) {
    case Command::Kind::serve: {
      ServeOptions o = cmd->serve;
      if (!cmd->module_given) o.module = default_module(o.flavour);
      return serve(o);
    }
    case Command::Kind::adduser: return adduser(*cmd);
    case Command::Kind::deluser: return deluser(*cmd);
    case Command::Kind::help: break;
  }
  return 0;
}
