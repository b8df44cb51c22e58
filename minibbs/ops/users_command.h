// `minibbs users ...` (list, info, lock, unlock, passwd, keys, rename), and
// the password dialogue it shares with `minibbs adduser`.
#pragma once

#include <filesystem>
#include <string>

#include "minibbs/ops/options.h"

namespace minibbs::ops {

// Reads a new password for `command` ("adduser", "users passwd"): with
// `from_stdin` one line of standard input; else asked twice on the terminal
// without echo, the length rule checked before the second time. 0 when
// *password holds an acceptable one; else the exit status, the reason told
// on stderr.
int read_new_password(const std::string& command, bool from_stdin, std::string* password);

// Tells the server running on the data directory `dir`, if one is, of
// `request`; what it did ("hung up on line 2") is told on stderr after `me`
// unless `answered` is given (the caller then says it in its own words).
// False when one answered with an error (told as well), true also when none
// runs.
bool tell_server(const std::string& me, const std::filesystem::path& dir, const std::string& request,
                 bool* answered = nullptr);

// The module data files of `dir` that hold records keyed by `userid`,
// "ZAPMOD.DAT (1)"; "" for none (the generic database left out: modules keep
// their settings there under a user-id of their own choosing).
std::string records_held(const std::filesystem::path& dir, const std::string& userid);

// Runs a users action; returns the exit status (0, 1 on a fault, 2 on bad input).
int users_command(const Command& cmd);

}  // namespace minibbs::ops
