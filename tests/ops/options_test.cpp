// The minibbs program's command line: each command's settings from good
// arguments, and an error naming the argument for bad ones.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <map>
#include <variant>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "minibbs/ops/options.h"

namespace {

using namespace minibbs;
using namespace minibbs::ops;
using std::chrono::seconds;

// A row pairs the words after the program name with a check of the Command they parse to. The
// description goes into SCOPED_TRACE, so a failure inside a check still tells which row it came
// from.
struct GoodArgs {
  const char* description;
  std::vector<std::string> args;
  std::function<void(const Command&)> check;
};

// Each row checks the fields its arguments are about, not the whole Command. A new option
// therefore needs a row only when its parsing has something special; the loop over the option
// table further down covers the rest.
TEST(CommandLine, GoodArgumentsGiveTheirSettings) {
  const GoodArgs cases[] = {
      {"serve_defaults", {"serve"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::serve);
         EXPECT_EQ(c.serve.data_dir, "var");
         EXPECT_EQ(c.serve.bind, "127.0.0.1");
         // The settings file cases below use 2323 as the sign that no file was read, so a new
         // default port has to be changed there as well.
         EXPECT_EQ(c.serve.port, 2323);
         EXPECT_EQ(c.serve.channels, 16);
         EXPECT_EQ(c.serve.flavour, Flavour::server);
         EXPECT_FALSE(c.module_given);
         EXPECT_EQ(c.serve.idle.logon, seconds(180));
         EXPECT_EQ(c.serve.idle.session, seconds(600));
         EXPECT_EQ(c.serve.max_per_address, 4);
       }},
      {"serve_no_limit_per_address", {"serve", "--max-per-address", "0"}, [](const Command& c) {
         // Zero is a value of its own here, no limit, and lies outside the 1 to 4096 the option
         // otherwise takes. It must arrive as 0 and not fall back to the default of 4.
         EXPECT_EQ(c.serve.max_per_address, 0);
       }},
      {"serve_everything",
       {"serve", "--data", "/tmp/d", "--bind=0.0.0.0", "--port", "2424", "--channels=256",
        "--flavour", "program-old", "--module", "/x/m.so"},
       [](const Command& c) {
         // The row mixes both ways of giving a value, "--port 2424" as two words and
         // "--channels=256" as one, so the two forms have to work side by side on one line.
         EXPECT_EQ(c.serve.data_dir, "/tmp/d");
         EXPECT_EQ(c.serve.bind, "0.0.0.0");
         EXPECT_EQ(c.serve.port, 2424);
         EXPECT_EQ(c.serve.channels, 256);
         EXPECT_EQ(c.serve.flavour, Flavour::program_old);
         EXPECT_EQ(c.serve.module, "/x/m.so");
         // A flag apart from the path tells a module named on the command line from the default;
         // the serve_defaults row expects it false.
         EXPECT_TRUE(c.module_given);
       }},
      {"adduser_operator",
       {"adduser", "--data", "d", "Sysop", "--keys", "SYSOP,NORMAL", "--ansi", "no", "--password-stdin"},
       [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::adduser);
         // The user-id stands between options here. The parser must take "d" as the value of
         // --data and still see "Sysop" as the plain argument.
         EXPECT_EQ(c.name, "Sysop");
         EXPECT_EQ(c.keys, (std::vector<std::string>{"SYSOP", "NORMAL"}));
         EXPECT_FALSE(c.ansi);
         EXPECT_TRUE(c.password_stdin);
       }},
      {"serve_idle_limits", {"serve", "--idle-logon", "30", "--idle=0", "--idle-exempt-operators"},
       [](const Command& c) {
         // The two limits are set apart from each other: --idle-logon changes only the logon time
         // and --idle the session time. Zero is kept as zero seconds, which stands for never.
         EXPECT_EQ(c.serve.idle.logon, seconds(30));
         EXPECT_EQ(c.serve.idle.session, seconds(0));
         EXPECT_TRUE(c.serve.idle.exempt_operators);
       }},
      {"adduser_defaults", {"adduser", "Bob"}, [](const Command& c) {
         EXPECT_EQ(c.keys, (std::vector<std::string>{"NORMAL"}));
         EXPECT_TRUE(c.ansi);
         EXPECT_FALSE(c.password_stdin);
       }},
      {"deluser", {"deluser", "Bob", "--flavour", "program"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::deluser);
         EXPECT_EQ(c.name, "Bob");
         // Settings shared between commands live in the serve part of Command even when the
         // command is not serve, as the data directory does for users and backup.
         EXPECT_EQ(c.serve.flavour, Flavour::program);
       }},
      {"users_keys", {"users", "keys", "--data", "d", "Bob", "NORMAL,EXTRA"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::users);
         // For users, the word after the command is the action; the plain arguments after it are
         // the user-id and, for this action, the key list, even with --data in between.
         EXPECT_EQ(c.action, "keys");
         EXPECT_EQ(c.serve.data_dir, "d");
         EXPECT_EQ(c.name, "Bob");
         EXPECT_EQ(c.keys, (std::vector<std::string>{"NORMAL", "EXTRA"}));
       }},
      {"users_rename", {"users", "rename", "Bob", "Robert"}, [](const Command& c) {
         EXPECT_EQ(c.name, "Bob");
         EXPECT_EQ(c.new_name, "Robert");
       }},
      {"users_list_of_a_key", {"users", "list", "--key=SYSOP"}, [](const Command& c) {
         EXPECT_EQ(c.action, "list");
         EXPECT_EQ(c.key_filter, "SYSOP");
       }},
      {"users_passwd_from_stdin", {"users", "passwd", "Bob", "--password-stdin"}, [](const Command& c) {
         EXPECT_TRUE(c.password_stdin);
       }},
      {"backup", {"backup", "--data", "d", "/srv/copy"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::backup);
         EXPECT_EQ(c.serve.data_dir, "d");
         // The plain argument of backup goes to dest, while adduser, deluser and users put theirs
         // in name.
         EXPECT_EQ(c.dest, "/srv/copy");
       }},
      {"help_of_a_command", {"serve", "--port", "1", "--help"}, [](const Command& c) {
         // --help turns the whole line into a help request, though serve and a good --port came
         // before it. The text is still that of serve, which is why it must mention --channels.
         EXPECT_EQ(c.kind, Command::Kind::help);
         EXPECT_NE(c.help.find("--channels"), std::string::npos);
       }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.description);
    std::string error;
    auto cmd = parse_command(t.args, &error);
    // Stops the test before the empty result would be dereferenced below; the rows after a failing
    // one are then not run.
    ASSERT_TRUE(cmd) << error;
    t.check(*cmd);
  }
}

// These rows have no description; the expected message serves as the label when a bad line is
// accepted.
struct BadArgs {
  std::vector<std::string> args;
  const char* message;  // part of the error
};

TEST(CommandLine, BadArgumentsAreNamedInTheError) {
  const BadArgs cases[] = {
      {{}, "a command is needed"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"serve", "--port", "0"}, "--port takes a port number from 1 to 65535, not \"0\""},
      {{"serve", "--port", "23x"}, "not \"23x\""},                   // trailing garbage
      {{"serve", "--port"}, "--port needs a value"},
      {{"serve", "--channels", "0"}, "--channels takes a number from 1 to 4096"},
      {{"serve", "--channels", "4097"}, "not \"4097\""},
      {{"serve", "--max-per-address", "-1"}, "--max-per-address takes a number from 1 to 4096, or 0 for no limit"},
      {{"serve", "--flavour", "program_older"}, "takes server, program or program-old"},
      {{"serve", "--verbose"}, "unknown option \"--verbose\""},
      {{"serve", "--idle", "-1"}, "--idle takes seconds from 1 to 86400, or 0 for never, not \"-1\""},
      {{"serve", "--idle-logon", "3m"}, "--idle-logon takes seconds"},
      {{"serve", "--keys", "SYSOP"}, "unknown option \"--keys\""},   // adduser's, not serve's
      {{"serve", "extra"}, "unexpected argument \"extra\""},
      {{"adduser"}, "the user-id is missing"},
      {{"adduser", "a", "b"}, "only one user-id"},
      {{"adduser", "a", "--ansi", "maybe"}, "--ansi takes yes or no"},
      {{"adduser", "a", "--keys", "SYSOP,"}, "--keys takes key names"},  // an empty key
      {{"deluser", "--port", "1", "a"}, "unknown option \"--port\""},
      {{"users"}, "users: which action?"},
      {{"users", "purge", "a"}, "unknown action \"purge\""},
      {{"users", "list", "a"}, "users list: takes no user-id"},
      {{"users", "lock"}, "users lock: takes one user-id"},
      {{"users", "keys", "a"}, "takes a user-id and the keys"},
      {{"users", "keys", "a", "X,,Y"}, "takes key names of 1 to 15 characters"},
      {{"users", "rename", "a"}, "takes the user-id and the new user-id"},
      {{"users", "lock", "a", "--password-stdin"}, "unknown option \"--password-stdin\""},
      {{"backup"}, "backup: takes one destination directory"},
      {{"backup", "a", "b"}, "backup: takes one destination directory"},
  };
  for (const auto& t : cases) {
    // A fresh string for each row, so a message left by an earlier row cannot satisfy the search
    // below.
    std::string error;
    EXPECT_FALSE(parse_command(t.args, &error)) << t.message;
    // Looks for a part of the error only, so the text around it may change, but the quoted
    // argument and the range in the message may not.
    EXPECT_NE(error.find(t.message), std::string::npos) << "error was: " << error;
  }
}

// Every option of the table, given a value of its kind on each command it
// belongs to, parses and sets its field: its entry reads the value the way
// its field wants it (a mismatch throws), and every command takes it.
TEST(CommandLine, EveryOptionParsesOnEachOfItsCommands) {
  // Each scope bit is paired with the shortest line that parses for it. The users command appears
  // three times because its actions take different options: passwd takes --password-stdin, lock
  // refuses it. A new scope bit needs a row here, or its options go untried on it.
  const std::pair<unsigned, std::vector<std::string>> commands[] = {
      {scope::serve, {"serve"}},          {scope::adduser, {"adduser", "Bob"}},
      {scope::deluser, {"deluser", "Bob"}}, {scope::users_list, {"users", "list"}},
      {scope::users_passwd, {"users", "passwd", "Bob"}}, {scope::users_other, {"users", "info", "Bob"}},
      {scope::backup, {"backup", "/tmp/copy"}}, {scope::who, {"who"}},
      {scope::host_keys, {"host-keys"}},
  };
  // The sample must be valid for the option and also differ from the field's default, because the
  // test detects success by a changed field. For --channels it is the maximum, 4096, against a
  // default of 16.
  auto sample = [](const OptionSpec& o) -> std::string {
    switch (o.kind) {
      case ValueKind::number: return std::to_string(o.max);
      case ValueKind::list: return "a,b";
      case ValueKind::key_list: return "EXTRA,SYSOP";
      case ValueKind::key: return "EXTRA";
      case ValueKind::flavour: return "program-old";
      // This works for options that default to yes, such as --ansi. One that defaults to no would
      // parse correctly and still fail the check for a change.
      case ValueKind::yes_no: return "no";
      case ValueKind::charset: return "cp437";
      case ValueKind::text: return "/some/where";
      // A flag takes no value, and the caller adds none for this kind, so the empty string
      // returned below is not used.
      case ValueKind::flag: break;
    }
    return "";
  };
  for (const OptionSpec& o : option_table()) {
    for (const auto& [bits, args] : commands) {
      if (!(o.commands & bits)) continue;
      SCOPED_TRACE(std::string(o.name) + " on " + args[0]);
      // A copy, since the base line is used again for the next option.
      std::vector<std::string> line = args;
      line.push_back(std::string(o.name));
      // --config reads its file: an empty one.
      if (o.kind != ValueKind::flag) line.push_back(o.name == "--config" ? "/dev/null" : sample(o));
      std::string error;
      const auto cmd = parse_command(line, &error);
      ASSERT_TRUE(cmd) << error;
      // The second Command has been through no parser, so it holds the initial values to compare
      // with.
      Command parsed = *cmd, defaults;
      // The target is a variant of accessors, each picking one field out of a Command. The generic
      // lambda is compiled for each of them, so fields of different types are compared without
      // naming the types here.
      const bool changed = std::visit([&](auto field) { return field(parsed) != field(defaults); }, o.target);
      EXPECT_TRUE(changed) << "the value did not reach the option's field";
    }
  }
}

TEST(CommandLine, UsageAndEachCommandsHelpNameEveryOptionOfIt) {
  const std::string usage = usage_text();
  // Help is given by command, not by action, so users has one entry here where the test above has
  // three.
  const std::pair<Command::Kind, unsigned> commands[] = {
      {Command::Kind::serve, scope::serve},     {Command::Kind::adduser, scope::adduser},
      {Command::Kind::deluser, scope::deluser}, {Command::Kind::users, scope::users},
      {Command::Kind::backup, scope::backup},   {Command::Kind::who, scope::who},
      {Command::Kind::host_keys, scope::host_keys},
  };
  for (const OptionSpec& o : option_table()) {
    const std::string name(o.name);
    EXPECT_NE(usage.find("[" + name), std::string::npos) << name << " is missing from the usage";
    for (const auto& [kind, bits] : commands) {
      if (!(o.commands & bits)) continue;
      const std::string help = command_help(kind);
      EXPECT_NE(help.find("[" + name), std::string::npos) << name << " is missing from a synopsis";
      // The line break and two spaces tie the match to the option's own line in the list; its
      // mention in the bracketed synopsis does not count.
      EXPECT_NE(help.find("\n  " + name), std::string::npos) << name << " has no help line";
    }
  }
  // The defaults shown are the parser's own.
  const std::string port_line = "--port N        telnet TCP port (default " + std::to_string(Command{}.serve.port) + ")";
  // The expected number comes from a default Command, so a changed default needs no edit here. The
  // spacing of the help line is part of the match, though.
  EXPECT_NE(command_help(Command::Kind::serve).find(port_line), std::string::npos);
}

// The sysop's manual lists serve's options in a table ("| `--port N` | `2323` |
// ...") and names the other commands' options in its text. Both must agree
// with the option table: no option undocumented, none documented that the
// program lacks, and the same value names and defaults.
TEST(CommandLine, OperatorManualMatchesTheOptionTable) {
  // The manual is read from the source tree when the test runs, so the tree must still be at the
  // path compiled in.
  std::ifstream in(std::string(MINIBBS_SOURCE_DIR) + "/docs/operator.md");
  ASSERT_TRUE(in) << "docs/operator.md not found";
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string manual = whole.str();

  struct Row { std::string usage, default_shown; };
  std::map<std::string, Row> rows;  // by option name
  std::istringstream lines(manual);
  for (std::string line; std::getline(lines, line);) {
    // With a start position of 0, rfind only tests whether the line begins this way. Headings,
    // separators and rows that start otherwise are passed over.
    if (line.rfind("| `--", 0) != 0) continue;
    const std::size_t end_usage = line.find("` |");
    // For "| `--port N` | `2323` |" end_usage is 11. The search starts at 14, past the bar that
    // closes the first cell, and finds 21, which leaves "--port N" and "`2323`" as the two cells.
    const std::size_t end_default = line.find(" |", end_usage + 3);
    ASSERT_NE(end_default, std::string::npos) << line;
    Row row{line.substr(3, end_usage - 3), line.substr(end_usage + 4, end_default - end_usage - 4)};
    // The manual sets defaults in backquotes and option_default does not, so "`2323`" becomes
    // "2323" before they are compared.
    std::erase(row.default_shown, '`');
    // The key is the usage up to its first space, "--port" from "--port N". A flag has no space;
    // find then gives npos and substr keeps the whole name.
    rows[row.usage.substr(0, row.usage.find(' '))] = row;
  }
  ASSERT_FALSE(rows.empty()) << "no option table in docs/operator.md";

  for (const OptionSpec& o : option_table()) {
    SCOPED_TRACE(std::string(o.name));
    if (!(o.commands & scope::serve)) {
      // The character after the name keeps a longer option from standing in for a shorter one:
      // "--key " is not found in "--keys ". A flag must be closed by a backquote instead.
      EXPECT_NE(manual.find(std::string(o.name) + (o.value_name.empty() ? "`" : " ")), std::string::npos)
          << "not in docs/operator.md";
      continue;
    }
    const auto row = rows.find(std::string(o.name));
    if (row == rows.end()) {
      ADD_FAILURE() << "serve's option is missing from docs/operator.md's table";
      continue;
    }
    // The space is added only when there is a value name, so a flag compares as its bare name.
    const std::string usage = std::string(o.name) + (o.value_name.empty() ? "" : " ") + std::string(o.value_name);
    EXPECT_EQ(row->second.usage, usage);
    EXPECT_EQ(row->second.default_shown, option_default(o));
    // Rows that match an option are taken out, so what is left after the loop is documented but
    // not in serve's table.
    rows.erase(row);
  }
  for (const auto& [name, row] : rows) ADD_FAILURE() << "docs/operator.md lists " << name << ", which serve lacks";
}

// The settings file: which one is read, and the command line over it.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the directory, so tests of this fixture running at the same time
    // do not write over each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("minibbs-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the parser.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

// Each file sets a different port, so the port in the result tells which file was read. The
// earlier rows leave the lower choices in place, to show that the higher one wins over them.
TEST_F(SettingsFile, TheFirstOfGivenVariableAndSystemFileIsRead) {
  const std::string given = file("given.conf", "port = 1001\n");
  const std::string variable = file("variable.conf", "port = 1002\n");
  const std::string system = file("system.conf", "port = 1003\n");
  const std::string missing = (dir_ / "missing.conf").string();
  struct Case {
    const char* description;
    bool with_config;
    // Unset and empty differ: nullopt lets the search go on to the system file, while an empty
    // string ends it with no file read.
    std::optional<std::string> variable;
    std::string system;
    int port;  // 2323: no file read
  } cases[] = {
      {"--config first", true, variable, system, 1001},
      {"then the variable", false, variable, system, 1002},
      {"a variable set empty means none", false, "", system, 2323},
      {"then the system file", false, std::nullopt, system, 1003},
      {"a system file that is not there: none", false, std::nullopt, missing, 2323},
      {"no search at all", false, std::nullopt, "", 2323},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string> args{"serve"};
    if (c.with_config) args.insert(args.end(), {"--config", given});
    std::string error;
    const auto cmd = parse_command(args, &error, ConfigSearch{c.variable, c.system});
    ASSERT_TRUE(cmd) << error;
    EXPECT_EQ(cmd->serve.port, c.port);
  }
  // A variable naming a file that is not there is an error, not silence.
  std::string error;
  // A missing system file is passed over, but a file someone named must exist. The system path is
  // empty here, so the error can only come from the variable.
  EXPECT_FALSE(parse_command({"serve"}, &error, ConfigSearch{missing, ""}));
  EXPECT_NE(error.find(missing + ": cannot read the settings file"), std::string::npos) << error;
}

TEST_F(SettingsFile, TheCommandLineOverridesAndEachCommandTakesWhatItUses) {
  // Settings carry the option names without the dashes. A list is split at commas as on the
  // command line, and a flag, which takes no value there, is written with yes.
  const std::string conf = file("minibbs.conf",
                                "data = /srv/bbs\nport = 23\nweb-origin = https://a.example,https://b.example\n"
                                "idle-exempt-operators = yes\nflavour = program\n");
  const ConfigSearch search{conf, ""};
  std::string error;
  auto serve = parse_command({"serve", "--port", "2424", "--web-origin", "https://c.example"}, &error, search);
  ASSERT_TRUE(serve) << error;
  EXPECT_EQ(serve->serve.data_dir, "/srv/bbs");
  EXPECT_EQ(serve->data_named_by, "the settings file " + conf);
  EXPECT_EQ(serve->serve.port, 2424);
  // A list on the command line replaces the one from the file, it does not add to it: the two
  // origins of the file are gone and only the third remains.
  EXPECT_EQ(serve->serve.web_origins, std::vector<std::string>{"https://c.example"});
  EXPECT_TRUE(serve->serve.idle.exempt_operators);
  EXPECT_EQ(serve->config_file, conf);
  // users takes the data directory, not serve's port; deluser the flavour too.
  auto users = parse_command({"users", "list"}, &error, search);
  ASSERT_TRUE(users) << error;
  EXPECT_EQ(users->serve.data_dir, "/srv/bbs");
  // The file's port of 23 is passed over without an error and the default stays. One settings file
  // can thus serve every command, though "--port" typed after deluser is refused.
  EXPECT_EQ(users->serve.port, Command{}.serve.port);
  auto deluser = parse_command({"deluser", "Bob", "--data", "/elsewhere"}, &error, search);
  ASSERT_TRUE(deluser) << error;
  EXPECT_EQ(deluser->serve.flavour, Flavour::program);
  // The override works setting by setting: the directory comes from the command line while the
  // flavour, checked just above, still comes from the file.
  EXPECT_EQ(deluser->serve.data_dir, "/elsewhere");
  // The source is recorded along with the value, as the option's name here and as the file's path
  // in the serve case above, and it must follow whichever one won.
  EXPECT_EQ(deluser->data_named_by, "--data");
}

}  // namespace
