// Every item of a folder read from the source a page at a time: the items
// by the folder's node in the file's order, the rows as the analysis's list
// makes them, pages read once whichever threads ask, the last page asked for
// read first, and a sort once every page is there.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <set>
#include <thread>

#include "analysis/analysis_run.h"
#include "browse/folder_items.h"
#include "fixture/mailbox.h"
#include "fixture/file_on_disk.h"

namespace kestrova {
namespace {

constexpr int kMails = 250;  // three pages

struct Analysed {
  Analysed() {
    fixture::Mailbox m;
    inbox = m.Folder(0x8022, "Inbox");
    for (int i = 0; i < kMails; ++i) {
      const std::uint64_t time = 0x01D0000000000000ull + static_cast<std::uint64_t>((i * 7) % kMails) * 10000000ull;
      m.Message(inbox, "IPM.Note", "mail " + std::to_string(i), {{0x0E06, 0x0040, fixture::U64Value(time)}});
    }
    m.Message(inbox, "IPM.Task", "a task among the mails");
    file = std::make_unique<fixture::FileOnDisk>(m.Build());
    AnalysisObserver quiet;
    AnalysisRun(ctx, quiet, [](std::string_view) {}).Run({file->path, "", 0});
  }
  AnalysisContext ctx;
  std::uint32_t inbox = 0;
  std::unique_ptr<fixture::FileOnDisk> file;
};

TEST(FolderItems, EveryItemOfTheFolderInTheFilesOrder) {
  Analysed a;
  {
    std::lock_guard<std::mutex> lock(a.ctx.lists.mutex);
    const PlannedFolder* inbox = a.ctx.lists.FolderOfPath("Personal Folders\\Inbox\\");
    ASSERT_NE(inbox, nullptr);
    ASSERT_EQ(inbox->node, a.inbox);
  }
  EXPECT_FALSE(a.ctx.source.IsOpen());  // the analysis closed it
  ASSERT_TRUE(ReopenForBrowsing(a.ctx.source));
  FolderItems items(a.ctx.source, a.inbox);
  ASSERT_EQ(items.size(), std::size_t{kMails + 1});
  EXPECT_EQ(items.pageCount(), 3u);
  EXPECT_EQ(items.Row(0), nullptr);  // not read yet
  for (std::size_t p = 0; p < items.pageCount(); ++p) items.ReadPage(p);
  ASSERT_TRUE(items.AllRead());
  // The first rows are the ones the analysis kept, with the same texts.
  const MailFolderEntry* kept = nullptr;
  for (const MailFolderEntry& e : a.ctx.lists.mailFolders)
    if (e.folderNodeId == a.inbox) kept = &e;
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->kept.size(), kKeptMailsPerFolder);
  for (std::size_t r = 0; r < kKeptMailsPerFolder; ++r) EXPECT_EQ(items.Row(r)->cells, MailRowCells(*kept->kept[r])) << r;
  EXPECT_EQ(items.Row(kMails - 1)->cells[1], "mail " + std::to_string(kMails - 1));
  // The task is listed too, as a task.
  EXPECT_EQ(items.Row(kMails)->cells[1], "a task among the mails");
  EXPECT_EQ(items.Row(kMails)->icon, ListIcon::kTask);
  EXPECT_EQ(items.Row(kMails + 1), nullptr);

  // By date: ascending and descending; by subject, ignoring case.
  const auto byDate = items.SortedOrder(3, true);
  for (std::size_t r = 1; r < byDate.size(); ++r) EXPECT_LE(items.Row(byDate[r - 1])->time, items.Row(byDate[r])->time);
  const auto latest = items.SortedOrder(3, false);
  EXPECT_EQ(items.Row(latest.front())->time, items.Row(byDate.back())->time);
  EXPECT_EQ(items.Row(items.SortedOrder(1, true).front())->cells[1], "a task among the mails");
}

TEST(FolderItems, PagesAreReadOnceWhateverThreadsAskAndTheLastAskedFirst) {
  Analysed a;
  ASSERT_TRUE(ReopenForBrowsing(a.ctx.source));
  auto items = std::make_shared<FolderItems>(a.ctx.source, a.inbox);
  // Several threads reading the same pages at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&items, t] {
      for (std::size_t p = 0; p < items->pageCount(); ++p) items->ReadPage((p + static_cast<std::size_t>(t)) % items->pageCount());
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(items->AllRead());

  // The reader's own thread: while it hands over page 0, pages 1 and 2 are
  // asked for; the one asked for last comes first (a view that jumps ahead).
  auto fresh = std::make_shared<FolderItems>(a.ctx.source, a.inbox);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> order;
  bool go = false;
  {
    PageReader reader([&](const std::shared_ptr<FolderItems>&, std::size_t page) {
      std::unique_lock<std::mutex> lock(mutex);
      order.push_back(page);
      changed.notify_all();
      changed.wait(lock, [&] { return go; });
    });
    reader.Request(fresh, 0);
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return order.size() == 1; });
    }
    reader.Request(fresh, 1);
    reader.Request(fresh, 2);
    reader.Request(fresh, 0);  // read already: not again
    {
      std::unique_lock<std::mutex> lock(mutex);
      go = true;
      changed.notify_all();
      changed.wait(lock, [&] { return order.size() == 3; });
    }
    reader.Cancel();
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_TRUE(fresh->AllRead());
}

TEST(FolderItems, AFileThatChangedIsNotReadAgain) {
  Analysed a;
  std::ofstream(a.file->path, std::ios::app) << "more";
  EXPECT_FALSE(ReopenForBrowsing(a.ctx.source));
  EXPECT_FALSE(a.ctx.source.IsOpen());
}

}  // namespace
}  // namespace kestrova
