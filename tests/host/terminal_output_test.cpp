// The output layer: golden bytes per terminal kind for the streams the
// module and the host send, terminal-type names, the echo's colour, and the
// account's terminal setting in accounts.db.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "minibbs/channels/host.h"
#include "minibbs/channels/terminal_output.h"

namespace {

using minibbs::TerminalKind;
using minibbs::TerminalOutput;

enum class As { xterm, ansi_bbs, plain };

TerminalOutput layer(As as) {
  TerminalOutput t;
  t.set_kind(as == As::ansi_bbs ? TerminalKind::ansi_bbs : TerminalKind::xterm);
  t.set_plain(as == As::plain);
  return t;
}

std::string through(As as, const std::vector<std::string>& sends) {
  TerminalOutput t = layer(as);
  std::string out;
  for (const auto& s : sends) out += t.pass(s);
  return out;
}

TEST(TerminalOutput, GoldenBytesPerKind) {
  const struct {
    const char* what;
    std::vector<std::string> sends;  // one call each
    std::string xterm, plain;        // ANSI-BBS always gets the sends as they are
  } cases[] = {
      {"an echoed key", {"a"}, "a", "a"},
      {"a preview: the colour is sent again after ESC[u",
       {"\x1b[s", "\x1b[0;32mGREEN", "\x1b[u"},
       "\x1b[s\x1b[0;32mGREEN\x1b[u\x1b[0;32m", "GREEN"},
      {"entry 1 shows gray and leaves gray",
       {"\x1b[s\x1b[0;30m\x1b[0;37mBLACK\x1b[u"},
       "\x1b[s\x1b[0;30m\x1b[0;37mBLACK\x1b[u\x1b[0;37m", "BLACK"},
      {"a preview erased in the colour it left: nothing to send again",
       {"\x1b[0;32mx", "\x1b[s        \x1b[u"},
       "\x1b[0;32mx\x1b[s        \x1b[u", "x        "},
      {"bold, background and colour folded into one sequence",
       {"\x1b[1;33m\x1b[44m\x1b[s\x1b[1;31mRED\x1b[u"},
       "\x1b[1;33m\x1b[44m\x1b[s\x1b[1;31mRED\x1b[u\x1b[0;1;31;44m", "RED"},
      {"a background preview keeps the foreground",
       {"\x1b[0;36m\x1b[s\x1b[45mMAGENTA \x1b[u"},
       "\x1b[0;36m\x1b[s\x1b[45mMAGENTA \x1b[u\x1b[0;36;45m", "MAGENTA "},
      {"a sequence split between sends",
       {"\x1b[s\x1b[1;3", "5mPINK\x1b", "[u"},
       "\x1b[s\x1b[1;35mPINK\x1b[u\x1b[0;1;35m", "PINK"},
      {"Ctrl-L: the cursor goes home after ESC[2J",
       {"\x1b[0m\x1b[2J", "\r\nhello"},
       "\x1b[0m\x1b[2J\x1b[H\r\nhello", "\r\nhello"},
      {"other erases and cursor moves pass as they are",
       {"\x1b[J\x1b[1J\x1b[5;10H\x1b[K\x1b[?25l"},
       "\x1b[J\x1b[1J\x1b[5;10H\x1b[K\x1b[?25l", ""},
      {"a menu line", {"\x1b[1;33mP\x1b[0m  Personal\r\n"},
       "\x1b[1;33mP\x1b[0m  Personal\r\n", "P  Personal\r\n"},
      {"ESC O, ESC and one byte, ESC ESC",
       {"\x1bOPa\x1b" "7b\x1b\x1b[1mc"}, "\x1bOPa\x1b" "7b\x1b\x1b[1mc", "abc"},
      {"a control byte cuts a sequence short and still acts",
       {"\x1b[1\r\nx\x1bO\ty"}, "\x1b[1\r\nx\x1bO\ty", "\r\nx\ty"},
      {"an overlong parameter list passes and is not taken as colour",
       {"\x1b[s\x1b[" + std::string(40, '1') + "m\x1b[u"},
       "\x1b[s\x1b[" + std::string(40, '1') + "m\x1b[u", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string all;
    for (const auto& s : c.sends) all += s;
    EXPECT_EQ(through(As::xterm, c.sends), c.xterm);
    EXPECT_EQ(through(As::ansi_bbs, c.sends), all);
    EXPECT_EQ(through(As::plain, c.sends), c.plain);
  }
}

TEST(TerminalOutput, KindsByName) {
  const struct {
    const char* name;
    std::optional<TerminalKind> kind;
  } cases[] = {
      {"xterm", TerminalKind::xterm},          {"XTERM-256COLOR", TerminalKind::xterm},
      {"screen.xterm-256color", TerminalKind::xterm}, {"tmux-256color", TerminalKind::xterm},
      {"vt100", TerminalKind::xterm},          {"VT220", TerminalKind::xterm},
      {"linux", TerminalKind::xterm},          {"putty", TerminalKind::xterm},
      {"rxvt-unicode", TerminalKind::xterm},   {"ansi", TerminalKind::ansi_bbs},
      {"ANSI-BBS", TerminalKind::ansi_bbs},    {"pcansi", TerminalKind::ansi_bbs},
      {"syncterm", TerminalKind::ansi_bbs},    {"CTerm", TerminalKind::ansi_bbs},
      {"dumb", std::nullopt},                  {"", std::nullopt},
      {"linux-x", std::nullopt},               {"ansi-x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(minibbs::terminal_kind_of(c.name), c.kind) << c.name;
}

// What a name says of escapes (served_kind_of: with colour and no setting of
// the account's own), and whether the black screen could be given back.
TEST(TerminalOutput, PlainNamesAndTerminalsThatKeepTheirColours) {
  const struct {
    const char* name;
    const char* served;
    bool restores;
  } cases[] = {
      {"xterm-256color", "xterm", true},
      {"tmux-256color", "xterm", true},  // tmux 3.3 obeys OSC 110 and 111
      {"SYNCTERM", "ansi-bbs", true},
      {"wezterm", "xterm", true},  // a name in neither list
      {"", "plain", true},
      {"UNKNOWN", "plain", true},  // BSD telnet without TERM
      {"unknown", "plain", true},
      {"DUMB", "plain", true},
      {"unknownterm", "xterm", true},  // only the whole word says nothing
      {"dumb-x", "xterm", true},
      // These take OSC 11 and drop or ignore OSC 111.
      {"SCREEN", "xterm", false},
      {"screen.xterm-256color", "xterm", false},
      {"rxvt-unicode-256color", "xterm", false},
      {"mlterm", "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(minibbs::served_kind_of(c.name), c.served) << c.name;
    EXPECT_EQ(minibbs::restores_own_colours(c.name), c.restores) << c.name;
  }
}

// The cells a prompt and a typed line take, for clearing the rows of a wrapped line.
TEST(TerminalOutput, CellsOfTextWithSequencesAndControls) {
  EXPECT_EQ(minibbs::cells_of(""), 0u);
  EXPECT_EQ(minibbs::cells_of("\x1b[1;34mYour choice\x1b[0m: "), 13u);
  EXPECT_EQ(minibbs::cells_of("ab\x1b[44mcd\xb0"), 5u);  // a CP437 byte is one cell
  EXPECT_EQ(minibbs::cells_of("old\rnew\a"), 3u);
  EXPECT_EQ(minibbs::cells_of("a\x1b[1;3"), 1u);  // a sequence cut at the end takes nothing
}

// Before a typed character is echoed, the terminal is put in the colour at
// the end of the line; nothing is sent when it is in it already. An ANSI-BBS
// terminal gets the same: its bytes pass unchanged but their colour is followed.
TEST(TerminalOutput, EchoPrefixBringsTheColourInStepWithTheLine) {
  for (As as : {As::xterm, As::ansi_bbs}) {
    SCOPED_TRACE(as == As::xterm ? "xterm" : "ansi-bbs");
    TerminalOutput t = layer(as);
    EXPECT_EQ(t.echo_prefix("ab"), "");
    t.pass("\x1b[s\x1b[0;32mGREEN\x1b[u");  // a preview left green on
    EXPECT_EQ(t.echo_prefix("abc"), "\x1b[0m");  // the line is plain: so is the echo
    const struct {
      std::string line;
      const char* before_echo;
    } lines[] = {
        {"\x1b[0;32mg", "\x1b[0;32m"},
        {"\x1b[0;32mgr", ""},  // in step already
        {"a", "\x1b[0m"},       // the colour taken out again
        {"ab", ""},
        {"a\x1b[1;33m\x1b[44mb", "\x1b[0;1;33;44m"},
        {"a\x1b[1;33m\x1b[0;31mb", "\x1b[0;31m"},
    };
    for (const auto& l : lines) {
      t.line_changed();
      EXPECT_EQ(t.echo_prefix(l.line), l.before_echo) << testing::PrintToString(l.line);
    }
    // Typed characters added to a known line do not make it read again.
    t.pass("\x1b[0m");
    EXPECT_EQ(t.echo_prefix("a\x1b[1;33m\x1b[0;31mbc"), "\x1b[0;31m");
  }
  TerminalOutput plain = layer(As::plain);
  plain.pass("\x1b[0;32m");
  EXPECT_EQ(plain.echo_prefix("a"), "");
  EXPECT_TRUE(plain.in_default_colours());
}

// A terminal that speaks UTF-8 gets the CP437 upper half as the characters
// it draws, in and around sequences and in a lone echoed byte; ASCII and the
// sequences pass as they are. Without UTF-8 the bytes go unchanged.
TEST(TerminalOutput, Cp437BecomesUtf8ForTerminalsThatSpeakIt) {
  const struct {
    std::vector<std::string> sends;
    std::string utf8;
  } cases[] = {
      {{"\xc9\xcd\xbb"}, "\u2554\u2550\u2557"},
      {{"\x1b[1;33m\xb0\xb1\xb2\x1b[0m"}, "\x1b[1;33m\u2591\u2592\u2593\x1b[0m"},
      {{"\xdb"}, "\u2588"},  // one byte, as an echo is sent
      {{"caf\x82 \x80\xe1\xff"}, "caf\u00e9 \u00c7\u00df\u00a0"},
      {{"\x1b[s\x1b[1;3", "5m\xfe\x1b[u"}, "\x1b[s\x1b[1;35m\u25a0\x1b[u\x1b[0;1;35m"},
      {{"plain", "x"}, "plainx"},
  };
  for (const auto& c : cases) {
    TerminalOutput t = layer(As::xterm);
    t.set_utf8(true);
    std::string got, all;
    for (const auto& send : c.sends) {
      got += t.pass(send);
      all += send;
    }
    EXPECT_EQ(got, c.utf8) << testing::PrintToString(all);
  }
  for (As as : {As::xterm, As::ansi_bbs, As::plain}) {
    TerminalOutput t = layer(as);
    EXPECT_EQ(t.pass("\xdb"), "\xdb");
    EXPECT_EQ(t.pass("\x1b[0m\xc9\xcd\xbb"), as == As::plain ? "\xc9\xcd\xbb" : "\x1b[0m\xc9\xcd\xbb");
  }
}

}  // namespace

namespace {

// An accounts.db made before the terminal setting opens with the column
// added, its accounts going by their client's type, and the setting then
// stays across a restart.
TEST(AccountTerminal, OlderAccountsFileGetsTheSettingColumn) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("terminal-migration-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "accounts.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE accounts(userid TEXT PRIMARY KEY COLLATE NOCASE, keys TEXT NOT NULL,"
                         " ansi INTEGER NOT NULL, password_hash TEXT NOT NULL, record BLOB NOT NULL);"
                         "INSERT INTO accounts VALUES('Old', 'NORMAL', 1, '', zeroblob(256));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (int run = 0; run < 2; ++run) {
    minibbs::HostOptions o;
    o.data_dir = dir;
    o.log = [](std::string_view) {};
    minibbs::Host host(o);
    const auto old = host.find_account("old");
    ASSERT_TRUE(old);
    if (run == 0) {
      EXPECT_EQ(old->terminal, "");
      std::string error;
      EXPECT_TRUE(host.set_account_terminal("old", "ANSI", &error)) << error;
      EXPECT_FALSE(host.set_account_terminal("old", "vt52", &error));
      EXPECT_FALSE(host.set_account_terminal("nobody", "xterm", &error));
    } else {
      EXPECT_EQ(old->terminal, "ansi-bbs");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
