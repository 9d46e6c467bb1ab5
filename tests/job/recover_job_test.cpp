// The recovery job end to end through the real writers: folders are known by
// their node from the analysis to the save, so that every item the analysis
// counts in the chosen folders is written or counted as failed, whatever
// shape the folder tree has.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "check/pst_check.h"
#include "fixture/mailbox.h"
#include "items/read_item.h"
#include "job/recover_job.h"
#include "job/recovery_report.h"
#include "platform/temp_folder.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::fixture;

namespace {

struct Components {
  explicit Components(const fs::path& dir) : registry(dir / "components.ini") {
    registry.Register("tarnwick.Class1", KESTROVA_TARNWICK);
    registry.Register("Kestrova.PstSession", KESTROVA_PSTSESSION);
    options.create = [this](const std::string& progId) { return platform::CreateObject(progId, registry); };
  }
  platform::ComponentRegistry registry;
  EngineOptions options;
};

// The subjects of the target's messages, by the path of their folder.
std::map<std::string, std::multiset<std::string>> TargetMails(const std::string& path) {
  std::map<std::string, std::multiset<std::string>> out;
  PstSource src;
  if (OpenSource(src, path) != 0) return out;
  LoadIndexes(src);
  LoadNamedPropertyMap(src);
  std::map<std::uint32_t, std::string> paths;
  ForEachNode(src, [&](const NodeEntry& node, int) {
    auto record = ReadItem(src, &node);
    if (!record) return;
    const std::string parent = node.parent && paths.count(node.parent->id) ? paths[node.parent->id] : "";
    if (record->folder) {
      paths[node.id] = parent + record->displayName.value_or("?") + "\\";
    } else if ((node.id & 0x1F) == 0x04 && record->mail && record->mail->subject) {
      out[parent].insert(record->mail->subject->text);
    }
  });
  CloseSource(src);
  return out;
}

struct Recovered {
  std::unique_ptr<Components> components;
  AnalysisContext context;
  std::unique_ptr<RecoverJob> job;
  SaveOutcome outcome{};
  std::string target;
};

void Recover(Recovered& r, const fs::path& dir, const std::string& source, const FolderChoice& folders = {}) {
  r.components = std::make_unique<Components>(dir);
  r.job = std::make_unique<RecoverJob>(r.context, [](std::string_view) {}, r.components->options);
  AnalysisObserver quiet;
  ASSERT_EQ(r.job->Analyze({source, "", 0}, quiet), AnalysisOutcome::Completed);
  SaveOrder order;
  order.folders = folders;
  order.destination = dir / "Repair";
  SaveObserver none;
  SaveStatus status;
  r.outcome = r.job->Save(order, none, status);
  r.target = r.job->saveRun()->targetPath();
}

}  // namespace

// Folder shapes that a tree of display paths could not hold: a folder
// without a name (and what lies below it), a name holding a backslash
// followed by a sibling, two siblings of one name, a chain deeper than the
// levels a path keeps, a folder whose parent is lost. Every item comes back,
// in a folder of its own.
TEST(RecoverJob, EveryFolderShapeKeepsEveryItem) {
  const platform::TempFolder temp("kestrova-job-");
  Mailbox f;
  const std::uint32_t inbox = f.Folder(0x8022, "Inbox");
  f.Message(inbox, "IPM.Note", "first inbox");
  const std::uint32_t inbox2 = f.Folder(0x8022, "Inbox");
  f.Message(inbox2, "IPM.Note", "second inbox");
  const std::uint32_t nameless = f.Folder(0x8022, "");
  f.Message(nameless, "IPM.Note", "in the nameless one");
  f.Message(f.Folder(nameless, "Below"), "IPM.Note", "below the nameless one");
  f.Message(f.Folder(0x8022, "Q1\\Q2"), "IPM.Note", "behind a backslash");
  f.Message(f.Folder(0x8022, "After"), "IPM.Note", "after the backslash");
  std::uint32_t deep = f.Folder(0x8022, "Deep");
  for (int level = 1; level < kMaxFolderDepth + 5; ++level) deep = f.Folder(deep, "L" + std::to_string(level));
  f.Message(deep, "IPM.Note", "at the bottom");
  const std::uint32_t orphan = 0x7F02;
  f.Folder(orphan, 0x7FE2, "Orphan", "IPF.Note");  // its parent 0x7FE2 is gone
  f.Message(orphan, "IPM.Note", "under a lost parent");
  const std::string source = f.Write("job-shapes");

  Recovered r;
  Recover(r, temp.path(), source);
  ASSERT_EQ(r.outcome, SaveOutcome::Completed);
  EXPECT_TRUE(check::CheckPstFile(r.target).clean());
  const JobReport& report = r.job->report();
  EXPECT_EQ(report.counted, 8);
  EXPECT_EQ(report.written, 8);
  EXPECT_EQ(report.failed, 0);
  EXPECT_EQ(report.unaccounted(), 0);

  const auto mails = TargetMails(r.target);
  std::multiset<std::string> all;
  for (const auto& [path, subjects] : mails) all.insert(subjects.begin(), subjects.end());
  EXPECT_EQ(all, (std::multiset<std::string>{"first inbox", "second inbox", "in the nameless one",
                                              "below the nameless one", "behind a backslash", "after the backslash",
                                              "at the bottom", "under a lost parent"}));
  const std::string top = "?\\Top of Personal Folders\\";  // below the unnamed root folder
  auto in = [&](const std::string& folder) {
    auto it = mails.find(top + folder);
    return it == mails.end() ? std::multiset<std::string>{} : it->second;
  };
  EXPECT_EQ(in("Inbox\\"), std::multiset<std::string>{"first inbox"});
  EXPECT_EQ(in("Inbox (2)\\"), std::multiset<std::string>{"second inbox"});
  char nameless_name[32];
  std::snprintf(nameless_name, sizeof nameless_name, "Folder 0x%X\\", nameless);
  EXPECT_EQ(in(nameless_name), std::multiset<std::string>{"in the nameless one"});
  EXPECT_EQ(in(std::string(nameless_name) + "Below\\"), std::multiset<std::string>{"below the nameless one"});
  EXPECT_EQ(in("Q1\xEF\xBC\xBCQ2\\"), std::multiset<std::string>{"behind a backslash"});
  EXPECT_EQ(in("After\\"), std::multiset<std::string>{"after the backslash"});
  EXPECT_EQ(in("Recovered Items\\Recovered folder 0x7FE2\\Orphan\\"), std::multiset<std::string>{"under a lost parent"});

  // The plan says which folders were renamed and flattened.
  std::size_t renamed = 0, flattened = 0;
  for (const FolderOutcome& fo : report.folders) {
    renamed += fo.renamed;
    flattened += fo.flattened;
  }
  EXPECT_EQ(renamed, 3u);  // the nameless one, the backslash, the second Inbox
  EXPECT_EQ(flattened, 5u);
}

// Folders chosen by node: only they are written; the counts say so.
TEST(RecoverJob, ChosenFoldersByNodeAndName) {
  const platform::TempFolder temp("kestrova-job-");
  Mailbox f;
  const std::uint32_t inbox = f.Folder(0x8022, "Inbox");
  f.Message(inbox, "IPM.Note", "inbox mail");
  const std::uint32_t work = f.Folder(inbox, "Work");
  f.Message(work, "IPM.Note", "work mail");
  f.Message(f.Folder(0x8022, "Other"), "IPM.Note", "other mail");
  const std::string source = f.Write("job-choice");

  Recovered r;
  {
    // Names as a user gives them: the tree path, "/" without the top, a node id.
    AnalysisContext context;
    RecoverJob job(context, [](std::string_view) {}, {});
    AnalysisObserver quiet;
    ASSERT_EQ(job.Analyze({source, "", 0}, quiet), AnalysisOutcome::Completed);
    std::vector<UnknownFolder> unknown;
    char id[16];
    std::snprintf(id, sizeof id, "0x%X", work);
    const auto nodes = job.ResolveFolders({"Personal Folders\\Inbox\\Work", "inbox/work", id, "Personal Folders\\Nope", "Inbx"}, unknown);
    EXPECT_EQ(nodes, (std::vector<std::uint32_t>{work, work, work}));
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[1].name, "Inbx");
    ASSERT_FALSE(unknown[1].closest.empty());
    EXPECT_EQ(unknown[1].closest.front(), "Personal Folders\\Inbox\\");
  }
  FolderChoice choice;
  choice.everything = false;
  choice.nodes = {work};
  Recover(r, temp.path(), source, choice);
  ASSERT_EQ(r.outcome, SaveOutcome::Completed);
  EXPECT_EQ(r.job->report().counted, 1);
  EXPECT_EQ(r.job->report().written, 1);
  const auto mails = TargetMails(r.target);
  std::size_t total = 0;
  for (const auto& [path, subjects] : mails) total += subjects.size();
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(mails.at("?\\Top of Personal Folders\\Inbox\\Work\\"), std::multiset<std::string>{"work mail"});
}

// A damaged folder: whole mails, one whose body is gone, one with no data at
// all. The report lists what could not come whole, and what it lists matches
// what the target holds.
TEST(RecoverJob, TheReportSaysWhatCameThroughAndWhatDidNot) {
  const platform::TempFolder temp("kestrova-job-");
  Mailbox f;
  const std::uint32_t inbox = f.Folder(0x8022, "Inbox");
  f.Message(inbox, "IPM.Note", "whole one");
  f.Message(inbox, "IPM.Note", "whole two");
  // Its body lies in a subnode the file no longer has.
  const std::uint32_t bodiless = f.NewMessageId();
  const auto blocks = f.Blocks(f.MessageProps("IPM.Note", "lost its body", {f.Text(0x1000, std::string(6000, 'b'))}));
  f.builder().AddNode(bodiless, blocks.data, 0, inbox);
  // Named in the folder, but its data block is nowhere.
  const std::uint32_t dataless = f.NewMessageId();
  f.builder().AddNode(dataless, 0x7FFF8, 0, inbox);
  const std::string source = f.Write("job-report");

  Recovered r;
  Recover(r, temp.path(), source);
  ASSERT_EQ(r.outcome, SaveOutcome::Completed);
  const JobReport& report = r.job->report();
  EXPECT_EQ(report.found(), 4);
  EXPECT_EQ(report.written, 3);
  EXPECT_EQ(report.withLosses, 1);
  EXPECT_EQ(report.unreadable, 1);
  EXPECT_FALSE(report.whole());
  EXPECT_EQ(SummaryLine(report), "Saved 3 of 4 items (1 of them incomplete); 1 could not be read");

  std::map<std::uint32_t, const ItemOutcome*> listed;
  for (const ItemOutcome& item : report.items) listed[item.node] = &item;
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(listed.count(bodiless));
  EXPECT_EQ(listed[bodiless]->fate, ItemFate::SavedWithLosses);
  EXPECT_EQ(listed[bodiless]->title, "lost its body");
  EXPECT_EQ(listed[bodiless]->kind, "mail");
  EXPECT_EQ(listed[bodiless]->losses.values, 1);
  ASSERT_TRUE(listed.count(dataless));
  EXPECT_EQ(listed[dataless]->fate, ItemFate::NotRead);
  const FolderOutcome* folder = nullptr;
  for (const FolderOutcome& fo : report.folders)
    if (fo.node == inbox) folder = &fo;
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->found(), 4);
  EXPECT_EQ(folder->withLosses, 1);
  EXPECT_EQ(folder->unreadable, 1);

  // The target holds exactly the items the report says were saved.
  const auto mails = TargetMails(r.job->targets().front());
  EXPECT_EQ(mails.at("?\\Top of Personal Folders\\Inbox\\"),
            (std::multiset<std::string>{"whole one", "whole two", "lost its body"}));
}

// A save stopped after its first item: the items it did not reach are
// counted per folder, with why, and the report is not whole.
TEST(RecoverJob, AStoppedSaveReportsWhatItDidNotReach) {
  const platform::TempFolder temp("kestrova-job-");
  Mailbox f;
  const std::uint32_t inbox = f.Folder(0x8022, "Inbox");
  for (const char* subject : {"first", "second", "third"}) f.Message(inbox, "IPM.Note", subject);
  const std::string source = f.Write("job-stopped");
  Components components(temp.path());
  AnalysisContext context;
  RecoverJob job(context, [](std::string_view) {}, components.options);
  AnalysisObserver quiet;
  ASSERT_EQ(job.Analyze({source, "", 0}, quiet), AnalysisOutcome::Completed);
  struct StopAfterOne : SaveObserver {
    ControlFlags& flags;
    explicit StopAfterOne(ControlFlags& f) : flags(f) {}
    void ItemSaved(const SavedItem&) override { flags.stopSaving = 1; }
  } stop(context.flags);
  SaveOrder order;
  order.destination = temp.path() / "Repair";
  SaveStatus status;
  ASSERT_EQ(job.Save(order, stop, status), SaveOutcome::Aborted);
  const JobReport& report = job.report();
  EXPECT_EQ(report.written, 1);
  EXPECT_EQ(report.notReached(), 2);
  EXPECT_EQ(report.notReachedWhy, "the save was stopped before them");
  EXPECT_FALSE(report.whole());
  EXPECT_EQ(SummaryLine(report), "Saved 1 of 3 items; 2 were not reached");
  ASSERT_EQ(report.items.size(), 2u);  // named by node: they were never read
  for (const ItemOutcome& item : report.items) {
    EXPECT_EQ(item.fate, ItemFate::NotReached);
    EXPECT_EQ(item.why, std::vector<std::string>{"the save was stopped before them"});
  }
}
