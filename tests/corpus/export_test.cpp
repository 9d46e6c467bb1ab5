// Exports every file of the shared corpus as Maildir and reads it back with
// independent parsers (export_check.py: Python's mailbox and email, notmuch,
// vobject, icalendar, against the source as libpff reads it), and every
// iCalendar file with libical's parser.
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> Shell(const std::string& command, const fs::path& output) {
  const int raw = std::system((command + " >'" + output.string() + "' 2>&1").c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(output)};
}

TEST(ExportCorpus, EveryFileReadsBackWithIndependentParsers) {
  const fs::path samples = fs::path(KESTROVA_SHARED_DIR) / "samples";
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no shared corpus beside the project";
  if (std::system("/usr/bin/python3 -c 'import pypff, vobject, icalendar' >/dev/null 2>&1 && command -v notmuch >/dev/null") != 0)
    GTEST_SKIP() << "the independent parsers are not installed (scripts/install-deps.sh)";
  const kestrova::platform::TempFolder scratch("kestrova-export-corpus-");
  ASSERT_FALSE(scratch.empty());
  const fs::path work = scratch.path();
  const std::string env = "XDG_DATA_HOME='" + work.string() + "' XDG_CONFIG_HOME='" + work.string() + "' ";
  int exported = 0;
  for (const auto& entry : fs::directory_iterator(samples)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".pst" && ext != ".ost") continue;
    const std::string name = entry.path().filename().string();
    const fs::path out = work / name;
    // A copy of its own: the source is opened with an exclusive lock, which
    // other runs over the corpus may hold.
    const fs::path copy = work / ("source" + ext);
    fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
    const auto [status, report] = Shell(env + KESTROVA_CLI + " export '" + copy.string() + "' -o '" + out.string() +
                                          "' --json -q", work / "report.json");
    const auto j = nlohmann::json::parse(report, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << name << "\n" << report;
    // A file no reader makes sense of (not a PST, a cut header) is refused, not exported.
    if (j["outcome"] == "not-a-pst-file" || j["outcome"] == "highly-corrupted" || j["outcome"] == "cannot-search-personal-folder") continue;
    // Whole (0), or whole files without what could not be read of the source (4, said in the outcome).
    ASSERT_TRUE(status == 0 || (status == 4 && j["outcome"] == "exported-with-losses")) << name << "\n" << report;
    ++exported;
    const std::string root = j["target"];
    const auto [checked, faults] = Shell("/usr/bin/python3 '" + std::string(KESTROVA_SOURCE_DIR) +
                                           "/tests/corpus/export_check.py' '" + entry.path().string() + "' '" + root +
                                           "' '" + (work / "report.json").string() + "'",
                                       work / "check.txt");
    EXPECT_EQ(checked, 0) << name << "\n" << faults;
    for (const auto& file : fs::recursive_directory_iterator(root)) {
      if (file.path().extension() != ".ics") continue;
      icalcomponent* calendar = icalparser_parse_string(Slurp(file.path()).c_str());
      ASSERT_TRUE(calendar) << file.path();
      EXPECT_EQ(icalcomponent_count_errors(calendar), 0) << file.path();
      icalcomponent_free(calendar);
    }
    fs::remove_all(out);
    fs::remove(copy);
  }
  EXPECT_GT(exported, 40);
}

}  // namespace
