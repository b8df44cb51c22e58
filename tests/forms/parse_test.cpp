// Field lists, template markers, answers blocks and the checks Form::create
// makes before a form can run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minibbs/forms/form.h"

namespace {

using namespace minibbs::forms;

// Table-driven checks feed literal lists, templates and answers blocks to the parsers and to
// Form::create. describe() and markers_of() flatten parsed vectors into one short string, so a
// table row can hold the whole expected result. The refusal tables search the error text for a
// fragment. The Form::create rows go through parse_field_spec first, so their lists have to be
// well formed and the fault has to lie in the fields' meaning or in their fit with the template.
constexpr std::string_view kDone = "DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)";

// Fields in one line: NAME, '*' for a choice, [alternatives], >MIN.
std::string describe(const std::vector<Field>& fields) {
  std::string s;
  for (const auto& f : fields) {
    if (!s.empty()) s += ' ';
    s += f.name;
    if (f.multichoice) s += '*';
    // Brackets and bars come from the index, so a field without alternatives prints none and a
    // single alternative gets both ends, as in "A*[a=b]".
    for (std::size_t i = 0; i < f.alternatives.size(); ++i) {
      s += i == 0 ? '[' : '|';
      s += f.alternatives[i];
      if (i + 1 == f.alternatives.size()) s += ']';
    }
    // A minimum of 0 prints nothing, so "A(MIN=0)" and a plain "A" both come out as "A".
    if (f.min_length) {
      s += '>';
      s += std::to_string(f.min_length);
    }
  }
  return s;
}

TEST(FieldList, GoodListsParse) {
  const struct {
    std::string_view list, fields;
  } cases[] = {
      {"LGN(ALT=NO ALT=YES MULTICHOICE) SYS(MIN=1) ZAP PKY CLR HLP(MIN=2) ENBL(MIN=2) "
       "DSBL(MIN=2) LST(MIN=2) DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)",
       "LGN*[NO|YES] SYS>1 ZAP PKY CLR HLP>2 ENBL>2 DSBL>2 LST>2 DONE*[SAVE|QUIT|EDIT]"},
      {"1C 2C 0C", "1C 2C 0C"},
      {"A(MIN=0)", "A"},
      {"A(MIN=255)", "A>255"},
      {"x(multichoice alt=a Alt=B min=1)", "x*[a|B]>1"},  // option words in any case
      {"A(MULTICHOICE ALT=a=b)", "A*[a=b]"},              // an alternative may hold '='
  };
  for (const auto& c : cases) {
    std::string error;
    const auto fields = parse_field_spec(c.list, &error);
    ASSERT_TRUE(fields) << c.list << ": " << error;
    EXPECT_EQ(describe(*fields), c.fields) << c.list;
  }
}

TEST(FieldList, BadListsAreRefusedWithTheReason) {
  const struct {
    // Strings, not views: the last row is built at run time, and a view of that temporary would
    // dangle as soon as the table is set up.
    std::string list, error;
  } cases[] = {
      {"", "the field list is empty"},
      {" A", "expected a field name at position 1"},    // leading blank
      {"A  B", "expected a field name at position 3"},  // doubled blank: a name is missing
      {"A ", "the field list ends with a blank"},
      {"A-B", "field A: unexpected '-' after it"},
      {"A(MIN=1)B", "field A: unexpected 'B' after it"},  // no blank after the options
      {"A(MIN=1", "field A: options not closed with ')'"},
      {"A()", "field A: empty option"},
      {"A(MIN=1  MULTICHOICE)", "field A: empty option"},
      {"A(MAX=3)", "field A: unknown option \"MAX=3\""},
      {"A(MIN=)", "field A: MIN= needs a number from 0 to 255"},
      {"A(MIN=x1)", "field A: MIN= needs a number from 0 to 255"},
      {"A(MIN=256)", "field A: MIN= needs a number from 0 to 255"},  // more than a field holds
      {"A(MIN=99999999999)", "field A: MIN= needs a number"},        // no overflow
      {"A(ALT=)", "field A: ALT= needs a value"},
      {"A(ALT=(X MULTICHOICE)", "cannot stand in a choice"},
      {"A(MULTICHOICE)", "field A: MULTICHOICE needs at least one ALT="},
      {"A(ALT=X)", "field A: ALT= given without MULTICHOICE"},
      {"A(ALT=X ALT=x MULTICHOICE)", "field A: alternative x given twice"},
      {"A B a", "field a appears twice"},  // answers could not tell them apart
      {std::string(33, 'N'), "longer than 32 characters"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_field_spec(c.list, &error)) << c.list;
    // Some rows give just part of the message: "needs a number" for 99999999999 also matches the
    // longer text that goes on to name the range.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.list << " gave: " << error;
  }
}

std::string markers_of(std::string_view text) {
  std::string error;
  const auto m = find_markers(text, &error);
  // A refusal comes back as text too, so one comparison covers both outcomes; an empty result
  // means the text was accepted and holds no markers.
  if (!m) return "error: " + error;
  std::string s;
  for (const auto& k : *m) {
    if (!s.empty()) s += ' ';
    // The column is that of the first underscore and the width is the underscores plus one: "[__]"
    // at the start of a line gives 0,1,3.
    s += std::to_string(k.row) + "," + std::to_string(k.col) + "," + std::to_string(k.width);
  }
  return s;
}

TEST(Template, MarkersStandWhereTheTemplateDrawsThem) {
  // In "\tA[_]" the tab moves to column 8, A takes 8, the bracket 9 and the underscore 10. In the
  // last row a CR returns to column 0 without starting a new row, so both markers report 1,1,2.
  const struct {
    std::string_view text, markers;  // "row,col,width" of each, 0-based
  } cases[] = {
      {"[__]", "0,1,3"},
      {"ab [_]\n  [___]", "0,4,2 1,3,4"},
      {"[_][__]", "0,1,2 0,4,3"},
      {"\x1b[1;33mKey:\x1b[0m [__]", "0,6,3"},  // colour sequences take no room
      {"\x1b[__]", ""},                         // ESC '[' '_' is a sequence, not a marker
      {"[] [_ [x_] _] [__", ""},                // not markers
      {"\tA[_]", "0,10,2"},                     // tab stops every 8 columns
      {"\r\n[_]\r[_]", "1,1,2 1,1,2"},
  };
  for (const auto& c : cases) EXPECT_EQ(markers_of(c.text), c.markers) << c.text;

  // The limit from both sides: 255 underscores give width 256, and one more is refused. The
  // message counts markers from 1, unlike the 0-based positions.
  EXPECT_EQ(markers_of("[" + std::string(255, '_') + "]"), "0,1,256");
  EXPECT_EQ(markers_of("x [" + std::string(256, '_') + "]"),
            "error: field marker 1 has 256 underscores; a field holds at most 255");
}

Field text_field(std::string name, int width) {
  Field f;
  f.name = std::move(name);
  f.width = width;
  return f;
}

std::vector<Field> answer_fields() {
  return {text_field("A", 4),   // holds 3
          text_field("BB", 6),  // holds 5
          text_field("C", 0)};  // width not known yet: holds 255
}

TEST(Answers, BlocksGiveEachFieldItsStartingValue) {
  using namespace std::string_literals;
  const struct {
    const char* description;
    // Rows with NULs inside use the s suffix, since a plain literal would end at its first NUL
    // when turned into a string.
    std::string block;
    std::size_t size;  // bytes handed over; npos: the whole block
    std::vector<std::string> values;
  } cases[] = {
      {"every field", "A=x\0BB=hello\0C=z\0\0"s, std::string::npos, {"x", "hello", "z"}},
      {"values cut to width less one",
       "A=abcdef\0BB=0123456789\0\0"s,
       std::string::npos,
       {"abc", "01234", ""}},
      {"unknown name skipped, missing ones empty",
       "ZZ=1\0BB=b\0\0"s,
       std::string::npos,
       {"", "b", ""}},
      {"entry without '=' skipped", "A\0BB=b\0\0"s, std::string::npos, {"", "b", ""}},
      {"names ignore case, the later wins", "a=1\0A=2\0\0"s, std::string::npos, {"2", "", ""}},
      {"value keeps a further '='", "BB=x=y\0\0"s, std::string::npos, {"", "x=y", ""}},
      {"the empty entry ends the block", "A=1\0\0BB=2\0\0"s, std::string::npos, {"1", "", ""}},
      {"no final NUL: bounded by the size", "A=1\0BB=abc"s, std::string::npos, {"1", "abc", ""}},
      {"size ends inside an entry", "A=1\0BB=abcdef\0\0"s, 9, {"1", "ab", ""}},
      {"size 0", "A=1\0\0"s, 0, {"", "", ""}},
      {"unknown width: 255 characters",
       "C=" + std::string(300, 'x'),
       std::string::npos,
       {"", "", std::string(255, 'x')}},
  };
  for (const auto& c : cases) {
    // Exactly the handed-over bytes on the heap, so reading past them is an
    // AddressSanitizer failure.
    const std::size_t n = c.size == std::string::npos ? c.block.size() : c.size;
    // For the row with size 9, "A=1" and its NUL take four bytes, which leaves "BB=ab" of the
    // second entry: the values are "1", "ab" and an empty one.
    std::vector<char> bytes(c.block.begin(), c.block.begin() + static_cast<std::ptrdiff_t>(n));
    // With size 0 the vector is empty and data() may be null, so that row needs parse_answers to
    // look at the size before it reads a byte.
    EXPECT_EQ(parse_answers(answer_fields(), bytes.data(), bytes.size()), c.values)
        << c.description;
  }
  // No block at all still gives one empty value per field, not an empty vector.
  EXPECT_EQ(parse_answers(answer_fields(), nullptr, 0), (std::vector<std::string>(3)));
}

TEST(FormCreate, RefusesFormsThatCannotRun) {
  const struct {
    const char* description;
    // "[__]" holds 2 characters, too few for YES or for MIN=3. "[____]" holds 4, enough for SAVE,
    // QUIT and EDIT, so the DONE marker is not what gets the last two rows refused.
    std::string list, text, error;
  } cases[] = {
      {"marker count", "A " + std::string(kDone), "[__]",
       "the template has 1 field markers but the field list has 2 fields"},
      {"no DONE last", "A B(ALT=SAVE ALT=QUIT MULTICHOICE)", "[__] [____]",
       "the last field must be DONE"},
      {"DONE without QUIT", "A DONE(ALT=SAVE ALT=EDIT MULTICHOICE)", "[__] [____]",
       "the last field must be DONE"},
      {"DONE with an unknown action", "A DONE(ALT=SAVE ALT=QUIT ALT=UNDO MULTICHOICE)",
       "[__] [____]", "the last field must be DONE"},
      {"choice wider than its marker", "L(ALT=NO ALT=YES MULTICHOICE) " + std::string(kDone),
       "[__] [____]", "field L: its marker holds 2 characters but alternative YES needs 3"},
      {"MIN more than the field holds", "S(MIN=3) " + std::string(kDone), "[__] [____]",
       "field S: its marker holds 2 characters but MIN=3"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto fields = parse_field_spec(c.list, &error);
    ASSERT_TRUE(fields) << c.description << ": " << error;
    EXPECT_EQ(Form::create(c.text, *fields, nullptr, 0, &error), nullptr) << c.description;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.description << " gave: " << error;
  }

  // Fields built by hand get the same checks as parsed ones.
  std::vector<Field> fields(2);
  fields[0].name = "A";
  // A choice without alternatives cannot come out of parse_field_spec, which refuses
  // "A(MULTICHOICE)", so it is put together here. The other field is a valid DONE and both markers
  // are present, which leaves field A as the sole reason.
  fields[0].multichoice = true;
  fields[1] = parse_field_spec(kDone, nullptr)->front();
  std::string error;
  EXPECT_EQ(Form::create("[__] [____]", fields, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, "field A: MULTICHOICE needs at least one ALT=");
}

}  // namespace
