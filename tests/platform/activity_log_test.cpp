/*
 * Tests the activity log's file format, its size limit, its behaviour under several threads, and
 * the choice of its folder from the settings. The tests write through ActivityLog and then compare
 * the file's raw bytes or size, so a changed line break or a lost entry shows. They start from an
 * emptied folder of their own, which keeps the expected contents exact.
 */
#include "platform/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fixture/scratch_folder.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

fs::path FreshFolder(const std::string& name) {
  fs::path p = fixture::ScratchFolder() / name;
  // Removing the folder first matters because the log appends: entries left by an earlier run
  // would break the exact comparisons.
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(ActivityLog, EntriesAreLineBreakThenText) {
  ActivityLog log(FreshFolder("log-entries"));
  EXPECT_TRUE(log.Write("Step1:"));
  EXPECT_EQ(Contents(log.File()), "\r\nStep1:");
  // The text is not treated specially, so an entry that is itself a line break leaves two of them
  // in a row.
  EXPECT_TRUE(log.Write("\r\n"));
  EXPECT_EQ(Contents(log.File()), "\r\nStep1:\r\n\r\n");
}

TEST(ActivityLog, ReadOnlyLogIsMadeWritable) {
  ActivityLog log(FreshFolder("log-readonly"));
  ASSERT_TRUE(log.Write("a"));
  ::chmod(log.File().c_str(), 0444);
  EXPECT_TRUE(log.Write("b"));
  EXPECT_EQ(Contents(log.File()), "\r\na\r\nb");
}

TEST(ActivityLog, RestartsPastTheSizeLimit) {
  ActivityLog log(FreshFolder("log-limit"));
  {
    std::ofstream big(log.File(), std::ios::binary);
    // One byte past the limit is enough to start over: the old contents are gone and just the new
    // entry remains.
    big << std::string(kLogSizeLimit + 1, 'x');
  }
  EXPECT_TRUE(log.Write("new"));
  EXPECT_EQ(Contents(log.File()), "\r\nnew");
  // Exactly at the limit the file is kept.
  {
    std::ofstream big(log.File(), std::ios::binary | std::ios::trunc);
    big << std::string(kLogSizeLimit, 'x');
  }
  EXPECT_TRUE(log.Write("kept"));
  // The 6 bytes added are the line break (2) and "kept" (4).
  EXPECT_EQ(fs::file_size(log.File()), kLogSizeLimit + 6);
}

TEST(ActivityLog, ConcurrentWritersLoseNothing) {
  ActivityLog log(FreshFolder("log-threads"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log.Write("t" + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  // An entry is 4 bytes, the line break and a two-character text such as "t3", so 8 threads with
  // 50 entries make 1600 bytes. A thread number of two digits would break this sum.
  EXPECT_EQ(fs::file_size(log.File()), 8u * 50u * 4u);
}

TEST(ActivityLog, FolderFromSettings) {
  const fs::path base = FreshFolder("log-settings");
  Settings settings(base / "kestrova.ini");
  const fs::path app = base / "app";
  fs::create_directories(app);
  ASSERT_TRUE(settings.Set("FilePath", app.string()));
  EXPECT_EQ(LogFolder(settings), app);  // no LogPath: the application folder
  ASSERT_TRUE(settings.Set("LogPath", (base / "removed").string()));
  EXPECT_EQ(LogFolder(settings), app);  // a removed log folder: the application folder
  ASSERT_TRUE(settings.Set("LogPath", base.string()));
  EXPECT_EQ(LogFolder(settings), base);
  // Values survive a reload; a value with a line break is refused.
  Settings reloaded(base / "kestrova.ini");
  EXPECT_EQ(reloaded.Get("FilePath"), app.string());
  EXPECT_EQ(reloaded.Get("RPTFile"), "");
  // Written as it stands, this value would put a second line, "LogPath=/", into the settings file
  // and so change another setting.
  EXPECT_FALSE(reloaded.Set("RPTFile", "a\nLogPath=/"));
  // An application folder that cannot be written: the per-user folder.
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ASSERT_TRUE(settings.Set("LogPath", ""));
  ASSERT_TRUE(settings.Set("FilePath", "/nonexistent-kestrova-folder"));
  // With no log folder and no usable application folder, the choice falls to XDG_DATA_HOME, and
  // the next check shows that LogFolder also creates the folder there.
  EXPECT_EQ(LogFolder(settings), base / "data" / "kestrova");
  EXPECT_TRUE(fs::is_directory(base / "data" / "kestrova"));
}
