// The load test's generator: N telnet callers on 127.0.0.1 who log on and
// then type at a steady rate, each keystroke timed from its send to its echo.
// Single-threaded, epoll. Bounded: at most 4096 callers, and it gives up by
// itself at --max-seconds whatever happens.
//
//   bench_load --port P --callers N --seconds T [--mode bbs|echo]
//              [--prefix L --password PW] [--burst-logons K --burst-prefix B]
//              [--server-pid PID] [--settle S] [--json FILE] [--cdf FILE] [--label NAME]
//              [--burst-share F] [--transport telnet|ssh|web] [--user NAME --key FILE]
//              [--server-tree] [--procs K]
//
// bbs mode: each caller answers "User-ID: " and "Password: ", waits for the
// top menu's "Your choice: ", and types at the top menu; the answer to each
// Enter is read up to the next "Your choice: ". echo mode: no logon; every
// byte comes straight back. Keystrokes are letters and spaces at --rate a
// second, an Enter every 30-50 characters, and now and then (--burst-share
// of the writes, 0.02) 20 characters in one write (the rate stays the same
// on average). Only letters and spaces
// are timed. With --burst-logons, K more callers log on half-way through;
// the figures of the others while those logons run are reported apart.
//
// --transport ssh: the callers (and the burst) come by ssh to --port with
// libssh's client in non-blocking mode: key exchange, password, a pty and a
// shell, then the same typing; the server puts an ssh caller straight at
// the top menu. The burst's ssh logons run in a child process. With --key,
// the callers log on with that private key instead of the password; with
// --user, all as that one user (OpenSSH's sshd, whose users are the
// machine's). In echo mode an ssh caller types as soon as its shell is open.
//
// --procs K: the callers (and the burst's logons) are split over K child
// processes, each with its own epoll loop, so one caller's echo does not
// wait behind the others' client work (over ssh, as costly as the server's)
// in one process; the parent starts each phase in all of them at once and
// reports their samples pooled (bench/load_procs.h).
//
// --server-tree: the server's CPU and memory are those of --server-pid and
// every process under it, summed (sshd: one or two processes per caller).
//
// --transport web: the callers speak to the web port as a browser's page does:
// a WebSocket upgrade to /ws with the "telnet" subprotocol, then each write a
// masked binary frame and each frame's payload read as the telnet stream.
#include <arpa/inet.h>
#include <dirent.h>
#include <libssh/libssh.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/load_procs.h"

namespace {

using bench_load::ns_t;
ns_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
constexpr ns_t kSecond = 1000000000;

struct Options {
  int port = 0;
  int callers = 0;
  double seconds = 30;
  double rate = 10;
  bool bbs = true;
  std::string prefix = "LOAD";
  std::string password = "loadtest";
  int burst = 0;
  std::string burst_prefix = "BURST";
  int server_pid = 0;
  double settle = 7;
  double max_seconds = 0;  // 0: derived
  std::string json, cdf, label = "run";
  unsigned seed = 1;
  double burst_share = 0.02;  // of the sends that are 20 characters at once
  bool ssh = false;
  bool web = false;  // WebSocket to /ws instead of telnet
  std::string user;      // ssh: every caller logs on as this user
  std::string key_file;  // ssh: public-key logon with this private key
  ssh_key key = nullptr;
  bool server_tree = false;
  int procs = 1;            // generator processes the callers are split over
  int first = 0;            // the first caller's number (prefix + 4 digits)
  int burst_first = 0;      // the same for the burst's callers
  int logons_in_flight = 32;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_load: %s\n", what.c_str());
  std::exit(1);
}

enum class Stage { connecting, userid, password, prompt, ready, failed };
// The steps of an ssh caller's logon, each repeated while libssh says "again".
enum class SshStep { connect, auth, open, pty, shell, done };

struct Pending {
  ns_t sent;
  char expect;  // 0: an Enter's answer, read up to the prompt (bbs)
  bool timed;   // letters and spaces are; the bytes of an Enter are not
};

struct Caller {
  int fd = -1;
  ssh_session ssh = nullptr;
  ssh_channel channel = nullptr;
  SshStep step = SshStep::connect;
  std::string userid;
  bool burst = false;
  Stage stage = Stage::connecting;
  std::string text;  // stripped text since the last logon step
  ns_t logon_started = 0, logon_done = 0;
  // telnet stripping
  int tstate = 0;  // 0 data, 1 IAC, 2 IAC+verb, 3 SB, 4 SB IAC
  // typing
  ns_t next_send = 0;
  int line_left = 0;
  int word_left = 0;
  std::deque<Pending> pending;
  std::size_t prompt_match = 0;  // bytes of the prompt matched while reading an Enter's answer
  // WebSocket (--transport web): the upgrade answered yet, and received bytes not yet a whole frame.
  bool ws_open = false;
  std::string ws_in;
};

const std::string kPrompt = "Your choice: ";

struct ProcSample {
  double cpu_s = 0;
  long rss_kib = 0, hwm_kib = 0;
  long pss_kib = -1;  // --server-tree only: shared pages split between the processes sharing them
};

ProcSample sample_process(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = all.rfind(')');
  if (close_paren != std::string::npos) {
    std::istringstream in(all.substr(close_paren + 2));
    std::string f;
    std::vector<std::string> fields;
    while (in >> f) fields.push_back(f);
    // after ")": state is field 3; utime 14 and stime 15 are at 11 and 12 here
    if (fields.size() > 12)
      s.cpu_s = double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::atol(line.c_str() + 6);
  }
  return s;
}

// This process's own CPU time, user and system.
double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The pid and every process under it, from /proc's parent links.
std::vector<int> process_tree(int root) {
  std::vector<std::pair<int, int>> parent_of;  // (pid, ppid)
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close_paren = all.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream in(all.substr(close_paren + 2));
      std::string state;
      int ppid = 0;
      in >> state >> ppid;
      parent_of.emplace_back(pid, ppid);
    }
    closedir(d);
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : parent_of)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

// Summed over the tree; the peak is the sum of each process's own peak.
// CPU from schedstat (nanoseconds): /proc/PID/stat's clock ticks, cut off
// per process, lose up to a tick for each of hundreds of small processes.
// Memory also as PSS, which does not count a shared page once per process.
ProcSample sample_tree(int root) {
  ProcSample sum;
  sum.pss_kib = 0;
  if (root <= 0) return sum;
  for (int pid : process_tree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const ProcSample s = sample_process(pid);
    sum.rss_kib += s.rss_kib;
    sum.hwm_kib += s.hwm_kib;
    std::ifstream schedstat(dir + "/schedstat");
    double on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) sum.cpu_s += on_cpu_ns / 1e9;
    // A process that ended in between has its time in its parent's count of
    // waited-for children (cutime, cstime), or the sum would drop.
    std::ifstream stat(dir + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (const auto close_paren = all.rfind(')'); close_paren != std::string::npos) {
      std::istringstream in(all.substr(close_paren + 2));
      std::vector<std::string> fields;
      for (std::string f; in >> f;) fields.push_back(f);
      if (fields.size() > 14)
        sum.cpu_s += double(std::stoll(fields[13]) + std::stoll(fields[14])) / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream rollup(dir + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind("Pss:", 0) == 0) sum.pss_kib += std::atol(line.c_str() + 4);
  }
  return sum;
}

class Load {
 public:
  explicit Load(const Options& o) : o_(o), rng_(o.seed) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1 failed");
  }
  // Opens every caller and waits until all are logged on (or failed).
  void logon_all(ns_t give_up);
  int ready() const { return ready_; }
  int failed() const { return failed_; }
  // Runs the loop until `until`: opens callers while few logons are in
  // flight, sends what is due (when typing), reads what arrives.
  void pump(ns_t until, bool typing);
  // One typing phase of o_.seconds from t0; with `burst`, o_.burst more
  // callers log on half-way through.
  bench_load::PhaseFigures type_phase(ns_t t0, bool burst);
  void hang_up();

 private:
  void open_caller(Caller& c);
  void open_ssh_caller(Caller& c);
  void ssh_logon_step(Caller& c);
  void ssh_readable(Caller& c, ns_t t);
  void lost(Caller& c, const char* why);
  void on_readable(Caller& c, ns_t t);
  void logon_text(Caller& c);
  void send_bytes(Caller& c, const std::string& b);
  void send_raw(Caller& c, const std::string& b);
  void stream(Caller& c, const uint8_t* bytes, std::size_t n, ns_t t);
  bool web_frames(Caller& c, const uint8_t* bytes, std::size_t n, ns_t t);
  void type(Caller& c);
  void on_byte(Caller& c, uint8_t b, ns_t t);
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  const Options& o_;
  std::mt19937 rng_;
  int ep_ = -1;
  std::vector<std::unique_ptr<Caller>> callers_;
  int connecting_ = 0;     // opened, not yet logged on
  std::size_t next_open_ = 0;
  int ready_ = 0, failed_ = 0;
  bool typing_ = false;
  ns_t burst_from_ = 0, burst_to_ = 0;
  std::vector<bench_load::Sample> samples_;
  pid_t burst_child_ = 0;  // ssh: the process that runs the burst's logons
  long stray_ = 0, keys_sent_ = 0, bursts_ = 0, writes_ = 0;
};

void Load::open_caller(Caller& c) {
  if (o_.ssh) {
    open_ssh_caller(c);
    return;
  }
  // A WebSocket caller connects before it goes non-blocking: the upgrade
  // request is its first write.
  c.fd = socket(AF_INET, SOCK_STREAM | (o_.web ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
  if (c.fd < 0) die(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(o_.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    die(std::string("connect: ") + std::strerror(errno));
  if (o_.web) {
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    send_raw(c, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o_.port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Protocol: telnet\r\n\r\n");
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &c;
  epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  c.logon_started = now_ns();
  c.stage = o_.bbs ? Stage::userid : Stage::ready;
  if (o_.bbs) {
    ++connecting_;
  } else {
    ++ready_;
  }
}

void Load::open_ssh_caller(Caller& c) {
  c.ssh = ssh_new();
  if (!c.ssh) die("ssh_new failed");
  const unsigned port = unsigned(o_.port);
  bool no = false;
  int quiet = SSH_LOG_NOLOG;
  ssh_options_set(c.ssh, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(c.ssh, SSH_OPTIONS_PORT, &port);
  ssh_options_set(c.ssh, SSH_OPTIONS_USER, o_.user.empty() ? c.userid.c_str() : o_.user.c_str());
  ssh_options_set(c.ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(c.ssh, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
  ssh_options_set(c.ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_set_blocking(c.ssh, 0);
  c.step = SshStep::connect;
  c.stage = Stage::prompt;  // after the shell: the top menu's prompt
  c.logon_started = now_ns();
  ++connecting_;
  ssh_logon_step(c);
}

void Load::lost(Caller& c, const char* why) {
  if (c.stage == Stage::failed) return;
  std::fprintf(stderr, "bench_load: %s: %s%s%s\n", c.userid.c_str(), why, c.ssh ? ": " : "",
               c.ssh ? ssh_get_error(c.ssh) : "");
  if (c.stage == Stage::ready) --ready_; else --connecting_;
  ++failed_;
  c.stage = Stage::failed;
  if (c.fd >= 0) epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.fd = -1;
}

// Takes the ssh logon as far as it goes now; watched on epoll once connected.
void Load::ssh_logon_step(Caller& c) {
  for (;;) {
    int r = SSH_OK;
    switch (c.step) {
      case SshStep::connect:
        r = ssh_connect(c.ssh);
        if (r == SSH_OK && c.fd < 0) {
          c.fd = ssh_get_fd(c.ssh);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.ptr = &c;
          epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        }
        break;
      case SshStep::auth:
        r = o_.key ? ssh_userauth_publickey(c.ssh, nullptr, o_.key)
                   : ssh_userauth_password(c.ssh, nullptr, o_.password.c_str());
        if (r == SSH_AUTH_AGAIN) return;
        if (r != SSH_AUTH_SUCCESS) return lost(c, o_.key ? "key refused" : "password refused");
        r = SSH_OK;
        break;
      case SshStep::open:
        if (!c.channel) c.channel = ssh_channel_new(c.ssh);
        r = ssh_channel_open_session(c.channel);
        break;
      case SshStep::pty:
        r = ssh_channel_request_pty_size(c.channel, "xterm", 80, 24);
        break;
      case SshStep::shell:
        r = ssh_channel_request_shell(c.channel);
        break;
      case SshStep::done:
        return;
    }
    if (r == SSH_AGAIN) return;
    if (r != SSH_OK) return lost(c, "ssh logon failed");
    c.step = SshStep(int(c.step) + 1);
    if (c.step == SshStep::done) {
      if (!o_.bbs) {  // echo: no menu to wait for
        c.stage = Stage::ready;
        c.logon_done = now_ns();
        --connecting_;
        ++ready_;
      }
      return;
    }
  }
}

void Load::ssh_readable(Caller& c, ns_t t) {
  if (c.step != SshStep::done) {
    ssh_logon_step(c);
    if (c.step != SshStep::done) return;
  }
  char buf[8192];
  for (;;) {
    const int n = ssh_channel_read_nonblocking(c.channel, buf, sizeof buf, 0);
    if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(c.channel))) return lost(c, "the server closed the channel");
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) on_byte(c, uint8_t(buf[i]), t);
    if (c.stage != Stage::ready && c.stage != Stage::failed) logon_text(c);
    if (n < int(sizeof buf)) return;  // libssh has no more: another read would only poll
  }
}

void Load::send_bytes(Caller& c, const std::string& b) {
  if (c.ssh) {
    if (ssh_channel_write(c.channel, b.data(), uint32_t(b.size())) != int(b.size()))
      die("an ssh write to the server was short or failed: " + std::string(ssh_get_error(c.ssh)));
    if (ssh_blocking_flush(c.ssh, 0) == SSH_ERROR) die("an ssh flush failed: " + std::string(ssh_get_error(c.ssh)));
    return;
  }
  if (!o_.web) return send_raw(c, b);
  // One masked binary frame (client frames must be masked).
  static constexpr uint8_t kMask[4] = {0x3a, 0x91, 0x5c, 0x07};
  std::string f(1, char(0x82));
  if (b.size() < 126) {
    f += char(0x80 | b.size());
  } else {
    f += char(0x80 | 126);
    f += char(b.size() >> 8);
    f += char(b.size() & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < b.size(); ++i) f += char(uint8_t(b[i]) ^ kMask[i & 3]);
  send_raw(c, f);
}

void Load::send_raw(Caller& c, const std::string& b) {
  const ssize_t n = send(c.fd, b.data(), b.size(), MSG_NOSIGNAL);
  if (n != ssize_t(b.size())) die("a send to the server was short or failed: " + std::string(std::strerror(errno)));
}

void Load::logon_text(Caller& c) {
  auto done = [&](Stage next) {
    c.stage = next;
    c.text.clear();
  };
  if (c.text.find("busy") != std::string::npos || c.text.find("failed") != std::string::npos ||
      c.text.find("Wrong") != std::string::npos || c.text.find("incorrect") != std::string::npos) {
    std::fprintf(stderr, "bench_load: %s was refused: %s\n", c.userid.c_str(), c.text.c_str());
    done(Stage::failed);
    --connecting_;
    ++failed_;
    return;
  }
  if (c.stage == Stage::userid && c.text.find("User-ID: ") != std::string::npos) {
    done(Stage::password);
    send_bytes(c, c.userid + "\r\n");
  } else if (c.stage == Stage::password && c.text.find("Password: ") != std::string::npos) {
    done(Stage::prompt);
    send_bytes(c, o_.password + "\r\n");
  } else if (c.stage == Stage::prompt && c.text.find(kPrompt) != std::string::npos) {
    done(Stage::ready);
    c.logon_done = now_ns();
    --connecting_;
    ++ready_;
  }
}

void Load::on_byte(Caller& c, uint8_t b, ns_t t) {
  if (c.stage != Stage::ready) {
    if (b != 0) c.text += char(b);
    if (c.text.size() > 8192) c.text.erase(0, 4096);
    return;
  }
  if (!typing_ || c.pending.empty()) return;  // output before typing began, or unasked-for
  Pending& p = c.pending.front();
  if (p.expect == 0) {
    // An Enter: its answer runs up to the next prompt.
    if (b == uint8_t(kPrompt[c.prompt_match])) {
      if (++c.prompt_match == kPrompt.size()) {
        c.prompt_match = 0;
        c.pending.pop_front();
      }
    } else {
      c.prompt_match = b == uint8_t(kPrompt[0]) ? 1 : 0;
    }
    return;
  }
  if (b != uint8_t(p.expect)) {
    ++stray_;
    return;
  }
  if (!p.timed) {
    c.pending.pop_front();
    return;
  }
  samples_.push_back({p.sent, double(t - p.sent) / 1000.0, c.burst});
  c.pending.pop_front();
}

// The telnet stream from the server: negotiation and subnegotiation skipped.
void Load::stream(Caller& c, const uint8_t* bytes, std::size_t n, ns_t t) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    if (!o_.bbs) {
      on_byte(c, b, t);
      continue;
    }
    switch (c.tstate) {  // telnet: negotiation and subnegotiation are skipped
      case 0:
        if (b == 255) c.tstate = 1; else on_byte(c, b, t);
        break;
      case 1:
        if (b == 255) { on_byte(c, b, t); c.tstate = 0; }
        else if (b >= 251 && b <= 254) c.tstate = 2;
        else if (b == 250) c.tstate = 3;
        else c.tstate = 0;
        break;
      case 2: c.tstate = 0; break;
      case 3: if (b == 255) c.tstate = 4; break;
      case 4: c.tstate = (b == 240) ? 0 : 3; break;
    }
  }
}

// WebSocket bytes: the upgrade's answer, then whole frames; their payload is
// the telnet stream. A close from the server ends the run.
bool Load::web_frames(Caller& c, const uint8_t* bytes, std::size_t n, ns_t t) {
  c.ws_in.append(reinterpret_cast<const char*>(bytes), n);
  if (!c.ws_open) {
    const std::size_t end = c.ws_in.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    if (c.ws_in.compare(0, 12, "HTTP/1.1 101") != 0)
      die("the web port refused the upgrade: " + c.ws_in.substr(0, c.ws_in.find("\r\n")));
    c.ws_open = true;
    c.ws_in.erase(0, end + 4);
  }
  std::size_t at = 0;
  for (;;) {
    if (c.ws_in.size() - at < 2) break;
    const uint8_t b0 = uint8_t(c.ws_in[at]), b1 = uint8_t(c.ws_in[at + 1]);
    uint64_t len = b1 & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (c.ws_in.size() - at < 4) break;
      len = uint64_t(uint8_t(c.ws_in[at + 2])) << 8 | uint8_t(c.ws_in[at + 3]);
      head = 4;
    } else if (len == 127) {
      if (c.ws_in.size() - at < 10) break;
      len = 0;
      for (std::size_t k = 2; k < 10; ++k) len = len << 8 | uint8_t(c.ws_in[at + k]);
      head = 10;
    }
    if (c.ws_in.size() - at - head < len) break;
    const auto* payload = reinterpret_cast<const uint8_t*>(c.ws_in.data() + at + head);
    const uint8_t opcode = b0 & 0x0F;
    if (opcode == 8) die("the server closed " + c.userid + "'s WebSocket");
    if (opcode == 9) send_raw(c, std::string("\x8a\x80\0\0\0\0", 6));  // pong, empty
    if (opcode <= 2) stream(c, payload, std::size_t(len), t);
    at += head + std::size_t(len);
  }
  c.ws_in.erase(0, at);
  return true;
}

void Load::on_readable(Caller& c, ns_t t) {
  if (c.ssh) {
    ssh_readable(c, t);
    return;
  }
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      if (c.stage != Stage::failed) {
        std::fprintf(stderr, "bench_load: the server closed %s's connection\n", c.userid.c_str());
        if (c.stage == Stage::ready) --ready_; else --connecting_;
        ++failed_;
        c.stage = Stage::failed;
      }
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
      c.fd = -1;
      return;
    }
    if (o_.web) {
      if (!web_frames(c, buf, std::size_t(n), t)) return;
    } else {
      stream(c, buf, std::size_t(n), t);
    }
    if (c.stage != Stage::ready && c.stage != Stage::failed) logon_text(c);
  }
}

// Sends what is due for one caller: one keystroke, or now and then twenty.
// Each write is timed from when it is made, not from the start of the pass:
// an earlier caller's write (over ssh, its encryption) is not counted here.
void Load::type(Caller& c) {
  const ns_t t = now_ns();
  const int count = std::uniform_real_distribution<double>(0, 1)(rng_) < o_.burst_share ? 20 : 1;
  if (count > 1) ++bursts_;
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (c.line_left <= 0) {
      out += o_.ssh ? "\r" : "\r\n";  // a terminal's Enter over ssh is CR alone
      if (o_.bbs) {
        c.pending.push_back({t, 0, false});
      } else {
        c.pending.push_back({t, '\r', false});
        c.pending.push_back({t, '\n', false});
      }
      c.line_left = pick(30, 50);
      c.word_left = pick(2, 8);
      continue;
    }
    char ch;
    if (c.word_left == 0) {
      ch = ' ';
      c.word_left = pick(2, 8);
    } else {
      ch = char('a' + pick(0, 25));
      --c.word_left;
    }
    --c.line_left;
    out += ch;
    c.pending.push_back({t, ch, true});
    ++keys_sent_;
  }
  send_bytes(c, out);
  ++writes_;
  c.next_send += ns_t(double(count) * double(kSecond) / o_.rate);
}

void Load::pump(ns_t until, bool typing) {
  epoll_event events[512];
  for (;;) {
    ns_t t = now_ns();
    if (t >= until) return;
    while (next_open_ < callers_.size() && connecting_ < o_.logons_in_flight) open_caller(*callers_[next_open_++]);
    ns_t next = until;
    if (typing) {
      for (auto& cp : callers_) {
        Caller& c = *cp;
        if (c.stage != Stage::ready || c.burst) continue;
        if (c.next_send <= t) type(c);
        next = std::min(next, c.next_send);
      }
    }
    if (burst_child_ > 0 && burst_to_ == 0) {
      int status = 0;
      if (waitpid(burst_child_, &status, WNOHANG) == burst_child_) {
        burst_to_ = now_ns();
        burst_child_ = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the burst's logons failed");
      }
    } else if (burst_from_ && burst_to_ == 0 && connecting_ == 0 && next_open_ == callers_.size()) {
      burst_to_ = now_ns();
    }
    if (o_.ssh && connecting_ > 0) {
      // Logons in flight: libssh may hold data it has read already, and the
      // connect step has no descriptor to watch yet.
      for (auto& cp : callers_)
        if (cp->ssh && cp->stage != Stage::failed && cp->step != SshStep::done) ssh_readable(*cp, now_ns());
      next = std::min(next, now_ns() + kSecond / 1000);
    }
    t = now_ns();
    const ns_t wait = std::max<ns_t>(0, next - t);
    timespec ts{time_t(wait / kSecond), long(wait % kSecond)};
    const int n = epoll_pwait2(ep_, events, 512, &ts, nullptr);
    const ns_t got = now_ns();
    for (int i = 0; i < n; ++i) on_readable(*static_cast<Caller*>(events[i].data.ptr), got);
  }
}

bench_load::PhaseFigures Load::type_phase(ns_t t0, bool burst) {
  samples_.clear();
  stray_ = keys_sent_ = bursts_ = writes_ = 0;
  burst_from_ = burst_to_ = 0;
  for (auto& c : callers_) {
    c->pending.clear();
    c->prompt_match = 0;
    c->line_left = pick(30, 50);
    c->word_left = pick(2, 8);
  }
  const double cpu_before = own_cpu_seconds();
  for (auto& c : callers_) c->next_send = t0 + ns_t(pick(0, 999999) * (double(kSecond) / o_.rate / 1e6));
  typing_ = true;
  const ns_t end = t0 + ns_t(o_.seconds * double(kSecond));
  if (burst) {
    pump(t0 + (end - t0) / 2, true);
    burst_from_ = now_ns();
    // Over ssh the client's side of a key exchange costs as much as the
    // server's: made here, it would stall this loop and show in the others'
    // figures. Another process makes them; the window ends when it has.
    if (o_.ssh && o_.burst > 0) {
      std::fflush(nullptr);
      burst_child_ = fork();
      if (burst_child_ < 0) die("fork failed");
      if (burst_child_ == 0) {
        Options bo = o_;
        bo.callers = o_.burst;
        bo.prefix = o_.burst_prefix;
        bo.first = o_.burst_first;
        bo.burst = 0;
        Load child(bo);
        child.logon_all(now_ns() + 120 * kSecond);
        _exit(child.failed() ? 1 : 0);  // its sessions end with it, after the window
      }
    }
    for (int i = 0; i < (o_.ssh ? 0 : o_.burst); ++i) {
      auto c = std::make_unique<Caller>();
      char id[32];
      std::snprintf(id, sizeof id, "%s%04d", o_.burst_prefix.c_str(), o_.burst_first + i);
      c->userid = id;
      c->burst = true;
      callers_.push_back(std::move(c));
    }
  }
  pump(end, true);
  bench_load::PhaseFigures f;
  f.typed_until = now_ns();
  // The last echoes.
  for (ns_t stop = now_ns() + 2 * kSecond; now_ns() < stop;) {
    bool waiting = false;
    for (auto& c : callers_)
      if (!c->pending.empty() && c->stage == Stage::ready) waiting = true;
    if (!waiting) break;
    pump(std::min(stop, now_ns() + kSecond / 20), false);
  }
  typing_ = false;
  for (auto& c : callers_)
    for (auto& p : c->pending)
      if (p.timed) ++f.unanswered;
  f.burst_from = burst_from_;
  f.burst_to = burst_to_;
  f.keys_sent = keys_sent_;
  f.writes = writes_;
  f.bursts = bursts_;
  f.stray = stray_;
  f.cpu_total_s = own_cpu_seconds();
  f.cpu_s = f.cpu_total_s - cpu_before;
  f.samples = std::move(samples_);
  samples_ = {};
  return f;
}

void Load::logon_all(ns_t give_up) {
  for (int i = 0; i < o_.callers; ++i) {
    auto c = std::make_unique<Caller>();
    char id[32];
    std::snprintf(id, sizeof id, "%s%04d", o_.prefix.c_str(), o_.first + i);
    c->userid = id;
    callers_.push_back(std::move(c));
  }
  while (ready_ + failed_ < o_.callers) {
    if (now_ns() > give_up) die("the logons did not finish in time");
    pump(std::min(give_up, now_ns() + kSecond / 10), false);
  }
}

void Load::hang_up() {
  for (auto& c : callers_) {
    if (c->ssh) {
      if (c->channel) ssh_channel_free(c->channel);
      ssh_disconnect(c->ssh);
      ssh_free(c->ssh);
      c->ssh = nullptr;
      c->channel = nullptr;
    } else if (c->fd >= 0) {
      close(c->fd);
    }
    c->fd = -1;
  }
}

// Appends one phase's figures, every generator process's pooled, to `j` as
// "name": {...}; the quiet phase's distribution goes to --cdf.
void report_phase(const Options& o, const char* name, bool burst, const bench_load::MergedPhase& m, ns_t t0,
                  const ProcSample& before, const ProcSample& after, std::size_t processes_before,
                  std::ostringstream& j) {
  const bench_load::PhaseFigures& t = m.totals;
  const bench_load::Stats& all = m.all;
  const bench_load::Stats& window = m.burst_window;
  if (burst && t.burst_to == 0) std::fprintf(stderr, "bench_load: the burst's logons did not all finish\n");
  const double typed_s = double(t.typed_until - t0) / double(kSecond);
  const double cpu = (after.cpu_s - before.cpu_s) / typed_s * 100.0;
  j << "  \"" << name << "\": {\n    \"seconds\": " << typed_s << ", \"keys_sent\": " << t.keys_sent
    << ", \"writes\": " << t.writes << ", \"bursts_of_20\": " << t.bursts << ", \"keys_timed\": " << all.us.size()
    << ", \"stray_bytes\": " << t.stray << ",\n    \"latency_us\": {\"p50\": " << all.q(0.5) << ", \"p99\": "
    << all.q(0.99) << ", \"p999\": " << all.q(0.999) << ", \"max\": " << all.max() << ", \"mean\": " << all.mean()
    << "},\n";
  if (burst) {
    j << "    \"burst\": {\"logons\": " << o.burst << ", \"window_ms\": "
      << (t.burst_to ? double(t.burst_to - t.burst_from) / 1e6 : -1) << ", \"keys_timed\": " << window.us.size()
      << ", \"p50\": " << window.q(0.5) << ", \"p99\": " << window.q(0.99) << ", \"max\": " << window.max()
      << "},\n";
  }
  // The generator's own CPU while typing: summed, and its busiest process's
  // (near 100 % it queues the echoes it times).
  j << "    \"generator\": {\"processes\": " << o.procs << ", \"cpu_percent\": " << t.cpu_s / typed_s * 100.0
    << ", \"busiest_process_cpu_percent\": " << m.cpu_s_max / typed_s * 100.0 << "},\n";
  j << "    \"server\": {\"cpu_percent\": " << cpu << ", \"rss_kib_before\": " << before.rss_kib
    << ", \"rss_kib_after\": " << after.rss_kib << ", \"peak_rss_kib\": " << after.hwm_kib;
  if (after.pss_kib >= 0) {
    j << ", \"pss_kib_after\": " << after.pss_kib << ", \"processes_before\": " << processes_before
      << ", \"processes\": " << process_tree(o.server_pid).size();
  }
  j << "}\n  },\n";
  if (!burst && !o.cdf.empty()) {
    // The distribution for the plot: latency at evenly spaced quantiles, and
    // every sample of the top per mille.
    std::ofstream f(o.cdf);
    f << "# quantile latency_us (" << o.label << ")\n";
    const std::size_t n = all.us.size();
    if (n > 0) {
      for (int i = 0; i < 2000; ++i) {
        const double qq = double(i) / 2000.0;
        f << qq << ' ' << all.q(qq) << '\n';
      }
      for (std::size_t i = std::size_t(double(n) * 0.999); i < n; ++i)
        f << double(i) / double(n) << ' ' << all.us[i] << '\n';
    }
  }
}

// One generator process's share of the callers (and of the burst): it logs
// them on, then runs each phase from the start time the parent sends.
int run_share(const Options& o, int k, bench_load::ParentLink& link, ns_t give_up) {
  Options share = o;
  std::tie(share.first, share.callers) = bench_load::share_of(o.callers, o.procs, k);
  share.first += o.first;
  std::tie(share.burst_first, share.burst) = bench_load::share_of(o.burst, o.procs, k);
  share.burst_first += o.burst_first;
  share.seed = o.seed + unsigned(k);
  // As many logons in flight in all as one process has.
  share.logons_in_flight = std::max(1, (o.logons_in_flight + o.procs - 1) / o.procs);
  Load load(share);
  load.logon_all(give_up);
  link.send(bench_load::LogonFigures{load.ready(), load.failed()});
  for (int phase = 0; phase < (o.burst > 0 ? 2 : 1); ++phase) {
    const ns_t t0 = link.wait_for_start([&] { load.pump(now_ns() + kSecond / 100, false); });
    load.pump(t0, false);  // the settling time, when the parent gave one
    link.send(load.type_phase(t0, phase == 1));
  }
  // The callers stay on until the parent has sampled the server after the
  // last phase (sshd's sessions would be gone, their CPU and memory with them).
  link.wait_for_start([&] { load.pump(now_ns() + kSecond / 100, false); });
  load.hang_up();
  return 0;
}

int run(const Options& o) {
  const ns_t start = now_ns();
  const double max_s = o.max_seconds > 0 ? o.max_seconds : 2 * o.seconds + o.settle + 400;
  const ns_t give_up = start + ns_t(max_s * double(kSecond));
  std::unique_ptr<Load> local;                  // --procs 1: the callers are this process's
  std::unique_ptr<bench_load::Workers> workers;  // else: its children's
  int ready = 0, failed = 0;
  if (o.procs == 1) {
    local = std::make_unique<Load>(o);
    local->logon_all(give_up);
    ready = local->ready();
    failed = local->failed();
  } else {
    workers = std::make_unique<bench_load::Workers>(
        o.procs, [&](int k, bench_load::ParentLink& link) { return run_share(o, k, link, give_up); });
    for (const auto& l : workers->logons()) {
      ready += l.ready;
      failed += l.failed;
    }
  }
  if (failed) die(std::to_string(failed) + " callers could not log on");
  const double logon_s = double(now_ns() - start) / double(kSecond);
  std::fprintf(stderr, "bench_load: %s: %d callers on in %.1f s\n", o.label.c_str(), ready, logon_s);

  std::ostringstream j;
  j << "{\n  \"label\": \"" << o.label << "\",\n  \"mode\": \"" << (o.bbs ? "bbs" : "echo") << "\",\n"
    << "  \"callers\": " << o.callers << ",\n  \"rate_per_caller\": " << o.rate << ",\n"
    << "  \"generator_processes\": " << o.procs << ",\n  \"logon_seconds\": " << logon_s << ",\n";
  const auto sample = [&] { return o.server_tree ? sample_tree(o.server_pid) : sample_process(o.server_pid); };
  int64_t unanswered = 0;
  double generator_cpu_s = 0;
  for (int phase = 0; phase < (o.burst > 0 ? 2 : 1); ++phase) {
    // Settle first: the module's sweep attaches the interceptor; logon output drains.
    const ns_t settle = phase == 0 ? ns_t(o.settle * double(kSecond)) : 0;
    std::vector<bench_load::PhaseFigures> parts;
    ProcSample before;
    std::size_t processes_before = 1;
    ns_t t0 = 0;
    if (local) {
      local->pump(now_ns() + settle, false);
      before = sample();
      processes_before = o.server_tree ? process_tree(o.server_pid).size() : 1;
      t0 = now_ns();
      parts.push_back(local->type_phase(t0, phase == 1));
    } else {
      // Time enough for every child to see the start before it comes.
      t0 = now_ns() + std::max(settle, kSecond / 20);
      workers->start_all(t0);
      const timespec at{time_t(t0 / kSecond), long(t0 % kSecond)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      before = sample();
      processes_before = o.server_tree ? process_tree(o.server_pid).size() : 1;
      parts = workers->phases();
    }
    const ProcSample after = sample();
    const bench_load::MergedPhase merged = bench_load::merge_phases(std::move(parts));
    unanswered += merged.totals.unanswered;
    generator_cpu_s = merged.totals.cpu_total_s;
    report_phase(o, phase == 0 ? "quiet" : "logon_burst", phase == 1, merged, t0, before, after, processes_before,
                 j);
  }
  if (workers) {
    workers->start_all(0);  // hang up
    workers->finish();
  }
  // Every generator process's own CPU over the whole run, logons included
  // (not the ssh burst's logon processes).
  j << "  \"unanswered\": " << unanswered << ", \"failed\": " << failed << ",\n"
    << "  \"generator_cpu_seconds\": " << generator_cpu_s << "\n}\n";
  if (!o.json.empty()) {
    std::ofstream f(o.json);
    f << j.str();
  }
  std::fputs(j.str().c_str(), stdout);
  if (local) local->hang_up();
  return unanswered > 0 || failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port") o.port = std::atoi(val().c_str());
    else if (a == "--callers") o.callers = std::atoi(val().c_str());
    else if (a == "--seconds") o.seconds = std::atof(val().c_str());
    else if (a == "--rate") o.rate = std::atof(val().c_str());
    else if (a == "--mode") { const auto m = val(); if (m != "bbs" && m != "echo") die("--mode is bbs or echo"); o.bbs = m == "bbs"; }
    else if (a == "--prefix") o.prefix = val();
    else if (a == "--password") o.password = val();
    else if (a == "--burst-logons") o.burst = std::atoi(val().c_str());
    else if (a == "--burst-prefix") o.burst_prefix = val();
    else if (a == "--server-pid") o.server_pid = std::atoi(val().c_str());
    else if (a == "--settle") o.settle = std::atof(val().c_str());
    else if (a == "--max-seconds") o.max_seconds = std::atof(val().c_str());
    else if (a == "--json") o.json = val();
    else if (a == "--cdf") o.cdf = val();
    else if (a == "--label") o.label = val();
    else if (a == "--burst-share") o.burst_share = std::atof(val().c_str());
    else if (a == "--seed") o.seed = unsigned(std::atoi(val().c_str()));
    else if (a == "--user") o.user = val();
    else if (a == "--key") o.key_file = val();
    else if (a == "--server-tree") o.server_tree = true;
    else if (a == "--procs") o.procs = std::atoi(val().c_str());
    else if (a == "--transport") {
      const auto t = val();
      if (t != "telnet" && t != "ssh" && t != "web") die("--transport is telnet, ssh or web");
      o.ssh = t == "ssh";
      o.web = t == "web";
    }
    else die("unknown option " + a);
  }
  if (o.port <= 0 || o.port > 65535) die("--port must be 1..65535");
  if (o.callers < 1 || o.callers > 4096) die("--callers must be 1..4096");
  if (o.burst < 0 || o.callers + o.burst > 4096) die("--burst-logons must keep the callers at most 4096");
  if (o.seconds <= 0 || o.seconds > 600) die("--seconds must be in (0, 600]");
  if (o.rate <= 0 || o.rate > 1000) die("--rate must be in (0, 1000]");
  if (o.procs < 1 || o.procs > 64 || o.procs > o.callers) die("--procs must be 1..64 and at most --callers");
  if (o.burst_share < 0 || o.burst_share > 1) die("--burst-share must be in [0, 1]");
  if (!o.key_file.empty()) {
    if (!o.ssh) die("--key is for --transport ssh");
    if (ssh_pki_import_privkey_file(o.key_file.c_str(), nullptr, nullptr, nullptr, &o.key) != SSH_OK)
      die(o.key_file + ": cannot read the private key");
  }
  return run(o);
}
