// The shipped ZAPMOD.MCV has a text for every message the module prints, and
// each text's conversions take exactly the arguments the module passes.
#include <fstream>
#include <map>
#include <sstream>

#include "core/message_numbers.h"
#include "tests/module/zap_fixture.h"

namespace module_tests {
namespace {

namespace msg = zapmod::msg;
using testing_support::AllFlavours;

// The conversions of a text in order: 's' text, 'c' and 'd' integers.
std::string conversions(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    ++i;
    if (i < text.size() && text[i] == '%') continue;
    while (i < text.size() && (text[i] == '-' || (text[i] >= '0' && text[i] <= '9'))) ++i;
    out += i < text.size() ? text[i] : '?';
  }
  return out;
}

// Message number -> its text lines joined, as the message file format has it.
std::map<int, std::string> messages_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::map<int, std::string> out;
  std::string line;
  int current = -1;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == ';') continue;
    if (!line.empty() && line[0] == '@') {
      current = std::stoi(line.substr(1));
      out[current];
      continue;
    }
    if (current >= 0) out[current] += line + "\n";
  }
  return out;
}

TEST(ShippedMessages, EveryPrintedMessageIsThereWithMatchingConversions) {
  const std::map<int, std::string> expected = {
      {msg::kLogonNotice, ""},    {msg::kCodesHeader, ""},      {msg::kCodesEntry, "cs"},
      {msg::kCodesOperatorEntry, "cs"}, {msg::kCodesFooter, ""}, {msg::kMenuHelp, ""},
      {msg::kMenu, ""},           {msg::kMenuOperator, ""},     {msg::kMenuPrompt, "s"},
      {msg::kNotOffered, ""},     {msg::kFormQuit, ""},         {msg::kFormSaved, ""},
      {msg::kEnabled, ""},        {msg::kDisabled, ""},         {msg::kNoPersonalKey, ""},
      {msg::kNoShortcuts, ""},    {msg::kShortcutPlayed, "cs"}, {msg::kListHeader, ""},
      {msg::kListEntry, "dcs"},   {msg::kListFooter, ""},       {msg::kSaveFailed, ""},
      {msg::kOverwroteMeanwhile, "s"},
  };
  const auto file = testing_support::module_path(minibbs::Flavour::server).parent_path() / "ZAPMOD.MCV";
  const auto shipped = messages_of(file);
  for (const auto& [number, convs] : expected) {
    const auto it = shipped.find(number);
    ASSERT_NE(it, shipped.end()) << "message " << number << " missing from " << file;
    EXPECT_NE(it->second.find_first_not_of(" \n"), std::string::npos) << "message " << number << " is empty";
    EXPECT_EQ(conversions(it->second), convs) << "message " << number;
  }
}

// A text line as it shows: colour escapes and line-break escapes left out, "%%" one "%".
std::string shown(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 3, "\\e[") == 0) {
      i = line.find('m', i);
      if (i == std::string::npos) break;
    } else if (line.compare(i, 2, "\\n") == 0) {
      ++i;
    } else if (line.compare(i, 2, "%%") == 0) {
      out += line[i++];
    } else {
      out += line[i];
    }
  }
  return out;
}

// In the help text every explanation, continuation lines included, starts in
// the column of the first one.
TEST(ShippedMessages, HelpExplanationsStandInOneColumn) {
  const auto file = testing_support::module_path(minibbs::Flavour::server).parent_path() / "ZAPMOD.MCV";
  std::istringstream help(messages_of(file).at(msg::kMenuHelp));
  std::string line;
  std::size_t column = 0;
  while (std::getline(help, line)) {
    const std::string text = shown(line);
    if (text.rfind("  ", 0) != 0) continue;  // title and intro lines
    std::size_t at = text.find_first_not_of(' ');
    if (at == 2) at = text.find_first_not_of(' ', text.find(' ', at));  // after the key
    if (column == 0) column = at;
    EXPECT_EQ(at, column) << '"' << text << '"';
  }
  EXPECT_GT(column, 0u);
}

// The host's own loader accepts the shipped file, and a listing comes out in
// its real texts with no marker of a missing message.
TEST_P(AllFlavours, ShippedMessagesLoadAndPrint) {
  Zap z(GetParam(), with_shipped_messages());
  z.log_on(0, "hana");
  z.d.type(0, "/ZAPCODES\r");
  const std::string screen = z.d.screen(0);
  EXPECT_NE(screen.find("Chat/Teleconference"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Exit the system"), std::string::npos) << screen;
  for (const std::string& line : z.d.log()) EXPECT_EQ(line.find("message"), std::string::npos) << line;
}

}  // namespace
}  // namespace module_tests
