// The three form templates shipped in messages/ZAPMOD.MCV: each opens with its
// field list, gives every field the width of the record field behind it, fits
// an 80x24 screen above the status line, and shows full values in place.
#include <gtest/gtest.h>

#include <string>

#include "minibbs/forms/form.h"
#include "minibbs/storage/message_file.h"
#include "screen.h"

namespace {

using namespace minibbs::forms;

struct Shipped {
  int number;
  const char* list;
  std::size_t scratch;  // what the module hands to fsd_prepare
  int text_width;       // width of every field but DONE (and LGN)
};

const Shipped kForms[] = {
    {25,
     "LGN(ALT=NO ALT=YES MULTICHOICE) SYS(MIN=1) ZAP PKY CLR HLP(MIN=2) ENBL(MIN=2) "
     "DSBL(MIN=2) LST(MIN=2) DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)",
     4096, 16},
    {26,
     "CC CD DC DD EC ED GC GD KC KD NC ND OC OD PC PD QC QD TC TD UC UD VC VD WC WD XC XD "
     "YC YD DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)",
     2048, 0},  // descriptions 21, commands 31
    {27, "1C 2C 3C 4C 5C 6C 7C 8C 9C 0C DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)", 4000, 61},
};

void PrintTo(const Shipped& s, std::ostream* os) { *os << "template " << s.number; }

class ShippedTemplate : public ::testing::TestWithParam<Shipped> {};

TEST_P(ShippedTemplate, OpensFullAndFitsTheScreen) {
  const Shipped& s = GetParam();
  std::string error;
  // Through the host's own message-file reader: the text fsd_template hands out.
  const auto file = minibbs::storage::MessageFile::load(FORMS_SOURCE_DIR "/messages/ZAPMOD.MCV", &error);
  ASSERT_NE(file, nullptr) << error;
  const std::string* found = file->find(s.number);
  ASSERT_NE(found, nullptr) << "no message " << s.number;
  const std::string& text = *found;
  EXPECT_EQ(text.find('%'), std::string::npos) << "a template is shown as it stands";

  auto fields = parse_field_spec(s.list, &error);
  ASSERT_TRUE(fields) << error;

  // Every text field as full as its width allows; a choice by its last alternative.
  std::string answers;
  std::vector<std::string> full;
  auto probe = Form::create(text, *fields, nullptr, 0, &error);
  ASSERT_NE(probe, nullptr) << error;
  for (int k = 0; k + 1 < probe->field_count(); ++k) {
    const Field& f = probe->field(k);
    std::string v = f.multichoice ? f.alternatives.back()
                                  : std::string(static_cast<std::size_t>(f.width - 1),
                                                static_cast<char>('A' + k % 26));
    answers += f.name + "=" + v + '\0';
    full.push_back(v);
    if (f.multichoice) continue;
    const int want = s.text_width ? s.text_width : (f.name[1] == 'C' ? 21 : 31);
    EXPECT_EQ(f.width, want) << "field " << f.name;
  }
  answers += '\0';
  EXPECT_GE(probe->field(probe->field_count() - 1).width, 5) << "DONE shows SAVE";
  EXPECT_LE(answers.size() + 1, scratch_bytes(text, *fields));
  EXPECT_LE(scratch_bytes(text, *fields), s.scratch);

  auto form = Form::create(text, *fields, answers.data(), answers.size(), &error);
  ASSERT_NE(form, nullptr) << error;
  forms_test::Screen screen(80, 24);
  screen.feed(form->draw());
  EXPECT_EQ(screen.overflow(), 0) << "a line is wider than 80 columns";
  EXPECT_EQ(screen.line(23), std::string(80, ' ')) << "the last row is the status line";
  const auto markers = find_markers(text, nullptr);
  for (int k = 0; k + 1 < form->field_count(); ++k) {
    const Marker& m = (*markers)[static_cast<std::size_t>(k)];
    ASSERT_LT(m.row, 23);
    EXPECT_EQ(form->answer(k), full[static_cast<std::size_t>(k)]);
    EXPECT_EQ(screen.at(m.row, m.col, static_cast<int>(full[k].size())), full[k])
        << "field " << form->field(k).name << "\n"
        << screen.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ShippedTemplate, ::testing::ValuesIn(kForms),
                         [](const auto& i) { return "Template" + std::to_string(i.param.number); });

}  // namespace
