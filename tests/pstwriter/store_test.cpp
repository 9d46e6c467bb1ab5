/*
 * Writes small stores through the public calls and compares the finished files, node by node and
 * property by property, with what was put in. A typical test creates a store, adds folders and
 * items, closes it, and only then opens the file with the reader. Node ids are noted while the
 * store is open, because they are the link between the folder objects and the nodes found later.
 * Misuse is tested along the way: wrong names, types and codes, and calls after a save or a close
 * must throw without spoiling the file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "pstwriter/store.h"
#include "pstwriter/tags.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::CheckFileStructure;
using testing::FindProp;
using testing::NodeRows;
using testing::OpenedFile;
using testing::OpenWithReader;
using testing::ScratchDir;
using testing::Utf16ToUtf8;

// A missing property reads as "<absent>", so it can't pass for an empty string.
std::string StringProp(const PropRow& row, std::uint32_t tag) {
  const PropValue* v = FindProp(row, tag);
  return v && v->data ? Utf16ToUtf8(*v->data) : std::string("<absent>");
}
// Combines up to four little-endian bytes. One-byte values such as flags work too, since the
// absent upper bytes count as zero; a missing or empty value gives 0xDEADBEEF.
std::uint32_t IntProp(const PropRow& row, std::uint32_t tag) {
  const PropValue* v = FindProp(row, tag);
  if (!v || !v->data || v->data->empty()) return 0xDEADBEEF;
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < 4 && i < v->data->size(); ++i) x |= std::uint32_t{(*v->data)[i]} << (8 * i);
  return x;
}

TEST(Store, EmptyStoreHoldsEveryMandatoryNode) {
  ScratchDir dir;
  const auto path = dir / "empty.pst";
  // The pointer returned by Create is a temporary, so the store object is gone after this line and
  // the file stands on its own.
  PstStore::Create(path.string(), "Recovered Ωmega")->Close();
  EXPECT_EQ(std::filesystem::file_size(path), 0x4400u + 0x3E000u);  // one allocation-map section
  EXPECT_EQ(CheckFileStructure(path), "");

  OpenedFile f;
  OpenWithReader(path, f);
  ASSERT_TRUE(f.ok);
  struct Expected {
    std::uint32_t nid, parent;
  };
  // Pairs of node id and parent id. Node 0x122 is its own parent, which marks it as the root of
  // the folder tree, and the tables and other helper nodes have parent 0.
  const Expected nodes[] = {{0x21, 0},     {0x61, 0},     {0x122, 0x122}, {0x12D, 0},     {0x12E, 0},
                            {0x12F, 0},    {0x1E1, 0},    {0x201, 0},     {0x60D, 0},     {0x60E, 0},
                            {0x60F, 0},    {0x610, 0},    {0x671, 0},     {0x692, 0},     {0x2223, 0x122},
                            {0x2226, 0},   {0x2227, 0},   {0x2230, 0},    {0x8022, 0x122}, {0x802D, 0},
                            {0x802E, 0},   {0x802F, 0},   {0x8042, 0x122}, {0x804D, 0},   {0x8062, 0x8022},
                            {0x806D, 0},   {0x806E, 0},   {0x806F, 0}};
  for (const Expected& e : nodes) {
    const NodeEntry* node = FindNode(f.source, e.nid);
    ASSERT_NE(node, nullptr) << std::hex << e.nid;
    EXPECT_EQ(node->parentId, e.parent) << std::hex << e.nid;
  }
  const auto store = NodeRows(f.source, 0x21);
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(StringProp(store[0], tag::kDisplayName), "Recovered Ωmega");
  const PropValue* key = FindProp(store[0], tag::kRecordKey);
  ASSERT_NE(key, nullptr);
  const PropValue* subtree = FindProp(store[0], tag::kIpmSubtreeEntryId);
  ASSERT_NE(subtree, nullptr);
  ASSERT_EQ(subtree->data->size(), 24u);
  // The 24 bytes of the entry id are 4 bytes of flags, the store's 16-byte record key and a 4-byte
  // node id. The key must therefore reappear from offset 4, or the entry id would point into
  // another store.
  EXPECT_TRUE(std::equal(key->data->begin(), key->data->end(), subtree->data->begin() + 4));
  EXPECT_EQ(IntProp(NodeRows(f.source, 0x61)[0], 0x00010003), 251u);

  // The root lists the top folder, the search root and the spam search folder.
  EXPECT_EQ(NodeRows(f.source, 0x12D).size(), 3u);
  // 0x802D is the table of subfolders that belongs to the top folder 0x8022. In a new store it
  // lists Deleted Items and nothing else, which is why the other tests find their first added
  // folder at position 1.
  const auto top = NodeRows(f.source, 0x802D);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(StringProp(top[0], tag::kDisplayName), "Deleted Items");
  EXPECT_EQ(StringProp(NodeRows(f.source, 0x8022)[0], tag::kDisplayName), "Top of Personal Folders");

  // The outside tools are optional here: without them the test still counts, as the checks above
  // don't depend on them.
  if (testing::HaveTool("pffinfo")) {
    std::string out;
    EXPECT_EQ(testing::RunCommand("pffinfo '" + path.string() + "'", &out), 0) << out;
    // "Wastbox" is how the tool itself spells it, so the text has to be matched in that form.
    EXPECT_NE(out.find("Subtree, Wastbox, Finder"), std::string::npos) << out;
  }
  if (testing::HaveTool("readpst")) {
    std::string out;
    EXPECT_EQ(testing::RunCommand("readpst -j 0 -o '" + dir.path().string() + "' -D -8 -b '" + path.string() + "'", &out), 0)
        << out;
    EXPECT_NE(out.find("Deleted Items"), std::string::npos) << out;
  }
}

TEST(Store, FolderPathsNameFoldersOrFail) {
  ScratchDir dir;
  auto store = PstStore::Create((dir / "paths.pst").string(), "Mail");
  Folder& inbox = store->topFolder().AddSubfolder("Inbox", folder_type::kInbox);
  Folder& deep = inbox.AddSubfolder("Ä b").AddSubfolder("c");
  struct Case {
    const char* path;
    Folder* expected;  // null: an error
  };
  const Case cases[] = {
      {"\\\\Mail", &store->topFolder()},
      {"\\\\Mail\\", &store->topFolder()},
      {"\\\\Mail\\Inbox", &inbox},
      {"\\\\mail\\INBOX", &inbox},
      {"\\\\Mail\\Inbox\\Ä b\\c", &deep},
      {"\\\\Mail\\Deleted Items", &store->deletedItems()},
      {"\\\\Mail\\Inbox\\Nope", nullptr},
      {"\\\\Mail\\\\Inbox", nullptr},
      {"\\\\Other\\Inbox", nullptr},
      {"Mail\\Inbox", nullptr},
      {"\\Mail\\Inbox", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      // Compares addresses, since the lookup must return the very folder object that AddSubfolder
      // returned and not an equal copy.
      EXPECT_EQ(&store->FolderFromPath(c.path), c.expected) << c.path;
    } else {
      EXPECT_THROW(store->FolderFromPath(c.path), PstWriteError) << c.path;
    }
  }
  // Clashes with the existing "Ä b", because B and b are ASCII letters and compare as equal.
  EXPECT_THROW(inbox.AddSubfolder("Ä B"), PstWriteError);
  EXPECT_NO_THROW(inbox.AddSubfolder("ä b"));  // only ASCII letters compare without case
}

TEST(Store, SubfoldersKeepNamesAndClassesAndRefuseDuplicates) {
  ScratchDir dir;
  const auto path = dir / "folders.pst";
  // The order matters further down: nids[0] is the Inbox and nids[1] the Calendar, and the rows of
  // the top folder's table follow the same order. The ninth name, with its outer spaces and
  // special characters, must come back unchanged.
  const std::pair<std::string, int> folders[] = {
      {"Inbox", folder_type::kInbox},      {"Calendar", folder_type::kCalendar}, {"Contacts", folder_type::kContacts},
      {"Journal", folder_type::kJournal},  {"Notes", folder_type::kNotes},       {"Tasks", folder_type::kTasks},
      {"Drafts", folder_type::kDrafts},    {"Junk E-mail", folder_type::kJunkEmail},
      {" a/b:c*?\"<>| ", folder_type::kOther}, {"Ελληνικά 中文", folder_type::kOther}};
  const std::map<int, std::string> classes = {
      {folder_type::kInbox, "IPF.Note"},      {folder_type::kCalendar, "IPF.Appointment"},
      {folder_type::kContacts, "IPF.Contact"}, {folder_type::kJournal, "IPF.Journal"},
      {folder_type::kNotes, "IPF.StickyNote"}, {folder_type::kTasks, "IPF.Task"},
      {folder_type::kDrafts, "IPF.Note"},     {folder_type::kJunkEmail, "IPF.Note"},
      {folder_type::kOther, "IPF.Note"}};
  std::vector<std::uint32_t> nids;
  std::uint32_t nestedParent = 0;
  {
    auto store = PstStore::Create(path.string(), "Mail");
    Folder& top = store->topFolder();
    for (const auto& [name, code] : folders) nids.push_back(top.AddSubfolder(name, code).nid());
    // Child 0 is Deleted Items, so child 1 is the Inbox, the first folder added.
    Folder& nested = top.child(1).AddSubfolder("Sub").AddSubfolder("Sub");  // below Inbox; one name on two levels
    // This is the outer "Sub", whose table of subfolders must later list exactly one row, the
    // inner one.
    nestedParent = nested.parent()->nid();
    EXPECT_THROW(top.AddSubfolder("inbox"), PstWriteError);
    EXPECT_THROW(top.AddSubfolder(""), PstWriteError);
    // 7 isn't a known folder code and must be refused, not stored as an ordinary folder.
    EXPECT_THROW(top.AddSubfolder("Odd", 7), PstWriteError);
    store->Close();
    // The folder reference can still be used after the close because the store object lives until
    // the end of the block, but changes are refused.
    EXPECT_THROW(top.AddSubfolder("Late"), PstWriteError);
    EXPECT_THROW(store->FolderFromPath("\\\\Mail"), PstWriteError);
  }
  EXPECT_EQ(CheckFileStructure(path), "");
  OpenedFile f;
  OpenWithReader(path, f);
  ASSERT_TRUE(f.ok);
  for (std::size_t i = 0; i < nids.size(); ++i) {
    const auto pc = NodeRows(f.source, nids[i]);
    ASSERT_EQ(pc.size(), 1u);
    EXPECT_EQ(StringProp(pc[0], tag::kDisplayName), folders[i].first);
    EXPECT_EQ(StringProp(pc[0], tag::kContainerClass), classes.at(folders[i].second));
    // All ten folders hang directly below the top folder, whatever their type.
    EXPECT_EQ(FindNode(f.source, nids[i])->parentId, 0x8022u);
  }
  // The top's hierarchy table: Deleted Items plus the ten, with their own flags.
  const auto rows = NodeRows(f.source, 0x802D);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(StringProp(rows[1], tag::kDisplayName), "Inbox");
  // The flag is a single byte, so the rest is masked off. The Inbox has "Sub" below it and gives
  // 1; the Calendar in the next row has no subfolders and gives 0.
  EXPECT_EQ(IntProp(rows[1], tag::kSubfolders) & 0xFF, 1u);
  EXPECT_EQ(IntProp(rows[2], tag::kSubfolders) & 0xFF, 0u);
  EXPECT_EQ(NodeRows(f.source, MakeNid(nid_type::kHierarchyTable, NidIndex(nestedParent))).size(), 1u);
  // The root points at the default calendar.
  const auto root = NodeRows(f.source, 0x122);
  const PropValue* calendar = FindProp(root[0], tag::kIpmAppointmentEntryId);
  ASSERT_NE(calendar, nullptr);
  // The node id fills the last four bytes of the entry id, from offset 20, lowest byte first.
  // Comparing its low 16 bits is enough to tell the Calendar from the other folders here.
  EXPECT_EQ((*calendar->data)[20] | (*calendar->data)[21] << 8, static_cast<int>(nids[1] & 0xFFFF));
}

TEST(Store, ItemsGetTheirMessageClassAndRejectMisfitPuts) {
  ScratchDir dir;
  const auto path = dir / "items.pst";
  // The items are saved in this order, so row i of the contents table is compared with entry i.
  const std::pair<int, const char*> kinds[] = {{item_type::kMail, "IPM.Note"},       {item_type::kAppointment, "IPM.Appointment"},
                                               {item_type::kContact, "IPM.Contact"}, {item_type::kTask, "IPM.Task"},
                                               {item_type::kJournal, "IPM.Activity"}, {item_type::kNote, "IPM.StickyNote"}};
  std::uint32_t folderNid = 0;
  {
    auto store = PstStore::Create(path.string(), "Mail");
    Folder* folder = &store->topFolder().AddSubfolder("Things");
    folderNid = folder->nid();
    for (const auto& [code, cls] : kinds) {
      Item item = folder->AddItem(code);
      item.SetSubject(cls);
      // Only the task is unread, which accounts for the unread count of 1 and the cleared read bit
      // checked below.
      if (code == item_type::kTask) item.SetUnread(true);
      item.Save();
      EXPECT_TRUE(item.saved());
      // An item can be saved once, and after that neither another save nor a change is accepted.
      EXPECT_THROW(item.Save(), PstWriteError);
      EXPECT_THROW(item.SetSubject("again"), PstWriteError);
    }
    EXPECT_THROW(folder->AddItem(6), PstWriteError);
    EXPECT_THROW(folder->AddItem(-1), PstWriteError);

    Item item = folder->AddItem(item_type::kMail);
    // The low 16 bits of a tag give its type, and a value has to fit it. A string can't go into
    // the numeric flags, a number can't go into the subject, and a tag ending in 0003 needs four
    // bytes, so three are refused.
    EXPECT_THROW(item.SetString(tag::kMessageFlags, "x"), PstWriteError);
    EXPECT_THROW(item.SetInt32(tag::kSubject, 1), PstWriteError);
    EXPECT_THROW(item.SetProperty(0x0E070003, Bytes(3)), PstWriteError);
    EXPECT_THROW(item.SetProperty(0x3701000D, Bytes(8)), PstWriteError);
    EXPECT_THROW(item.AddAttachmentFromFile((dir / "missing.bin").string()), PstWriteError);
    // A folder isn't accepted as an attachment, although the path exists.
    EXPECT_THROW(item.AddAttachmentFromFile(dir.path().string()), PstWriteError);
    // A recipient needs at least a name or an address, and the next line shows that the type must
    // be a known one.
    EXPECT_THROW(item.AddRecipient({"", "", recipient_type::kTo}), PstWriteError);
    EXPECT_THROW(item.AddRecipient({"x", "", 9}), PstWriteError);
    // An attachment file that disappears before the save fails the save.
    std::ofstream(dir / "gone.txt") << "soon gone";
    // Adding succeeds because the file exists at this moment. Its content is needed again at the
    // save, so an attached file has to stay in place until then.
    item.AddAttachmentFromFile((dir / "gone.txt").string());
    std::filesystem::remove(dir / "gone.txt");
    EXPECT_THROW(item.Save(), PstWriteError);
    // The mail whose save failed must not be counted: six kinds were saved, and six items remain.
    EXPECT_EQ(folder->itemCount(), 6u);
    EXPECT_EQ(folder->unreadCount(), 1u);
    store->Close();
    // The folder pointer is still valid, but a closed store takes no more items.
    EXPECT_THROW(folder->AddItem(item_type::kMail), PstWriteError);
  }
  EXPECT_EQ(CheckFileStructure(path), "");
  OpenedFile f;
  OpenWithReader(path, f);
  ASSERT_TRUE(f.ok);
  const auto rows = NodeRows(f.source, MakeNid(nid_type::kContentsTable, NidIndex(folderNid)));
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(StringProp(rows[i], tag::kMessageClass), kinds[i].second);
    const auto pc = NodeRows(f.source, IntProp(rows[i], 0x67F20003));
    ASSERT_EQ(pc.size(), 1u);
    ASSERT_NE(FindProp(pc[0], tag::kSubject), nullptr);
    // The subject was set to the class name, so this comparison also shows that each row leads to
    // the right message node.
    EXPECT_EQ(testing::SubjectText(*FindProp(pc[0], tag::kSubject)->data), kinds[i].second);
    EXPECT_EQ(IntProp(pc[0], tag::kMessageFlags) & 1, kinds[i].first == item_type::kTask ? 0u : 1u);
  }
  const auto folderPc = NodeRows(f.source, folderNid);
  EXPECT_EQ(IntProp(folderPc[0], tag::kContentCount), 6u);
  EXPECT_EQ(IntProp(folderPc[0], tag::kContentUnreadCount), 1u);
}

// Subjects are stored with Outlook's prefix marker; the conversation topic is
// the subject without its prefix.
TEST(Store, SubjectsCarryTheirPrefixLength) {
  ScratchDir dir;
  const auto path = dir / "subjects.pst";
  struct Case {
    const char* subject;
    std::uint8_t prefixUnits;  // prefix length in UTF-16 units
    const char* topic;
  };
  // "RE: " is 4 units, and both spaces after "Fwd:" count, which makes 6. Digits before a colon,
  // or four letters as in "ABCD:", don't form a prefix. The Greek prefix is 4 units as well,
  // although its UTF-8 form takes 6 bytes.
  const Case cases[] = {{"RE: Lunch", 4, "Lunch"}, {"Fwd:  x", 6, "x"},    {"10:30 call", 0, "10:30 call"},
                        {"ABCD: y", 0, "ABCD: y"}, {"ΑΠ: Θέμα", 4, "Θέμα"}, {"", 0, ""}};
  std::uint32_t folderNid = 0;
  {
    auto store = PstStore::Create(path.string(), "Mail");
    Folder& folder = store->topFolder().AddSubfolder("Inbox", folder_type::kInbox);
    folderNid = folder.nid();
    for (const Case& c : cases) {
      Item item = folder.AddItem(item_type::kMail);
      item.SetSubject(c.subject);
      item.Save();
    }
    store->Close();
  }
  OpenedFile f;
  OpenWithReader(path, f);
  ASSERT_TRUE(f.ok);
  const auto rows = NodeRows(f.source, MakeNid(nid_type::kContentsTable, NidIndex(folderNid)));
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PropValue* subject = FindProp(rows[i], tag::kSubject);
    ASSERT_NE(subject, nullptr);
    const Bytes& stored = *subject->data;
    // Even the empty subject keeps its two marker units, which are 4 bytes, so the accesses below
    // stay within the data.
    ASSERT_GE(stored.size(), 4u);
    EXPECT_EQ(stored[0], 1);
    // The second unit holds the prefix length plus one, so "RE: Lunch" stores 5 and a subject
    // without a prefix stores 1. Byte 2 is the low byte of that unit.
    EXPECT_EQ(stored[2], cases[i].prefixUnits + 1) << cases[i].subject;
    EXPECT_EQ(testing::SubjectText(stored), cases[i].subject);
    const std::string topic = StringProp(rows[i], tag::kConversationTopic);
    // An empty subject may leave the topic out altogether, so a missing topic counts as an empty
    // one.
    EXPECT_EQ(topic == "<absent>" ? "" : topic, cases[i].topic);
  }
}

// The rows of many mails wait for the close in a nameless temporary file:
// each folder's contents table lists its own mails in the order saved. A
// temporary folder that cannot take the file fails the saves with its cause
// and path, and the store still completes with the mails saved before.
TEST(Store, ContentsRowsOfManyMailsWaitInATemporaryFile) {
  struct Case {
    const char* name;
    bool usableTemporaryFolder;
  };
  for (const Case& c : {Case{"usable", true}, Case{"missing", false}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto path = dir / "many.pst";
    StoreOptions options;
    // The missing folder is never created, so a file can't be opened there, while the store itself
    // still goes to a folder that exists.
    options.temporaryFolder = c.usableTemporaryFolder ? dir.path().string() : (dir / "missing").string();
    std::vector<std::uint32_t> folderNids;
    // One list of expected subjects per folder, in the order of saving, filled only by saves that
    // succeeded.
    std::vector<std::vector<std::string>> saved(3);
    std::string error;
    {
      auto store = PstStore::Create(path.string(), "Mail", options);
      for (int k = 0; k < 3; ++k)
        folderNids.push_back(store->topFolder().AddSubfolder("Folder " + std::to_string(k)).nid());
      for (int i = 0; i < 6000; ++i) {
        // Spreads the mails so that neighbouring ones land in different folders: mail 7 goes to
        // folder 2, mail 8 to folder 0 and mail 9 to folder 1. Rows mixed up between folders would
        // then show in the comparison.
        const std::size_t k = static_cast<std::size_t>(i % 7 == 0 ? 2 : i % 2);
        // The added folders start at child 1, after Deleted Items.
        Item item = store->topFolder().child(k + 1).AddItem(item_type::kMail);
        // The x's at the end vary from 0 to 49, so the rows differ in length, and the number keeps
        // each subject unique.
        const std::string subject = "Mail " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 50), 'x');
        item.SetSubject(subject);
        try {
          item.Save();
          // Reached only if the save didn't throw. After a failure the loop carries on with the
          // next mail, and error keeps the text of the last one.
          saved[k].push_back(subject);
        } catch (const PstFileError& e) {
          error = e.what();
        }
      }
      // This must succeed in both cases: saves that failed earlier don't prevent the store from
      // being completed.
      store->Close();
    }
    // No file is left beside the store.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The one entry is the store itself. In the first case the temporary file was in this same
    // folder, so this also shows that it has left no name behind.
    EXPECT_EQ(entries, 1u);
    if (c.usableTemporaryFolder) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find((dir / "missing").string()), std::string::npos) << error;
      EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
      // At least one save must have failed, or the missing folder was never needed and the case
      // proves nothing.
      EXPECT_LT(saved[0].size() + saved[1].size() + saved[2].size(), 6000u);
    }
    EXPECT_EQ(CheckFileStructure(path), "");
    OpenedFile f;
    OpenWithReader(path, f);
    ASSERT_TRUE(f.ok);
    for (std::size_t k = 0; k < 3; ++k) {
      const auto rows = NodeRows(f.source, MakeNid(nid_type::kContentsTable, NidIndex(folderNids[k])));
      // The sizes are asserted first, because the loop below uses one index for both lists.
      ASSERT_EQ(rows.size(), saved[k].size()) << k;
      for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(testing::SubjectText(*FindProp(rows[i], tag::kSubject)->data), saved[k][i]) << k << " " << i;
    }
  }
}

}  // namespace
}  // namespace kestrova::pstwriter
