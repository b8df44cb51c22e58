// The tables the command line is made from, shared by the parser
// (options.cpp) and the usage and --help texts (usage.cpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "minibbs/ops/options.h"

namespace minibbs::ops {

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

// The users actions: the user-ids each takes and what it does.
struct UsersAction {
  std::string_view name;
  unsigned scope;
  std::size_t names;          // arguments after the options
  std::string_view operands;  // as the usage shows them
  std::string_view takes;     // the error when the count is wrong: "takes ..."
  std::string_view about;
};

std::span<const CommandSpec> command_table();
const CommandSpec* command_named(std::string_view verb);
std::span<const UsersAction> users_actions();
const UsersAction* users_action_named(std::string_view name);

// On the command line a flavour's name is written with '-' for '_' ("program-old").
std::string flavour_shown(Flavour f);

}  // namespace minibbs::ops
