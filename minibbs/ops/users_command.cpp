// The account tools of `minibbs users`: they open accounts.db (and, for a
// rename, the data files) directly, beside a running server or without one;
// SQLite's write-ahead log lets both write. A running server reads an
// account afresh at each logon, and is told through its control socket of
// what must reach a live session: a locked or renamed account's caller is
// hung up, new keys take effect on the session at once.
#include "minibbs/ops/users_command.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "minibbs/net/control_socket.h"
#include "minibbs/net/ssh_keys.h"
#include "minibbs/ops/ssh_key_command.h"
#include "minibbs/shell/passwords.h"
#include "minibbs/shell/shell.h"
#include "minibbs/storage/accounts.h"
#include "minibbs/storage/data_dir.h"
#include "minibbs/storage/data_store.h"
#include "minibbs/text/ascii.h"

namespace minibbs::ops {

using namespace minibbs::text;
using namespace minibbs::storage;
using namespace minibbs::shell;
using namespace minibbs::net;
namespace {

bool read_line(std::istream& in, std::string* line) {
  if (!std::getline(in, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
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
  if (!store || !store->keyed_by_user()) return -1;
  return store->count_user_records(userid, &error);
}

// On the terminal: a password of the wrong length is said at once and asked
// for again, as are two that differ, up to three times in all.
int ask_new_password(const std::string& me, std::string* password) {
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    std::string again;
    bool ok;
    bool fits = false;
    {
      NoEcho quiet;
      std::cerr << "Password: " << std::flush;
      ok = read_line(std::cin, password);
      std::cerr << "\n";
      fits = ok && password_length_fault(*password).empty();
      if (fits) {
        std::cerr << "Again: " << std::flush;
        ok = read_line(std::cin, &again);
        std::cerr << "\n";
      }
    }
    if (!ok) {
      std::cerr << me << "no password given\n";
      wipe(*password);
      wipe(again);
      return 1;
    }
    const bool same = fits && *password == again;
    wipe(again);
    if (same) return 0;
    std::cerr << me << (fits ? "the two passwords differ" : password_length_fault(*password))
              << (attempt < kTries ? "; once more" : "") << "\n";
    wipe(*password);
    if (attempt == kTries) return fits ? 1 : 2;
  }
}

// "2024-05-01 20:15:09 UTC" for seconds since the epoch.
std::string utc_text(int64_t seconds) {
  const std::time_t at = std::time_t(seconds);
  std::tm utc{};
  char text[32] = {};
  if (gmtime_r(&at, &utc) && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) > 0) return text;
  return std::to_string(seconds) + " s after the epoch";
}

// The account's ssh keys, one a line, and when it last logged on.
void print_ssh_keys_and_last_logon(const AccountStore& store, const std::string& userid) {
  const auto keys = store.keys_of(userid);
  if (keys.empty()) std::cout << "SSH keys:  none\n";
  for (std::size_t i = 0; i < keys.size(); ++i)
    std::cout << (i == 0 ? "SSH keys:  " : "           ") << key_summary(keys[i]) << "\n";
  const auto logon = store.last_logon(userid);
  std::string when = "never";
  if (logon) {
    when = utc_text(logon->at);
    if (!logon->transport.empty()) when += " over " + logon->transport;
    if (!logon->address.empty()) when += " from " + logon->address;
  }
  std::cout << "Last on:   " << when << "\n";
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
    return ask_new_password(me, password);
  }
  if (std::string fault = password_length_fault(*password); !fault.empty()) {
    std::cerr << me << fault << "\n";
    wipe(*password);
    return 2;
  }
  return 0;
}

bool tell_server(const std::string& me, const std::filesystem::path& dir, const std::string& request,
                 bool* answered) {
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
  if (!answered && first.size() > 3 && first != "OK not logged on") std::cerr << me << "the running server " << first.substr(3) << "\n";
  return true;
}

namespace {

// What every action works with: its message prefix, the accounts file, the
// command's arguments.
struct UsersRun {
  const Command& cmd;
  std::string me;
  std::filesystem::path path;
  std::unique_ptr<AccountStore> store;
};

// The last callers, newest first.
int list_logons(UsersRun& r) {
  const auto logons = r.store->recent_logons(std::size_t(r.cmd.count));
  std::size_t id_w = 7;
  for (const auto& l : logons) id_w = std::max(id_w, l.userid.size());
  auto row = [&](std::string id, std::string when, std::string how, const std::string& from) {
    id.resize(id_w + 2, ' ');
    when.resize(25, ' ');
    how.resize(8, ' ');
    std::string line = id + when + how + from;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << "\n";
  };
  row("User-ID", "When", "How", "From");
  for (const auto& l : logons) row(l.userid, utc_text(l.at), l.transport, l.address.empty() ? "-" : l.address);
  if (logons.empty()) std::cout << "(nobody has logged on yet)\n";
  return 0;
}

// The throttle lives in the running server: these ask it.
int throttle_action(const Command& cmd, const std::string& me) {
  std::string error;
  const std::string request = cmd.action == "blocked" ? "blocked" : "unblock " + cmd.name;
  const auto reply = ask_server(cmd.serve.data_dir, request, &error);
  if (!reply) {
    std::cerr << me << (error.empty() ? "no server is running on " + cmd.serve.data_dir.string() +
                                            " (a block lasts only while the server runs)"
                                      : error)
              << "\n";
    return 1;
  }
  const std::string first = reply->substr(0, reply->find('\n'));
  if (first.rfind("OK", 0) != 0) {
    std::cerr << me << first.substr(std::min<std::size_t>(6, first.size())) << "\n";
    return 1;
  }
  if (cmd.action == "unblock") {
    std::cerr << me << cmd.name << ": " << first.substr(std::min<std::size_t>(3, first.size())) << "\n";
    return 0;
  }
  const std::string rows = reply->substr(std::min(reply->size(), first.size() + 1));
  if (rows.empty()) std::cout << "(no address is blocked)\n";
  for (std::size_t pos = 0; pos < rows.size();) {
    const std::size_t end = std::min(rows.find('\n', pos), rows.size());
    const std::string row = rows.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t tab = row.find('\t');
    if (tab == std::string::npos) continue;
    const long left = std::atol(row.c_str() + tab + 1);
    std::cout << row.substr(0, tab) << "  blocked for " << (left + 59) / 60 << " more minute"
              << ((left + 59) / 60 == 1 ? "" : "s") << "\n";
  }
  return 0;
}

int list_accounts(UsersRun& r) {
  const std::string wanted = ascii::upper(r.cmd.key_filter);
  for (const auto& id : r.store->list()) {
    const auto a = r.store->find(id);
    if (!a) continue;
    if (!wanted.empty() &&
        std::none_of(a->keys.begin(), a->keys.end(), [&](const std::string& k) { return ascii::upper(k) == wanted; }))
      continue;
    std::string line = a->userid;
    line.resize(std::max(line.size(), kMaxUserIdLength) + 2, ' ');  // the keys in one column
    line += joined(a->keys);
    if (a->locked) line += "  locked";
    std::cout << line << "\n";
  }
  return 0;
}

int show_info(UsersRun& r, const Account& account) {
  std::cout << "User-ID:   " << account.userid << "\n"
            << "Keys:      " << joined(account.keys) << "\n"
            << "Colour:    " << (account.ansi ? "yes" : "no") << "\n"
            << "Password:  " << (account.password_hash.empty() ? "not set" : "set") << "\n"
            << "Locked:    " << (account.locked ? "yes: logons are refused" : "no") << "\n";
  std::string held;
  for (const auto& file : data_files(r.cmd.serve.data_dir)) {
    if (file.filename() == kAccountsFile) continue;
    const long n = records_of(file, account.userid);
    if (n > 0) held += (held.empty() ? "" : ", ") + file.filename().string() + " (" + std::to_string(n) + ")";
  }
  std::cout << "Records:   " << (held.empty() ? "none" : held) << "\n";
  std::cout << "Created:   " << (account.created > 0 ? utc_text(account.created) : "not known (made before it was kept)")
            << "\n";
  print_ssh_keys_and_last_logon(*r.store, account.userid);
  return 0;
}

// users set NAME --ansi yes|no: a running server stores it itself, so a
// caller who is on is served in (or out of) colour at once.
int users_set(UsersRun& r, const std::string& id) {
  const bool ansi = r.cmd.ansi;
  bool answered = false;
  if (!tell_server(r.me, r.cmd.serve.data_dir, "ansi " + id + (ansi ? " yes" : " no"), &answered)) return 1;
  if (!answered && !r.store->set_ansi(id, ansi)) {
    std::cerr << r.me << r.path.string() << ": cannot store the change (" << r.store->last_error() << ")\n";
    return 1;
  }
  std::cerr << r.me << "\"" << id << "\" " << (ansi ? "gets ANSI colour" : "is served plain text") << "\n";
  return 0;
}

int set_lock(UsersRun& r, const std::string& id, bool lock) {
  if (!r.store->set_locked(id, lock)) {
    std::cerr << r.me << r.path.string() << ": cannot store the change (" << r.store->last_error() << ")\n";
    return 1;
  }
  std::cerr << r.me << "\"" << id << "\" " << (lock ? "locked: logons are refused" : "unlocked") << "\n";
  // Locked first, then hung up: the caller cannot log straight back on.
  return tell_server(r.me, r.cmd.serve.data_dir, std::string("account ") + id + (lock ? " locked" : " unlocked"))
             ? 0
             : 1;
}

int set_password(UsersRun& r, const std::string& id) {
  std::string password;
  if (int status = read_new_password("users passwd", r.cmd.password_stdin, &password); status != 0) return status;
  const std::string hash = hash_password(password);
  wipe(password);
  if (hash.empty()) {
    std::cerr << r.me << "the password could not be hashed (out of memory)\n";
    return 1;
  }
  if (!r.store->set_hash(id, hash)) {
    std::cerr << r.me << r.path.string() << ": cannot store the password (" << r.store->last_error() << ")\n";
    return 1;
  }
  std::cerr << r.me << "the password of \"" << id << "\" is changed\n";
  return tell_server(r.me, r.cmd.serve.data_dir, "account " + id + " password-set") ? 0 : 1;
}

int set_keys(UsersRun& r, const std::string& id) {
  const auto& keys = r.cmd.keys;
  for (const auto& k : keys)
    if (std::string fault = check_key_name(k); !fault.empty()) {
      std::cerr << r.me << fault << ": \"" << k << "\"\n";
      return 2;
    }
  // A running server stores them itself, so the caller's live session
  // holds the new keys (and the operator's flag) at once.
  bool answered = false;
  if (!tell_server(r.me, r.cmd.serve.data_dir, "keys " + id + " " + joined(keys), &answered)) return 1;
  if (!answered && !r.store->set_keys(id, keys)) {
    std::cerr << r.me << r.path.string() << ": cannot store the keys (" << r.store->last_error() << ")\n";
    return 1;
  }
  std::cerr << r.me << "\"" << id << "\" now holds " << joined(keys) << "\n";
  return 0;
}

int rename_account(UsersRun& r, const std::string& id) {
  const std::string& new_name = r.cmd.new_name;
  if (std::string fault = check_userid(new_name); !fault.empty()) {
    std::cerr << r.me << "\"" << new_name << "\": " << fault << "\n";
    return 2;
  }
  std::vector<std::filesystem::path> files = data_files(r.cmd.serve.data_dir);
  std::erase_if(files, [](const auto& f) { return f.filename() == kAccountsFile; });
  // A session under the old user-id would go on writing records under it:
  // the caller is hung up before the records move.
  if (!tell_server(r.me, r.cmd.serve.data_dir,
                   "hangup-user " + id + " Your user-id is being changed to " + new_name +
                       ". Please log on again with it.")) {
    return 1;
  }
  std::string error;
  if (!r.store->rename(id, new_name, files, &error)) {
    std::cerr << r.me << error << "\n";
    return 1;
  }
  std::cerr << r.me << "\"" << id << "\" is now \"" << new_name << "\"\n";
  return tell_server(r.me, r.cmd.serve.data_dir, "account " + new_name + " renamed-from " + id) ? 0 : 1;
}

}  // namespace

std::string records_held(const std::filesystem::path& dir, const std::string& userid) {
  std::string held;
  for (const auto& file : data_files(dir)) {
    const std::string name = file.filename().string();
    if (name == kAccountsFile || name == kGenericDatabaseFile) continue;
    const long n = records_of(file, userid);
    if (n > 0) held += (held.empty() ? "" : ", ") + name + " (" + std::to_string(n) + ")";
  }
  return held;
}

int users_command(const Command& cmd) {
  UsersRun r{cmd, "minibbs users " + cmd.action + ": ", cmd.serve.data_dir / kAccountsFile, nullptr};
  if (std::string refusal = data_dir_refusal(cmd.serve.data_dir, false, cmd.data_named_by, "", host_key_file_names());
      !refusal.empty()) {
    std::cerr << r.me << refusal << "\n";
    return 1;
  }
  if (cmd.action == "blocked" || cmd.action == "unblock") return throttle_action(cmd, r.me);
  std::string error;
  r.store = AccountStore::open(r.path, &error);
  if (!r.store) {
    std::cerr << r.me << error << "\n";
    return 1;
  }
  const std::string& action = cmd.action;
  if (action == "list") return list_accounts(r);
  if (action == "last") return list_logons(r);
  const auto account = r.store->find(cmd.name);
  if (!account) {
    std::cerr << r.me << "no account \"" << cmd.name << "\"\n";
    return 1;
  }
  if (action == "ssh-key") return ssh_key_command(cmd, *r.store, account->userid);
  if (action == "set") return users_set(r, account->userid);
  if (action == "info") return show_info(r, *account);
  if (action == "lock" || action == "unlock") return set_lock(r, account->userid, action == "lock");
  if (action == "passwd") return set_password(r, account->userid);
  if (action == "keys") return set_keys(r, account->userid);
  return rename_account(r, account->userid);
}

}  // namespace minibbs::ops
