/*
 * Checks wildcard matching, the folder walk, the texts of a result row and the search command,
 * using real files on disk. TempTree builds a scratch directory for a test, and the walk tests run
 * CFileFinder over it, watching events through a callback that gets its state back as a void
 * pointer. Paths are compared in full, so a folder is expected to end in a slash and a file is
 * not. The last test runs the same kind of search through cli::Search and reads its printed
 * output.
 */
#include "search/file_finder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "platform/temp_folder.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  // folder_ must stay declared before root_, because members are initialised in declaration order
  // and root_ reads folder_.path().
  TempTree() : folder_("kestrova-finder-"), root_(folder_.path()) {
    // An exception is used because gtest's ASSERT macros cannot be used in a constructor.
    if (folder_.empty()) throw std::runtime_error("cannot make a scratch folder");
  }
  std::string File(const std::string& rel, std::size_t size = 0) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written before a
    // walk reads the size. Size 0 still creates the file.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  }
  std::string Dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  std::string root() const { return root_.string(); }

 private:
  platform::TempFolder folder_;
  fs::path root_;
};

TEST(MatchesPattern, WildcardsWithoutRegardToCase) {
  // The dot counts but the end of the name does not: "x.pstx" matches, while "pst" fails.
  const std::pair<const char*, bool> cases[] = {
      {"a.pst", true},   {"b.PST", true},     {"old.pst.bak", true}, {"notes.ost", false},
      {"pst", false},    {"x.pstx", true},    {".pst", true},        {"mail.ps", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(MatchesPattern(name, kPstSearchPattern), expected) << name;
  // The search screen's pattern takes both kinds of file the program opens.
  for (const char* name : {"a.pst", "notes.OST", "copy.ost.bak"}) EXPECT_TRUE(MatchesPattern(name, kSourceSearchPattern)) << name;
  for (const char* name : {"ost", "a.ps", "mail.mbox"}) EXPECT_FALSE(MatchesPattern(name, kSourceSearchPattern)) << name;
  // "*.*" also takes names without a dot.
  EXPECT_TRUE(MatchesPattern("README", "*.*"));
  EXPECT_TRUE(MatchesPattern("ab", "a?"));
  EXPECT_FALSE(MatchesPattern("abc", "a?"));
}

struct Recorder {
  std::vector<std::pair<int, std::string>> events;  // code, current folder
};

std::vector<std::string> Found(const CFileFinder& f) {
  std::vector<std::string> out;
  for (int i = 0; i < f.Count(); ++i) out.push_back(f.Entry(i));
  return out;
}

TEST(CFileFinder, DepthFirstWithSubfoldersBeforeTheirParentAndMatchingFoldersAfterTheirContents) {
  TempTree t;
  t.File("top.pst");
  // The folder name matches the pattern too, so the total is 3: inner.pst, sub.pst/ and top.pst.
  t.File("sub.pst/inner.pst");
  t.File("notes.ost");
  CFileFinder finder;
  Recorder rec;
  finder.Bind([](CFileFinder& f, CFileFinder::Event e, void* user) {
    // The folder is stored as a string at each event, since CurrentFolder() changes as the walk
    // moves on.
    static_cast<Recorder*>(user)->events.emplace_back(e, f.CurrentFolder());
  }, &rec);
  EXPECT_EQ(finder.Find({t.root(), kPstSearchPattern, true}), 3);
  const std::string root = t.root() + "/";
  const std::vector<std::string> found = Found(finder);
  ASSERT_EQ(found.size(), 3u);
  // Only the first place is fixed; the other two may come in either order.
  EXPECT_EQ(found[0], root + "sub.pst/inner.pst");
  // The matching folder comes with the root's own entries, with a trailing slash.
  EXPECT_NE(std::find(found.begin() + 1, found.end(), root + "sub.pst/"), found.end());
  EXPECT_NE(std::find(found.begin() + 1, found.end(), root + "top.pst"), found.end());
  ASSERT_FALSE(rec.events.empty());
  // The subfolder's event comes before the root's, as the walk descends before it lists the root's
  // own entries.
  EXPECT_EQ(rec.events.front(), std::make_pair(int{CFileFinder::kFolderStarted}, root + "sub.pst/"));
  EXPECT_EQ(finder.CurrentFolder(), root);
  EXPECT_EQ(SearchRowFor(root + "sub.pst/").name, "");
}

TEST(CFileFinder, WithoutSubfoldersOnlyTheBaseFolderAndOneFolderEvent) {
  TempTree t;
  t.File("a/deep.pst");
  // Both spellings of the base must give the same current folder, with one trailing slash.
  for (const std::string base : {t.root(), t.root() + "/"}) {
    CFileFinder finder;
    int folderEvents = 0;
    finder.Bind([](CFileFinder&, CFileFinder::Event e, void* user) {
      if (e == CFileFinder::kFolderStarted) ++*static_cast<int*>(user);
    }, &folderEvents);
    EXPECT_EQ(finder.Find({base, kPstSearchPattern, false}), 0);
    EXPECT_EQ(folderEvents, 1);
    EXPECT_EQ(finder.CurrentFolder(), t.root() + "/");
  }
}

TEST(CFileFinder, MissingFolderAndStopDuringTheFirstFind) {
  TempTree t;
  CFileFinder missing;
  int events = 0;
  missing.Bind([](CFileFinder&, CFileFinder::Event, void* user) { ++*static_cast<int*>(user); }, &events);
  EXPECT_EQ(missing.Find({t.root() + "/nothing", "*.*", true}), 0);
  // A missing folder yields no entries, yet the callback still runs once.
  EXPECT_EQ(events, 1);

  t.File("x/1.pst");
  t.File("x/2.pst");
  t.File("y/3.pst");
  t.File("4.pst");
  CFileFinder finder;
  finder.Bind([](CFileFinder& f, CFileFinder::Event e, void*) {
    if (e == CFileFinder::kEntryFound) f.Stop();
  }, nullptr);
  EXPECT_EQ(finder.Find({t.root(), kPstSearchPattern, true}), 1);
  // A new walk clears the request; the found list grows until cleared.
  finder.Bind(nullptr, nullptr);
  // Find returns the running total: 1 kept from the stopped walk plus all 4 files, with the
  // repeated one counted again.
  EXPECT_EQ(finder.Find({t.root(), kPstSearchPattern, true}), 5);
  finder.ClearResults();
  EXPECT_EQ(finder.Count(), 0);
  EXPECT_EQ(finder.Entry(-1), "");
}

TEST(SearchRow, SizeAndTimeTexts) {
  EXPECT_EQ(SizeText(10239), "10239 B");
  EXPECT_EQ(SizeText(10240), "10 KB");
  // The ull suffix makes the shift 64-bit: 5 GiB is 5368709120 bytes, and divided by 1024 that is
  // 5242880.
  EXPECT_EQ(SizeText(5ull << 30), "5242880 KB");
  // 14:07 at UTC+5:30 is 08:37 UTC.
  EXPECT_EQ(ModifiedText(1236242220 /* 2009-03-05 08:37:00 UTC */), "05-03-2009 08:37 AM");
  EXPECT_EQ(ModifiedText(0), "01-01-1970 12:00 AM");
  // The name comes from the path alone, while size and time fall back to zero.
  const SearchRow missing = SearchRowFor("/nonexistent/kestrova.pst");
  EXPECT_EQ(missing.name, "kestrova.pst");
  EXPECT_EQ(missing.size, "0 B");
  EXPECT_EQ(missing.modified, "01-01-1970 12:00 AM");
  EXPECT_EQ(SearchStatusText(3, nullptr), "3 items found");
  const std::string folder = "/data/";
  EXPECT_EQ(SearchStatusText(2, &folder), "(2) - /data/");
}

TEST(SearchCommand, PrintsTheRowsAndTheCount) {
  TempTree t;
  t.File("a.pst", 10240);
  t.File("b.PST");
  t.File("notes.ost");
  t.File("deeper/c.pst");
  auto run = [](const cli::SearchOptions& options, int& rc) {
    // Text already buffered goes out first, so it stays out of the capture.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    rc = cli::Search(options);
    return testing::internal::GetCapturedStdout();
  };
  int rc = -1;
  std::string out = run({t.root(), true}, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("a.pst\t" + t.root() + "/a.pst\t10 KB\t"), std::string::npos);
  EXPECT_NE(out.find("b.PST\t"), std::string::npos);
  EXPECT_NE(out.find("c.pst\t"), std::string::npos);
  EXPECT_NE(out.find("notes.ost\t"), std::string::npos);
  EXPECT_NE(out.find("4 items found\n"), std::string::npos);
  // Without subfolders deeper/c.pst drops out, leaving a.pst, b.PST and notes.ost.
  out = run({t.root(), false}, rc);
  EXPECT_NE(out.find("3 items found\n"), std::string::npos);
  run({t.root() + "/missing", true}, rc);
  EXPECT_EQ(rc, 1);
}

}  // namespace
}  // namespace kestrova
