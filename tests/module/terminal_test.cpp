// What the caller's terminal gets from the module through the host's output
// layer: one's own echo in the line's colour on xterm-family terminals, the
// prompt again after an abort and Ctrl-L, and plain callers without a single
// escape byte.
#include <gtest/gtest.h>

#include <string>

#include "tests/module/keys_fixture.h"
#include "tests/module/zap_fixture.h"

namespace terminal_test {
namespace {

using keys_test::kErase;
using module_tests::Zap;
using testing_support::UserSpec;

class XtermKeys : public keys_test::KeysTest {
 protected:
  void start_on_xterm() {
    start();
    UserSpec u{"Typist"};
    u.terminal = "xterm-256color";
    log_on_swept(0, u);
  }
};

TEST_P(XtermKeys, ThreeTabsThenTheTypedCharacterShowsGreen) {
  start_on_xterm();
  d().type(0, "\t\t\t");
  const std::string previews = d().screen(0);
  // The third preview leaves green on, as an ANSI-BBS terminal keeps it.
  EXPECT_TRUE(previews.ends_with("\x1b[0;32mGREEN\x1b[u\x1b[0;32m")) << testing::PrintToString(previews);
  d().type(0, "g");
  // The erase in the terminal's own colours, then the echo's colour again.
  EXPECT_EQ(d().screen(0), "\x1b[0m" + kErase + keys_test::fg(3) + "g");
  EXPECT_EQ(d().line(0), keys_test::fg(3) + "g");
}

TEST_P(XtermKeys, AfterBackspaceTakesTheColourOutTheNextCharacterIsPlain) {
  start_on_xterm();
  d().type(0, "ab\tc");
  d().discard_screen(0);
  d().type(0, "\b\b");
  EXPECT_EQ(d().line(0), "a");
  // The coloured cell is blanked in the terminal's own colours, which the
  // next character needs.
  EXPECT_EQ(d().screen(0), "\b\x1b[0m \b\b \b");
  d().type(0, "d");
  EXPECT_EQ(d().screen(0), "d");
}

TEST_P(XtermKeys, ACommandAfterAColourGivenUpIsEchoedPlain) {
  start_on_xterm();
  d().type(0, "\t\x1b");
  d().discard_screen(0);
  d().type(0, "/");
  EXPECT_EQ(d().screen(0), "/");  // the preview's erase left the colour off already
}

INSTANTIATE_TEST_SUITE_P(Flavours, XtermKeys, module_tests::all_flavours(),
                         [](const auto& p) { return std::string(minibbs::flavour_name(p.param)); });

// In the module's menu the host keeps the menu prompt and gives it again.
TEST(PromptAgain, AfterAnAbortAndAfterCtrlL) {
  Zap z(minibbs::Flavour::server, module_tests::with_shipped_messages());
  z.log_on(0, "hana");
  z.d.advance(std::chrono::seconds(5));  // the sweep attaches the keys
  z.host().enter_module(0);
  const std::string menu = z.d.screen(0);
  const std::string prompt = menu.substr(menu.rfind('\n') + 1);
  ASSERT_NE(prompt.find("your choice"), std::string::npos) << menu;

  z.d.type(0, "abc\x01");
  EXPECT_EQ(z.d.screen(0), "abc\r\n\r\nInput Aborted!\r\n" + prompt);
  z.d.type(0, "\x01");  // nothing to abort: nothing at all
  EXPECT_EQ(z.d.screen(0), "");

  z.d.type(0, "xy\x0c");
  EXPECT_EQ(z.d.screen(0), "xy\x1b[0m\x1b[2J\r\nxy\r\x1b[0m\x1b[K" + prompt + "\x1b[0mxy");
  z.d.type(0, "\x01");
  z.d.discard_screen(0);
  z.d.type(0, "\x0c");  // Ctrl-L on an empty line: the prompt alone at the top
  EXPECT_EQ(z.d.screen(0), "\x1b[0m\x1b[2J\r\x1b[0m\x1b[K" + prompt);
}

// A caller who answered "no" to ANSI: no escape byte from the menu, help and
// listings, and a form is refused with a message, the menu coming back.
TEST(PlainCaller, NoEscapeByteAndNoForm) {
  Zap z(minibbs::Flavour::server, module_tests::with_shipped_messages());
  UserSpec u{"plain"};
  u.ansi = false;
  u.terminal = "xterm";
  z.d.log_on(0, u);
  z.d.advance(std::chrono::seconds(5));
  std::string all = z.d.screen(0);
  z.host().enter_module(0);
  for (const char* line : {"H\r", "?\r", "/ZAPLIST\r", "/ZAPCODES\r", "Q\r", "\x1b[A\x0c\r"})
    z.d.type(0, line);
  all += z.d.screen(0);
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << testing::PrintToString(all);
  EXPECT_NE(all.find("Zapcodes help"), std::string::npos);
  EXPECT_NE(all.find("Ctrl-"), std::string::npos);  // the control-key listing

  z.d.type(0, "P\r");
  const std::string refused = z.d.screen(0);
  EXPECT_EQ(refused.find('\x1b'), std::string::npos) << testing::PrintToString(refused);
  EXPECT_NE(refused.find("This form needs an ANSI terminal"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Nothing was changed."), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("(H for help, X to exit): ")) << refused;
  EXPECT_FALSE(z.host().form_running(0));
  EXPECT_EQ(z.host().session_substate(0), 12);  // back at the menu
}

}  // namespace
}  // namespace terminal_test
