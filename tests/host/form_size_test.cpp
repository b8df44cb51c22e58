// Forms against the caller's screen size: refused when it is too small, redrawn
// or ended on a resize; the shipped forms fit 80x24.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "minibbs/host_impl.h"
#include "tests/host/host_fixture.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using testing_support::BbsDriver;

class FormSize : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load_plugin(d, {}), "");
    d.log_on(0, {.userid = "Alice"});
    d.host().enter_module(0);
    d.discard_screen(0);
  }
  std::string form_result() { return d.host().text_variable("PROBE_FORM").value_or("(none)"); }
  BbsDriver d{Flavour::server};
};

// The probe template is "Name [_____]" and "Done [____]": 12 columns, 2 lines
// and the status line.
TEST_F(FormSize, AScreenSmallerThanTheTemplateRefusesTheFormWithDoneZero) {
  d.host().set_screen_size(0, 11, 24);
  d.type(0, "form\r");
  EXPECT_FALSE(d.host().form_running(0));
  const std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "This form needs 12x3; your window is 11x24.")) << screen;
  EXPECT_FALSE(has(screen, "\x1b[2J")) << "the form was never drawn";
  EXPECT_EQ(form_result(), "0 0 bob");
  d.type(0, "x\r");
  EXPECT_EQ(d.module_exits(0), 1) << "the module's menu had the caller back";
}

TEST_F(FormSize, AScreenJustBigEnoughOpensIt) {
  d.host().set_screen_size(0, 12, 3);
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
  d.host().set_screen_size(0, 10, 10);
  EXPECT_FALSE(d.host().form_running(0));
  screen = d.screen(0);
  EXPECT_TRUE(has(screen, "This form needs 12x3; your window is 10x10.")) << screen;
  EXPECT_EQ(form_result(), "0 0 bobzz");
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
