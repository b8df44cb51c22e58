// The server's start, before the loop: the log, the descriptor limit, the
// password helper and the host, the data directory's lock, the module, the
// ssh and web listeners. The signals, ports and epoll set: server.cpp.
#include "minibbs/net/server_loop.h"

#include <netdb.h>
#include <sys/resource.h>

#include <iostream>

#include "minibbs/net/ssh_keys.h"
#include "minibbs/net/ssh_transport.h"
#include "minibbs/net/web_listener.h"
#include "minibbs/storage/data_dir.h"

namespace minibbs::net {

using namespace minibbs::storage;
using namespace minibbs::shell;
namespace {

// Descriptors an ssh connection holds: its socket and libssh's duplicate.
constexpr rlim_t kSshDescriptors = 2;
// Descriptors the server holds besides the lines': the listening sockets, the
// signal pipe, the workers' eventfd, the standard streams, three SQLite files
// with their logs, the spare slots of callers told the lines are busy, and
// the sockets closing gently.
constexpr rlim_t kSpareDescriptors = 24 + kSshDescriptors * kBusySlots + LingeringCloses::kMaxLingering;

// Raises the soft descriptor limit to what the lines need when the hard
// limit allows. Without enough, accept would fail on every turn: the loop
// would spin and new callers would wait unanswered. False with a message.
bool enough_descriptors(int channels, bool ssh, std::string* error) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return true;  // nothing known: go on
  const rlim_t need = (ssh ? kSshDescriptors : 1) * rlim_t(channels) + kSpareDescriptors;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < need) {
    rlimit raised = r;
    raised.rlim_cur = (r.rlim_max == RLIM_INFINITY || r.rlim_max >= need) ? need : r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < need) {
    *error = std::to_string(channels) + " lines need " + std::to_string(need) +
             " file descriptors, but the limit is " + std::to_string(r.rlim_cur) +
             " (ulimit -n); give fewer --channels or raise the limit";
    return false;
  }
  return true;
}

// What the listeners will need, checked before the data directory and the
// host key are made: an address that can be bound, and a port for each.
bool listeners_possible(const ServeOptions& o, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int r = getaddrinfo(o.bind.c_str(), "0", &hints, &found); r != 0) {
    *error = "cannot use bind address \"" + o.bind + "\": " + gai_strerror(r) +
             " (--bind takes a numeric IPv4 or IPv6 address, such as 0.0.0.0 or ::)";
    return false;
  }
  freeaddrinfo(found);
  const std::pair<const char*, int> ports[] = {{"telnet", o.port}, {"ssh", o.ssh_port}, {"web", o.web_port}};
  for (std::size_t a = 0; a < std::size(ports); ++a)
    for (std::size_t b = a + 1; b < std::size(ports); ++b)
      if (ports[a].second > 0 && ports[a].second == ports[b].second) {
        *error = std::string(ports[a].first) + " and " + ports[b].first + " are both given port " +
                 std::to_string(ports[a].second) + ": each needs a port of its own";
        return false;
      }
  return true;
}

}  // namespace

bool Server::open_log() {
  if (!options_.log_file.empty()) {
    if (std::string error; !server_log().open(options_.log_file, &error)) {
      std::cerr << "minibbs serve: " << error << "\n";
      return false;
    }
  }
  // First, so every run in the log says which program wrote what follows.
  log_line(std::string("minibbs ") + MINIBBS_VERSION + " starting on the data directory " + options_.data_dir.string());
  if (std::string error; !listeners_possible(options_, &error)) {
    log_line(error, LogLevel::error);
    return false;
  }
  // A fresh directory is made; one this user may not use, or what is left
  // of one whose accounts.db is gone, is refused (its records would go to
  // whoever signs up under an old name).
  if (std::string refusal = data_dir_refusal(options_.data_dir, true, "", "", host_key_file_names());
      !refusal.empty()) {
    log_line(refusal, LogLevel::error);
    return false;
  }
  if (std::string error; !enough_descriptors(options_.channels, options_.ssh_port > 0, &error)) {
    log_line(error, LogLevel::error);
    return false;
  }
  // Accounts and their password hashes are private whatever the umask: the
  // new files from the umask, the ones already there tightened (and said so).
  make_new_files_private();
  for (const auto& change : tighten_private_dir(options_.data_dir, host_key_file_names()))
    log_line(change, LogLevel::warning);
  return true;
}

bool Server::start_host() {
  // First, while this process is small and has no other thread: the
  // password helper is forked from it.
  workers_ = std::make_unique<PasswordWorker>(2);
  try {
    HostOptions ho;
    ho.data_dir = options_.data_dir;
    ho.channels = options_.channels;
    ho.flavour = options_.flavour;
    ho.clock = &clock_;
    ho.idle = options_.idle;
    ho.xterm_utf8 = options_.xterm_utf8;
    ho.log = [](std::string_view line) { log_line(line, LogLevel::warning); };
    ho.event = [](int channel, std::string_view user, std::string_view text) {
      server_log().write({LogLevel::info, channel, user, text});
    };
    ho.fault = [](int channel, std::string_view user, std::string_view text) {
      server_log().write({LogLevel::error, channel, user, text});
    };
    host_ = std::make_unique<Host>(std::move(ho));
  } catch (const HostError& e) {
    log_line(e.what(), LogLevel::error);
    return false;
  }
  return true;
}

bool Server::lock_data_dir() {
  // After the host opened the files, so a directory it cannot use is named for that.
  if (std::string error; !(data_lock_ = DataDirLock::take(options_.data_dir, &error))) {
    log_line(error, LogLevel::error);
    return false;
  }
  return true;
}

bool Server::load_module() {
  if (options_.module.empty()) return true;
  std::string error;
  if (!host_->load_module(options_.module, &error)) {
    log_line(error, LogLevel::error);
    return false;
  }
  log_line("module " + options_.module.string() + " loaded: \"" + host_->module_title() + "\"");
  return true;
}

bool Server::open_protocols() {
  if (options_.ssh_port > 0) {
    std::string error;
    ssh_ = SshListener::open(options_.data_dir, options_.ssh_legacy, &error);
    if (!ssh_) {
      log_line(error, LogLevel::error);
      return false;
    }
    for (const auto& key : ssh_->host_keys()) log_line("ssh host key " + key.file.string() + ": " + key.fingerprint);
    if (options_.ssh_legacy)
      log_line("ssh: legacy algorithms offered too (ssh-rsa, diffie-hellman-group14-sha1, aes-cbc, hmac-sha1)",
               LogLevel::warning);
  }
  if (options_.web_port > 0) {
    web_ = std::make_unique<WebListener>(options_);
    web_->on_refused([this](const std::string& address, std::string_view reason) {
      return summarise(address, reason);
    });
  }
  return true;
}

}  // namespace minibbs::net
