// The control socket: <data dir>/minibbs.sock, a Unix stream socket (mode
// 0600, and only the server's own user or root is answered) through which
// the operator's commands reach a running server. One request line per
// connection, answered with "OK" or "ERROR <reason>" on the first line and
// any rows after it; then the server closes. Served without blocking: it has
// one descriptor of its own (an epoll set) for the server's loop to watch.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/channels/host.h"
#include "minibbs/shell/shell.h"
#include "minibbs/shell/throttle.h"

namespace minibbs::net {

inline constexpr const char* kControlSocketName = "minibbs.sock";
// A request longer than this is refused; so is a connection that sends it.
inline constexpr std::size_t kMaxControlRequest = 1024;
// Connections served at once; the oldest goes when one more arrives.
inline constexpr std::size_t kMaxControlClients = 8;

// What a request may act on, handed to the commands the program gives the
// loop (ServeOptions::control_commands).
struct ControlContext {
  Host& host;
  shell::BbsShell& shell;
  // An account change, for the log (who did it is "the operator's command").
  std::function<void(int channel, std::string_view user, std::string_view text)> log;
  shell::LogonThrottle& throttle;                             // the failed-logon blocks
  std::function<std::chrono::steady_clock::time_point()> now;  // the loop's clock
};

// What the requests do: "OK\n" plus rows, or "ERROR reason\n".
using ControlCommands = std::function<std::string(ControlContext& context, std::string_view request)>;

class ControlSocket {
 public:
  // Answers one request line (without its newline): "OK\n" plus rows, or
  // "ERROR reason\n".
  using Handler = std::function<std::string(std::string_view request)>;

  ControlSocket() = default;
  ~ControlSocket();  // closes everything and removes the socket file
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Listens on <dir>/minibbs.sock. A socket file left by a server that is
  // gone is replaced; one that a live server answers is not (false). False
  // with a message naming the file.
  bool open(const std::filesystem::path& dir, Handler handler, std::string* error);
  // Readable when a connection or a request is waiting.
  int fd() const { return epoll_fd_; }
  // Accepts, reads, answers and writes what is ready; never waits.
  void serve();

 private:
  struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool answered = false;
  };
  void accept_clients();
  void read_from(Client& c);
  void answer(Client& c, std::string reply);
  bool write_to(Client& c);  // false when done with the client
  void drop(std::size_t i);

  Handler handler_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  std::vector<Client> clients_;
};

// For the commands: sends one request to the server running on `dir` and
// returns its whole reply. nullopt when no server answers there (no socket,
// or nobody listening); an error message when one answered badly.
std::optional<std::string> ask_server(const std::filesystem::path& dir, std::string_view request,
                                      std::string* error);

}  // namespace minibbs::net
