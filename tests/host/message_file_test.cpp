// Message files: what a text becomes, what a malformed file reports, and how
// typed arguments are formatted (a fault shows as a marker, never a crash).
#include <gtest/gtest.h>

#include "minibbs/storage/message_file.h"

namespace {

using minibbs::storage::MessageFile;

// Parses message file texts from memory and checks the stored text or the exact error, then
// formats messages with typed arguments. Parsing stops at the first fault and returns nothing,
// with file, line and reason in the error string. Formatting has no error result: a wrong or
// missing argument becomes a marker in the output, so a caller always gets a text. One more test
// loads from a path that cannot be read.
struct GoodCase {
  const char* description;
  const char* content;
  int number;
  const char* text;  // null: the file has no such message
};
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.description; }

class MessageFileGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(MessageFileGood, TextAsStored) {
  std::string error;
  auto f = MessageFile::parse(GetParam().content, "T.MCV", &error);
  ASSERT_TRUE(f) << error;
  // find returns a null pointer for a number the file lacks, while a message without lines is
  // found and is empty; EmptyMessage and MissingNumber hold these two apart.
  const std::string* t = f->find(GetParam().number);
  if (!GetParam().text) {
    EXPECT_EQ(t, nullptr);
    return;
  }
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t, GetParam().text);
}

// Backslashes are doubled for C++: the Escapes row reads \e[1m\\\x41\n\s in the file and becomes
// ESC, "[1m", a backslash, "A", a line feed and a blank. A leading @ or ; would start a message or
// a comment, so the texts escape them. Conversions are checked but stored unchanged.
const GoodCase kGood[] = {
    {"LinesJoinedWithNewline", "@1\nab\ncd\n", 1, "ab\ncd"},
    {"TrailingEmptyLinesDropped", "@1\nab\n\n\n@2\nx\n", 1, "ab"},
    {"InnerEmptyLineKept", "@1\nab\n\ncd\n", 1, "ab\n\ncd"},
    {"NameAfterNumber", "@7 the-name\nhi\n", 7, "hi"},
    {"CommentInsideBlockSkipped", "@1\na\n; note\nb\n", 1, "a\nb"},
    {"CommentAndBlankBeforeFirst", "; head\n\n@0\nz", 0, "z"},
    {"CrLfLineEnds", "@1\r\nab\r\ncd\r\n", 1, "ab\ncd"},
    {"Escapes", "@1\n\\e[1m\\\\\\x41\\n\\s\n", 1, "\x1b[1m\\A\n "},
    {"LiteralAtAndSemicolon", "@1\n\\@home\n\\;x\n", 1, "@home\n;x"},
    {"EmptyMessage", "@1\n@2\nx\n", 1, ""},
    {"HighestNumber", "@32767\nmax\n", 32767, "max"},
    {"ConversionsAccepted", "@1\n%s %c %d %% %-20s %2d\n", 1, "%s %c %d %% %-20s %2d"},
    {"MissingNumber", "@1\nx\n", 2, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Messages, MessageFileGood, ::testing::ValuesIn(kGood),
                         [](const auto& i) { return std::string(i.param.description); });

struct BadCase {
  const char* description;
  const char* content;
  const char* error;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.description; }

class MessageFileBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(MessageFileBad, StopsWithFileLineAndFault) {
  std::string error;
  EXPECT_FALSE(MessageFile::parse(GetParam().content, "T.MCV", &error));
  // Equality, not a search, so the file name, line number and wording are all fixed by the table.
  EXPECT_EQ(error, GetParam().error);
}

const BadCase kBad[] = {
    {"UnknownEscape", "@1\nok\nbad \\q\n", "T.MCV:3: unknown escape \\q"},
    {"BackslashAtEnd", "@1\nab\\\n", "T.MCV:2: backslash at the end of the line"},
    {"ShortHexEscape", "@1\n\\x4\n", "T.MCV:2: \\x needs two hex digits"},
    // A NUL would end the text early wherever it is used.
    {"NulEscape", "@1\n\\x00\n", "T.MCV:2: \\x00 is not allowed (texts end at NUL)"},
    {"UnknownConversion", "@1\n%x\n", "T.MCV:2: bad conversion \"%x\" (use %%, %s, %c or %d with an optional - and width up to 255)"},
    {"LonePercentAtEnd", "@1\n100%\n", "T.MCV:2: bad conversion \"%\" (use %%, %s, %c or %d with an optional - and width up to 255)"},
    {"WidthTooLarge", "@1\n%300s\n", "T.MCV:2: bad conversion \"%300s\" (use %%, %s, %c or %d with an optional - and width up to 255)"},
    {"DuplicateNumber", "@1\na\n@2\nb\n@1\nc\n", "T.MCV:5: message 1 appears twice (first at line 1)"},
    {"TextBeforeFirst", "hello\n@1\nx\n", "T.MCV:1: text before the first message (lines start with @N)"},
    {"NumberOutOfRange", "@32768\nx\n", "T.MCV:1: message number 32768 is out of range (0..32767)"},
    {"NoNumber", "@name\nx\n", "T.MCV:1: '@' must be followed by a message number"},
    {"NoBlankAfterNumber", "@12b\nx\n", "T.MCV:1: a blank must separate the message number from its name"},
};
INSTANTIATE_TEST_SUITE_P(Messages, MessageFileBad, ::testing::ValuesIn(kBad),
                         [](const auto& i) { return std::string(i.param.description); });

TEST(MessageFile, UnreadableFileNamesIt) {
  std::string error;
  EXPECT_FALSE(MessageFile::load("/nonexistent/X.MCV", &error));
  EXPECT_EQ(error, "/nonexistent/X.MCV: cannot read the message file");
}

bbs::message_arg num(int32_t v) { return {bbs::message_arg::integer, v, nullptr}; }
// Passes the pointer on as it is, so a null one reaches the formatter; NullText relies on that.
bbs::message_arg txt(const char* s) { return {bbs::message_arg::text, 0, s}; }

struct FormatCase {
  const char* description;
  const char* format;
  std::vector<bbs::message_arg> args;
  const char* expected;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.description; }

class Formatting : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formatting, TypedArguments) {
  const auto& c = GetParam();
  // The formatter takes a pointer and a count. With no arguments the vector's pointer may be null,
  // so the count of 0 has to keep it from being read.
  EXPECT_EQ(minibbs::storage::format_message(c.format, c.args.data(), int(c.args.size())), c.expected);
}

// Arguments are numbered from 1 in the markers, and %% uses none up. For %c just the low byte
// counts: 0x141 gives 0x41, "A". A width pads but never cuts: "ab" in %5s gains three blanks,
// "abcd" in %2s stays whole. After a bad conversion the text goes on, so the x of "50%x" is still
// shown.
const FormatCase kFormats[] = {
    {"AllKinds", "%s/%c/%d/%%", {txt("ab"), num('X'), num(-42)}, "ab/X/-42/%"},
    {"WidthRightAligns", "[%5s][%3d]", {txt("ab"), num(7)}, "[   ab][  7]"},
    {"MinusLeftAligns", "[%-5s][%-3c]", {txt("ab"), num('z')}, "[ab   ][z  ]"},
    {"LongerThanWidthKept", "[%2s]", {txt("abcd")}, "[abcd]"},
    {"CharIsLowByte", "%c", {num(0x141)}, "A"},
    {"MissingArgument", "%s and %d", {txt("one")}, "one and [missing argument 2]"},
    {"TextWhereNumberWanted", "%d", {txt("7")}, "[argument 1 is not a number]"},
    {"NumberWhereTextWanted", "%s", {num(7)}, "[argument 1 is not text]"},
    {"NullText", "%s", {txt(nullptr)}, "[argument 1 is not text]"},
    {"BadConversionInFreeText", "50%x", {}, "50[bad conversion]x"},
    {"SurplusArgumentsIgnored", "hi", {num(1), txt("x")}, "hi"},
};
INSTANTIATE_TEST_SUITE_P(Messages, Formatting, ::testing::ValuesIn(kFormats),
                         [](const auto& i) { return std::string(i.param.description); });

}  // namespace
