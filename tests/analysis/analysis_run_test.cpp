#include "analysis/analysis_run.h"
#include "analysis/hierarchy_walk.h"
#include "items/read_item.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fixture/file_on_disk.h"
#include "fixture/mailbox.h"
#include "fixture/pst_builder.h"

using namespace kestrova;
using namespace kestrova::fixture;

namespace {

constexpr std::uint16_t kLocation = Mailbox::kLocation, kEntryType = Mailbox::kEntryType;
using FileSpec = Mailbox;

// Keeps the observer calls in the order they arrive, so tests can compare whole sequences, and
// lets a test act from inside a progress call through onProgress.
struct Recorder : AnalysisObserver {
  std::vector<std::string> paths, messages;
  std::vector<PreviewPage> pages;
  std::optional<AnalysisOutcome> outcome;
  std::vector<ScreenControls> controls;
  void ControlsChanged(const ScreenControls& c) override { controls.push_back(c); }
  std::function<void(std::int32_t)> onProgress;
  // Feeds the addition to a tree model of its own and stores the path that model gives back, so
  // the paths checked here also depend on the model placing each folder under the right parent.
  void FolderAdded(const FolderAddition& folder) override { paths.push_back(tree.PathOf(tree.AddFolder(folder))); }
  FolderTreeModel tree;
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowPage(PreviewPage page) override { pages.push_back(page); }
  void Progress(std::int32_t position) override {
    if (onProgress) onProgress(position);
  }
  void Finished(AnalysisOutcome o) override { outcome = o; }
};

struct Walked {
  AnalysisContext ctx;
  Recorder observer;
  std::vector<std::string> log;
  AnalysisOutcome outcome{};
  // The analysis has ended when the constructor returns. The setup runs before it, when the
  // context, observer and log already exist, so it can install a progress hook but finds no
  // results yet.
  explicit Walked(const std::string& path, std::function<void(Walked&)> setup = {}) {
    if (setup) setup(*this);
    outcome = AnalysisRun(ctx, observer, [this](std::string_view s) { log.emplace_back(s); }).Run({path, "", 0});
  }
  std::int32_t operator[](Counter c) const { return ctx.counters[c]; }
};

}  // namespace

TEST(AnalysisRun, FoldersCountersAndKeptMails) {
  FileSpec f;
  const auto inbox = f.Folder(0x8022, "Inbox");
  for (int i = 0; i < 120; ++i) f.Message(inbox, "IPM.Note", "mail " + std::to_string(i));
  const auto sub = f.Folder(inbox, "Work");
  f.Message(sub, "IPM.Note", "work mail");
  f.Message(f.Folder(0x8022, "Inbox2"), "IPM.Note", "look-alike");
  f.Message(f.Folder(0x8022, "Junk E-mail"), "IPM.Note", "spam");
  f.Message(f.Folder(0x8022, "Archive"), "IPM.Note", "old");
  f.Folder(0x8022, "Bare", "");  // only a folder part: still a mail folder
  Walked run(f.Write("run-folders"));

  EXPECT_EQ(run.outcome, AnalysisOutcome::Completed);
  EXPECT_EQ(run[kInbox], 122);  // 120 + Work + Inbox2
  EXPECT_EQ(run[kJunkEmails], 1);
  EXPECT_EQ(run[kSentItems], 0);
  const auto& folders = run.ctx.lists.mailFolders;
  // Top folder, Inbox, Work, Inbox2, Junk E-mail, Archive and Bare make seven; a subfolder follows
  // its parent directly, which puts Work at index 2 and Bare at 6.
  ASSERT_EQ(folders.size(), 7u);  // the top folder's own entry comes first
  EXPECT_EQ(run.ctx.lists.PathOf(folders[0]), "Personal Folders\\");
  EXPECT_EQ(run.ctx.lists.PathOf(folders[1]), "Personal Folders\\Inbox\\");
  EXPECT_EQ(folders[1].itemCount, 120);
  // The count covers all 120 mails, while only 50 of them are kept in the entry.
  EXPECT_EQ(folders[1].kept.size(), 50u);
  EXPECT_EQ(run.ctx.lists.PathOf(folders[2]), "Personal Folders\\Inbox\\Work\\");
  EXPECT_EQ(run.ctx.lists.PathOf(folders[6]), "Personal Folders\\Bare\\");
  // The top folder has an entry in the list but is not reported to the observer, whose first path
  // is the Inbox.
  EXPECT_EQ(run.observer.paths.front(), "Personal Folders\\Inbox\\");
  EXPECT_EQ(run.ctx.ItemsByFolder().at("Personal Folders\\Inbox\\"), 120);
  EXPECT_EQ(run.observer.pages, std::vector<PreviewPage>{PreviewPage::Completed});
  EXPECT_TRUE(run.observer.controls.back().saveShown);
  ASSERT_EQ(run.log.size(), 3u);
  EXPECT_EQ(run.log[1], "Step2: Analysis PST File");
  // rfind with position 0 tests only the start of the text, so counters further down the summary
  // do not matter here.
  EXPECT_EQ(run.log[2].rfind("Deleted Items    0\r\nInbox    122\r\nOutbox    0\r\n", 0), 0u);
}

TEST(AnalysisRun, ItemsGoToTheirLists) {
  FileSpec f;
  const auto inbox = f.Folder(0x8022, "Inbox");
  f.Message(inbox, "IPM.Task", "task in a mail folder");
  // A longer class than "IPM.Task" is not taken as a task and stays among the folder's mails.
  f.Message(inbox, "IPM.Task.Extra", "not exactly a task");
  f.Message(inbox, "IPM.StickyNote", "note");
  f.Message(inbox, "IPM.Activity", "typed journal", {{kEntryType, 0x001F, Utf16Value("Phone call")}});
  f.Message(inbox, "IPM.Activity", "untyped journal");
  f.Message(f.Folder(0x8022, "Calendar", "IPF.Appointment"), "IPM.Appointment", "meeting",
            {{kLocation, 0x001F, Utf16Value("Room 1")}});
  f.Message(f.Folder(0x8022, "Contacts", "IPF.Contact"), "IPM.Contact", "Ann",
            {{0x3A06, 0x001F, Utf16Value("Ann")}});
  Walked run(f.Write("run-kinds"));

  const AnalysisLists& l = run.ctx.lists;
  EXPECT_EQ(run[kTasks], 1);
  ASSERT_EQ(l.tasks.size(), 1u);
  EXPECT_EQ(l.tasks[0]->subject->text, "task in a mail folder");
  EXPECT_EQ(run[kNotes], 1);
  ASSERT_EQ(l.notes.size(), 1u);
  EXPECT_EQ(l.journal.size(), 2u);
  // Both journal items are in the list, but only the one with an entry type raises the counter.
  EXPECT_EQ(run[kJournalCounter], 1);
  EXPECT_EQ(l.journal[0].entryType, "Phone call");
  EXPECT_EQ(run[kCalendar], 1);
  ASSERT_EQ(l.calendar.size(), 1u);
  EXPECT_EQ(l.calendar[0].location, "Room 1");
  EXPECT_EQ(l.plan.PathOf(l.calendarFolder), "Personal Folders\\Calendar\\");
  EXPECT_EQ(run[kContacts], 1);
  ASSERT_EQ(l.contacts.size(), 1u);
  EXPECT_EQ(l.contacts[0]->givenName, "Ann");
  // The near-task is a mail of the Inbox.
  EXPECT_EQ(l.mailFolders[1].itemCount, 1);
  // Of the five items put in the Inbox, the task, the note and the two journal items do not count
  // as its mail, which leaves one.
  EXPECT_EQ(run[kInbox], 1);
}

TEST(AnalysisRun, UnreadableStoreIsHighlyCorrupted) {
  PstBuilder b;
  b.AddNode(0x21, 0, 0, 0);  // the store without data
  Walked run(WriteTempFile(b.Build(), "run-corrupt"));
  EXPECT_EQ(run.outcome, AnalysisOutcome::HighlyCorrupted);
  EXPECT_EQ(run.observer.messages, std::vector<std::string>{kMsgHighlyCorrupted});
  EXPECT_EQ(run.observer.pages, std::vector<PreviewPage>{PreviewPage::Completed});
  // The summary closes the log even when the analysis gives up, here with its counters as they
  // stand.
  EXPECT_EQ(run.log.back(), AnalysisRun::SummaryBlock(run.ctx.counters));
  EXPECT_NE(run.log.back().find("Sync Issues    0\r\n"), std::string::npos);
}

TEST(AnalysisRun, StopEndsWithTheAbortPage) {
  FileSpec f;
  const auto inbox = f.Folder(0x8022, "Inbox");
  for (int i = 0; i < 30; ++i) f.Message(inbox, "IPM.Note", "m");
  Walked run(f.Write("run-stop.pst"), [](Walked& r) {
    // The hook sets the stop flag from within the fifth progress step, so the stop falls at a
    // known position and needs no timing.
    r.observer.onProgress = [&r](std::int32_t position) {
      if (position == 5) r.ctx.flags.stopAnalysis = 1;
    };
  });
  EXPECT_EQ(run.outcome, AnalysisOutcome::Aborted);
  EXPECT_EQ(run.observer.pages, std::vector<PreviewPage>{PreviewPage::Abort});
  // Still 5, so no further step was reported after the flag was set.
  EXPECT_EQ(run.ctx.progressPosition, 5);
  EXPECT_LT(run[kInbox], 30);
}

TEST(AnalysisRun, PauseHoldsTheWorker) {
  FileSpec f;
  const auto inbox = f.Folder(0x8022, "Inbox");
  for (int i = 0; i < 10; ++i) f.Message(inbox, "IPM.Note", "m");
  const std::string path = f.Write("run-pause.pst");
  AnalysisContext ctx;
  Recorder observer;
  std::atomic<int> seen{0};
  // Holds the gate from within the third step, so the worker itself runs into the closed gate
  // before it can report a fourth.
  observer.onProgress = [&](std::int32_t p) {
    seen = p;
    if (p == 3) ctx.gate.Hold();  // as the Pause button does
  };
  // The context and observer are shared with the worker, so both have to live until the join
  // below.
  std::thread worker = StartAnalysis(ctx, observer, [](std::string_view) {}, {path, "", 0});
  // Waits at most 200 times 5 ms, about a second, so a worker that never gets to step 3 fails the
  // test instead of hanging it here.
  for (int i = 0; i < 200 && seen < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives a worker that ignored the gate time to run past step 3 and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.load(), 3);
  EXPECT_FALSE(observer.outcome);
  // Holds add up: this makes two, the release after it leaves one, and only the second release
  // lets the worker go on.
  ctx.gate.Hold();     // a Stop question while paused...
  ctx.gate.Release();  // ...answered No: still paused
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(seen.load(), 3);
  ctx.gate.Release();  // Resume
  worker.join();
  EXPECT_EQ(observer.outcome, AnalysisOutcome::Completed);
  EXPECT_EQ(ctx.counters[kInbox], 10);
}

TEST(AnalysisRun, SourceInUseAndEffectivePath) {
  FileSpec f;
  const std::string path = f.Write("run-locked.pst");
  // The lock belongs to this open of the file, so a separate open conflicts with it even within
  // the same process; it has to stay open until the run is over.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Walked run(path);
  ::close(fd);
  EXPECT_EQ(run.outcome, AnalysisOutcome::SourceInUse);
  EXPECT_EQ(run.observer.messages, std::vector<std::string>{kMsgSourceInUse});
  // The refusal comes before the first log line is written.
  EXPECT_TRUE(run.log.empty());

  // The last field picks the path: 0 takes the first and 1 the second, but with 0 a first path
  // that is missing or empty also gives way to the second.
  EXPECT_EQ(EffectiveSourcePath({path, "/b.pst", 0}), path);
  EXPECT_EQ(EffectiveSourcePath({path, "/b.pst", 1}), "/b.pst");
  EXPECT_EQ(EffectiveSourcePath({"/missing.pst", "/b.pst", 0}), "/b.pst");
  EXPECT_EQ(EffectiveSourcePath({"", "/b.pst", 0}), "/b.pst");
}

// Only a lock held by another program is "in use"; any other cause is named.
TEST(AnalysisRun, SourceThatCannotBeOpenedSaysWhy) {
  FileSpec f;
  const std::string path = f.Write("run-causes.pst");
  struct Case {
    std::string path;
    const char* message;
  };
  std::vector<Case> cases{{path + ".missing", "Selected Source File does not exist."},
                          {std::filesystem::path(path).parent_path().string(), "Selected Source File is a folder."},
                          {"/dev/null", "Selected Source File is not a regular file."}};
  // root reads every file whatever its mode says
  if (::geteuid() != 0) cases.push_back({path, "Selected Source File cannot be read: permission denied."});
  // The mode is taken away before the loop and concerns only the case that opens the file itself;
  // the other three fail for their own reasons.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  for (const Case& c : cases) {
    Walked run(c.path);
    // The outcome is the same for each cause, so only the message tells them apart.
    EXPECT_EQ(run.outcome, AnalysisOutcome::SourceInUse) << c.path;
    EXPECT_EQ(run.observer.messages, std::vector<std::string>{c.message}) << c.path;
    EXPECT_TRUE(run.log.empty()) << c.path;
  }
  ::chmod(path.c_str(), 0600);
}

TEST(AnalysisRun, TopFolderWithoutChildren) {
  FileSpec f;
  Walked run(f.Write("run-empty"));
  EXPECT_EQ(run.outcome, AnalysisOutcome::Completed);
  EXPECT_TRUE(run.observer.paths.empty());
  // Without any child folder even the top folder's own entry is left out, unlike in the first
  // test, where it leads the list.
  EXPECT_TRUE(run.ctx.lists.mailFolders.empty());
  // Saving is offered only when the tree holds a folder.
  ASSERT_EQ(run.observer.controls.size(), 2u);
  EXPECT_TRUE(run.observer.controls[0].stopEnabled);
  EXPECT_FALSE(run.observer.controls[0].backEnabled);
  EXPECT_FALSE(run.observer.controls[1].saveShown);
  EXPECT_TRUE(run.observer.controls[1].backEnabled);
  EXPECT_FALSE(run.observer.controls[1].stopEnabled);
}

namespace {

// Records what a walk hands its callbacks, in order; stops before node `stopAt`.
class RecordingWalk : public HierarchyWalk {
 public:
  std::vector<std::string> seen;
  std::size_t preparedCount = 0;
  std::size_t stopAt = SIZE_MAX;
  RecoveryPlan plan;

 protected:
  bool StopBeforeNode(const NodeEntry&) override { return nodes_++ >= stopAt; }
  void Folder(const NodeEntry&, ItemRecord&, PlannedFolder* folder) override {
    seen.push_back("folder " + plan.PathOf(folder->node));
  }
  void Message(const NodeEntry& node, ItemRecord& record, PlannedFolder& folder) override {
    if (prepared()) ++preparedCount;
    seen.push_back(plan.PathOf(folder.node) + " " + std::to_string(node.id) + " " +
                   (record.mail && record.mail->subject ? record.mail->subject->text : std::string("-")));
  }
  struct Mark : PreparedNode {};
  bool MayPrepare(const NodeEntry&) const override { return true; }
  std::unique_ptr<PreparedNode> Prepare(const PstSource&, const NodeEntry&, const ItemRecord&, StoredNode*) const override {
    return std::make_unique<Mark>();
  }

 private:
  std::size_t nodes_ = 0;
};

std::vector<std::string> WalkFile(const std::string& path, unsigned threads, std::size_t stopAt, std::size_t* prepared) {
  // A fresh source for each walk, so no run can profit from what an earlier one loaded.
  PstSource source;
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(OpenSource(source, path), 0);
  LoadIndexesOrScan(source, {});
  LoadNamedPropertyMap(source);
  const NodeEntry* top = FindNode(source, 0x8022);
  RecordingWalk walk;
  walk.SetReadingThreads(threads);
  walk.stopAt = stopAt;
  // Without a top folder the result stays empty, which the size check in the test then catches.
  if (top) walk.Walk(source, top, walk.plan);
  if (prepared) *prepared = walk.preparedCount;
  return walk.seen;
}

}  // namespace

// Records read ahead on threads reach the walk as if it had read each itself:
// the same folders and items in the same order, over more nodes than the
// read-ahead window holds, through nested folders, a message with children
// of its own (which the walk does not descend into) and associated messages;
// a stop ends the walk at the same node.
TEST(HierarchyWalk, ReadingAheadOnThreadsChangesNothing) {
  FileSpec f;
  const auto inbox = f.Folder(0x8022, "Inbox");
  for (int i = 0; i < 700; ++i) f.Message(inbox, "IPM.Note", "mail " + std::to_string(i));
  const auto work = f.Folder(inbox, "Work");
  const auto deep = f.Folder(work, "Deep");
  // Odd numbers go to Work and even ones to Deep, 150 each, so the mails of the two folders
  // alternate in the order they are created.
  for (int i = 0; i < 300; ++i) f.Message(i % 2 ? work : deep, "IPM.Note", "nested " + std::to_string(i));
  const auto parent = f.Message(work, "IPM.Note", "has children");
  f.Message(parent, "IPM.Note", "child of a message");
  // The low five bits of a node id give its type, here 0x08 for an associated message; with the
  // shifted index the id comes to 0xF0008.
  f.Node(0x10008 | (0x7000u << 5), inbox, f.MessageProps("IPM.Microsoft.FolderDesign", "associated"));
  for (int i = 0; i < 200; ++i) f.Message(f.Folder(0x8022, "Other " + std::to_string(i % 3)), "IPM.Note", "other");
  const std::string path = f.Write("walk-ahead");

  std::size_t prepared = 0;
  const auto plain = WalkFile(path, 0, SIZE_MAX, &prepared);
  EXPECT_EQ(prepared, 0u);
  // 700, 300, 1 and 200 make 1201 mails before folders are counted. The check keeps the
  // comparisons below from passing on two short or empty walks.
  ASSERT_GT(plain.size(), 1200u);
  EXPECT_EQ(std::count_if(plain.begin(), plain.end(),
                          [](const std::string& s) { return s.find("child of a message") != std::string::npos; }),
            0);
  for (unsigned threads : {1u, 3u, 8u}) {
    const auto ahead = WalkFile(path, threads, SIZE_MAX, &prepared);
    EXPECT_EQ(ahead, plain) << threads << " threads";
    // Every message, no folder.
    EXPECT_EQ(prepared, static_cast<std::size_t>(std::count_if(ahead.begin(), ahead.end(), [](const std::string& s) {
                // Folder lines start with "folder ", message lines with a path, so the prefix is
                // enough to count the messages.
                return s.rfind("folder ", 0) != 0;
              })))
        << threads << " threads";
  }
  const auto stopped = WalkFile(path, 3, 900, nullptr);
  // Shows that the stop took effect, and keeps the range taken from the full walk below within its
  // end.
  ASSERT_LT(stopped.size(), plain.size());
  // The stopped walk must equal the start of the full one, so items already read ahead beyond the
  // stop may not appear.
  EXPECT_EQ(stopped, std::vector<std::string>(plain.begin(), plain.begin() + static_cast<long>(stopped.size())));
  EXPECT_EQ(stopped, WalkFile(path, 0, 900, nullptr));
}
