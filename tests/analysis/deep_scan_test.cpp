// What the analysis gives back from damaged files once the deep scan has
// rebuilt the indexes: the same folders and items as from the sound file
// where every block survived, and what lost its place under "Recovered Items".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "analysis/analysis_run.h"
#include "fixture/file_on_disk.h"
#include "fixture/mailbox.h"

using namespace kestrova;
using namespace kestrova::fixture;

namespace {

using Mails = std::map<std::string, std::vector<std::string>>;  // folder path -> subjects

struct Recovered {
  AnalysisOutcome outcome{};
  Mails mails;
  std::map<std::string, std::int32_t> items;
  std::map<std::string, std::string> bodies;  // subject -> body text
  DeepScanReport scan;
};

Recovered Analyze(const Bytes& bytes, DeepScanOptions options = {}) {
  const std::string path = WriteTempFile(bytes, "kestrova-deep-scan");
  AnalysisContext ctx;
  ctx.scanOptions = options;
  AnalysisObserver quiet;
  Recovered r;
  r.outcome = AnalysisRun(ctx, quiet, [](std::string_view) {}).Run({path, "", 0});
  for (const MailFolderEntry& folder : ctx.lists.mailFolders) {
    for (const auto& mail : folder.kept) {
      if (!mail->subject) continue;
      r.mails[ctx.lists.PathOf(folder)].push_back(mail->subject->text);
      r.bodies[mail->subject->text] = mail->plainBody.value_or("");
    }
    auto& mails = r.mails[ctx.lists.PathOf(folder)];
    std::sort(mails.begin(), mails.end());
  }
  for (auto it = r.mails.begin(); it != r.mails.end();) it = it->second.empty() ? r.mails.erase(it) : std::next(it);
  r.items = ctx.ItemsByFolder();
  r.scan = ctx.source.scan;
  std::remove(path.c_str());
  return r;
}

const std::string kTop = kPersonalFolders;
const std::string kRecovered = kTop + "Recovered Items\\";

// A small mailbox: two folders with mails, one of them below the Inbox.
struct Sample {
  explicit Sample(PstFormat format = PstFormat::Unicode) : m(format) {
    inbox = m.Folder(0x8022, "Inbox");
    m.Message(inbox, "IPM.Note", "first");
    m.Message(inbox, "IPM.Note", "second");
    m.Message(m.Folder(inbox, "Work"), "IPM.Note", "work");
    m.Message(m.Folder(0x8022, "Sent Items"), "IPM.Note", "sent");
  }
  Mailbox m;
  std::uint32_t inbox = 0;
};

void Zero(Bytes& b, std::size_t from, std::size_t to) { std::fill(b.begin() + from, b.begin() + to, 0); }

// The first index page: the builder lays out every block before the pages.
std::size_t FirstPage(const Bytes& b, PstFormat format) {
  const PageLayout L = LayoutOf(format);
  const std::size_t trailer = format == PstFormat::Ansi ? 500 : format == PstFormat::Unicode4K ? 4072 : 496;
  for (std::size_t at = 0x4400; at + L.pageSize <= b.size(); at += L.pageSize)
    if ((b[at + trailer] == 0x80 || b[at + trailer] == 0x81) && b[at + trailer + 1] == b[at + trailer]) return at;
  return b.size();
}

}  // namespace

// The header, or the reference to either index root in it, zeroed: every
// folder and item comes back where it was, in every format.
TEST(DeepScan, DamagedHeaderOrRootGivesBackEveryItem) {
  struct Damage {
    const char* name;
    std::size_t from, to;  // Unicode header; the ANSI one has its own places
    std::size_t ansiFrom, ansiTo;
  };
  const Damage damages[] = {{"header", 0, 512, 0, 512},
                            {"node index root", 216, 232, 184, 192},
                            {"block index root", 232, 248, 192, 200}};
  for (PstFormat format : {PstFormat::Unicode, PstFormat::Ansi, PstFormat::Unicode4K}) {
    Sample s(format);
    const Bytes sound = s.m.Build();
    const Recovered want = Analyze(sound);
    ASSERT_EQ(want.outcome, AnalysisOutcome::Completed);
    ASSERT_FALSE(want.scan.ran);
    ASSERT_EQ(want.mails.size(), 3u);
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(FormatName(format)) + ", " + d.name + " zeroed");
      Bytes damaged = sound;
      if (format == PstFormat::Ansi) Zero(damaged, d.ansiFrom, d.ansiTo);
      else Zero(damaged, d.from, d.to);
      const Recovered got = Analyze(damaged);
      EXPECT_TRUE(got.scan.ran);
      EXPECT_EQ(got.outcome, AnalysisOutcome::Completed);
      EXPECT_EQ(got.mails, want.mails);
      EXPECT_EQ(got.items, want.items);
    }
  }
}

// Cut before its index pages, a file has only its blocks: the messages come
// back from their property contexts, a long body from the subnode tree tied
// to its message.
TEST(DeepScan, FileCutBeforeItsIndexGivesBackTheMessages) {
  Sample s;
  const std::string longBody(6000, 'x');
  s.m.Message(s.inbox, "IPM.Note", "long", {s.m.Text(0x1000, longBody)});
  Bytes bytes = s.m.Build();
  bytes.resize(FirstPage(bytes, PstFormat::Unicode));
  const Recovered got = Analyze(bytes);
  EXPECT_TRUE(got.scan.ran);
  EXPECT_EQ(got.outcome, AnalysisOutcome::Completed);
  EXPECT_EQ(got.mails, (Mails{{kRecovered, {"first", "long", "second", "sent", "work"}}}));
  EXPECT_TRUE(got.bodies.at("long") == longBody);
  EXPECT_EQ(got.scan.subnodesTied, 1u);
}

// A message whose index entry is lost (its blocks listed, its node not) comes
// back under "Recovered Items" when the deep scan is asked for; the other
// items stay where they are and come back once.
TEST(DeepScan, MessageWithoutIndexEntryComesBack) {
  Sample s;
  const std::string longBody(5000, 'y');
  s.m.Blocks(s.m.MessageProps("IPM.Note", "no entry", {s.m.Text(0x1000, longBody)}));
  const Bytes bytes = s.m.Build();
  EXPECT_EQ(Analyze(bytes).mails.count(kRecovered), 0u);  // a sound-looking file is not scanned by itself

  DeepScanOptions deep;
  deep.mode = DeepScanMode::Force;
  const Recovered got = Analyze(bytes, deep);
  EXPECT_EQ(got.mails.at(kRecovered), std::vector<std::string>{"no entry"});
  EXPECT_TRUE(got.bodies.at("no entry") == longBody);
  EXPECT_EQ(got.mails.at(kTop + "Inbox\\"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(got.scan.orphanMessages, 1u);
}

// A node whose id says folder is a folder, counts or not: its mails and its
// subfolders are walked (they used to come out as one empty mail).
TEST(DeepScan, FolderWithoutFolderCountsIsAFolder) {
  Sample s;
  const std::uint32_t plain = (0x7F0u << 5) | 0x02;
  s.m.Node(plain, 0x8022, {s.m.Text(0x3001, "Plain"), s.m.Text(0x3613, "IPF.Note"), {0x0E07, 0x0003, U32Value(1)}});
  s.m.Message(plain, "IPM.Note", "in plain");
  s.m.Message(s.m.Folder(plain, "Child"), "IPM.Note", "in child");
  const Recovered got = Analyze(s.m.Build());
  EXPECT_FALSE(got.scan.ran);
  EXPECT_EQ(got.mails.at(kTop + "Plain\\"), std::vector<std::string>{"in plain"});
  EXPECT_EQ(got.mails.at(kTop + "Plain\\Child\\"), std::vector<std::string>{"in child"});
  EXPECT_EQ(got.mails.count(kTop), 0u);
}

// A folder whose parent id names no folder is placed where its parent's
// hierarchy table lists it; what nobody places goes into a folder named after
// its lost folder (by the name a table gives it, else by its id).
TEST(DeepScan, ParentIdsAndHierarchyTablesPlaceWhatLostItsFolder) {
  Sample s;
  const std::uint32_t projects = (0x7E0u << 5) | 0x02;
  s.m.Folder(projects, 0xFFE2, "Projects", "IPF.Note");  // its parent id names nothing
  s.m.Message(projects, "IPM.Note", "project mail");
  s.m.Message(0xFFC2, "IPM.Note", "stray");
  s.m.Message(0xFFA2, "IPM.Note", "archived");
  s.m.HierarchyTable(s.inbox, {{projects, "Projects"}, {0xFFA2, "Archive 2019"}});
  const Recovered got = Analyze(s.m.Build());
  EXPECT_TRUE(got.scan.ran);
  EXPECT_EQ(got.mails.at(kTop + "Inbox\\Projects\\"), std::vector<std::string>{"project mail"});
  EXPECT_EQ(got.mails.at(kRecovered + "Recovered folder 0xFFC2\\"), std::vector<std::string>{"stray"});
  EXPECT_EQ(got.mails.at(kRecovered + "Archive 2019\\"), std::vector<std::string>{"archived"});
  EXPECT_EQ(got.mails.at(kTop + "Inbox\\"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(got.scan.placedByTables, 1u);
}

// A message that only an older copy of an index page names was deleted: it
// comes back only when asked for, into "Recovered Items\Deleted", whether the
// node index is reached from the header's root or from the newest root the
// scan finds.
TEST(DeepScan, DeletedItemOnAStalePageComesBackOnlyWhenAsked) {
  for (const bool rootLost : {false, true}) {
    SCOPED_TRACE(rootLost ? "node index root zeroed" : "sound root");
    Sample s;
    s.m.DeletedMessage(s.inbox, "deleted one");
    s.m.Message(s.inbox, "IPM.Note", "later");
    Bytes bytes = s.m.Build();
    if (rootLost) Zero(bytes, 216, 232);

    DeepScanOptions options;
    options.mode = DeepScanMode::Force;
    const Recovered without = Analyze(bytes, options);
    EXPECT_EQ(without.scan.deletedFound, 1u);
    for (const auto& [path, subjects] : without.mails)
      EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "deleted one"), 0) << path;

    options.keepDeleted = true;
    const Recovered with = Analyze(bytes, options);
    EXPECT_EQ(with.mails.at(kRecovered + "Deleted\\"), std::vector<std::string>{"deleted one"});
    EXPECT_EQ(with.mails.at(kTop + "Inbox\\"), (std::vector<std::string>{"first", "later", "second"}));
  }
}

// A file that holds nothing the scan can use is still "Highly Corrupted".
TEST(DeepScan, NothingFoundIsStillHighlyCorrupted) {
  Bytes bytes(64 * 1024, 0);
  bytes[0] = '!';
  const Recovered got = Analyze(bytes);
  EXPECT_TRUE(got.scan.ran);
  EXPECT_EQ(got.outcome, AnalysisOutcome::HighlyCorrupted);
}
