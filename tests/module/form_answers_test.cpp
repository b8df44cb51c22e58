// The answers texts the editors hand to the form: name=value NUL for every
// field but DONE, one more NUL at the end, values cut to their fields.
#include <cstring>
#include <string>

#include "menus/forms.h"
#include "tests/module/zap_fixture.h"

namespace module_tests {
namespace {

namespace forms = zapmod::forms;
using namespace std::string_literals;

// The buffer starts as 0x7f bytes, so a NUL that was never written cannot pass for one that was.
// Cutting the result to the returned count makes each comparison check the length as well as the
// text.
std::string settings(const zapmod::config_record& c, std::size_t capacity = 2048) {
  std::string buffer(capacity, '\x7f');
  const std::size_t n = forms::settings_answers(c, buffer.data(), buffer.size());
  return buffer.substr(0, n);
}

TEST(FormAnswers, SettingsOfTheDefaultRecord) {
  EXPECT_EQ(settings(default_config()),
            "LGN=YES\0SYS=SYSOP\0ZAP=NORMAL\0PKY=NORMAL\0CLR=NORMAL\0HLP=/ZAPCODES\0"
            "ENBL=/ZAPON\0DSBL=/ZAPOFF\0LST=/ZAPLIST\0\0"s);
}

TEST(FormAnswers, LogonNoticeShowsOnlyBitZero) {
  zapmod::config_record c = default_config();
  for (const auto& [value, shown] : {std::pair{0, "LGN=NO\0"s}, {1, "LGN=YES\0"s}, {2, "LGN=NO\0"s},
                                    {3, "LGN=YES\0"s}}) {
    c.logon_notice.set(int16_t(value));
    // LGN is the first field, so comparing a prefix is enough; the NUL that ends shown also proves
    // that the value stops there.
    EXPECT_EQ(settings(c).substr(0, shown.size()), shown) << "logon_notice " << value;
  }
}

// A stored field that lost its NUL gives its width less one, never the next field.
TEST(FormAnswers, FieldWithoutItsNulIsCutToItsWidth) {
  zapmod::config_record c = default_config();
  std::memset(c.sysop_key, 'K', sizeof c.sysop_key);
  EXPECT_NE(settings(c).find("\0SYS=KKKKKKKKKKKKKKK\0ZAP=NORMAL\0"s), std::string::npos);
}

TEST(FormAnswers, FullControlTableIs871Bytes) {
  zapmod::config_record c = default_config();
  for (int i = 0; i < zapmod::kControlEntries; ++i) {
    // Both texts are as long as their fields allow beside the NUL. One entry takes 3+20+1 plus
    // 3+30+1 = 58 bytes, fifteen entries take 870, and the closing NUL makes 871.
    put_text(c.control_descriptions[i], 21, std::string(20, char('a' + i)));
    put_text(c.control_commands[i], 31, std::string(30, char('A' + i)));
  }
  std::string buffer(2048, '\x7f');
  const std::size_t n = forms::control_answers(c, buffer.data(), buffer.size());
  EXPECT_EQ(n, forms::kLongestAnswers);
  EXPECT_EQ(n, 871u);
  EXPECT_EQ(buffer.substr(0, 24), "CC=" + std::string(20, 'a') + '\0');
  EXPECT_EQ(buffer.substr(n - 35, 35), "YD=" + std::string(30, 'O') + "\0\0"s);
  // Exactly enough room works; one byte less is refused and leaves an empty text.
  EXPECT_EQ(forms::control_answers(c, buffer.data(), 871), 871u);
  // The buffer still holds the full text of the call before, so the two NULs checked next show
  // that a refusal overwrites its start.
  EXPECT_EQ(forms::control_answers(c, buffer.data(), 870), 0u);
  EXPECT_EQ(buffer.substr(0, 2), "\0\0"s);
}

TEST(FormAnswers, ControlFieldNamesFollowTheKeyLetters) {
  std::string buffer(2048, '\x7f');
  const std::size_t n = forms::control_answers(default_config(), buffer.data(), buffer.size());
  const std::string text = buffer.substr(0, n);
  // An entry gives two fields, its key letter plus C for the description and plus D for the
  // command; an empty entry such as D is still written.
  const std::string start = "CC=Chat/Teleconference\0CD=/GO TELE\0DC=\0DD=\0"s;
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_NE(text.find("\0TC=TOP Menu\0TD=/GO TOP\0"s), std::string::npos);
  EXPECT_NE(text.find("\0WC=Who's Online\0WD=/#\0XC=Exit the system\0XD=/GO EXIT\0YC=\0YD=\0\0"s),
            std::string::npos);
}

TEST(FormAnswers, PersonalSlotsAreNamed1To9Then0) {
  zapmod::personal_record r{};
  put_text(r.shortcuts[0], 61, "first");
  put_text(r.shortcuts[9], 61, "tenth~");
  std::string buffer(2048, '\x7f');
  const std::size_t n =
      forms::personal_answers(reinterpret_cast<const uint8_t*>(&r), buffer.data(), buffer.size());
  // Where a digit follows a NUL, the NUL needs all three octal digits: \0002C= is a NUL and 2C=,
  // while \02C= would be the byte 2 and C=.
  EXPECT_EQ(buffer.substr(0, n),
            "1C=first\0002C=\0003C=\0004C=\0005C=\0006C=\0007C=\0008C=\0009C=\0000C=tenth~\0\0"s);
}

}  // namespace
}  // namespace module_tests
