// The command line of the minibbs program: serve, adduser, deluser, users, backup, who.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "minibbs/net/server.h"

namespace minibbs::server {

struct Command {
  enum class Kind { serve, adduser, deluser, users, backup, who, help };
  Kind kind = Kind::help;
  std::string help;             // for Kind::help: the text to print
  ServeOptions serve;           // serve; deluser uses data_dir, flavour and module too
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
  std::string ssh_key_file;     // adduser: a public key file to authorise, or ""
};

// Parses the arguments after the program name. nullopt with a message that
// names the bad option or argument; the program then exits with status 2.
std::optional<Command> parse_command(const std::vector<std::string>& args, std::string* error);

// The module built for a flavour, found beside the program's build:
// <dir>/zapmod_<flavour>.so for the given module directory.
std::string module_file_name(Flavour flavour);

}  // namespace minibbs::server
