// The module definition file reader: what a definition may say, and the
// fault, with file and line, of each that it may not.
#include <gtest/gtest.h>

#include <string>

#include "minibbs/storage/mdf_reader.h"

namespace host_tests {
namespace {

// Feeds definition texts to the parser and compares the title it returns and the error it sets. A
// refused text returns an empty title, which no accepted definition can have, so the two outcomes
// never mix. The last test goes through the reader that opens the file itself.
struct DefinitionCase {
  const char* description;
  // A std::string and not a C string, so that a row can carry a NUL inside the text.
  std::string text;
  std::string title;  // "" when refused
  const char* error;  // "" when read
};
void PrintTo(const DefinitionCase& c, std::ostream* os) { *os << c.description; }

// The limits are tested on both sides: 80 characters pass, 81 do not. Setting names match in any
// case, and the value begins after the first equals sign, so "a = b" is kept whole. The letter z
// after \x01 and \x7f ends the hex escape, since a hex digit there would become part of it. The
// NUL row gives its length, 12, because the text would otherwise stop at the NUL.
const DefinitionCase kDefinitions[] = {
    {"Plain", "title = Zap module\n", "Zap module", ""},
    {"CommentsBlanksAndCrLf", "; a comment\r\n\r\n  TITLE\t=\tZap  \r\n", "Zap", ""},
    {"NoFinalNewline", "Title=Zap", "Zap", ""},
    {"EqualsInTheValue", "title = a = b\n", "a = b", ""},
    {"EightyCharacters", "title = " + std::string(80, 'x'), std::string(80, 'x'), ""},
    {"Empty", "", "", "Z.MDF: no title setting"},
    {"OnlyComments", "; nothing\n\n", "", "Z.MDF: no title setting"},
    {"NoEquals", "; ok\ntitle Zap\n", "", "Z.MDF:2: expected \"setting = value\""},
    {"UnknownSetting", "colour = red\n", "", "Z.MDF:1: unknown setting \"colour\""},
    {"TitleTwice", "title = a\ntitle = b\n", "", "Z.MDF:2: the title is given twice"},
    {"EmptyTitle", "title =   \n", "", "Z.MDF:1: the title must have 1 to 80 characters"},
    {"TitleTooLong", "title = " + std::string(81, 'x'), "", "Z.MDF:1: the title must have 1 to 80 characters"},
    {"ControlCharacter", "title = a\x01z\n", "", "Z.MDF:1: the title holds a control character"},
    {"Delete", "title = a\x7fz\n", "", "Z.MDF:1: the title holds a control character"},
    {"NulInTheSettingName", std::string("title\0x = a\n", 12), "", "Z.MDF:1: unknown setting"},
};

class Definitions : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(Definitions, ReadAsWritten) {
  const DefinitionCase& c = GetParam();
  std::string error;
  EXPECT_EQ(minibbs::storage::parse_module_definition(c.text, "Z.MDF", &error), c.title);
  if (*c.error == 0) {
    EXPECT_EQ(error, "");
  } else {
    // rfind from position 0 tests for a prefix. The NUL row needs that: its expected text stops
    // before the quoted name, which a C string could not hold in full.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(ModuleDefinition, Definitions, ::testing::ValuesIn(kDefinitions),
                         [](const auto& i) { return std::string(i.param.description); });

TEST(ModuleDefinition, AFileThatCannotBeReadIsNamed) {
  std::string error;
  // The error carries the path as it was passed in, not just the file name.
  EXPECT_EQ(minibbs::storage::read_module_definition("/nonexistent/dir/Z.MDF", &error), "");
  EXPECT_EQ(error, "/nonexistent/dir/Z.MDF: cannot read the module definition file");
}

}  // namespace
}  // namespace host_tests
