// The minibbs program's command line: each command's settings from good
// arguments, and an error naming the argument for bad ones.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "minibbs/ops/options.h"

namespace {

using namespace minibbs;
using namespace minibbs::server;
using std::chrono::seconds;

struct GoodArgs {
  const char* description;
  std::vector<std::string> args;
  std::function<void(const Command&)> check;
};

TEST(CommandLine, GoodArgumentsGiveTheirSettings) {
  const GoodArgs cases[] = {
      {"serve_defaults", {"serve"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::serve);
         EXPECT_EQ(c.serve.data_dir, "var");
         EXPECT_EQ(c.serve.bind, "127.0.0.1");
         EXPECT_EQ(c.serve.port, 2323);
         EXPECT_EQ(c.serve.channels, 16);
         EXPECT_EQ(c.serve.flavour, Flavour::server);
         EXPECT_FALSE(c.module_given);
         EXPECT_EQ(c.serve.idle.logon, seconds(180));
         EXPECT_EQ(c.serve.idle.session, seconds(600));
         EXPECT_EQ(c.serve.max_per_address, 4);
       }},
      {"serve_no_limit_per_address", {"serve", "--max-per-address", "0"}, [](const Command& c) {
         EXPECT_EQ(c.serve.max_per_address, 0);
       }},
      {"serve_everything",
       {"serve", "--data", "/tmp/d", "--bind=0.0.0.0", "--port", "2424", "--channels=256",
        "--flavour", "program-old", "--module", "/x/m.so"},
       [](const Command& c) {
         EXPECT_EQ(c.serve.data_dir, "/tmp/d");
         EXPECT_EQ(c.serve.bind, "0.0.0.0");
         EXPECT_EQ(c.serve.port, 2424);
         EXPECT_EQ(c.serve.channels, 256);
         EXPECT_EQ(c.serve.flavour, Flavour::program_old);
         EXPECT_EQ(c.serve.module, "/x/m.so");
         EXPECT_TRUE(c.module_given);
       }},
      {"adduser_operator",
       {"adduser", "--data", "d", "Sysop", "--keys", "SYSOP,NORMAL", "--ansi", "no", "--password-stdin"},
       [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::adduser);
         EXPECT_EQ(c.name, "Sysop");
         EXPECT_EQ(c.keys, (std::vector<std::string>{"SYSOP", "NORMAL"}));
         EXPECT_FALSE(c.ansi);
         EXPECT_TRUE(c.password_stdin);
       }},
      {"serve_idle_limits", {"serve", "--idle-logon", "30", "--idle=0", "--idle-exempt-operators"},
       [](const Command& c) {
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
         EXPECT_EQ(c.serve.flavour, Flavour::program);
       }},
      {"users_keys", {"users", "keys", "--data", "d", "Bob", "NORMAL,EXTRA"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::users);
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
         EXPECT_EQ(c.dest, "/srv/copy");
       }},
      {"help_of_a_command", {"serve", "--port", "1", "--help"}, [](const Command& c) {
         EXPECT_EQ(c.kind, Command::Kind::help);
         EXPECT_NE(c.help.find("--channels"), std::string::npos);
       }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.description);
    std::string error;
    auto cmd = parse_command(t.args, &error);
    ASSERT_TRUE(cmd) << error;
    t.check(*cmd);
  }
}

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
      {{"serve", "--idle", "-1"}, "--idle takes seconds from 0 (never) to 86400, not \"-1\""},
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
    std::string error;
    EXPECT_FALSE(parse_command(t.args, &error)) << t.message;
    EXPECT_NE(error.find(t.message), std::string::npos) << "error was: " << error;
  }
}

}  // namespace
