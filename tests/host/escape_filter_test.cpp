// The one escape-sequence filter, as a caller meets it: the same typed bytes
// through a bare channel (the library's own line editing, no interceptor)
// and through a running form give the same text, with no byte of a
// sequence in it.
#include <gtest/gtest.h>

#include <string>

#include "minibbs/forms/form.h"
#include "tests/support/bbs_driver.h"

namespace host_tests {
namespace {

using minibbs::Flavour;
using testing_support::BbsDriver;
using namespace std::string_literals;

struct EscapeCase {
  const char* description;
  std::string between;  // typed between "a" and "b"
  const char* text;     // what the line or the field holds then
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.description; }

// None of these finals is a key a text field of a form acts on.
const EscapeCase kEscapes[] = {
    {"CsiFunctionKey", "\x1b[15~", "ab"},
    {"CsiPrivateParameters", "\x1b[?25h", "ab"},
    {"CsiModifiedHome", "\x1b[1;5H", "ab"},
    {"CsiIntermediateByte", "\x1b[1$p", "ab"},
    {"CsiLongParameterRun", "\x1b[" + std::string(300, '7') + "m", "ab"},
    {"Ss3FunctionKey", "\x1bOP", "ab"},
    {"Ss3TakesOneByteOnly", "\x1bO1", "ab"},  // '1' is the sequence; 'b' is typed
    {"EscAndOneCharacter", "\x1bx", "ab"},
    {"EscTwiceRestarts", "\x1b\x1b[5~", "ab"},
    {"EscThenCsiRestarts", "\x1b[1\x1b[2~", "ab"},
    // A control byte that cuts a sequence drops it and acts: DEL and BS rub out the 'a'.
    {"CsiCutByDelete", "\x1b[12\x7f", "b"},
    {"Ss3CutByBackspace", "\x1bO\b", "b"},
    {"EscCutByBackspace", "\x1b\b", "b"},
};

class EscapeSequences : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeSequences, NeitherABareChannelNorAFormGainsAByte) {
  const EscapeCase& c = GetParam();
  const std::string typed = "a" + c.between + "b";

  BbsDriver d(Flavour::server);
  d.type(1, typed);
  EXPECT_EQ(d.line(1), c.text) << "bare channel";

  std::string error;
  auto fields = minibbs::forms::parse_field_spec("NAME DONE(ALT=SAVE ALT=QUIT MULTICHOICE)", &error);
  ASSERT_TRUE(fields) << error;
  auto form = minibbs::forms::Form::create("Name [__________]\n[____]\n", *fields, nullptr, 0, &error);
  ASSERT_NE(form, nullptr) << error;
  std::string out;
  for (char b : typed) form->feed(uint8_t(b), out);
  EXPECT_EQ(form->answer(0), c.text) << "running form";
  EXPECT_EQ(form->current_field(), 0) << "running form";
}

INSTANTIATE_TEST_SUITE_P(Filter, EscapeSequences, ::testing::ValuesIn(kEscapes),
                         [](const auto& i) { return std::string(i.param.description); });

}  // namespace
}  // namespace host_tests
