// The BBS server: one epoll loop over the listening sockets (telnet, ssh and
// the web port), the callers' connections, the password helper's results,
// the ssh handshake thread's results, the control socket and the signal
// pipe; the host, the module and every channel run on the loop's thread.
// Only password hashes (a helper process) and the ssh key exchange's costly
// steps (a thread of their own) are computed elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "minibbs/channels/host.h"
#include "minibbs/net/control_socket.h"
#include "minibbs/net/transport.h"

namespace minibbs::net {

struct ServeOptions {
  std::filesystem::path data_dir = "var";
  std::string bind = "127.0.0.1";
  int port = 2323;      // telnet (0: none, for the loop's in-process tests)
  int ssh_port = 2222;  // 0: no ssh
  // Also offer what older ssh clients have: SHA-1 signatures and key
  // exchange, CBC ciphers, HMAC-SHA1.
  bool ssh_legacy = false;
  int web_port = 8080;  // 0: no web page and WebSocket
  std::vector<std::string> web_origins;  // empty: the page's own origin
  std::vector<std::string> web_proxies;  // whose X-Forwarded-For is believed
  std::filesystem::path web_root;        // empty: found beside the program
  int web_ping_seconds = 30;
  int sign_ups_per_hour = 3;  // NEW accounts per address an hour; 0: no limit
  int channels = 16;
  // Connections on lines one address may hold at once (an IPv4 address, an
  // IPv6 /64), over telnet, ssh and the web together; 0: no limit.
  int max_per_address = 4;
  Flavour flavour = Flavour::server;
  std::filesystem::path module;  // empty: no module
  // Idle time-outs: 3 minutes at the logon prompts, 10 once logged on.
  IdleLimits idle{std::chrono::seconds(180), std::chrono::seconds(600), false};
  std::filesystem::path log_file;  // empty: the log goes to stderr
  bool xterm_utf8 = true;          // --charset: what xterm-family terminals get
  // What the control socket's requests do; empty: each is answered with an error.
  ControlCommands control_commands;
};

// Runs the BBS until SIGINT or SIGTERM. Returns the exit status: 0 after a
// clean shutdown, 1 when the host, the module, the ssh host key or a socket
// could not be set up (the reason is logged to stderr).
int serve(const ServeOptions& options);

}  // namespace minibbs::net
