// Loading a module: each fault has its own message naming the file, and a
// loaded module's routines run on the host's events.
#include <gtest/gtest.h>

#include <algorithm>

#include "minibbs/channels/host_state.h"
#include "tests/host/host_fixture.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using testing_support::BbsDriver;

// Loads test plugins and the real modules into a host and checks the error text of a refused load,
// or the module's behaviour after a good one. A table row changes one part of an otherwise working
// setup, and load_plugin writes the files before it asks the host to load. The plugin reports what
// its routines saw through PROBE_ text variables, which the tests read back from the host. Those
// variables exist just while the module is loaded, so a missing one differs from an empty one.
// Later tests send keys through the driver to follow a line into the shell, the module or a form.
struct LoadCase {
  const char* description;
  PluginSetup setup;
  const char* data_file;  // PROBE.DAT content to plant in the data dir, or null
  const char* expected;   // a part of the error; "" = loads
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.description; }

class LoadFaults : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFaults, ReportsTheFaultNamingTheFile) {
  const LoadCase& c = GetParam();
  BbsDriver d(Flavour::server);
  // The file has to be in place before the load, because the plugin's start-up is what opens it.
  if (c.data_file) {
    std::filesystem::create_directories(d.data_dir());
    write_file(d.data_dir() / "PROBE.DAT", c.data_file);
  }
  std::string error = load_plugin(d, c.setup);
  // An empty expectation marks the row that must load; searching for "" would succeed in any error
  // text, so it needs this branch of its own.
  if (*c.expected == 0) {
    EXPECT_EQ(error, "");
    EXPECT_TRUE(d.host().module_loaded());
    return;
  }
  EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  EXPECT_FALSE(d.host().module_loaded());
  EXPECT_FALSE(d.host().text_variable("PROBE_SHUT").has_value()) << "a failed load keeps nothing";
}

// Fields a row leaves out keep the PluginSetup defaults, so one fault shows at a time. Line
// numbers count comments and @ lines too: in MessagesMalformed the lines are @1, fine, @2 and then
// the bad one, hence 4. The copy in load_plugin swallows its own error, so for FileMissing it is
// the host that reports the absent file.
const LoadCase kLoadCases[] = {
    {"Loads", {}, nullptr, ""},
    {"FileMissing", {.plugin = "absent"}, nullptr, "cannot open module "},
    {"NoEntryPoint", {.plugin = "no_entry"}, nullptr, "plugin_no_entry.so has no entry point _INIT__ZAPMOD"},
    {"NeverRegisters", {.plugin = "no_register"}, nullptr, "plugin_no_register.so: start-up did not register"},
    {"OtherFlavour", {.plugin = "wrong_flavour"}, nullptr,
     "plugin_wrong_flavour.so was built for BBSPROGRAM (older build) but this host is BBSSERVER"},
    {"NewerServices", {.plugin = "newer_services"}, nullptr, "asks for host services version 2"},
    {"DefinitionMissing", {.definition = std::nullopt}, nullptr,
     "ZapMod.MDF: cannot read the module definition file"},
    {"DefinitionWithoutEquals", {.definition = "; ok\ntitle Probe\n"}, nullptr,
     "ZapMod.MDF:2: expected \"setting = value\""},
    {"DefinitionUnknownSetting", {.definition = "colour = red\n"}, nullptr, "ZapMod.MDF:1: unknown setting \"colour\""},
    {"DefinitionWithoutTitle", {.definition = "; nothing\n"}, nullptr, "ZapMod.MDF: no title setting"},
    {"MessagesMissing", {.messages = std::nullopt}, nullptr, "PROBE.MCV: cannot read the message file"},
    {"MessagesMalformed", {.messages = "@1\nfine\n@2\nbad \\q here\n"}, nullptr, "PROBE.MCV:4: unknown escape \\q"},
    {"DataFileForeign", {}, "this is not a database, just text long enough to be looked at......", "PROBE.DAT: not a minibbs database"},
};
INSTANTIATE_TEST_SUITE_P(Loader, LoadFaults, ::testing::ValuesIn(kLoadCases),
                         [](const auto& i) { return std::string(i.param.description); });

// The real module of each flavour in a host of each flavour: only its own
// host runs it; every other one refuses it, naming both, before it does any work.
class RealModuleFlavours : public ::testing::TestWithParam<std::tuple<Flavour, Flavour>> {};

TEST_P(RealModuleFlavours, LoadsOnlyIntoItsOwnHost) {
  const auto [module, host] = GetParam();
  // These are the full names the host puts in its message; the test names further down use
  // flavour_name instead.
  const auto host_name = [](Flavour f) {
    return f == Flavour::server ? "BBSSERVER" : f == Flavour::program ? "BBSPROGRAM" : "BBSPROGRAM (older build)";
  };
  BbsDriver d(host);
  const auto path = testing_support::module_path(module);
  std::string error = d.try_load_module(path);
  if (module == host) {
    EXPECT_EQ(error, "");
    EXPECT_TRUE(d.host().module_loaded());
    // Start-up of the real module stores one record. The count of 0 in the refused case therefore
    // shows that its start-up never got that far.
    EXPECT_EQ(d.host().record_count(minibbs::storage::kGenericDatabaseFile), 1);
    return;
  }
  // The whole text is compared, so swapping the module's flavour with the host's would fail.
  EXPECT_EQ(error, "module " + path.string() + " was built for " + host_name(module) + " but this host is " +
                       host_name(host));
  EXPECT_FALSE(d.host().module_loaded());
  EXPECT_EQ(d.host().record_count(minibbs::storage::kGenericDatabaseFile), 0) << "a refused module stored its record";
}

// Combine pairs every flavour with every flavour, so both outcomes are covered: matching pairs
// load and the others are refused.
INSTANTIATE_TEST_SUITE_P(Loader, RealModuleFlavours,
                         ::testing::Combine(testing_support::all_flavours(), testing_support::all_flavours()),
                         [](const auto& i) {
                           return std::string(minibbs::flavour_name(std::get<0>(i.param))) + "_module_in_" +
                                  minibbs::flavour_name(std::get<1>(i.param)) + "_host";
                         });

// A Flavour that is no row of the flavour list has no table and no layout:
// the host refuses to start on it, naming the code.
TEST(Loader, AHostOfAnUnknownFlavourDoesNotStart) {
  // This driver lends its temporary directory; the host under test gets a data directory of its
  // own beside the driver's.
  BbsDriver d(Flavour::server);
  minibbs::HostOptions o;
  o.data_dir = d.data_dir().parent_path() / "unknown_flavour";
  o.flavour = Flavour(9);
  try {
    // The constructor must throw. FAIL is reached just when it does not, and an exception of
    // another type escapes the handler and fails the test too.
    minibbs::Host h(o);
    FAIL() << "the host started as flavour 9";
  } catch (const minibbs::HostError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown host flavour 9");
  }
}

TEST(Loader, SecondModuleIsRefused) {
  BbsDriver d(Flavour::server);
  ASSERT_EQ(load_plugin(d, {}), "");
  // The second load takes the built plugin directly. Calling load_plugin again would copy over the
  // library file that the host has loaded.
  EXPECT_NE(d.try_load_module(plugin_file("good")).find("has a module already"), std::string::npos);
}

// Gives each test a new server host with the good plugin already loaded. GoogleTest builds the
// fixture afresh per test, so counters start from zero, and a fatal failure in SetUp skips the
// test body.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(load_plugin(d, {}), ""); }
  // "(none)" keeps a variable that does not exist apart from one that exists and is empty, which
  // the tests expect before a routine has run.
  std::string var(const char* name) { return d.host().text_variable(name).value_or("(none)"); }
  BbsDriver d{Flavour::server};
};

// The host does not choose the current channel for start-up: a caller who
// logged on before the module loaded is still current when it starts.
TEST(Loader, StartUpFindsTheCurrentChannelAsTheHostLeftIt) {
  // -1 is what the host reports while no channel is current; with 3, the logon leaves that channel
  // current, and start-up must see the same number.
  for (int early : {-1, 3}) {
    BbsDriver d(Flavour::server);
    if (early >= 0) d.log_on(early, {.userid = "Early"});
    EXPECT_EQ(d.host().current_channel(), early);
    ASSERT_EQ(load_plugin(d, {}), "");
    EXPECT_EQ(d.host().text_variable("PROBE_INIT_CHANNEL"), std::to_string(early));
  }
}

TEST_F(Lifecycle, TitleComesFromTheDefinitionFile) { EXPECT_EQ(d.host().module_title(), "Probe module"); }

TEST_F(Lifecycle, LogonOutputIsDeliveredAfterTheRoutine) {
  d.log_on(1, {.userid = "Alice"});
  // Message 1 of the plugin's file is "welcome %s"; its final line break is not part of the text,
  // so the match is exact.
  EXPECT_EQ(d.screen(1), "welcome Alice");
  EXPECT_EQ(d.screen(0), "");
}

TEST_F(Lifecycle, HangUpCallsTheModuleOnlyForALoggedOnChannel) {
  // Nobody has logged on to channel 2 yet, so this hang-up must not reach the module.
  d.hang_up(2);
  EXPECT_EQ(var("PROBE_HANGUPS"), "0");
  d.log_on(2, {.userid = "Bob"});
  d.hang_up(2);
  EXPECT_EQ(var("PROBE_HANGUPS"), "1");
  EXPECT_FALSE(d.host().logged_on(2));
}

TEST_F(Lifecycle, DeletingAnAccountTellsTheModuleTheStoredSpelling) {
  std::string error;
  ASSERT_TRUE(d.host().create_account("Alice", {"NORMAL"}, true, &error)) << error;
  d.log_on(0, {.userid = "Alice"});
  // Account names match in any case, so "alice" finds the logged-on Alice and is refused. The
  // module must not hear of the refused attempt, hence the empty PROBE_DELETED.
  EXPECT_FALSE(d.host().delete_account("alice", &error));
  EXPECT_NE(error.find("logged on"), std::string::npos) << error;
  EXPECT_EQ(var("PROBE_DELETED"), "");
  d.hang_up(0);
  // The request says "ALICE", but the module is told "Alice", the spelling given when the account
  // was created.
  ASSERT_TRUE(d.host().delete_account("ALICE", &error)) << error;
  EXPECT_EQ(var("PROBE_DELETED"), "Alice");
  EXPECT_FALSE(d.host().find_account("Alice"));
}

TEST_F(Lifecycle, ShutDownRunsOnceAndEndsTheModule) {
  d.host().shut_down();
  // A second call finds no module and must change nothing. The module's variables went with it, so
  // PROBE_SHUT is absent and not merely empty.
  d.host().shut_down();
  EXPECT_FALSE(d.host().module_loaded());
  EXPECT_FALSE(d.host().text_variable("PROBE_SHUT").has_value());
}

TEST_F(Lifecycle, ModuleInputUntilTheRoutineSaysLeave) {
  d.log_on(0, {.userid = "Alice"});
  d.discard_screen(0);
  d.host().enter_module(0);
  EXPECT_EQ(d.host().session_state(0), d.host().module_number());
  EXPECT_EQ(d.screen(0), "menu 0\r\n");  // entering calls the input routine with an empty line
  d.type(0, "a b\r");
  // The echo of the typed line comes first, then the routine's answer to it.
  EXPECT_EQ(d.screen(0), "a b\r\nmenu 2\r\n");
  EXPECT_TRUE(d.submitted(0).empty());
  // "x" is the line on which the plugin's input routine asks to leave; state 0 is the shell again
  // and the exit is counted once.
  d.type(0, "x\r");
  EXPECT_EQ(d.host().session_state(0), 0);
  EXPECT_EQ(d.module_exits(0), 1);
  // The same line typed again now goes to the shell, which shows that the module no longer takes
  // input.
  d.type(0, "x\r");
  EXPECT_EQ(d.submitted(0), std::vector<std::string>{"x"});
}

TEST_F(Lifecycle, MessageFileSelectionsNeedNotPairAndStayBounded) {
  auto& h = *minibbs::detail::g_active;
  ASSERT_EQ(h.message_files.size(), 1u);
  // The handle passed to the message services is the address of the host's own file object, so the
  // test can make one from the host's list.
  auto* probe = reinterpret_cast<bbs::message_file*>(h.message_files[0].get());
  // A module may select without ever restoring, so the stack has to stop growing at
  // kSelectionDepth.
  for (int i = 0; i < 1000; ++i) minibbs::svc::select_message_file(probe);
  EXPECT_LE(h.message_stack.size(), minibbs::kSelectionDepth);
  for (int i = 0; i < 1000; ++i) minibbs::svc::restore_message_file();  // more than kept: harmless
  // Restoring from an empty stack must leave a usable file selected; just one file is open, so it
  // has to be this one.
  EXPECT_EQ(h.current_messages, h.message_files[0].get());
}

// Uses a host without a module, so the 66-byte block is its first allocation. The failing request,
// 0xFFFFFFFF or 4294967295 bytes, ends the process with code 70; EXPECT_EXIT runs it in a child
// process so that the test program survives.
TEST(SetUp, AllocationsAreFilledAndOneThatCannotBeHadStopsTheHost) {
  BbsDriver d(Flavour::server);
  const auto* p = static_cast<const uint8_t*>(minibbs::svc::allocate(66));
  ASSERT_EQ(d.host().allocation_count(), 1u);
  EXPECT_EQ(d.host().allocation(0), p);
  EXPECT_EQ(d.host().allocation_size(0), 66u);
  EXPECT_EQ(std::count(p, p + 66, 0xA5), 66) << "fresh memory is not zero";
  // The module cannot go on without its memory and does not check the result.
  EXPECT_EXIT(minibbs::svc::allocate(0xFFFFFFFFu), ::testing::ExitedWithCode(70),
              "allocate: cannot allocate 4294967295 bytes; the host stops");
}

struct FormCase {
  const char* description;
  const char* keys;    // typed once the form is open
  bool ends;           // the keys end the form; otherwise the test hangs up
  const char* result;  // PROBE_FORM: flag, saved, answer of field 0
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.description; }

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second Test base
// next to the one inherited from Lifecycle.
class Forms : public Lifecycle, public ::testing::WithParamInterface<FormCase> {};

TEST_P(Forms, DoneIsCalledOnceWithTheOutcome) {
  const FormCase& c = GetParam();
  d.log_on(0, {.userid = "Alice"});
  d.host().enter_module(0);
  d.type(0, "form\r");
  ASSERT_TRUE(d.host().form_running(0));
  d.type(0, c.keys);
  // Checked before any hang-up, so a row that expects the form to stay open proves that its keys
  // did not end it.
  EXPECT_EQ(d.host().form_running(0), !c.ends);
  EXPECT_TRUE(d.submitted(0).empty()) << "form keys never reach the shell";
  if (!c.ends) {
    EXPECT_EQ(var("PROBE_FORM"), "") << "done runs only when the form ends";
    // For these rows the hang-up is what ends the form, and it must still produce exactly one
    // result.
    d.hang_up(0);
  }
  EXPECT_EQ(var("PROBE_FORM"), c.result);
}

// The answer starts as "bob" in a field of five. The first Enter moves on to Done and the second
// saves. Control-X (0x18) quits: flag 1 but saved 0, while a hang-up gives 0 for both. With
// "annnn" the field is full at "boban", so the last three keys are refused; two backspaces leave
// "b", below the minimum of 2.
const FormCase kFormCases[] = {
    {"SaveKeepsTheStartingAnswer", "\r\r", true, "1 1 bob"},
    {"SaveTakesTypedText", "\b\b\bjo\r\r", true, "1 1 jo"},
    {"QuitIsNotSaved", "an\x18", true, "1 0 boban"},
    // MIN=2 refuses a one-character answer: the form stays open.
    {"TooShortStaysOpenUntilHangUp", "\b\b\r\r", false, "0 0 b"},
    {"FullFieldRefusesMore", "annnn\x18", true, "1 0 boban"},
    {"HangUpEndsTheFormWithFlagZero", "zz", false, "0 0 bobzz"},
};
INSTANTIATE_TEST_SUITE_P(Host, Forms, ::testing::ValuesIn(kFormCases),
                         [](const auto& i) { return std::string(i.param.description); });

TEST(FormFaults, AFormThatCannotRunEndsAtOnceNotSaved) {
  BbsDriver d(Flavour::server);
  PluginSetup setup;
  // Message 2 is the form's template. Without brackets it offers no field, so the form has nothing
  // to run on.
  setup.messages = "@1\nwelcome %s\n@2\na template without field markers\n";
  ASSERT_EQ(load_plugin(d, setup), "");
  d.log_on(0, {.userid = "Alice"});
  d.host().enter_module(0);
  // Emptying the log makes log[0] the first entry that the form request causes.
  d.discard_log();
  d.type(0, "form\r");
  EXPECT_FALSE(d.host().form_running(0));
  // The done routine is still called, with flag 0, not saved and an empty answer, so a module
  // waiting for it is not left hanging.
  EXPECT_EQ(d.host().text_variable("PROBE_FORM"), "0 0 ");
  auto log = d.log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("fsd_start: the form cannot run"), std::string::npos) << log[0];
  d.type(0, "x\r");
  EXPECT_EQ(d.module_exits(0), 1) << "the channel is not stuck in a form";
}

}  // namespace
}  // namespace host_tests
