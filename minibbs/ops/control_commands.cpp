// The control socket's requests, acted on with the host and the shell.
#include "minibbs/ops/control_commands.h"

#include <charconv>
#include <vector>

#include "host/host_types.h"
#include "minibbs/accounts.h"
#include "minibbs/ascii.h"

namespace minibbs::server {
namespace {

std::string ok(std::string_view text = {}) {
  return text.empty() ? "OK\n" : "OK " + std::string(text) + "\n";
}
std::string fault(std::string_view text) { return "ERROR " + std::string(text) + "\n"; }

// The next word, and what is left after it and its blanks.
std::string_view take_word(std::string_view& rest) {
  std::size_t pos = 0;
  const std::string_view word = ascii::next_word(rest, pos);
  rest = ascii::trim(rest.substr(std::min(pos, rest.size())));
  return word;
}

std::string tab_free(std::string s) {
  for (char& ch : s)
    if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
  return s;
}

bool keys_of(std::string_view list, std::vector<std::string>* keys) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view key = list.substr(start, comma - start);
    if (key.empty() || key.size() > 15) return false;
    keys->emplace_back(key);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

std::string run_control_command(ControlContext& x, std::string_view request) {
  std::string_view rest = ascii::trim(request);
  const std::string verb = ascii::upper(take_word(rest));
  if (verb == "WHO") {
    std::string out = ok();
    for (const OnlineCaller& r : x.shell.online()) {
      out += std::to_string(r.line) + "\t" + (r.userid.empty() ? "-" : tab_free(r.userid)) + "\t" +
             tab_free(r.where) + "\t" + std::to_string(r.idle.count()) + "\t" + tab_free(r.transport) +
             "\t" + tab_free(r.terminal) + "\n";
    }
    return out;
  }
  if (verb == "HANGUP") {
    int line = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || line < 1 ||
        line > x.host.channel_count()) {
      return fault("hangup takes a line number from 1 to " + std::to_string(x.host.channel_count()));
    }
    if (!x.shell.hang_up_line(line - 1, "The operator has hung up your line.", "")) {
      return fault("nobody is on line " + std::to_string(line));
    }
    return ok("line " + std::to_string(line) + " hung up");
  }
  if (verb == "HANGUP-USER") {
    const std::string userid(take_word(rest));
    if (userid.empty()) return fault("hangup-user takes a user-id");
    const int channel = x.shell.hang_up_account(
        userid, rest.empty() ? std::string_view("The operator has ended your session.") : rest);
    return channel < 0 ? ok("not logged on") : ok("hung up on line " + std::to_string(channel + 1));
  }
  if (verb == "NOTICE") {
    if (rest.empty()) return fault("notice takes the text");
    return ok("told " + std::to_string(x.shell.broadcast(rest, "")) + " callers");
  }
  if (verb == "DELUSER") {
    const std::string userid(take_word(rest));
    const auto account = x.host.find_account(userid);
    if (userid.empty() || !rest.empty()) return fault("deluser takes one user-id");
    if (!account) return fault("no account \"" + userid + "\"");
    // The session ends first: the caller must not stay on, listed, with the
    // module's records gone under them.
    const int channel = x.shell.hang_up_account(account->userid, "Your account has been deleted.");
    std::string error;
    if (!x.host.delete_account(account->userid, &error)) return fault(error);
    x.log(channel, account->userid, "account deleted by the operator's command");
    return ok(channel < 0 ? "deleted" : "hung up on line " + std::to_string(channel + 1) + ", deleted");
  }
  if (verb == "KEYS") {
    const std::string userid(take_word(rest));
    std::vector<std::string> keys;
    const auto account = x.host.find_account(userid);
    if (userid.empty() || !keys_of(rest, &keys)) {
      return fault("keys takes a user-id and key names of 1 to 15 characters, comma-separated");
    }
    for (const auto& k : keys)
      if (std::string why = check_key_name(k); !why.empty()) return fault(why + ": \"" + k + "\"");
    if (!account) return fault("no account \"" + userid + "\"");
    if (!x.host.set_account_keys(account->userid, keys)) return fault("the keys could not be stored");
    // The operator's session flag follows the operator key on a live session.
    bool op = false;
    for (const auto& k : keys) op = op || ascii::upper(k) == kOperatorKey;
    for (int ch = 0; ch < x.host.channel_count(); ++ch) {
      if (!x.host.logged_on(ch) || ascii::upper(x.host.userid(ch)) != ascii::upper(account->userid)) continue;
      const uint32_t flags = x.host.session_flags(ch);
      x.host.set_session_flags(ch, op ? flags | bbs::kSessionConfig : flags & ~bbs::kSessionConfig);
    }
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ",") + k;
    x.log(-1, account->userid, "keys set to " + list + " by the operator's command");
    return ok("keys set");
  }
  if (verb == "ANSI") {
    const std::string userid(take_word(rest));
    const std::string value(take_word(rest));
    if (userid.empty() || (value != "yes" && value != "no") || !rest.empty())
      return fault("ansi takes a user-id and yes or no");
    const auto account = x.host.find_account(userid);
    if (!account) return fault("no account \"" + userid + "\"");
    if (!x.host.set_account_ansi(account->userid, value == "yes")) return fault("the change could not be stored");
    x.log(-1, account->userid, "colour switched " + std::string(value == "yes" ? "on" : "off") +
                                   " by the operator's command");
    return ok("colour set");
  }
  if (verb == "ACCOUNT") {
    const std::string userid(take_word(rest));
    const std::string what(take_word(rest));
    const auto account = x.host.find_account(userid);
    if (!account) return fault("no account \"" + userid + "\"");
    if (what == "locked") {
      const int channel = x.shell.hang_up_account(account->userid, "Your account has been locked.");
      x.log(channel, account->userid, "account locked by the operator's command");
      return channel < 0 ? ok() : ok("hung up on line " + std::to_string(channel + 1));
    }
    if (what == "unlocked" || what == "password-set") {
      x.log(-1, account->userid,
            what == "unlocked" ? "account unlocked by the operator's command"
                               : "password set by the operator's command");
      return ok();
    }
    if (what == "renamed-from" && !rest.empty()) {
      x.log(-1, account->userid, "account renamed from " + std::string(rest) + " by the operator's command");
      return ok();
    }
    return fault("account takes a user-id and locked, unlocked, password-set or renamed-from OLD");
  }
  return fault("unknown request \"" + verb + "\"");
}

}  // namespace minibbs::server
