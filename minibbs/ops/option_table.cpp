// The command line as data: every option (the field it sets, its range, its
// help) and every command and users action.
#include "minibbs/ops/option_table.h"

#include <algorithm>
#include <array>

#include "minibbs/channels/host.h"

namespace minibbs::ops {
namespace {

using std::chrono::seconds;

// Field accessors for the table; captureless, so they are plain function pointers.
template <typename F>
constexpr auto field(F f) {
  // The unary plus turns the lambda into a pointer such as int& (*)(Command&), so the deduced
  // return type is that pointer and not the lambda's own closure type; a lambda with a capture
  // would not compile here. The reference return written out in each lambda matters too: without
  // it the accessor would return a copy, and neither the field could be set through it nor would
  // its type match an overload in option_default.
  return +f;
}

// The array's size is written by hand: with more rows than it says the table does not compile,
// with fewer it ends in blank rows. The designated initialisers must keep the order of
// OptionSpec's members. A row's target type and its kind have to agree, as the kind tells how a
// bool is worded: --ansi and --charset are both bools, shown as yes or no and as utf-8 or cp437.
// Each number that admits 0 also says in zero_means what 0 does. A row without default_text has
// its default read from a fresh Command by option_default.
const std::array<OptionSpec, 28> kOptions{{
    {.name = "--data", .commands = scope::every, .kind = ValueKind::text, .value_name = "DIR",
     .help = "the data directory",
     .target = field([](Command& c) -> std::filesystem::path& { return c.serve.data_dir; }),
     .wants = "a directory"},
    {.name = "--config", .commands = scope::every, .kind = ValueKind::text, .value_name = "FILE",
     .help = "read the settings from FILE",
     .target = field([](Command& c) -> std::filesystem::path& { return c.config_given; }), .wants = "a file",
     .default_text = "$MINIBBS_CONFIG, else /etc/minibbs/minibbs.conf when it exists"},
    {.name = "--bind", .commands = scope::serve, .kind = ValueKind::text, .value_name = "ADDR",
     .help = "address to listen on",
     .target = field([](Command& c) -> std::string& { return c.serve.bind; }), .wants = "an address"},
    {.name = "--port", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "telnet TCP port", .target = field([](Command& c) -> int& { return c.serve.port; }),
     .min = 1, .max = 65535, .unit = "a port number"},
    {.name = "--ssh-port", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "ssh TCP port", .target = field([](Command& c) -> int& { return c.serve.ssh_port; }),
     .min = 0, .max = 65535, .unit = "a port number", .zero_means = "none",
     .after = ". The host keys are DIR/ssh_host_ed25519_key, DIR/ssh_host_ecdsa_key and DIR/ssh_host_rsa_key, "
              "made at the first start"},
    {.name = "--ssh-legacy", .commands = scope::serve, .kind = ValueKind::flag,
     .help = "also offer older clients' ssh algorithms: ssh-rsa (SHA-1) signatures, "
             "diffie-hellman-group14-sha1, aes-cbc and hmac-sha1",
     .target = field([](Command& c) -> bool& { return c.serve.ssh_legacy; }),
     .after = ". Risk: SHA-1 signatures can be forged at a cost within reach, and CBC with HMAC-SHA1 is the "
              "weakest protection any caller then gets; turn it on only for callers whose clients have "
              "nothing else"},
    {.name = "--channels", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "lines", .target = field([](Command& c) -> int& { return c.serve.channels; }), .min = 1,
     .max = kMaxChannels, .unit = "a number", .after = "; when all are taken, a newcomer is given the line of a caller still logging on from an "
              "address that holds at least two more such lines than the newcomer's, or is told all lines are busy"},
    {.name = "--flavour", .commands = scope::serve | scope::deluser, .kind = ValueKind::flavour,
     .value_name = "F", .help = "which host to be: server, program or program-old",
     .target = field([](Command& c) -> Flavour& { return c.serve.flavour; }),
     .wants = "server, program or program-old"},
    {.name = "--module", .commands = scope::serve | scope::deluser, .kind = ValueKind::text,
     .value_name = "FILE", .help = "the module to load",
     .target = field([](Command& c) -> std::filesystem::path& { return c.serve.module; }),
     .wants = "a file", .default_text = "the one built for the flavour"},
    {.name = "--log", .commands = scope::serve, .kind = ValueKind::text, .value_name = "FILE",
     .help = "append the log to FILE, opened again on SIGHUP",
     .target = field([](Command& c) -> std::filesystem::path& { return c.serve.log_file; }),
     .wants = "a file", .default_text = "standard error"},
    {.name = "--idle-logon", .commands = scope::serve, .kind = ValueKind::number, .value_name = "S",
     .help = "close a line left at the logon prompts S seconds without a key",
     .target = field([](Command& c) -> seconds& { return c.serve.idle.logon; }), .min = 0, .max = 86400,
     .unit = "seconds", .zero_means = "never"},
    {.name = "--idle", .commands = scope::serve, .kind = ValueKind::number, .value_name = "S",
     .help = "close a logged-on caller's line after S seconds without a key",
     .target = field([](Command& c) -> seconds& { return c.serve.idle.session; }), .min = 0,
     .max = 86400, .unit = "seconds", .zero_means = "never", .after = "; a warning with a bell comes first"},
    {.name = "--idle-exempt-operators", .commands = scope::serve, .kind = ValueKind::flag,
     .help = "holders of the SYSOP key are never cut for idling",
     .target = field([](Command& c) -> bool& { return c.serve.idle.exempt_operators; })},
    {.name = "--web-port", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "web page and WebSocket port", .target = field([](Command& c) -> int& { return c.serve.web_port; }),
     .min = 0, .max = 65535, .unit = "a port number", .zero_means = "none"},
    {.name = "--web-origin", .commands = scope::serve, .kind = ValueKind::list, .value_name = "O,...",
     .help = "origins whose pages may open a line, e.g. https://bbs.example; * for any",
     .target = field([](Command& c) -> std::vector<std::string>& { return c.serve.web_origins; }),
     .wants = "origins", .default_text = "the page's own (on a loopback --bind: under a loopback name only)"},
    {.name = "--web-proxy", .commands = scope::serve, .kind = ValueKind::list, .value_name = "ADDR,...",
     .help = "addresses of reverse proxies whose X-Forwarded-For is believed",
     .target = field([](Command& c) -> std::vector<std::string>& { return c.serve.web_proxies; }),
     .wants = "addresses", .default_text = "none"},
    {.name = "--web-root", .commands = scope::serve, .kind = ValueKind::text, .value_name = "DIR",
     .help = "the page's files",
     .target = field([](Command& c) -> std::filesystem::path& { return c.serve.web_root; }),
     .wants = "a directory", .default_text = "web/ found above the program"},
    {.name = "--web-ping", .commands = scope::serve, .kind = ValueKind::number, .value_name = "S",
     .help = "seconds between WebSocket pings",
     .target = field([](Command& c) -> int& { return c.serve.web_ping_seconds; }), .min = 1, .max = 3600,
     .unit = "seconds", .after = "; a client silent from one ping to the next is dropped"},
    {.name = "--max-per-address", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "lines one address (IPv4, or IPv6 /64) may hold at once over telnet, ssh and the web",
     .target = field([](Command& c) -> int& { return c.serve.max_per_address; }), .min = 0, .max = 4096,
     .unit = "a number", .zero_means = "no limit"},
    {.name = "--charset", .commands = scope::serve, .kind = ValueKind::charset, .value_name = "C",
     .help = "what xterm-family terminals get of the BBS's CP437 texts: utf-8 or cp437 (the bytes)",
     .target = field([](Command& c) -> bool& { return c.serve.xterm_utf8; }),
     .after = "; a caller sets their own with /TERM UTF-8 or /TERM CP437"},
    {.name = "--signups-per-hour", .commands = scope::serve, .kind = ValueKind::number, .value_name = "N",
     .help = "new accounts one address may make an hour (an IPv6 address counts by its /64)",
     .target = field([](Command& c) -> int& { return c.serve.sign_ups_per_hour; }), .min = 0, .max = 100000,
     .unit = "accounts", .zero_means = "no limit"},
    {.name = "--create", .commands = scope::adduser, .kind = ValueKind::flag,
     .help = "make a new data directory when DIR holds none (else adduser refuses: a wrong DIR is said)",
     .target = field([](Command& c) -> bool& { return c.create; })},
    {.name = "--keys", .commands = scope::adduser, .kind = ValueKind::key_list, .value_name = "K1,K2,...",
     .help = "the account's keys; SYSOP makes an operator",
     .target = field([](Command& c) -> std::vector<std::string>& { return c.keys; })},
    {.name = "--ansi", .commands = scope::adduser | scope::users_set, .kind = ValueKind::yes_no, .value_name = "yes|no",
     .help = "whether the caller wants ANSI colour", .target = field([](Command& c) -> bool& { return c.ansi; })},
    {.name = "--password-stdin", .commands = scope::adduser | scope::users_passwd, .kind = ValueKind::flag,
     .help = "read the password as one line from standard input",
     .target = field([](Command& c) -> bool& { return c.password_stdin; })},
    {.name = "--ssh-key", .commands = scope::adduser, .kind = ValueKind::text, .value_name = "FILE",
     .help = "authorise the OpenSSH public keys in FILE (id_ed25519.pub, or an authorized_keys file) to log on over ssh",
     .target = field([](Command& c) -> std::string& { return c.ssh_key_file; }), .wants = "a file"},
    {.name = "--yes", .commands = scope::deluser, .kind = ValueKind::flag,
     .help = "delete without asking (for scripts; without it deluser asks on the terminal)",
     .target = field([](Command& c) -> bool& { return c.yes; })},
    {.name = "--key", .commands = scope::users_list, .kind = ValueKind::key, .value_name = "KEY",
     .help = "list only the holders of KEY",
     .target = field([](Command& c) -> std::string& { return c.key_filter; })},
}};


// Rows are positional: verb, kind, scope, argument, description, and a closing remark that may be
// empty. The scope is what the option rows combine in their commands field, so --flavour, marked
// serve | deluser, names two of these rows. A row with a new kind also needs a case in main's
// switch; without one main falls out of the switch and returns 0 with nothing done. Kind::help has
// no row, as main prints help before it gets to the switch.
constexpr std::array<CommandSpec, 10> kCommands{{
    {"serve", Command::Kind::serve, scope::serve, "",
     "Runs the BBS: callers connect with telnet, ssh or a web browser.",
     "Stops cleanly on SIGINT or SIGTERM. Listens for the operator's commands on DIR/minibbs.sock "
     "(mode 0600)."},
    {"adduser", Command::Kind::adduser, scope::adduser, "NAME",
     "Creates an account. The password is asked for twice on the terminal, or read as one line from "
     "standard input with --password-stdin.",
     ""},
    {"deluser", Command::Kind::deluser, scope::deluser, "NAME",
     "Deletes an account and its records in the data files; the module's account-deletion routine runs "
     "first. Asks first on the terminal; --yes does not ask. With a server running on "
     "the data directory the server does it: a caller on that account is hung up first (--flavour and "
     "--module are then the server's).",
     ""},
    {"users", Command::Kind::users, scope::users, "",
     "The accounts of a data directory, with or without the server running on it.", ""},
    {"backup", Command::Kind::backup, scope::backup, "DEST",
     "Copies every data file of DIR, and the ssh host keys, into the directory DEST (made when missing; "
     "it must not hold copies already). Each copy is consistent and checked, also while the server runs "
     "and writes.",
     ""},
    {"restore", Command::Kind::restore, scope::restore, "BACKUP",
     "Puts the data files and the ssh host key of the backup directory BACKUP (made by minibbs backup) "
     "in place in DIR. Refuses while a server runs on DIR. Each file of BACKUP is checked first; the "
     "files it replaces, with their -wal and -shm logs, are moved aside into DIR/before-restore-TIME, "
     "so no old log is ever replayed over a restored file and nothing is lost.",
     ""},
    {"who", Command::Kind::who, scope::who, "",
     "Lists who is on the server running on the data directory: line, user-id, where they are, how long "
     "they have typed nothing, how they came in, and from which address.",
     ""},
    {"notice", Command::Kind::notice, scope::notice, "TEXT",
     "Tells every caller logged on to the server running on the data directory TEXT (the words after "
     "the options, joined by blanks).",
     ""},
    {"hangup", Command::Kind::hangup, scope::hangup, "LINE|NAME",
     "Hangs up line LINE (a number, as who shows it) or the caller logged on as NAME, on the server "
     "running on the data directory.",
     ""},
    {"host-keys", Command::Kind::host_keys, scope::host_keys, "",
     "Shows the ssh host keys of DIR and their fingerprints (SHA256:..., as callers' clients show them), "
     "with or without the server running.",
     ""},
}};

// The number is the most words an action takes after its name, not an exact count: last has 1 for
// its optional [N], and ssh-key has 3 although "list NAME" uses two. The text after the argument
// pattern words what is expected, so it must change along with the number. list, passwd and set
// have scopes of their own because --key, --password-stdin and --ansi each apply to just one of
// them; the other actions share users_other, which no option row names by itself.
constexpr std::array<UsersAction, 12> kUsersActions{{
    {"list", scope::users_list, 0, "", "no user-id",
     "one line per account: user-id, keys, and \"locked\" when it is"},
    {"info", scope::users_other, 1, "NAME", "one user-id",
     "the account's keys, colour, lock, password, the data files that hold a record of it, when it was "
     "made, and its last logon: when, how and from which address"},
    {"lock", scope::users_other, 1, "NAME", "one user-id",
     "logons to the account are refused (unlock lets them in again)"},
    {"unlock", scope::users_other, 1, "NAME", "one user-id", "lets logons to a locked account in again"},
    {"passwd", scope::users_passwd, 1, "NAME", "one user-id", "sets a new password, asked for as adduser asks"},
    {"keys", scope::users_other, 2, "NAME K1,K2,...", "a user-id and the keys K1,K2,...",
     "sets the account's keys (replacing the old ones)"},
    {"rename", scope::users_other, 2, "NAME NEW-NAME", "the user-id and the new user-id",
     "gives the account a new user-id; its records in the data files (the module's personal record "
     "among them) move along with it"},
    {"set", scope::users_set, 1, "NAME", "one user-id",
     "--ansi yes|no switches the account's ANSI colour (a caller who is on gets it at once)"},
    {"ssh-key", scope::users_other, 3, "add|list|remove NAME [FILE|N]", "add NAME FILE, list NAME or remove NAME FILE|N",
     "the OpenSSH public keys that log the account on over ssh: add those in FILE (an id_ed25519.pub, or an "
     "authorized_keys file of several; - reads standard input), list them, remove those in FILE or the key "
     "numbered N in the list"},
    {"last", scope::users_other, 1, "[N]", "at most a count",
     "the last callers: the N most recent logons (20 when not given), newest first: user-id, time (UTC), "
     "transport, address"},
    {"blocked", scope::users_other, 0, "", "no argument",
     "the addresses the running server refuses for failed logons, and for how long"},
    {"unblock", scope::users_other, 1, "ADDRESS", "one address",
     "lifts the running server's block on ADDRESS (an IPv6 address: on its /64): its failed logons "
     "are forgotten"},
}};

}  // namespace

// The three spans look straight into the static arrays above, with no copy made: they stay valid
// while the program runs, are read-only, and give the rows in the order written.
std::span<const OptionSpec> option_table() { return kOptions; }
std::span<const CommandSpec> command_table() { return kCommands; }
std::span<const UsersAction> users_actions() { return kUsersActions; }

// Compares the whole verb, case and all: "users" finds its row, "Users" or "user" does not. The
// pointer leads into kCommands, so the caller must not free it and may keep it. Should a verb ever
// stand in two rows, the first one wins.
const CommandSpec* command_named(std::string_view verb) {
  for (const CommandSpec& c : kCommands)
    if (c.verb == verb) return &c;
  // An unknown verb is an ordinary outcome, so callers must test for null before using the row. An
  // action's name such as "lock" ends here too, since actions live in a table of their own.
  return nullptr;
}

// Looks up the action word alone, by the same exact match as command_named. For "ssh-key list
// NAME" the name to pass is "ssh-key"; passing "list" would find the action that lists accounts.
const UsersAction* users_action_named(std::string_view name) {
  for (const UsersAction& a : kUsersActions)
    if (a.name == name) return &a;
  // Reached for a name in no row, the empty one included, as every action has a name; the caller
  // has to tell the user.
  return nullptr;
}

// Spells a flavour the way the command line's help does, with dashes: a name like program_old
// comes out as program-old, and one without an underscore is unchanged.
std::string flavour_shown(Flavour f) {
  std::string s = flavour_name(f);
  // Replaces every underscore, not just the first, and works on the local copy, so flavour_name's
  // own spelling is left alone for its other users.
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Gives the default as text for the row's option. The result is empty when there is no
// default_text and the string, path or list field starts out empty, so a caller should be ready to
// show nothing.
std::string option_default(const OptionSpec& o) {
  // The row's own wording goes first, for options whose initial field value would not tell the
  // user what happens: without --module, main puts default_module's result into the field, so the
  // value found there beforehand would mislead.
  if (!o.default_text.empty()) return std::string(o.default_text);
  // A newly made Command holds nothing but its initial values, so a changed initialiser shows up
  // in the text without an edit to the table. Settings from a configuration file or the command
  // line do not reach this object and are not reflected.
  Command defaults;
  // One overload for each type a target can point to; std::visit needs them all, so a new target
  // type does not compile until it has its overload here. The pointer types do not convert into
  // each other, so a bool field cannot slip into the int overload. The Command is held by
  // non-const reference because the accessors take one, even though the values are only read.
  struct Shown {
    const OptionSpec& o;
    Command& c;
    std::string operator()(bool& (*f)(Command&)) const {
      // The kind decides the wording, since a bool alone cannot: with a field that is true, --ansi
      // gives "yes", --charset gives "utf-8" and a plain flag such as --create gives "on".
      if (o.kind == ValueKind::yes_no) return f(c) ? "yes" : "no";
      if (o.kind == ValueKind::charset) return f(c) ? "utf-8" : "cp437";
      return f(c) ? "on" : "off";
    }
    // The bare number, also for 0: what zero_means says is not put in here, so a port of 0 comes
    // out as "0" and not as "none".
    std::string operator()(int& (*f)(Command&)) const { return std::to_string(f(c)); }
    // Only the count, without a unit: five minutes come out as "300", with the word "seconds" left
    // to the row's unit.
    std::string operator()(seconds& (*f)(Command&)) const { return std::to_string(f(c).count()); }
    std::string operator()(std::string& (*f)(Command&)) const { return f(c); }
    std::string operator()(std::filesystem::path& (*f)(Command&)) const {
      const std::filesystem::path& p = f(c);
      // A relative default such as data is shown as ./data, making plain that it is taken from the
      // current directory. An empty path stays empty; with the prefix it would read "./" and
      // wrongly claim the current directory as the default.
      return p.empty() || p.is_absolute() ? p.string() : "./" + p.string();
    }
    std::string operator()(std::vector<std::string>& (*f)(Command&)) const {
      std::string joined;
      // The comma goes in front of each item but the first, so the items one and two give
      // "one,two", the form in which list options are typed, and an empty list gives an empty
      // string.
      for (const auto& item : f(c)) joined += (joined.empty() ? "" : ",") + item;
      return joined;
    }
    // Through flavour_shown, so that the default is spelled like the values the option's help
    // lists.
    std::string operator()(Flavour& (*f)(Command&)) const { return flavour_shown(f(c)); }
  };
  // The type of the pointer in target picks the overload, which calls it without a null test, so
  // every row must set its target. Shown refers to the local defaults, which is fine because the
  // visit ends before they go and each overload returns a string of its own.
  return std::visit(Shown{o, defaults}, o.target);
}

}  // namespace minibbs::ops
