// The accounts of the host, in accounts.db: user-id (unique without regard
// to case), keys, ANSI flag, the password hash the server stores, the
// operator's lock, the terminal setting, and the 256-byte account record. The schema carries its
// version (PRAGMA user_version); older files are brought up to date at open.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


struct sqlite3;
struct sqlite3_stmt;

namespace minibbs::storage {

// An account as accounts.db keeps it.
struct Account {
  std::string userid;                 // 1..29 printable characters, unique without regard to case
  std::vector<std::string> keys;      // key names, e.g. "SYSOP", "NORMAL"
  bool ansi = false;                  // mirrors bit 0 of record[208]
  std::string terminal;               // "" (by the client's type), "xterm" or "ansi-bbs"
  std::string password_hash;          // what the server stored (an argon2id string), or empty
  bool locked = false;                // the operator has locked it: logons are refused
  int64_t created = 0;                // when it was made, seconds since the epoch; 0: before this was kept
  std::array<uint8_t, 256> record{};  // the account record: user-id first
};

// Name of the generic database's file in the data dir.
inline constexpr const char* kGenericDatabaseFile = "GENERIC.DAT";
// Name of the accounts' file in the data dir.
inline constexpr const char* kAccountsFile = "accounts.db";

inline constexpr std::size_t kMaxUserIdLength = 29;
inline constexpr std::size_t kMaxKeyNameLength = 15;
// The schema this build writes: 0 had no lock column, 1 added it, 2 the
// terminal setting, 3 the creation time, the last logon's address and the
// last callers.
inline constexpr int kAccountsSchemaVersion = 3;
// How many logons the last callers keep.
inline constexpr std::size_t kLogonHistory = 1000;

// The one user-id rule, for new accounts and the logon dialogue alike: ""
// when `userid` is valid (1..29 characters from '!' to '~', not "NEW" in any
// case), else a sentence saying what is wrong with it.
std::string check_userid(std::string_view userid);
// "" when `key` is a valid key name (1..15 characters from '!' to '~').
std::string check_key_name(std::string_view key);
// "K1,K2,..." into `keys` (cleared first); false when a name is empty or
// longer than kMaxKeyNameLength. The characters are check_key_name's to judge.
bool split_key_list(std::string_view list, std::vector<std::string>* keys);
// How split_key_list's rule reads in an error: "key names of 1 to 15 characters".
std::string key_list_rule();

class AccountStore {
 public:
  // Opens or creates the file; null with an error naming it.
  static std::unique_ptr<AccountStore> open(const std::filesystem::path& path, std::string* error);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  bool create(std::string_view userid, const std::vector<std::string>& keys, bool ansi,
              std::string* error);
  std::optional<Account> find(std::string_view userid) const;
  bool remove(std::string_view userid, std::string* error);
  bool set_hash(std::string_view userid, std::string_view hash);
  // Why the last change above failed: SQLite's reason ("database or disk is
  // full"), or that no account was found to change.
  std::string last_error() const;
  bool set_keys(std::string_view userid, const std::vector<std::string>& keys);
  bool set_ansi(std::string_view userid, bool ansi);
  bool set_locked(std::string_view userid, bool locked);
  // "" or a terminal kind's name; the caller checks it.
  bool set_terminal(std::string_view userid, std::string_view setting);
  // Gives the account another user-id and moves its records in the module
  // data files `data_files` (minibbs data files whose first key field is the
  // user-id, e.g. ZAPMOD.DAT and GENERIC.DAT) under the new one, all in one
  // transaction: on any error nothing has changed. False with a message when
  // there is no such account, the new user-id is invalid or taken, or a data
  // file holds a record under the new user-id already.
  bool rename(std::string_view from, std::string_view to,
              const std::vector<std::filesystem::path>& data_files, std::string* error);
  std::vector<std::string> list() const;
  // Authorised ssh keys (table ssh_keys: userid, key line), removed with the account.
  bool add_key(std::string_view userid, std::string_view key_line, std::string* error);
  std::vector<std::string> keys_of(std::string_view userid) const;
  // Removes the account's key line `key_line` exactly as keys_of gives it;
  // false with a message when it holds no such line.
  bool remove_key(std::string_view userid, std::string_view key_line, std::string* error);
  // A logon: who, when (seconds since the epoch), how the caller came in
  // ("telnet", "ssh", "web") and from where ("" when not kept: made before
  // addresses were). Each account's last one (table last_logons) and the
  // newest kLogonHistory of all (table logons, the last callers) are kept,
  // moved by a rename and removed with the account.
  struct Logon {
    std::string userid;
    int64_t at = 0;
    std::string transport;
    std::string address;
  };
  bool note_logon(std::string_view userid, int64_t at, std::string_view transport, std::string_view address,
                  std::string* error = nullptr);
  std::optional<Logon> last_logon(std::string_view userid) const;
  // The newest `count` logons, newest first.
  std::vector<Logon> recent_logons(std::size_t count) const;

 private:
  AccountStore() = default;
  sqlite3* db_ = nullptr;
  // find() runs two or three times at every logon: its statement is
  // prepared once and reset after each use.
  mutable sqlite3_stmt* find_ = nullptr;
  std::string name_;
};

}  // namespace minibbs::storage
