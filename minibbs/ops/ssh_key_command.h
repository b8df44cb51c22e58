// `minibbs users ssh-key add|list|remove NAME [FILE]`: the OpenSSH public
// keys that let an account log on over ssh without its password, and the
// key fingerprints the operator's tools show.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "minibbs/ops/options.h"
#include "minibbs/storage/accounts.h"

namespace minibbs::ops {

// "SHA256:..." as ssh-keygen -l shows it, for an authorized_keys line
// ("type base64 [comment]"); "" when the base64 part cannot be decoded.
std::string key_fingerprint(std::string_view key_line);
// "ssh-ed25519 SHA256:... comment": a key line as the tools show it.
std::string key_summary(std::string_view key_line);

// `minibbs host-keys`: each host key file of the data directory, its kind
// and fingerprint, on standard output (a key not made yet said so). 0, or 1
// when a key file cannot be read (the message names it).
int host_keys_command(const std::filesystem::path& data_dir);

// Runs the ssh-key action on the account `userid` of `store`; returns the
// exit status (0, 1 on a fault, 2 on bad input).
int ssh_key_command(const Command& cmd, storage::AccountStore& store, const std::string& userid);

}  // namespace minibbs::ops
