// The log lines the operator's manual shows must be lines the logger writes:
// each example is taken apart into its time, level, line, user and text, and
// formatting that event must give the example back character for character.
#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "minibbs/net/logger.h"

namespace {

using namespace minibbs::shell;
using namespace minibbs::net;

std::string manual() {
  const std::string path = std::string(MINIBBS_SOURCE_DIR) + "/docs/operator.md";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of code blocks and the inline code spans of the other lines.
std::vector<std::string> code_of(const std::string& doc) {
  std::vector<std::string> out;
  std::istringstream lines(doc);
  std::string line;
  bool block = false;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      block = !block;
      continue;
    }
    if (block) {
      out.push_back(line);
      continue;
    }
    for (std::size_t open = line.find('`'); open != std::string::npos;) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      out.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return out;
}

// A log line, or its tail from the level or the line number on (the manual
// shows those inline): time, level, "line N", the user (a user-id has no
// blanks), ": ", the text.
const std::regex kLogLine(
    R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC (INFO|WARNING|ERROR)(?: line (\d+))?(?: ([!-~]{1,29}))?: (.*)$)");
// What makes a span a log example: it starts with a time, a level and what
// follows it in the log, "line N", or "channel N" (the form the log once had).
// The control socket's "ERROR reason" is none.
const std::regex kLooksLikeLog(
    R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC |(INFO|WARNING|ERROR)(:| line | \S+: )|line (\d+|N)[ :]|channel (\d+|N)[ :]))");
const std::regex kStartsWithTime(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC )");
const std::regex kStartsWithLevel(R"(^(INFO|WARNING|ERROR)[ :])");

LogLevel level_of(const std::string& name) {
  return name == "ERROR" ? LogLevel::error : name == "WARNING" ? LogLevel::warning : LogLevel::info;
}

std::time_t utc_time(const std::string& stamp) {
  std::tm t{};
  std::istringstream in(stamp);
  in >> std::get_time(&t, "%Y-%m-%d %H:%M:%S");
  return timegm(&t);
}

// "" when `example` is a line the logger writes (a tail: the end of one),
// else what is wrong with it.
std::string fault_of(const std::string& example) {
  std::string line = example;
  if (!std::regex_search(line, kStartsWithLevel) && !std::regex_search(line, kStartsWithTime)) line = "INFO " + line;
  if (!std::regex_search(line, kStartsWithTime)) line = "2024-05-01 20:15:00 UTC " + line;
  std::smatch m;
  if (!std::regex_match(line, m, kLogLine)) return "not in the log's form";
  const int channel = m[3].matched ? std::stoi(m[3].str()) - 1 : -1;
  const std::string user = m[4].str(), text = m[5].str();
  const LogEvent event{level_of(m[2].str()), channel, user, text};
  const std::string written = format_log_line(utc_time(m[1].str()), event);
  return written == line ? "" : "the logger writes it as: " + written;
}

TEST(ManualLogExamples, EveryExampleIsALineTheLoggerWrites) {
  int examples = 0;
  for (const std::string& span : code_of(manual())) {
    if (!std::regex_search(span, kLooksLikeLog)) continue;
    ++examples;
    EXPECT_EQ(fault_of(span), "") << "docs/operator.md: " << span;
  }
  // The log section alone shows seven; a lost section must not pass unseen.
  EXPECT_GE(examples, 10);
}

// The forms the manual once showed are told apart from the log's own.
TEST(ManualLogExamples, TheOldFormsAreFaults) {
  for (const char* old : {"channel N: Ann typed nothing for 10 minutes: cut off",
                          "channel 3: Ann logged on from 127.0.0.1 (telnet, terminal xterm)",
                          "line 3 Ann logged on from 127.0.0.1", "INFO line 0 Ann: x",
                          "2024-05-01 20:15:00 NOTICE: y"}) {
    EXPECT_NE(fault_of(old), "") << old;
  }
  EXPECT_EQ(fault_of("line 3 Ann: logged on from 127.0.0.1 (telnet)"), "");
}

}  // namespace
