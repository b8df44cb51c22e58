// The telnet server: one thread, one poll loop over the listening socket,
// the callers' connections, the password workers' results and the signal
// pipe; the host, the module and every channel run on that thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "minibbs/host.h"

namespace minibbs::server {

struct ServeOptions {
  std::filesystem::path data_dir = "var";
  std::string bind = "127.0.0.1";
  int port = 2323;
  int channels = 16;
  Flavour flavour = Flavour::server;
  std::filesystem::path module;  // empty: no module
  // Idle time-outs: 3 minutes at the logon prompts, 10 once logged on.
  IdleLimits idle{std::chrono::seconds(180), std::chrono::seconds(600), false};
  std::filesystem::path log_file;  // empty: the log goes to stderr
};

// Output waiting for a caller beyond this is not kept: the caller is cut off.
inline constexpr std::size_t kOutputBound = 256 * 1024;
// Bytes read from one connection per loop turn, so no caller starves the others.
inline constexpr std::size_t kReadChunk = 4096;

// Runs the BBS until SIGINT or SIGTERM. Returns the exit status: 0 after a
// clean shutdown, 1 when the host, the module or the socket could not be set
// up (the reason is logged to stderr).
int serve(const ServeOptions& options);

}  // namespace minibbs::server
