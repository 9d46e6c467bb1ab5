/*
 * Builds small trees with FolderTreeModel and checks what each operation leaves in their items.
 * Paths ending in a backslash go in through AddFolderPath, which reuses the levels it finds and
 * gives back the deepest item; Find and PathOf go between paths and items. SetChecked spreads a
 * tick down to the subfolders and works out the checked and bold marks of the parents, and Click
 * and CollectSelection build on those marks. The tests keep raw item pointers, which are not
 * followed after Clear. An observer counts the notifications that inserting, changing and clearing
 * send.
 */
#include "analysis/folder_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrova;

namespace {

// Adds paths the way the analysis does, each with the class of its folder.
FolderTreeItem* Add(FolderTreeModel& tree, const std::string& path, std::string cls = "") {
  // AddFolderPath takes the class by reference and empties it once a new item has used it. The
  // by-value parameter here gives it a string of its own, so literals can be passed and the caller
  // never sees the change.
  return tree.AddFolderPath(path, cls);
}

// Personal Folders with Inbox (Sub1, Sub2) and Drafts.
struct SampleTree {
  FolderTreeModel tree;
  FolderTreeItem* root;
  FolderTreeItem* inbox;
  FolderTreeItem* sub1;
  FolderTreeItem* sub2;
  FolderTreeItem* drafts;
  SampleTree() {
    // Adding Sub1 also makes Personal Folders and Inbox, which have no call of their own; the next
    // two calls find the levels they share and add just Sub2 and Drafts.
    Add(tree, "Personal Folders\\Inbox\\Sub1\\");
    Add(tree, "Personal Folders\\Inbox\\Sub2\\");
    Add(tree, "Personal Folders\\Drafts\\");
    root = tree.Find("Personal Folders\\");
    inbox = tree.Find("Personal Folders\\Inbox\\");
    sub1 = tree.Find("Personal Folders\\Inbox\\Sub1\\");
    sub2 = tree.Find("Personal Folders\\Inbox\\Sub2\\");
    drafts = tree.Find("Personal Folders\\Drafts\\");
  }
};

// The two marks are separate: checked means the item itself is ticked, bold means it or something
// below it is. {false, true} is therefore a folder with only part of its subtree ticked.
struct Marks {
  bool checked;
  bool bold;
  bool operator==(const Marks&) const = default;
};
Marks MarksOf(const FolderTreeItem* item) { return {item->checked(), item->bold()}; }

}  // namespace

TEST(FolderTree, AddingPathsBuildsExpandedLevelsOnce) {
  FolderTreeModel tree;
  FolderTreeItem* inbox = Add(tree, "Personal Folders\\Inbox\\");
  FolderTreeItem* sub = Add(tree, "Personal Folders\\Inbox\\Sub\\");
  EXPECT_EQ(Add(tree, "Personal Folders\\Inbox\\"), inbox);  // existing levels are found, not added

  ASSERT_EQ(tree.TopLevelCount(), 1u);
  FolderTreeItem* root = tree.TopLevel(0);
  EXPECT_EQ(root->text(), "Personal Folders");
  ASSERT_EQ(root->childCount(), 1u);
  EXPECT_EQ(root->child(0), inbox);
  ASSERT_EQ(inbox->childCount(), 1u);
  EXPECT_EQ(inbox->child(0), sub);
  EXPECT_EQ(sub->parent(), inbox);
  EXPECT_EQ(root->parent(), nullptr);
  for (const FolderTreeItem* item : {root, inbox, sub}) {
    EXPECT_TRUE(item->expanded()) << item->text();
    EXPECT_FALSE(item->checked()) << item->text();
    EXPECT_EQ(item->stateImage(), kStateUnchecked);
  }
  EXPECT_EQ(tree.ItemCount(), 3u);
  EXPECT_EQ(tree.PathOf(sub), "Personal Folders\\Inbox\\Sub\\");
  EXPECT_EQ(tree.Find("Personal Folders\\Inbox\\Sub\\"), sub);
  EXPECT_EQ(tree.Find("Personal Folders\\inbox\\"), nullptr);  // levels compare case-sensitively
  EXPECT_EQ(tree.Find("Personal Folders\\Outbox\\"), nullptr);

  // Case differs: a new sibling, appended after the existing one.
  FolderTreeItem* lower = Add(tree, "Personal Folders\\inbox\\");
  EXPECT_NE(lower, inbox);
  EXPECT_EQ(root->child(1), lower);

  tree.Clear();
  EXPECT_EQ(tree.ItemCount(), 0u);
  EXPECT_EQ(tree.TopLevelCount(), 0u);
  EXPECT_EQ(tree.Find("Personal Folders\\"), nullptr);
}

TEST(FolderTree, IconRule) {
  // image is the icon of the folder at rest, selected the one while it is selected. They differ
  // just for the plain folder; the other rows expect the same icon twice.
  struct Case {
    const char* name;
    const char* cls;
    bool topLevel;
    TreeIcon image;
    TreeIcon selected;
  } cases[] = {
      {"Personal Folders", "", true, TreeIcon::kStoreRoot, TreeIcon::kStoreRoot},
      {"Other Store", "", true, TreeIcon::kDeletedItems, TreeIcon::kDeletedItems},  // top-level default pair
      {"Archive", "", false, TreeIcon::kFolder, TreeIcon::kFolderSelected},
      {"Archive", "IPF.Note", false, TreeIcon::kFolder, TreeIcon::kFolderSelected},
      {"inbox", "", false, TreeIcon::kInbox, TreeIcon::kInbox},
      {"Drafts", "", false, TreeIcon::kDrafts, TreeIcon::kDrafts},
      {"Deleted Items", "", false, TreeIcon::kDeletedItems, TreeIcon::kDeletedItems},
      {"Junk E-mail", "", false, TreeIcon::kFolder, TreeIcon::kFolderSelected},
      {"Junk E-mails", "", false, TreeIcon::kJunkEmail, TreeIcon::kJunkEmail},
      {"Sent Items", "", false, TreeIcon::kSentItems, TreeIcon::kSentItems},
      {"OUTBOX", "", false, TreeIcon::kOutbox, TreeIcon::kOutbox},
      {"Sync Issues", "", false, TreeIcon::kSyncIssues, TreeIcon::kSyncIssues},
      {"Calendar", "", false, TreeIcon::kCalendar, TreeIcon::kCalendar},
      {"Contacts", "", false, TreeIcon::kContacts, TreeIcon::kContacts},
      {"Journal", "", false, TreeIcon::kJournal, TreeIcon::kJournal},
      {"Notes", "", false, TreeIcon::kNotes, TreeIcon::kNotes},
      {"Tasks", "", false, TreeIcon::kTasks, TreeIcon::kTasks},
      // The folder class alone, in any case.
      {"Agenda", "IPF.Appointment", false, TreeIcon::kCalendar, TreeIcon::kCalendar},
      {"People", "ipf.contact", false, TreeIcon::kContacts, TreeIcon::kContacts},
      {"Diary", "IPF.Journal", false, TreeIcon::kJournal, TreeIcon::kJournal},
      {"Stickies", "IPF.StickyNote", false, TreeIcon::kNotes, TreeIcon::kNotes},
      {"To do", "IPF.Task", false, TreeIcon::kTasks, TreeIcon::kTasks},
      {"Agenda", "IPF.Appointment.Sub", false, TreeIcon::kFolder, TreeIcon::kFolderSelected},
      // Later rules win over earlier ones.
      {"Calendar", "IPF.Task", false, TreeIcon::kTasks, TreeIcon::kTasks},
      {"Inbox", "IPF.Contact", false, TreeIcon::kInbox, TreeIcon::kInbox},
      {"Personal Folders", "IPF.Appointment", true, TreeIcon::kCalendar, TreeIcon::kCalendar},
      {"Sync Issues", "IPF.Task", false, TreeIcon::kSyncIssues, TreeIcon::kSyncIssues},
      // "Otherwise" branches are skipped when their rule's class matched.
      {"Inbox", "IPF.Journal", false, TreeIcon::kJournal, TreeIcon::kJournal},
      {"Sent Items", "IPF.Task", false, TreeIcon::kTasks, TreeIcon::kTasks},
  };
  for (const Case& c : cases) {
    // IconsFor needs no tree: name, class and level are enough. Names match whole but in any case,
    // so OUTBOX gets its icon while Junk E-mail, one letter short of Junk E-mails, stays a plain
    // folder. The class is compared whole too: IPF.Appointment.Sub matches nothing.
    const auto [image, selected] = FolderTreeModel::IconsFor(c.name, c.cls, c.topLevel);
    EXPECT_EQ(image, c.image) << c.name << " / " << c.cls;
    EXPECT_EQ(selected, c.selected) << c.name << " / " << c.cls;
  }
}

TEST(FolderTree, FolderClassNamesOnlyTheFirstNewItem) {
  FolderTreeModel tree;
  std::string cls = "IPF.Appointment";
  // Personal Folders is new, so it uses up IPF.Appointment and cls comes back empty; it has to be
  // set again for the next call.
  tree.AddFolderPath("Personal Folders\\", cls);
  cls = "IPF.Task";
  // Personal Folders exists: the class goes to "Plans", and "Week" gets none.
  FolderTreeItem* week = tree.AddFolderPath("Personal Folders\\Plans\\Week\\", cls);
  EXPECT_EQ(cls, "");
  // The root keeps its calendar icon although the second call came with IPF.Task: icons are chosen
  // on insertion, not when a level is found again.
  EXPECT_EQ(tree.TopLevel(0)->image(), TreeIcon::kCalendar);
  EXPECT_EQ(tree.Find("Personal Folders\\Plans\\")->image(), TreeIcon::kTasks);
  EXPECT_EQ(week->image(), TreeIcon::kFolder);
  EXPECT_EQ(week->selectedImage(), TreeIcon::kFolderSelected);

  // Nothing inserted: the class is left alone and existing icons stay.
  cls = "IPF.Contact";
  tree.AddFolderPath("Personal Folders\\Plans\\Week\\", cls);
  EXPECT_EQ(cls, "IPF.Contact");
  EXPECT_EQ(week->image(), TreeIcon::kFolder);
}

TEST(FolderTree, TickPropagation) {
  SampleTree s;
  // Ticking Inbox ticks its subfolders; Personal Folders turns bold, not checked.
  s.tree.SetChecked(s.inbox, true);
  // A tick goes down to every descendant and then up: a parent is checked when all its children
  // are, and bold as soon as anything below it is ticked. Here Drafts is still unticked, so the
  // root gets {false, true}.
  EXPECT_EQ(MarksOf(s.inbox), (Marks{true, true}));
  EXPECT_EQ(MarksOf(s.sub1), (Marks{true, true}));
  EXPECT_EQ(MarksOf(s.sub2), (Marks{true, true}));
  EXPECT_EQ(s.sub1->stateImage(), kStateChecked);
  EXPECT_EQ(MarksOf(s.root), (Marks{false, true}));
  EXPECT_EQ(MarksOf(s.drafts), (Marks{false, false}));

  // Every child of Personal Folders ticked: it is checked itself.
  s.tree.SetChecked(s.drafts, true);
  EXPECT_EQ(MarksOf(s.root), (Marks{true, true}));

  // Unticking one subfolder unchecks Inbox and the root; both stay bold.
  s.tree.SetChecked(s.sub1, false);
  EXPECT_EQ(MarksOf(s.sub1), (Marks{false, false}));
  EXPECT_EQ(MarksOf(s.inbox), (Marks{false, true}));
  EXPECT_EQ(MarksOf(s.root), (Marks{false, true}));

  // The last bold descendant gone: everything plain again.
  s.tree.SetChecked(s.sub2, false);
  s.tree.SetChecked(s.drafts, false);
  for (const FolderTreeItem* item : {s.root, s.inbox, s.sub1, s.sub2, s.drafts}) {
    EXPECT_EQ(MarksOf(item), (Marks{false, false})) << item->text();
  }

  // Unticking the root unticks the whole tree.
  s.tree.SetChecked(s.root, true);
  EXPECT_EQ(MarksOf(s.sub2), (Marks{true, true}));
  s.tree.SetChecked(s.root, false);
  EXPECT_EQ(MarksOf(s.sub2), (Marks{false, false}));
  EXPECT_EQ(MarksOf(s.root), (Marks{false, false}));
}

TEST(FolderTree, AddingUncheckedFolderUnderCheckedOneUnchecksIt) {
  SampleTree s;
  s.tree.SetChecked(s.root, true);
  // Sub3 starts unticked, so Inbox no longer has all its children ticked and loses its check, and
  // so does the root. Sub1 and Sub2 keep their ticks, which keeps both parents bold.
  FolderTreeItem* sub3 = Add(s.tree, "Personal Folders\\Inbox\\Sub3\\");
  EXPECT_EQ(MarksOf(sub3), (Marks{false, false}));
  EXPECT_EQ(MarksOf(s.inbox), (Marks{false, true}));
  EXPECT_EQ(MarksOf(s.root), (Marks{false, true}));
  EXPECT_EQ(MarksOf(s.sub1), (Marks{true, true}));
}

TEST(FolderTree, ClickSelectsAndTogglesOnlyOnTheCheckBox) {
  SampleTree s;
  EXPECT_FALSE(s.tree.Click(nullptr, true));  // empty space: nothing happens
  EXPECT_EQ(s.tree.Selected(), nullptr);

  // The result says whether an item was hit; the second argument says whether the hit was on its
  // check box. Off the box the click only selects.
  EXPECT_TRUE(s.tree.Click(s.inbox, false));
  EXPECT_EQ(s.tree.Selected(), s.inbox);
  EXPECT_FALSE(s.inbox->checked());

  EXPECT_TRUE(s.tree.Click(s.inbox, true));
  EXPECT_TRUE(s.sub2->checked());
  EXPECT_TRUE(s.tree.Click(s.inbox, true));
  EXPECT_FALSE(s.sub2->checked());
  EXPECT_FALSE(s.root->bold());

  EXPECT_FALSE(s.tree.Click(nullptr, false));
  EXPECT_EQ(s.tree.Selected(), s.inbox);
}

TEST(FolderTree, CollectSelection) {
  SampleTree s;
  EXPECT_TRUE(s.tree.CollectSelection().empty());

  // Only Personal Folders ticked: the top (for its own items) and every descendant, in tree order.
  s.tree.SetChecked(s.root, true);
  // A parent comes before its children and siblings keep the order they were added in, so Inbox is
  // followed by its two subfolders before Drafts.
  EXPECT_EQ(s.tree.CollectSelection(),
            (std::vector<std::string>{"Personal Folders\\", "Personal Folders\\Inbox\\",
                                      "Personal Folders\\Inbox\\Sub1\\", "Personal Folders\\Inbox\\Sub2\\",
                                      "Personal Folders\\Drafts\\"}));

  // A second collection reflects only the ticks of the moment.
  s.tree.SetChecked(s.root, false);
  s.tree.SetChecked(s.sub2, true);
  s.tree.SetChecked(s.drafts, true);
  // Inbox and Personal Folders are only bold here, since Sub1 is unticked. Bold items are left
  // out, otherwise the items directly in Inbox would be taken although its box is empty.
  EXPECT_EQ(s.tree.CollectSelection(),
            (std::vector<std::string>{"Personal Folders\\Inbox\\Sub2\\", "Personal Folders\\Drafts\\"}));
}

TEST(FolderTree, ObserverFollowsChanges) {
  struct Recorder : FolderTreeObserver {
    std::vector<std::string> inserted;
    int changed = 0;
    int cleared = 0;
    void ItemInserted(FolderTreeItem& item) override { inserted.push_back(item.text()); }
    void ItemChanged(FolderTreeItem&) override { ++changed; }
    void Cleared() override { ++cleared; }
  } recorder;
  // Declared after recorder, so it is destroyed first and does not outlive the observer it points
  // to.
  FolderTreeModel tree;
  tree.SetObserver(&recorder);
  FolderTreeItem* sub = Add(tree, "Personal Folders\\Inbox\\Sub\\");
  // Levels are reported from the top down, so the observer knows a parent before its child
  // arrives.
  EXPECT_EQ(recorder.inserted, (std::vector<std::string>{"Personal Folders", "Inbox", "Sub"}));
  EXPECT_EQ(recorder.changed, 3);  // each level expanded once
  recorder.changed = 0;
  tree.SetChecked(sub, true);
  EXPECT_EQ(recorder.changed, 3);  // Sub, Inbox and Personal Folders, each once
  recorder.changed = 0;
  tree.SetChecked(sub, true);
  // Sub is ticked already, so no marks change and no item is reported.
  EXPECT_EQ(recorder.changed, 0);
  tree.Clear();
  EXPECT_EQ(recorder.cleared, 1);
}
