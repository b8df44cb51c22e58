// Forms against the caller's screen size: refused when it is too small, redrawn
// or ended on a resize; the shipped forms fit 80x24.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "minibbs/channels/host_state.h"
#include "tests/host/host_fixture.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using testing_support::BbsDriver;

// The probe's form, 35 columns and 4 lines and the status line: bigger than
// the smallest screen the host takes (20x5), so each side can fall short.
constexpr std::string_view kSizedMessages =
    "@1 logon\n"
    "welcome %s\n"
    "@2 form\n"
    "Name [_____]   at least two letters\n"
    "Done [____]\n"
    "(the form of the screen-size tests)\n"
    "(four lines)\n";

class FormSize : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load_plugin(d, {.messages = std::string(kSizedMessages)}), "");
    d.log_on(0, {.userid = "Alice"});
    d.host().enter_module(0);
    d.discard_screen(0);
  }
  std::string form_result() { return d.host().text_variable("PROBE_FORM").value_or("(none)"); }
  BbsDriver d{Flavour::server};
};

TEST_F(FormSize, AScreenSmallerThanTheTemplateRefusesTheFormWithDoneZero) {
  d.host().set_screen_size(0, 34, 24);
  d.type(0, "form\r");
  EXPECT_FALSE(d.host().form_running(0));
  const std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "This form needs 35x5; your window is 34x24.")) << screen;
  EXPECT_FALSE(has(screen, "\x1b[2J")) << "the form was never drawn";
  EXPECT_EQ(form_result(), "0 0 bob");
  d.type(0, "x\r");
  EXPECT_EQ(d.module_exits(0), 1) << "the module's menu had the caller back";
}

TEST_F(FormSize, AScreenJustBigEnoughOpensIt) {
  d.host().set_screen_size(0, 35, 5);
  d.type(0, "form\r");
  EXPECT_TRUE(d.host().form_running(0));
}

TEST_F(FormSize, AResizeRedrawsTheFormOrEndsItWhenItNoLongerFits) {
  d.type(0, "form\r");
  d.type(0, "zz");
  d.discard_screen(0);
  d.host().set_screen_size(0, 40, 10);
  std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "\x1b[2J") && has(screen, "bobzz")) << "drawn again, typing kept: " << screen;
  d.host().set_screen_size(0, 40, 10);
  EXPECT_EQ(d.screen(0), "") << "the same size again changes nothing";
  d.host().set_screen_size(0, 40, 4);
  EXPECT_EQ(d.screen(0), "") << "below the smallest screen: ignored, the form stays";
  d.host().set_screen_size(0, 30, 10);
  EXPECT_FALSE(d.host().form_running(0));
  screen = d.screen(0);
  EXPECT_TRUE(has(screen, "This form needs 35x5; your window is 30x10.")) << screen;
  EXPECT_EQ(form_result(), "0 0 bobzz");
}

// The host takes 20x5 up to 1000x1000; any other size a client reports
// (0 for unknown, or absurd) leaves the last good one.
TEST(ScreenSize, OnlySizesWithinTheBoundsAreTaken) {
  BbsDriver d(Flavour::server);
  d.log_on(0, {.userid = "Ann"});
  const struct {
    int cols, rows;
    bool taken;
  } cases[] = {{20, 5, true},    {1000, 1000, true}, {19, 24, false}, {80, 4, false},
               {1001, 24, false}, {80, 1001, false}, {0, 0, false},   {-80, 24, false}};
  for (const auto& t : cases) {
    d.host().set_screen_size(0, 60, 20);
    d.host().set_screen_size(0, t.cols, t.rows);
    const int want_cols = t.taken ? t.cols : 60, want_rows = t.taken ? t.rows : 20;
    EXPECT_EQ(d.host().screen_cols(0), want_cols) << t.cols << "x" << t.rows;
    EXPECT_EQ(d.host().screen_rows(0), want_rows) << t.cols << "x" << t.rows;
  }
}

TEST(FormTemplates, TheShippedFormsFitAnEightyByTwentyFourScreen) {
  BbsDriver d(Flavour::server);
  d.load_module();
  d.log_on(0, {.userid = "Sysop", .keys = {"SYSOP", "NORMAL"}});
  for (const char* choice : {"S\r", "P\r", "CONFIG\r"}) {
    SCOPED_TRACE(choice);
    d.host().enter_module(0);
    d.type(0, choice);
    EXPECT_TRUE(d.host().form_running(0)) << d.screen(0);
    d.type(0, "\x18");  // leave it
    d.host().set_screen_size(0, 60, 20);
    d.type(0, choice);
    EXPECT_FALSE(d.host().form_running(0));
    EXPECT_TRUE(has(d.screen(0), "your window is 60x20.")) << "refused on a smaller screen";
    d.host().set_screen_size(0, 80, 24);
    d.type(0, "x\r");
  }
}

}  // namespace
}  // namespace host_tests
