// The account tools of `minibbs users`: they open accounts.db (and, for a
// rename, the data files) directly, beside a running server or without one;
// SQLite's write-ahead log lets both write. A running server reads an
// account afresh at each logon, and is told through its control socket of
// what must reach a live session: a locked or renamed account's caller is
// hung up, new keys take effect on the session at once.
#include "minibbs/ops/users_command.h"

#include <sqlite3.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "minibbs/accounts.h"
#include "minibbs/ascii.h"
#include "minibbs/data_store.h"
#include "minibbs/ops/control_socket.h"
#include "minibbs/ops/data_dir.h"
#include "minibbs/shell/passwords.h"
#include "minibbs/shell/shell.h"

namespace minibbs::server {
namespace {

bool read_line(std::istream& in, std::string* line) {
  if (!std::getline(in, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

std::string length_rule() {
  return "the password needs " + std::to_string(kMinPassword) + " to " + std::to_string(kMaxPassword) +
         " characters";
}

bool password_fits(const std::string& password) {
  return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

// Echo off on the terminal while it lives.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

std::string joined(const std::vector<std::string>& keys) {
  std::string s;
  for (const auto& k : keys) s += (s.empty() ? "" : ",") + k;
  return s;
}

// How many records of the data file are keyed by the user-id (its first key
// field); -1 when the file is no minibbs data file keyed so.
long records_of(const std::filesystem::path& file, const std::string& userid) {
  std::string error;
  auto store = DataStore::open(file, 0, {}, &error);
  if (!store || store->keys().empty() || store->keys()[0] != 30) return -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 5000);
  const std::string key = ascii::upper(userid), prefix = key + '\x1f';
  sqlite3_stmt* st = nullptr;
  long n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records WHERE key = ?1 OR substr(key, 1, ?2) = ?3", -1,
                         &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_blob(st, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, int(prefix.size()));
    sqlite3_bind_blob(st, 3, prefix.data(), int(prefix.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) n = long(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

}  // namespace

int read_new_password(const std::string& command, bool from_stdin, std::string* password) {
  const std::string me = "minibbs " + command + ": ";
  if (from_stdin) {
    if (!read_line(std::cin, password)) {
      std::cerr << me << "no password on standard input\n";
      return 2;
    }
  } else {
    if (!isatty(STDIN_FILENO)) {
      std::cerr << me << "standard input is not a terminal: give --password-stdin to read the "
                         "password from it as one line\n";
      return 2;
    }
    std::string again;
    bool ok;
    {
      NoEcho quiet;
      std::cerr << "Password: " << std::flush;
      ok = read_line(std::cin, password);
      std::cerr << "\n";
      if (ok && password_fits(*password)) {
        std::cerr << "Again: " << std::flush;
        ok = read_line(std::cin, &again);
        std::cerr << "\n";
      }
    }
    if (!ok) {
      std::cerr << me << "no password given\n";
      wipe(*password);
      return 1;
    }
    if (password_fits(*password) && *password != again) {
      std::cerr << me << "the two passwords differ\n";
      wipe(again);
      wipe(*password);
      return 1;
    }
    wipe(again);
  }
  if (!password_fits(*password)) {
    std::cerr << me << length_rule() << "\n";
    wipe(*password);
    return 2;
  }
  return 0;
}

// Tells the server running on the data directory, if one is; what it did
// ("hung up on line 2") is told on stderr. False when one answered with an
// error (told as well), true also when none runs.
bool tell_server(const std::string& me, const std::filesystem::path& dir, const std::string& request,
                 bool* answered = nullptr) {
  std::string error;
  const auto reply = ask_server(dir, request, &error);
  if (answered) *answered = reply.has_value();
  if (!reply) {
    if (!error.empty()) std::cerr << me << "the running server was not told: " << error << "\n";
    return error.empty();
  }
  const std::string first = reply->substr(0, reply->find('\n'));
  if (first.rfind("ERROR", 0) == 0) {
    std::cerr << me << "the running server: " << first.substr(std::min<std::size_t>(6, first.size())) << "\n";
    return false;
  }
  if (first.size() > 3 && first != "OK not logged on") std::cerr << me << "the running server " << first.substr(3) << "\n";
  return true;
}

// users set NAME --ansi yes|no: a running server stores it itself, so a
// caller who is on is served in (or out of) colour at once.
int users_set(const Command& cmd, AccountStore& store, const std::string& id) {
  const std::string me = "minibbs users set: ";
  const std::string said = std::string("\"") + id + "\" " + (cmd.ansi ? "gets ANSI colour" : "is served plain text");
  bool answered = false;
  if (!tell_server(me, cmd.serve.data_dir, "ansi " + id + (cmd.ansi ? " yes" : " no"), &answered)) return 1;
  if (!answered && !store.set_ansi(id, cmd.ansi)) {
    std::cerr << me << (cmd.serve.data_dir / "accounts.db").string() << ": cannot store the change\n";
    return 1;
  }
  std::cerr << me << said << "\n";
  return 0;
}

int users_command(const Command& cmd) {
  const std::string me = "minibbs users " + cmd.action + ": ";
  const auto path = cmd.serve.data_dir / "accounts.db";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::cerr << me << cmd.serve.data_dir.string() << " holds no accounts (no accounts.db); --data names "
              << "the data directory\n";
    return 1;
  }
  std::string error;
  auto store = AccountStore::open(path, &error);
  if (!store) {
    std::cerr << me << error << "\n";
    return 1;
  }
  const std::string& action = cmd.action;
  if (action == "list") {
    const std::string wanted = ascii::upper(cmd.key_filter);
    for (const auto& id : store->list()) {
      const auto a = store->find(id);
      if (!a) continue;
      if (!wanted.empty() &&
          std::none_of(a->keys.begin(), a->keys.end(), [&](const std::string& k) { return ascii::upper(k) == wanted; }))
        continue;
      std::string line = a->userid;
      line.resize(std::max<std::size_t>(line.size() + 2, 31), ' ');
      line += joined(a->keys);
      if (a->locked) line += "  locked";
      std::cout << line << "\n";
    }
    return 0;
  }
  const auto account = store->find(cmd.name);
  if (!account) {
    std::cerr << me << "no account \"" << cmd.name << "\"\n";
    return 1;
  }
  const std::string& id = account->userid;
  if (action == "info") {
    std::cout << "User-ID:   " << id << "\n"
              << "Keys:      " << joined(account->keys) << "\n"
              << "Colour:    " << (account->ansi ? "yes" : "no") << "\n"
              << "Password:  " << (account->password_hash.empty() ? "not set" : "set") << "\n"
              << "Locked:    " << (account->locked ? "yes: logons are refused" : "no") << "\n";
    std::string held;
    for (const auto& file : data_files(cmd.serve.data_dir)) {
      if (file.filename() == "accounts.db") continue;
      const long n = records_of(file, id);
      if (n > 0) held += (held.empty() ? "" : ", ") + file.filename().string() + " (" + std::to_string(n) + ")";
    }
    std::cout << "Records:   " << (held.empty() ? "none" : held) << "\n";
    return 0;
  }
  if (action == "lock" || action == "unlock") {
    const bool lock = action == "lock";
    if (!store->set_locked(id, lock)) {
      std::cerr << me << path.string() << ": cannot store the change\n";
      return 1;
    }
    std::cerr << me << "\"" << id << "\" " << (lock ? "locked: logons are refused" : "unlocked") << "\n";
    // Locked first, then hung up: the caller cannot log straight back on.
    return tell_server(me, cmd.serve.data_dir, std::string("account ") + id + (lock ? " locked" : " unlocked")) ? 0 : 1;
  }
  if (action == "set") return users_set(cmd, *store, id);
  if (action == "passwd") {
    std::string password;
    if (int status = read_new_password("users passwd", cmd.password_stdin, &password); status != 0)
      return status;
    const std::string hash = hash_password(password);
    wipe(password);
    if (hash.empty()) {
      std::cerr << me << "the password could not be hashed (out of memory)\n";
      return 1;
    }
    if (!store->set_hash(id, hash)) {
      std::cerr << me << path.string() << ": cannot store the password\n";
      return 1;
    }
    std::cerr << me << "the password of \"" << id << "\" is changed\n";
    return tell_server(me, cmd.serve.data_dir, "account " + id + " password-set") ? 0 : 1;
  }
  if (action == "keys") {
    for (const auto& k : cmd.keys)
      if (std::string fault = check_key_name(k); !fault.empty()) {
        std::cerr << me << fault << ": \"" << k << "\"\n";
        return 2;
      }
    // A running server stores them itself, so the caller's live session
    // holds the new keys (and the operator's flag) at once.
    bool answered = false;
    if (!tell_server(me, cmd.serve.data_dir, "keys " + id + " " + joined(cmd.keys), &answered)) return 1;
    if (answered) {
      std::cerr << me << "\"" << id << "\" now holds " << joined(cmd.keys) << "\n";
      return 0;
    }
    if (!store->set_keys(id, cmd.keys)) {
      std::cerr << me << path.string() << ": cannot store the keys\n";
      return 1;
    }
    std::cerr << me << "\"" << id << "\" now holds " << joined(cmd.keys) << "\n";
    return 0;
  }
  // rename
  if (std::string fault = check_new_userid(cmd.new_name); !fault.empty()) {
    std::cerr << me << "\"" << cmd.new_name << "\": " << fault << "\n";
    return 2;
  }
  std::vector<std::filesystem::path> files = data_files(cmd.serve.data_dir);
  std::erase_if(files, [](const auto& f) { return f.filename() == "accounts.db"; });
  // A session under the old user-id would go on writing records under it:
  // the caller is hung up before the records move.
  if (!tell_server(me, cmd.serve.data_dir,
                   "hangup-user " + id + " Your user-id is being changed to " + cmd.new_name +
                       ". Please log on again with it.")) {
    return 1;
  }
  if (!store->rename(id, cmd.new_name, files, &error)) {
    std::cerr << me << error << "\n";
    return 1;
  }
  std::cerr << me << "\"" << id << "\" is now \"" << cmd.new_name << "\"\n";
  return tell_server(me, cmd.serve.data_dir, "account " + cmd.new_name + " renamed-from " + id) ? 0 : 1;
}

}  // namespace minibbs::server
