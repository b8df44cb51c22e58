// The More pager on the output path: pages, keys, screen lines, the page
// length, and the module's paged and non-stop output.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "minibbs/channels/host_state.h"
#include "minibbs/channels/pager.h"
#include "tests/host/host_fixture.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using testing_support::BbsDriver;

// Exercises the pager alone and then behind a host. Output passes through the pager, which counts
// screen lines, stops with a prompt when a page is full and more remains, and holds later output
// until a key releases it. The host adds the page length, taken from the channel's mode and the
// screen's rows, and sends keys to the prompt while it is up. The numbered lines let a test see
// exactly where a page ended.
std::string numbered(int lines) {
  std::string s;
  for (int i = 1; i <= lines; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Pager, PausesAfterAPageAndEnterSpaceAndQAct) {
  minibbs::Pager p;
  const minibbs::PageSize page{3, 80};
  std::string out;
  // The flag says whether the text is paged. Eight lines on pages of three show 1 to 3, then 4 to
  // 6 after a key, with 7 and 8 still held.
  p.write(numbered(8), true, page, out);
  EXPECT_EQ(out, "line 1\nline 2\nline 3\n" + std::string(minibbs::kMorePrompt));
  ASSERT_TRUE(p.waiting());
  out.clear();
  p.write("Your choice: ", false, page, out);  // output after the listing waits its turn
  EXPECT_EQ(out, "");
  p.key('x', page, out);
  EXPECT_EQ(out, "") << "other keys do nothing";
  p.key(' ', page, out);
  EXPECT_TRUE(has(out, "line 4\nline 5\nline 6\n")) << out;
  EXPECT_FALSE(has(out, "line 7"));
  EXPECT_TRUE(p.waiting());
  out.clear();
  p.key('q', page, out);
  EXPECT_FALSE(p.waiting());
  EXPECT_FALSE(has(out, "line 7")) << "Q drops the rest of the listing";
  EXPECT_TRUE(out.ends_with("Your choice: ")) << "and nothing after it is lost: " << out;
}

TEST(Pager, CountsScreenLinesNotBytes) {
  struct Case {
    const char* description;
    std::string text;
    int page;
    bool pauses;
  };
  // Width is 80, so 100 letters fill a page of two and "b" has to wait. In the SS3 row, counting
  // the final P would make 81 columns, wrap the line and cause a pause. In the cut-short row the
  // first two line feeds fill the page; were they swallowed by the sequences, the rest would fit.
  const Case cases[] = {
      {"a line wider than the screen takes two", std::string(100, 'a') + "\nb\nc", 2, true},
      {"colour sequences take no room", "\x1b[1;33m" + std::string(79, 'a') + "\x1b[0m\nb", 2, false},
      {"an SS3 key's last byte takes no room", std::string(80, 'a') + "\x1bOP\nb", 2, false},
      {"ESC inside a CSI starts a new sequence", "\x1b[1\x1b[" + std::string(80, '2') + "m\nb", 2, false},
      {"a line feed that cuts a sequence short still counts", "\x1b\na\x1b[1\nb\nc", 2, true},
      {"exactly a page does not pause", "a\nb\n", 2, false},
      {"non-stop", numbered(100), 0, false},
  };
  for (const auto& c : cases) {
    // A new pager per case, because the line count carries over from one write to the next.
    minibbs::Pager p;
    std::string out;
    p.write(c.text, true, minibbs::PageSize{c.page, 80}, out);
    EXPECT_EQ(p.waiting(), c.pauses) << c.description;
  }
}

TEST(Pager, PageLengthIsTheChannelModeWithinTheScreen) {
  EXPECT_EQ(minibbs::page_size(20, 80, 24).lines, 20);
  // The smaller of the mode and the rows less one applies: 20 against 9 gives 9. Mode 0 stays 0
  // and does not fall back to the screen's size.
  EXPECT_EQ(minibbs::page_size(20, 80, 10).lines, 9);  // room for the prompt
  EXPECT_EQ(minibbs::page_size(0, 80, 24).lines, 0);
}

TEST(Pager, ThroughTheHostKeysGoToThePromptAndTheCountStartsAtEachKey) {
  BbsDriver d(Flavour::server);
  d.log_on(0, {.userid = "Ann"});
  d.host().set_screen_size(0, 80, 6);  // pages of 5
  d.discard_screen(0);
  d.host().send_paged(0, numbered(12));
  std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "line 5\r\n-- More --") && !has(screen, "line 6")) << screen;
  d.type(0, "ab");
  EXPECT_EQ(d.line(0), "") << "keys at the prompt are not typed into the line";
  d.type(0, "\r");
  screen = d.screen(0);
  EXPECT_TRUE(has(screen, "line 10\r\n-- More --") && !has(screen, "line 11")) << screen;
  d.type(0, "Q");
  d.type(0, "hi");
  EXPECT_EQ(d.line(0), "hi") << "after the prompt, keys are the line's again";
  // The three listings make 12 lines, more than a page of 5. They pass without a pause just
  // because the key before each one restarts the count.
  for (int i = 0; i < 3; ++i) {
    d.type(0, "x");  // a key between listings: each starts a fresh page
    d.host().send_paged(0, numbered(4));
  }
  EXPECT_FALSE(has(d.screen(0), "More"));
  minibbs::svc::set_channel_mode(0, 0);
  d.host().send_paged(0, numbered(50));
  EXPECT_FALSE(has(d.screen(0), "More")) << "mode 0 is non-stop";
}

TEST(Pager, TheModulesPrintedOutputIsPagedAndItsNonStopListingIsNot) {
  BbsDriver d(Flavour::server);
  d.load_module();
  d.log_on(0, {.userid = "Sysop", .keys = {"SYSOP", "NORMAL"}});
  d.host().set_screen_size(0, 80, 8);
  d.type(0, "/ZAPON\r");
  d.discard_screen(0);
  // The shortcuts start at byte 30 and take 10 x 61 bytes, up to 640; the rest of the record stays
  // zero.
  std::vector<uint8_t> record(1000, 0);  // the user-id, then ten shortcuts of 61 bytes
  std::memcpy(record.data(), "Sysop", 5);
  std::memcpy(record.data() + 30, "/GO TELE", 8);
  std::string error;
  ASSERT_TRUE(d.host().write_record("ZAPMOD.DAT", record, &error)) << error;
  d.type(0, "/ZAPLIST\r");  // twelve lines and more, at the module's default mode
  std::string screen = d.screen(0);
  EXPECT_TRUE(has(screen, "-- More --")) << screen;
  // Two more pages of seven lines finish the listing. A prompt still open would swallow the next
  // command's keys.
  d.type(0, " ");
  d.type(0, " ");
  d.discard_screen(0);
  d.type(0, "/ZAPCODES\r");  // the module asks for mode 0 around this listing
  screen = d.screen(0);
  EXPECT_FALSE(has(screen, "-- More --")) << screen;
  // The module has put its mode back to 20 after the listing; left at 0, later output would never
  // pause.
  EXPECT_EQ(d.host().channel_mode(0), 20);
}

}  // namespace
}  // namespace host_tests
