// The host opens only plain file names from a module: its data files in the
// data directory, its texts beside the module file. A path, "." or "..", a
// control character (DEL too), or the host's own files are refused with a message
// naming the name, and nothing is created anywhere.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/bbs_driver.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* description;
  const char* kind;  // data, message, definition
  const char* name;
};

// Every entry is a name the host must refuse.
const Case kRefused[] = {
    {"DataParentPath", "data", "../ESCAPE.DAT"},
    {"DataAbsolutePath", "data", "/tmp/minibbs-file-names.DAT"},
    {"DataSubdirectory", "data", "sub/X.DAT"},
    {"DataBackslash", "data", "..\\X.DAT"},
    {"DataDotDot", "data", ".."},
    {"DataControlCharacter", "data", "X\x1b.DAT"},
    {"DataDelete", "data", "X\x7f.DAT"},
    {"DataAccountsFile", "data", "accounts.db"},
    {"DataGenericDatabase", "data", "GENERIC.DAT"},
    {"DataEmpty", "data", ""},
    {"MessageParentPath", "message", "../../etc/passwd"},
    {"MessageAbsolutePath", "message", "/etc/passwd"},
    {"MessageDot", "message", "."},
    {"DefinitionParentPath", "definition", "../ZapMod.MDF"},
    {"DefinitionAbsolutePath", "definition", "/etc/hostname"},
    {"DefinitionTooLong", "definition",
     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.MDF"},
};

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.insert(e.path().string());
  return out;
}

class FileNames : public ::testing::TestWithParam<Case> {};

TEST_P(FileNames, AreRefusedWithTheNameAndCreateNothing) {
  const Case& c = GetParam();
  testing_support::BbsDriver d(minibbs::Flavour::server);
  const fs::path data = d.data_dir();
  const fs::path outside = data.parent_path();
  const auto before = listing(outside);
  const bool tmp_probe_absent = !fs::exists("/tmp/minibbs-file-names.DAT");
  ::setenv("FILE_NAMES_KIND", c.kind, 1);
  ::setenv("FILE_NAMES_NAME", c.name, 1);
  const std::string error = d.try_load_module(fs::path(FILE_NAMES_PLUGIN));
  ::unsetenv("FILE_NAMES_KIND");
  ::unsetenv("FILE_NAMES_NAME");
  EXPECT_NE(error.find("bad file name"), std::string::npos) << error;
  EXPECT_FALSE(d.host().module_loaded());
  EXPECT_EQ(listing(outside), before);
  if (tmp_probe_absent) {
    EXPECT_FALSE(fs::exists("/tmp/minibbs-file-names.DAT"));
  }
}

INSTANTIATE_TEST_SUITE_P(Refused, FileNames, ::testing::ValuesIn(kRefused),
                         [](const auto& i) { return std::string(i.param.description); });

// The same plugin with a plain name loads: the refusals above are the names'.
TEST(FileNamesControl, APlainDataFileNameIsOpenedInTheDataDirectory) {
  testing_support::BbsDriver d(minibbs::Flavour::server);
  ::setenv("FILE_NAMES_KIND", "data", 1);
  ::setenv("FILE_NAMES_NAME", "PLAIN.DAT", 1);
  const std::string error = d.try_load_module(fs::path(FILE_NAMES_PLUGIN));
  ::unsetenv("FILE_NAMES_KIND");
  ::unsetenv("FILE_NAMES_NAME");
  EXPECT_EQ(error, "");
  EXPECT_TRUE(fs::exists(d.data_dir() / "PLAIN.DAT"));
}

// The host's own record calls (for tools and tests) check a name by the same
// rule as the module's opens: a control character is refused there too.
TEST(FileNamesHost, TheHostsRecordCallsRefuseTheSameNames) {
  for (const char* name : {"X\x1b.DAT", "X\x01.DAT", "X\x7f.DAT", "../ESCAPE.DAT", "sub/X.DAT", "..", ""}) {
    testing_support::BbsDriver d(minibbs::Flavour::server);
    const fs::path outside = d.data_dir().parent_path();
    const auto before = listing(outside);
    const std::vector<uint8_t> record(40, 0);
    std::string error;
    EXPECT_FALSE(d.host().write_record(name, record, &error)) << testing::PrintToString(name);
    EXPECT_EQ(error, "bad data file name \"" + std::string(name) + "\"");
    EXPECT_EQ(d.host().record_count(name), -1);
    EXPECT_FALSE(d.host().read_record(name, "Ann"));
    EXPECT_EQ(listing(outside), before) << testing::PrintToString(name);
  }
}

}  // namespace
