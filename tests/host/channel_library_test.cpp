// The channel library and line dispatch: editing, echo, the line limit, the
// interceptor protocol, injected lines and their order, command handlers,
// output delivery, timers and channel routines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "minibbs/channels/host_state.h"
#include "tests/host/host_fixture.h"

namespace host_tests {
namespace {

using minibbs::EchoMode;
using minibbs::Flavour;
using testing_support::BbsDriver;
namespace svc = minibbs::svc;
using Lines = std::vector<std::string>;

// ---- the library's own editing ----

struct EditCase {
  // Doubles as the test's name through the generator below, so it must be unique and hold just
  // letters, digits or underscores, as googletest demands.
  const char* description;
  EchoMode echo;
  std::string typed;
  // What still stands in the unfinished line after the last byte; lines ended by Enter are
  // expected in submitted instead.
  const char* line;
  const char* screen;
  Lines submitted;
};
// Found by googletest through its argument type, so a failure names the case rather than dumping
// the struct's bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.description; }

class Editing : public ::testing::TestWithParam<EditCase> {};

TEST_P(Editing, WithoutInterceptor) {
  const EditCase& c = GetParam();
  BbsDriver d(Flavour::server);
  // The echo mode has to be set before the first byte, since the expected screen covers the whole
  // of the typing.
  d.host().set_echo(1, c.echo);
  d.type(1, c.typed);
  EXPECT_EQ(d.line(1), c.line);
  EXPECT_EQ(d.screen(1), c.screen);
  EXPECT_EQ(d.submitted(1), c.submitted);
}

// Taking a character out sends backspace, blank, backspace: "abc" and two deletions leave "a" and
// send that triple twice, masked or not. OtherControlsDropped passes the length 7 because its text
// holds a NUL. Its ESC is cut short by the newline that follows, so the later z is ordinary text
// and is stored.
const EditCase kEdits[] = {
    {"PrintableStoredAndEchoed", EchoMode::on, "abc", "abc", "abc", {}},
    {"BackspaceAndDeleteTakeOut", EchoMode::on, "abc\b\x7f", "a", "abc\b \b\b \b", {}},
    {"BackspaceOnEmptyLineDoesNothing", EchoMode::on, "\b", "", "", {}},
    {"EnterSubmitsAndStartsANewLine", EchoMode::on, "hi\rthere", "there", "hi\r\nthere", {"hi"}},
    {"EmptyLineIsSubmitted", EchoMode::on, "\r", "", "\r\n", {""}},
    {"OtherControlsDropped", EchoMode::on, std::string("a\x01\x1b\n\t\0z", 7), "az", "az", {}},
    {"BytesAbove127Stored", EchoMode::on, "\xe9", "\xe9", "\xe9", {}},
    {"MaskedEchoesStars", EchoMode::masked, "pw\b", "p", "**\b \b", {}},
    {"EchoOffStillEndsTheLine", EchoMode::off, "pw\r", "", "\r\n", {"pw"}},
};
INSTANTIATE_TEST_SUITE_P(Channel, Editing, ::testing::ValuesIn(kEdits),
                         [](const auto& i) { return std::string(i.param.description); });

// Of 300 bytes the first 255 are stored and echoed, and the other 45 are refused with a bell
// apiece.
TEST(LineLimit, RefusesPast255AndTheCopyFits256) {
  BbsDriver d(Flavour::server);
  d.type(0, std::string(300, 'x'));
  EXPECT_EQ(d.line(0), std::string(255, 'x'));
  EXPECT_EQ(d.screen(0), std::string(255, 'x') + std::string(45, '\a'));
  // Four bytes longer than the copy may fill and preset to '#': 255 characters and the NUL take
  // indexes 0 to 255, so index 256 must keep its mark.
  char buffer[260];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(svc::copy_input(0, buffer), bbs::kCopyInputDone);
  EXPECT_EQ(std::strlen(buffer), 255u);
  EXPECT_EQ(buffer[256], '#') << "the copy wrote past its 256 bytes";
  svc::inject_input(0, 'y');
  EXPECT_EQ(svc::input_length(0), 255) << "injecting cannot pass the limit either";
  // An injected 8 acts as a backspace and makes room for one character, so the 'y' refused a
  // moment ago now fits as the 255th.
  svc::inject_input(0, 8);
  svc::inject_input(0, 'y');
  EXPECT_EQ(d.line(0), std::string(254, 'x') + "y");
}

// ---- the interceptor protocol ----

struct Seen {
  std::vector<int> chars;
  int channel_arg = -1, current = -1;
  int lines_dispatched_during_call = 0;
  int length_after_inject = -1;
};
Seen seen;
// Points at the running fixture's driver, so the interceptor can count submitted lines while it is
// still being called. SetUp renews it for each test; it dangles once that fixture is gone.
BbsDriver* driver = nullptr;

// 'd' dropped, 'b' a backspace, 'e' Enter, 'u' taken as 'U'; 'Q' injects
// two lines' worth; '!' asks for the channel routine; the rest as typed.
int16_t test_interceptor(int16_t channel, int16_t c) {
  // Recorded before the switch, so that characters the interceptor goes on to drop are counted
  // too.
  seen.chars.push_back(c);
  seen.channel_arg = channel;
  seen.current = minibbs::detail::g.current_channel;
  switch (c) {
    case 'd': return 0;
    case 'b': return 8;
    case 'e': return 13;
    case 'u': return 'U';
    // After a, b, Enter, c, x and a backspace, the line holds "c", length 1. Both readings are
    // taken before the return, because the point is what is visible during the call; the returned
    // 13 then ends "c" as a second line.
    case 'Q': {
      for (char ch : std::string("ab\rcx\b")) svc::inject_input(channel, ch);
      seen.length_after_inject = svc::input_length(channel);
      seen.lines_dispatched_during_call = int(driver->submitted(channel).size());
      return 13;
    }
    default: return c;
  }
}

struct InterceptCase {
  const char* description;
  const char* typed;
  const char* line;
  const char* screen;
  Lines submitted;
};
void PrintTo(const InterceptCase& c, std::ostream* os) { *os << c.description; }

class Interceptor : public ::testing::TestWithParam<InterceptCase> {
 protected:
  // The record outlives a test, so it is cleared here. The driver member is already built at this
  // point, and the interceptor can be installed on its channel 2.
  void SetUp() override {
    seen = {};
    driver = &d;
    svc::set_char_interceptor(2, test_interceptor);
  }
  BbsDriver d{Flavour::server};
};

TEST_P(Interceptor, ResultDecidesWhatTheLibraryDoes) {
  const InterceptCase& c = GetParam();
  d.type(2, c.typed);
  EXPECT_EQ(d.line(2), c.line);
  EXPECT_EQ(d.screen(2), c.screen);
  EXPECT_EQ(d.submitted(2), c.submitted);
  // Equality also shows that injected characters do not come back through the interceptor: "zQ"
  // counts as two although Q injects six more. The typed text is measured with strlen, so a case
  // cannot contain a NUL.
  EXPECT_EQ(seen.chars.size(), std::strlen(c.typed)) << "every byte goes to the interceptor";
  EXPECT_EQ(seen.channel_arg, 2);
  EXPECT_EQ(seen.current, 2) << "the channel is current during the call";
}

// In the last case the screen shows z and a single CR LF: the injected characters and the injected
// Enter are not echoed, and the line break comes from the returned 13. The z typed earlier joins
// the injected "ab", which gives "zab".
const InterceptCase kIntercepts[] = {
    {"ZeroDrops", "adz", "az", "az", {}},
    {"EightIsABackspace", "azb", "a", "az\b \b", {}},
    {"ThirteenCompletes", "hie", "", "hi\r\n", {"hi"}},
    {"OtherResultIsStoredInsteadOfTheCharacter", "u", "U", "U", {}},
    {"ControlResultIsDroppedByTheLibrary", "a\x01", "a", "a", {}},
    // Injected: "ab", Enter, then "cx" and a backspace; the returned 13 ends "c".
    {"InjectedLinesQueueInOrder", "zQ", "", "z\r\n", {"zab", "c"}},
};
INSTANTIATE_TEST_SUITE_P(Channel, Interceptor, ::testing::ValuesIn(kIntercepts),
                         [](const auto& i) { return std::string(i.param.description); });

TEST_F(Interceptor, InjectedTextCountsAtOnceAndLinesWaitForTheCall) {
  d.type(2, "Q");
  EXPECT_EQ(seen.length_after_inject, 1) << "\"c\" stands in the line after the injected Enter";
  EXPECT_EQ(seen.lines_dispatched_during_call, 0);
  EXPECT_EQ(d.submitted(2), (Lines{"ab", "c"}));
}

TEST_F(Interceptor, RemovedInterceptorSeesNothing) {
  svc::set_char_interceptor(2, nullptr);
  d.type(2, "d");
  EXPECT_TRUE(seen.chars.empty());
  EXPECT_EQ(d.line(2), "d");
}

// ---- command handlers, words and the parse ----

std::vector<std::string> calls;

// Prints but returns 0, which leaves the line to the next handler; its text must still reach the
// caller.
int16_t first_handler() {
  calls.push_back("first:" + std::to_string(minibbs::detail::g.word_count));
  svc::print_text("one ", nullptr, 0);
  return 0;
}
int16_t second_handler() {
  calls.push_back("second");
  // The count is tested first because words[0] is null when the line has no words, and strcmp may
  // not be given null.
  if (minibbs::detail::g.word_count > 0 && std::strcmp(minibbs::detail::g.words[0], "take") == 0) {
    svc::print_text("two\n", nullptr, 0);
    return 1;
  }
  return 0;
}

class Dispatch : public ::testing::Test {
 protected:
  // The order of registration is the order of the calls the tests expect. Channel 1 is logged on
  // because the handlers are not asked about lines from a channel that is not.
  void SetUp() override {
    calls.clear();
    svc::register_global_command(first_handler);
    svc::register_global_command(second_handler);
    d.log_on(1, {.userid = "Alice"});
  }
  BbsDriver d{Flavour::server};
};

// The echoed line comes first, then "one " from the handler that declined and "two" from the one
// that returned 1. A taken line is not submitted; "leave" is declined by both handlers and so is.
TEST_F(Dispatch, HandlersInOrderOutputAfterEachFirstTakerWins) {
  d.type(1, "take it\r");
  EXPECT_EQ(calls, (Lines{"first:2", "second"}));
  EXPECT_EQ(d.screen(1), "take it\r\none two\r\n");
  EXPECT_TRUE(d.submitted(1).empty());
  d.type(1, "leave\r");
  EXPECT_EQ(d.submitted(1), Lines{"leave"});
}

TEST_F(Dispatch, ChannelNotLoggedOnGoesStraightToTheShell) {
  d.type(0, "take\r");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(d.submitted(0), Lines{"take"});
}

TEST(CommandParse, WordsAndCharactersOfTheLine) {
  BbsDriver d(Flavour::server);
  auto& h = *minibbs::detail::g_active;
  h.set_line("  h  pq x ");
  ASSERT_EQ(minibbs::detail::g.word_count, 3);
  EXPECT_STREQ(minibbs::detail::g.words[1], "pq");
  std::string chars;
  svc::begin_command_parse();
  while (int16_t c = svc::next_command_char()) chars += char(c);
  EXPECT_EQ(chars, "HPQX") << "blanks skipped, letters upper-cased";
  EXPECT_EQ(svc::command_parse_done(), 1);
  // No begin_command_parse here: setting a new line puts the parse back at its start, although the
  // previous one had been read to its end. With A read and B left, the parse is not done until it
  // is cancelled.
  h.set_line("ab");
  EXPECT_EQ(svc::next_command_char(), 'A');
  EXPECT_EQ(svc::command_parse_done(), 0);
  svc::cancel_command_parse();
  EXPECT_EQ(svc::command_parse_done(), 1);
  EXPECT_EQ(svc::next_command_char(), 0);
  std::string many;
  for (int i = 0; i < 40; ++i) many += "w ";
  h.set_line(many);
  EXPECT_EQ(minibbs::detail::g.word_count, 32) << "at most 32 words";
}

TEST(CommandParse, WordsAreTheModulesOwnCopyAndEndTheList) {
  BbsDriver d(Flavour::server);
  auto& h = *minibbs::detail::g_active;
  const auto& g = minibbs::detail::g;
  // Eleven words, so that the slot after the next line's two words has held "line" before; the
  // null expected there shows that old words do not linger.
  h.set_line("a longer line than the one before it, reusing the buffers");
  h.set_line("go  north");
  ASSERT_EQ(g.word_count, 2);
  EXPECT_STREQ(g.words[0], "go");
  EXPECT_STREQ(g.words[1], "north") << "the last word ends with the line";
  EXPECT_EQ(g.words[2], nullptr);
  g.words[0][0] = 'X';  // a module may write into its words
  EXPECT_EQ(svc::next_command_char(), 'G') << "the parse reads the line, not the words";
  h.set_line("   ");
  EXPECT_EQ(g.word_count, 0);
  EXPECT_EQ(g.words[0], nullptr);
}

// ---- output ----

TEST(Output, SendsToTheNamedChannelWithCrLf) {
  BbsDriver d(Flavour::server);
  // The bare newline gains a CR, while the CR LF already in the text is not doubled. Nothing names
  // a channel until send_output does.
  svc::print_text("a\nb\r\nc", nullptr, 0);
  svc::send_output(3);
  EXPECT_EQ(d.screen(3), "a\r\nb\r\nc");
  svc::send_text(2, "x\n");
  EXPECT_EQ(d.screen(2), "x\r\n");
  svc::send_text(2, "y\r");
  svc::send_text(2, "\nz");
  EXPECT_EQ(d.screen(2), "y\r\nz") << "a CR LF split between two sends stays one line break";
}

// A channel with an output of its own (a server's connection) gets every
// byte for its terminal and the host's hang-up, whatever path they take:
// the output layer, the terminal question written past it. The host-wide
// sink (the driver's screens) sees none of that channel's.
TEST(Output, AChannelsOwnOutputTakesAllOfItsBytesAndItsHangUp) {
  struct Own final : minibbs::ChannelOutput {
    std::string got;
    int hang_ups = 0;
    void output(std::string_view bytes) override { got += bytes; }
    void hung_up() override { ++hang_ups; }
  } own;
  // Declared after the output object and so destroyed before it, which keeps the pointer given to
  // the host valid for the driver's whole life.
  BbsDriver d(Flavour::server);
  d.host().set_terminal_type(1, "xterm");
  d.host().set_channel_output(1, &own);
  d.host().send(1, "hello\n");
  d.host().ask_cursor_position(1);
  d.host().send(2, "other\n");
  EXPECT_EQ(own.got, "hello\r\n\x1b[6n");
  EXPECT_EQ(d.screen(1), "");
  EXPECT_EQ(d.screen(2), "other\r\n");
  d.host().disconnect(1);
  EXPECT_EQ(own.hang_ups, 1);
  d.host().set_channel_output(1, nullptr);  // back to the host-wide sink
  d.host().send(1, "again");
  EXPECT_EQ(d.screen(1), "again");
}

// A colour the module's texts leave on never reaches the host's text, a new
// terminal line or the cells an erase blanks; text in the terminal's own
// colours goes as it is.
TEST(Output, ColourLeftOnEndsBeforeTheHostsTextANewLineAndAnErase) {
  const struct {
    const char* what;
    const char* colour;  // sent by the module first
    std::function<void(BbsDriver&)> then;
    std::string screen;
  } cases[] = {
      {"the host's text", "\x1b[0;34m", [](BbsDriver& d) { d.host().send(2, "menu"); },
       "\x1b[0mmenu"},
      {"the host's paged text", "\x1b[44m", [](BbsDriver& d) { d.host().send_paged(2, "who"); },
       "\x1b[0mwho"},
      {"the abort notice", "\x1b[0;30m", [](BbsDriver&) { svc::send_text(2, "\r\nInput Aborted!"); },
       "\x1b[0m\r\nInput Aborted!"},
      {"a preview's erase", "\x1b[44m", [](BbsDriver&) { svc::send_text(2, "\x1b[s        \x1b[u"); },
       "\x1b[0m\x1b[s        \x1b[u"},
      {"a completed line in the colour it holds", "\x1b[0;32m",
       [](BbsDriver& d) {
         // Puts the colour into the line itself without echoing it. The typed g therefore appears
         // with no reset in front, and the reset comes just before the line break.
         for (char ch : std::string("\x1b[0;32m")) svc::inject_input(2, ch);
         d.type(2, "g\r");
       },
       "g\x1b[0m\r\n"},
      {"text part-way through a line keeps the colour", "\x1b[0;32m",
       [](BbsDriver&) { svc::send_text(2, "GREEN"); }, "GREEN"},
      {"no colour: nothing added", "", [](BbsDriver& d) { d.host().send(2, "menu"); }, "menu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh driver for each case, so that a colour left on by one cannot affect the next.
    BbsDriver d(Flavour::server);
    svc::send_text(2, c.colour);
    // Reading the screen also empties it, so the comparison after the action sees just what the
    // action sent.
    EXPECT_EQ(d.screen(2), c.colour);
    c.then(d);
    EXPECT_EQ(d.screen(2), c.screen);
  }
}

TEST(Output, MissingMessageShowsAMarkerAndIsLogged) {
  BbsDriver d(Flavour::server);
  svc::print_message(42, nullptr, 0);
  svc::send_output(0);
  EXPECT_EQ(d.screen(0), "[message 42 missing]");
  auto log = d.log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("message 42 missing"), std::string::npos) << log.back();
}

TEST(Output, PromptHousekeepingEndsAHalfWrittenLine) {
  BbsDriver d(Flavour::server);
  // prompt_housekeeping takes no channel, so the current one is set for it.
  minibbs::detail::g.current_channel = 0;
  svc::print_text("half", nullptr, 0);
  svc::prompt_housekeeping();
  // The first call has already ended the line, so this one must add nothing. Further down, text
  // that was sent directly counts as a half-written line as well.
  svc::prompt_housekeeping();
  svc::send_output(0);
  EXPECT_EQ(d.screen(0), "half\r\n");
  d.host().send(0, "typed");
  svc::prompt_housekeeping();
  svc::send_output(0);
  EXPECT_EQ(d.screen(0), "typed\r\n");
}

// ---- timers and channel routines ----

int ticks = 0;
void tick() {
  ++ticks;
  svc::print_text("nobody reads this", nullptr, 0);
}
void rearming_tick() {
  ++ticks;
  // Scheduling from inside the callback must be allowed; over five seconds the runs fall due at
  // seconds 1 to 5, the last one included.
  svc::schedule_once(1, rearming_tick);
}

TEST(Timers, RunWhenDueOnceAndTheirOutputIsDropped) {
  BbsDriver d(Flavour::server);
  ticks = 0;
  svc::schedule_once(2, tick);
  ASSERT_TRUE(d.host().next_deadline());
  EXPECT_EQ(*d.host().next_deadline() - d.clock().now(), std::chrono::seconds(2));
  d.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(ticks, 0);
  // Empties the log just before the timer fires, so the single entry expected below can come only
  // from the dropped output.
  d.discard_log();
  d.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ticks, 1);
  d.advance(std::chrono::seconds(10));
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(d.host().next_deadline());
  for (int c = 0; c < 4; ++c) EXPECT_EQ(d.screen(c), "");
  auto log = d.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("dropped"), std::string::npos) << log[0];
}

TEST(Timers, ARearmingTimerRunsOncePerSecond) {
  BbsDriver d(Flavour::server);
  ticks = 0;
  svc::schedule_once(1, rearming_tick);
  d.advance(std::chrono::seconds(5));
  EXPECT_EQ(ticks, 5);
}

std::vector<std::string> routine_saw;
void routine() {
  int16_t ch = minibbs::detail::g.current_channel;
  routine_saw.push_back(minibbs::detail::g_active->channels[std::size_t(ch)].line);
  // Stops itself on the third run, which gives the tests a fixed count and keeps run_cycles from
  // having a routine that is always due.
  if (routine_saw.size() == 3) svc::stop_channel_routine(ch);
}
int16_t starts_routine(int16_t channel, int16_t c) {
  if (c == '!') svc::start_channel_routine(channel, routine);
  return c;
}

TEST(ChannelRoutine, RunsAfterTheByteBeforeTheNextAndUntilStopped) {
  BbsDriver d(Flavour::server);
  routine_saw.clear();
  svc::set_char_interceptor(1, starts_routine);
  // All three bytes arrive in one call, so seeing "!", "!a" and "!ab" proves that the routine runs
  // between bytes and not once after the batch.
  d.host().receive(1, "!ab");
  EXPECT_EQ(routine_saw, (Lines{"!", "!a", "!ab"}));
  EXPECT_FALSE(d.host().channel_routine_active(1));
  routine_saw.clear();
  d.host().receive(1, "!");
  EXPECT_TRUE(d.host().channel_routine_active(1));
  // An active routine is due at once, so the host must not wait. One run has happened after the
  // byte, and the cycles below supply the other two.
  EXPECT_EQ(d.host().next_deadline(), d.clock().now());
  d.run_cycles();
  EXPECT_EQ(routine_saw.size(), 3u);
}

// ---- full-screen form set-up ----

TEST(FormSetUp, AnswersWithoutTheirEndAreCutAtTheScratchTextsEnd) {
  BbsDriver d(Flavour::server);
  auto& g = minibbs::detail::g;
  g.current_channel = 0;
  std::memset(g.scratch_text, 'x', sizeof g.scratch_text);  // no NUL anywhere
  d.discard_log();
  svc::fsd_prepare(nullptr, 0, g.scratch_text + 8);
  const std::vector<char>& kept = minibbs::detail::g_active->channels[0].form.answers;
  // From offset 8 of the 2048 bytes, 2040 remain. The last of them becomes a NUL and one more is
  // added, so 2039 x's and two NULs make 2041.
  ASSERT_EQ(kept.size(), sizeof g.scratch_text - 8 + 1);
  EXPECT_EQ(kept[kept.size() - 2], '\0');
  EXPECT_EQ(kept.back(), '\0');
  auto log = d.log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("does not end with two NULs within its 2040-byte buffer"), std::string::npos)
      << log.back();

  // The 12 bytes include the literal's own NUL. The double NUL ends the answers after 9 bytes, so
  // "zz" must not be kept. The reference taken above names the channel's own vector and shows the
  // new contents.
  std::memcpy(g.scratch_text, "A=1\0B=2\0\0zz", 12);
  svc::fsd_prepare(nullptr, 0, g.scratch_text);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), std::string("A=1\0B=2\0\0", 9));
}

TEST(Channel, HangUpClearsLineInterceptorAndRoutine) {
  BbsDriver d(Flavour::server);
  d.log_on(1, {.userid = "Alice"});
  svc::set_char_interceptor(1, starts_routine);
  d.host().receive(1, "ab");
  // Started after the bytes were received, so they do not drive it and it is still active when the
  // channel hangs up.
  svc::start_channel_routine(1, routine);
  d.hang_up(1);
  EXPECT_EQ(d.line(1), "");
  EXPECT_FALSE(d.interceptor_installed(1));
  EXPECT_FALSE(d.host().channel_routine_active(1));
  EXPECT_FALSE(d.host().logged_on(1));
}

}  // namespace
}  // namespace host_tests
