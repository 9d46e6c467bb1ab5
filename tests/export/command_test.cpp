// kestrova export as a user runs it, on the bundled sample: every format,
// a folder chosen, and a format it does not know.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixture/run_command.h"

namespace {

namespace fs = std::filesystem;

using kestrova::fixture::Kestrova;
using Result = kestrova::fixture::CommandResult;

// A copy of the bundled sample of the test's own: sources are opened with an
// exclusive lock, and the tests run side by side.
std::string Sample(const std::string& folder) {
  const fs::path dir = kestrova::fixture::ScratchFolder() / folder;
  fs::create_directories(dir);
  const fs::path copy = dir / "kestrova-writer-sample.pst";
  fs::copy_file(std::string(KESTROVA_SOURCE_DIR) + "/samples/kestrova-writer-sample.pst", copy,
                fs::copy_options::overwrite_existing);
  return copy.string();
}

TEST(ExportCommand, EveryFormatCarriesEveryItemOfTheSample) {
  const std::string sample = Sample("every-format");
  for (const char* format : {"maildir", "mbox", "eml"}) {
    const fs::path dir = kestrova::fixture::ScratchFolder() / format;
    const Result r = Kestrova("export '" + sample + "' -o '" + dir.string() + "' --format " + format + " --json");
    ASSERT_EQ(r.status, 0) << format << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["outcome"], "completed");
    EXPECT_EQ(j["format"], format);
    EXPECT_EQ(j["target"], (dir / "kestrova-writer-sample").string());
    const auto& c = j["counts"];
    EXPECT_EQ(c["mails"], 11) << format;
    EXPECT_EQ(c["contacts"], 3);
    EXPECT_EQ(c["appointments"], 3);
    EXPECT_EQ(c["tasks"], 2);
    EXPECT_EQ(c["journal"], 2);
    EXPECT_EQ(c["notes"], 2);
    EXPECT_EQ(j["losses"]["notCarried"], 0);
    EXPECT_EQ(j["losses"]["values"], 0);
    EXPECT_TRUE(fs::exists(dir / "kestrova-writer-sample" / "Contacts.vcf"));
    EXPECT_TRUE(fs::exists(dir / "kestrova-writer-sample" / "Calendar.ics"));
    // A second export beside the first takes a name of its own.
    const Result again = Kestrova("export '" + sample + "' -o '" + dir.string() + "' --format " + format + " -q");
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(fs::exists(dir / "kestrova-writer-sample-2"));
  }
}

TEST(ExportCommand, OnlyTheChosenFoldersAndUsageErrors) {
  const std::string sample = Sample("chosen-source");
  const fs::path dir = kestrova::fixture::ScratchFolder() / "chosen";
  const Result r = Kestrova("export '" + sample + "' -o '" + dir.string() +
                            "' --format eml --folder 'Personal Folders\\Inbox' --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["counts"]["mails"], 6);
  EXPECT_EQ(j["counts"]["contacts"], 0);
  EXPECT_FALSE(fs::exists(dir / "kestrova-writer-sample" / "Sent Items"));
  EXPECT_EQ(Kestrova("export '" + sample + "' -o x --format pst").status, 2);
  EXPECT_EQ(Kestrova("export '" + sample + "'").status, 2);  // no -o
  const Result missing = Kestrova("export /nonexistent.pst -o '" + dir.string() + "'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kestrova: /nonexistent.pst: No such file or directory\n");
}

}  // namespace
