// The control socket's requests, acted on with the host and the shell.
#include "minibbs/ops/control_commands.h"

#include <charconv>
#include <vector>

#include "minibbs/storage/accounts.h"
#include "minibbs/text/ascii.h"

namespace minibbs::ops {

using namespace minibbs::text;
using namespace minibbs::storage;
using namespace minibbs::shell;
using namespace minibbs::net;
namespace {

// The first line of an answer is OK or ERROR. With no text it is a bare "OK", to which who and
// blocked append their rows.
std::string ok(std::string_view text = {}) {
  return text.empty() ? "OK\n" : "OK " + std::string(text) + "\n";
}
std::string fault(std::string_view text) { return "ERROR " + std::string(text) + "\n"; }

// The next word, and what is left after it and its blanks.
std::string_view take_word(std::string_view& rest) {
  // The word is a view into the caller's text, so it stays good after rest moves on: "alice bye
  // now" gives "alice" and leaves "bye now". The std::min below keeps substr from throwing should
  // pos lie past the end.
  std::size_t pos = 0;
  const std::string_view word = ascii::next_word(rest, pos);
  rest = ascii::trim(rest.substr(std::min(pos, rest.size())));
  return word;
}

// Answers are rows of tab-separated fields, so a tab or line break inside a name or terminal type
// would shift the columns or start a false row. Each becomes one blank.
std::string tab_free(std::string s) {
  for (char& ch : s)
    if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
  return s;
}

// One row a caller: line, user-id, where, idle time, transport, terminal, address. An empty
// user-id is shown as "-" so that its column is not blank.
std::string who(ControlContext& x, std::string_view) {
  std::string out = ok();
  for (const OnlineCaller& r : x.shell.online()) {
    out += std::to_string(r.line) + "\t" + (r.userid.empty() ? "-" : tab_free(r.userid)) + "\t" +
           tab_free(r.where) + "\t" + std::to_string(r.idle.count()) + "\t" + tab_free(r.transport) + "\t" +
           tab_free(r.terminal) + "\t" + tab_free(r.address) + "\n";
  }
  return out;
}

std::string hang_up_line(ControlContext& x, std::string_view rest) {
  int line = 0;
  // from_chars must stop exactly at the end of the text: "3" is taken, while "3x", "+3" and a
  // number too big for int are refused.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || line < 1 ||
      line > x.host.channel_count()) {
    return fault("hangup takes a line number from 1 to " + std::to_string(x.host.channel_count()));
  }
  // Operators count lines from 1 and the shell from 0: "hangup 3" ends channel 2. Replies that
  // name a channel add the 1 back.
  if (!x.shell.hang_up_line(line - 1, "The operator has hung up your line.", ""))
    return fault("nobody is on line " + std::to_string(line));
  return ok("line " + std::to_string(line) + " hung up");
}

// What follows the user-id is the message shown to the caller, with a stock sentence when there is
// none. A negative channel means the user had no session, which is answered OK, since nothing is
// left to end.
std::string hang_up_user(ControlContext& x, std::string_view rest) {
  const std::string userid(take_word(rest));
  if (userid.empty()) return fault("hangup-user takes a user-id");
  const int channel = x.shell.hang_up_account(
      userid, rest.empty() ? std::string_view("The operator has ended your session.") : rest);
  return channel < 0 ? ok("not logged on") : ok("hung up on line " + std::to_string(channel + 1));
}

// The whole rest is the text, blanks included; the reply gives the count that broadcast returns.
std::string notice(ControlContext& x, std::string_view rest) {
  if (rest.empty()) return fault("notice takes the text");
  return ok("told " + std::to_string(x.shell.broadcast(rest, "")) + " callers");
}

std::string blocked(ControlContext& x, std::string_view rest) {
  if (!rest.empty()) return fault("blocked takes nothing more");
  std::string out = ok();
  // One row an address: the key, a tab, and the time left as a bare number.
  for (const auto& [key, left] : x.throttle.blocked_addresses(x.now()))
    out += tab_free(key) + "\t" + std::to_string(left.count()) + "\n";
  return out;
}

std::string unblock(ControlContext& x, std::string_view rest) {
  const std::string address(take_word(rest));
  if (address.empty() || !rest.empty()) return fault("unblock takes one address");
  // Asked before the failures are forgotten, because afterwards the answer would be lost. An
  // address may have failed logons without being blocked, and both the log and the reply tell the
  // two cases apart.
  const bool was_blocked = x.throttle.blocked(address, x.now());
  if (!x.throttle.unblock(address)) return fault("no failed logons from " + address);
  x.log(-1, "", "failed logons from " + address + " forgotten by the operator's command" +
                    (was_blocked ? ": unblocked" : ""));
  return ok(was_blocked ? "unblocked" : "failed logons forgotten (it was not blocked)");
}

std::string delete_user(ControlContext& x, std::string_view rest) {
  const std::string userid(take_word(rest));
  // The account is looked up ahead of the argument check, but the result is not used until the
  // request has passed it.
  const auto account = x.host.find_account(userid);
  if (userid.empty() || !rest.empty()) return fault("deluser takes one user-id");
  if (!account) {
    // No account, but maybe an old one's records, which NEW refuses the name for.
    const std::string left = x.host.records_left_of(userid);
    if (left.empty()) return fault("no account \"" + userid + "\"");
    std::string error;
    // The same delete call serves here, with the name as typed, since there is no account to take
    // its stored spelling from.
    if (!x.host.delete_account(userid, &error)) return fault(error);
    x.log(-1, userid, "an old account's records cleared (" + left + ") by the operator's command");
    return ok("no account, its old records in " + left + " cleared");
  }
  // The session ends first: the caller must not stay on, listed, with the
  // module's records gone under them.
  const int channel = x.shell.hang_up_account(account->userid, "Your account has been deleted.");
  // From here on a failed delete is answered with ERROR although the caller has already been hung
  // up. The channel kept from the hang-up goes into the log and the reply.
  std::string error;
  if (!x.host.delete_account(account->userid, &error)) return fault(error);
  x.log(channel, account->userid, "account deleted by the operator's command");
  return ok(channel < 0 ? "deleted" : "hung up on line " + std::to_string(channel + 1) + ", deleted");
}

// The list given is handed over as the account's keys, not as an addition to them. Form, key names
// and account are all checked before the store call, so one bad name leaves the keys as they were.
std::string set_keys(ControlContext& x, std::string_view rest) {
  const std::string userid(take_word(rest));
  std::vector<std::string> keys;
  const auto account = x.host.find_account(userid);
  if (userid.empty() || !split_key_list(rest, &keys))
    return fault("keys takes a user-id and " + key_list_rule() + ", comma-separated");
  for (const auto& k : keys)
    if (std::string why = check_key_name(k); !why.empty()) return fault(why + ": \"" + k + "\"");
  if (!account) return fault("no account \"" + userid + "\"");
  if (!x.host.set_account_keys(account->userid, keys)) return fault("the keys could not be stored");
  // Joined again from the parsed names for the log: "A" and "B" give "A,B", with no comma in
  // front.
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "" : ",") + k;
  x.log(-1, account->userid, "keys set to " + list + " by the operator's command");
  return ok("keys set");
}

// An account tool changed the account: what must reach a live session, and the log.
std::string account_changed(ControlContext& x, std::string_view rest) {
  // The change itself is already made, so nothing is stored here. After a rename the first word
  // must be the new user-id, as the lookup has to find the account; the old one follows
  // "renamed-from".
  const std::string userid(take_word(rest));
  const std::string what(take_word(rest));
  const auto account = x.host.find_account(userid);
  if (!account) return fault("no account \"" + userid + "\"");
  // Of the changes listed here, only a lock ends a live session; the others are just logged.
  // Without a session the channel is negative and the answer is a bare OK.
  if (what == "locked") {
    const int channel = x.shell.hang_up_account(account->userid, "Your account has been locked.");
    x.log(channel, account->userid, "account locked by the operator's command");
    return channel < 0 ? ok() : ok("hung up on line " + std::to_string(channel + 1));
  }
  if (what == "unlocked" || what == "password-set") {
    x.log(-1, account->userid,
          what == "unlocked" ? "account unlocked by the operator's command" : "password set by the operator's command");
    return ok();
  }
  if (what == "created" && rest.empty()) {
    x.log(-1, account->userid, "account created by the operator's command");
    return ok();
  }
  // The rest is taken whole, not as one word, so a key description with blanks in it reaches the
  // log complete.
  if ((what == "ssh-key-added" || what == "ssh-key-removed") && !rest.empty()) {
    x.log(-1, account->userid,
          "ssh key " + std::string(rest) + (what == "ssh-key-added" ? " added" : " removed") +
              " by the operator's command");
    return ok();
  }
  if (what == "renamed-from" && !rest.empty()) {
    x.log(-1, account->userid, "account renamed from " + std::string(rest) + " by the operator's command");
    return ok();
  }
  return fault(
      "account takes a user-id and created, locked, unlocked, password-set, ssh-key-added KEY, ssh-key-removed KEY "
      "or renamed-from OLD");
}

// Handlers share one signature so that the table can hold them all; who takes the rest and ignores
// it.
struct Request {
  std::string_view verb;  // upper case
  std::string (*run)(ControlContext&, std::string_view rest);
};
// The value must be exactly "yes" or "no" in lower case, unlike the verb, which is raised to upper
// case before the lookup.
std::string set_ansi(ControlContext& x, std::string_view rest) {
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

// Verbs are compared whole, so HANGUP does not catch HANGUP-USER and the order of the rows does
// not matter. A new verb must be written in upper case here or it will never match.
constexpr Request kRequests[] = {
    {"WHO", who},           {"HANGUP", hang_up_line}, {"HANGUP-USER", hang_up_user}, {"NOTICE", notice},
    {"DELUSER", delete_user}, {"KEYS", set_keys},     {"ACCOUNT", account_changed},
    {"ANSI", set_ansi},     {"BLOCKED", blocked},     {"UNBLOCK", unblock},
};

}  // namespace

// Takes the verb off and hands the remainder to its handler: "hangup 3" runs hang_up_line with
// "3". A verb not in the table is answered with ERROR, and nothing is run.
std::string run_control_command(ControlContext& x, std::string_view request) {
  std::string_view rest = ascii::trim(request);
  const std::string verb = ascii::upper(take_word(rest));
  for (const Request& r : kRequests)
    if (r.verb == verb) return r.run(x, rest);
  return fault("unknown request \"" + verb + "\"");
}

}  // namespace minibbs::ops
