// Password hashing with libsodium, and the helper process that runs it.
#include "minibbs/shell/passwords.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace minibbs::shell {

std::string password_lengths() {
  return std::to_string(kMinPassword) + " to " + std::to_string(kMaxPassword) + " characters";
}

std::string password_length_fault(std::string_view password) {
  if (password.size() >= kMinPassword && password.size() <= kMaxPassword) return "";
  return "the password needs " + password_lengths();
}

std::string hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return {};
  }
  return out;
}

Verdict verify_password(std::string_view password, const std::string& stored) {
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return Verdict::wrong;
  if (crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) != 0) {
    return Verdict::wrong;
  }
  const int r = crypto_pwhash_str_needs_rehash(stored.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                               crypto_pwhash_MEMLIMIT_INTERACTIVE);
  return r == 0 ? Verdict::right : Verdict::right_rehash;
}

void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

namespace {

// One job or one result per message on a SOCK_SEQPACKET pair; the longest
// job taken (a password this long is refused without hashing).
constexpr std::size_t kMaxMessage = 64 * 1024;

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += char((v >> (8 * i)) & 0xff);
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// ticket, kind, password length (4), password, stored hash
std::string encode_job(const PasswordJob& job) {
  std::string out;
  out.reserve(13 + job.password.size() + job.stored.size());
  put_u64(out, job.ticket);
  out += char(job.kind == PasswordJob::Kind::hash ? 'h' : 'v');
  const auto n = uint32_t(job.password.size());
  for (int i = 0; i < 4; ++i) out += char((n >> (8 * i)) & 0xff);
  out += job.password;
  out += job.stored;
  return out;
}

bool decode_job(const char* p, std::size_t size, PasswordJob* job) {
  if (size < 13) return false;
  job->ticket = get_u64(p);
  job->kind = p[8] == 'h' ? PasswordJob::Kind::hash : PasswordJob::Kind::verify;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<unsigned char>(p[9 + i])) << (8 * i);
  if (n > size - 13) return false;
  job->password.assign(p + 13, n);
  job->stored.assign(p + 13 + n, size - 13 - n);
  return true;
}

// The helper process: each thread takes the next job message off the socket
// (a message goes to one reader whole), runs it, and sends the result. The
// server's end closing ends it.
[[noreturn]] void helper_main(int socket_fd, int threads) {
  signal(SIGINT, SIG_IGN);  // a terminal's signals are the server's to act on
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  if (socket_fd != 3) {
    dup2(socket_fd, 3);
    socket_fd = 3;
  }
  // Nothing of the server's stays open here: no socket, database or lock.
  if (close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 65536; ++fd) close(fd);
  }
  // Hashing yields the processor to the loop (and to everything else): on a
  // busy machine a hash waits a little, and the loop is not preempted by one.
  // Set before the threads start, which inherit it.
  sched_param batch{};
  sched_setscheduler(0, SCHED_BATCH, &batch);
  setpriority(PRIO_PROCESS, 0, 10);
  if (sodium_init() < 0) _exit(1);
  // A hash of a random password: verifying a logon for an unknown user-id
  // against it costs what a real verify costs.
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  const std::string decoy = hash_password(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  auto serve = [socket_fd, &decoy] {
    std::vector<char> buf(kMaxMessage);
    for (;;) {
      const ssize_t n = recv(socket_fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(0);  // the server is gone
      PasswordJob job;
      const bool ok = decode_job(buf.data(), std::size_t(n), &job);
      sodium_memzero(buf.data(), std::size_t(n));
      if (!ok) _exit(1);
      const PasswordResult r = run_password_job(job, decoy);
      std::string out;
      put_u64(out, r.ticket);
      out += r.ok ? '1' : '0';
      out += r.hash;
      while (send(socket_fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) _exit(0);
      }
    }
  };
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back(serve);
  serve();
  _exit(0);  // serve() ends the process itself
}

}  // namespace

PasswordWorker::PasswordWorker(int threads) : threads_(std::max(threads, 1)) {
  ready_fd_ = epoll_create1(EPOLL_CLOEXEC);
  failed_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ready_fd_ >= 0 && failed_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(ready_fd_, EPOLL_CTL_ADD, failed_fd_, &ev);
  }
  spawn();
}

PasswordWorker::~PasswordWorker() {
  if (helper_ > 0) {
    kill(helper_, SIGKILL);
    while (waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (auto& [ticket, message] : unsent_) wipe(message);
  for (int fd : {socket_, failed_fd_, ready_fd_})
    if (fd >= 0) close(fd);
}

bool PasswordWorker::spawn() {
  if (ready_fd_ < 0 || failed_fd_ < 0) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    close(pair[0]);
    helper_main(pair[1], threads_);
  }
  close(pair[1]);
  socket_ = pair[0];
  fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ready_fd_, EPOLL_CTL_ADD, socket_, &ev);
  helper_ = pid;
  return true;
}

// The helper has gone (or its socket failed): what it was running fails;
// jobs not yet sent go to the next helper.
void PasswordWorker::helper_died() {
  if (socket_ >= 0) close(socket_), socket_ = -1;  // also leaves ready_fd_'s set
  if (helper_ > 0) {
    kill(helper_, SIGKILL);  // when only its socket failed
    while (waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
    }
    helper_ = -1;
  }
  for (uint64_t ticket : in_flight_) fail(ticket);
  in_flight_.clear();
}

void PasswordWorker::fail(uint64_t ticket) {
  failed_.push_back(PasswordResult{ticket, false, {}});
  const uint64_t one = 1;
  while (write(failed_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Sends what is waiting while the socket takes it; the rest goes when
// results make room (take). A helper found dead is replaced once here; if
// the new one cannot take the jobs either, they fail.
void PasswordWorker::flush() {
  bool respawned = false;
  while (!unsent_.empty()) {
    if (helper_ < 0) {
      if (respawned || !spawn()) {
        for (auto& [ticket, message] : unsent_) {
          wipe(message);
          fail(ticket);
        }
        unsent_.clear();
        return;
      }
      respawned = true;
    }
    auto& [ticket, message] = unsent_.front();
    if (send(socket_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
      helper_died();
      continue;
    }
    in_flight_.push_back(ticket);
    wipe(message);
    unsent_.pop_front();
  }
}

void PasswordWorker::submit(PasswordJob job) {
  if (job.password.size() + job.stored.size() + 13 > kMaxMessage) {
    wipe(job.password);
    fail(job.ticket);
    return;
  }
  unsent_.emplace_back(job.ticket, encode_job(job));
  wipe(job.password);
  flush();
}

std::vector<PasswordResult> PasswordWorker::take() {
  uint64_t count;
  while (read(failed_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<PasswordResult> out;
  char buf[256];  // a result: ticket, verdict, at most one hash string
  while (socket_ >= 0) {
    const ssize_t n = recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 9) {  // end of file: the helper died
      helper_died();
      break;
    }
    PasswordResult r;
    r.ticket = get_u64(buf);
    r.ok = buf[8] == '1';
    r.hash.assign(buf + 9, std::size_t(n) - 9);
    std::erase(in_flight_, r.ticket);
    out.push_back(std::move(r));
  }
  for (auto& r : failed_) out.push_back(std::move(r));
  failed_.clear();
  flush();
  return out;
}

PasswordResult run_password_job(PasswordJob& job, const std::string& decoy) {
  PasswordResult r;
  r.ticket = job.ticket;
  if (job.kind == PasswordJob::Kind::hash) {
    r.hash = hash_password(job.password);
    r.ok = !r.hash.empty();
  } else {
    const Verdict v = verify_password(job.password, job.stored.empty() ? decoy : job.stored);
    r.ok = !job.stored.empty() && v != Verdict::wrong;
    if (r.ok && v == Verdict::right_rehash) r.hash = hash_password(job.password);
  }
  wipe(job.password);
  return r;
}

}  // namespace minibbs::shell
