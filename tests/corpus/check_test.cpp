// The strict check over the shared corpus: every sound file passes in its own
// format (ANSI, Unicode, 4 KiB pages), the damaged and non-PST inputs are
// reported, and damage planted in a copy of a file of each format is found
// where it lies.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "check/pst_check.h"
#include "platform/temp_folder.h"
#include "reader/pst.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

const fs::path kSamples = fs::path(KESTROVA_SHARED_DIR) / "samples";

// Inputs that are broken as published: cut short, no PST at all, or written
// by a library whose property records break the sorted order of their tree.
const std::set<std::string> kBroken = {"damaged-truncated-in-header.pst", "notpst-html-301-redirect.pst",
                                       "notpst-mbox-named-pst.pst", "aspose-split-part0.pst"};

std::string First(const check::CheckReport& r) {
  return r.problems.empty() ? std::string() : check::FormatProblem(r.problems.front());
}

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(CorpusCheck, SoundFilesPassAndBrokenOnesAreReported) {
  if (!fs::is_directory(kSamples)) GTEST_SKIP() << "no shared sample corpus beside the project";
  std::set<std::string> formats;
  int passed = 0;
  for (const auto& e : fs::directory_iterator(kSamples)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".pst" && e.path().extension() != ".ost") continue;
    const check::CheckReport report = check::CheckPstFile(e.path().string());
    if (kBroken.count(name)) {
      EXPECT_FALSE(report.clean()) << name << " is broken but the check found no error";
      continue;
    }
    EXPECT_TRUE(report.passed()) << name << ": " << First(report) << report.notChecked;
    if (report.passed()) {
      ++passed;
      formats.insert(report.format);
    }
  }
  EXPECT_GT(passed, 45);
  EXPECT_EQ(formats, (std::set<std::string>{"ANSI", "Unicode", "Unicode 4 KiB-page"}));
}

// One file of each format, copied and damaged in one place at a time.
TEST(CorpusCheck, DamageIsFoundWhereItLiesInEveryFormat) {
  if (!fs::is_directory(kSamples)) GTEST_SKIP() << "no shared sample corpus beside the project";
  const char* files[] = {"gopst-32-bit.pst", "tika-testPST-2020.pst", "epfromer-pstextractortest.ost"};
  const platform::TempFolder work("kestrova-check-");
  ASSERT_FALSE(work.empty());
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const fs::path path = kSamples / file;
    ASSERT_TRUE(fs::exists(path));
    // Where things lie, as the reader finds them.
    PstSource source;
    ASSERT_EQ(OpenSource(source, path.string()), 0);
    LoadIndexes(source);
    const PageLayout layout = LayoutOf(source.format);
    const NodeEntry* store = FindNode(source, 0x21);
    ASSERT_TRUE(store && store->dataBlock);
    const std::uint64_t block = store->dataBlock->offset;
    const std::uint64_t page = source.nodeIndexRootOffset;
    const std::uint64_t map = source.format == PstFormat::Unicode4K ? 0x22000 : 0x4400;
    const Bytes sound = ReadAll(path);
    CloseSource(source);

    struct Case {
      const char* name;
      std::uint64_t at;    // the byte inverted
      std::uint64_t from;  // the problem lies in [from, to)
      std::uint64_t to;
      const char* what;
    };
    const Case cases[] = {
        {"data block", block + 1, block, block + 65536, "block CRC"},
        {"index page", page + 7, page, page + layout.pageSize, "page CRC"},
        {"allocation map", map + 40, map, map + layout.pageSize, "map page CRC"},
        {"header", 30, 0, 8, "header CRC"},
    };
    for (const Case& c : cases) {
      Bytes damaged = sound;
      damaged[c.at] = static_cast<std::uint8_t>(~damaged[c.at]);
      WriteAll(work / file, damaged);
      const check::CheckReport report = check::CheckPstFile((work / file).string());
      EXPECT_FALSE(report.clean()) << c.name;
      bool found = false;
      for (const check::Problem& p : report.problems)
        found = found || (p.severity == check::Severity::kError && p.what.find(c.what) != std::string::npos &&
                          p.offset >= c.from && p.offset < c.to);
      EXPECT_TRUE(found) << c.name << ": first problem " << First(report);
    }
    // Cut short by one page.
    Bytes cut(sound.begin(), sound.end() - static_cast<std::ptrdiff_t>(layout.pageSize));
    WriteAll(work / file, cut);
    const check::CheckReport report = check::CheckPstFile((work / file).string());
    EXPECT_FALSE(report.clean());
  }
}

// The command's verdict and exit status: passed, damaged, beyond the check.
TEST(CorpusCheck, CommandExitStatusSaysWhatWasFound) {
  if (!fs::is_directory(kSamples)) GTEST_SKIP() << "no shared sample corpus beside the project";
  const platform::TempFolder work("kestrova-check-cli-");
  ASSERT_FALSE(work.empty());
  Bytes unknown = ReadAll(kSamples / "tika-testPST-2020.pst");
  unknown[10] = 99;  // a version no format has
  WriteAll(work / "unknown.pst", unknown);
  struct Case {
    fs::path file;
    int status;
    const char* verdict;
  };
  const Case cases[] = {{kSamples / "epfromer-pstextractortest.ost", 0, "no errors"},
                        {kSamples / "pstsdk-sample2.pst", 0, "no problems"},
                        {kSamples / "damaged-truncated-in-header.pst", 1, "damaged"},
                        {work / "unknown.pst", 3, "not checked"}};
  for (const Case& c : cases) {
    const std::string command = std::string(KESTROVA_CLI) + " check '" + c.file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.file << "\n" << out;
    EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
  }
}
