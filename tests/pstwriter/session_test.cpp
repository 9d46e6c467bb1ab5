/*
 * Checks how sessions share open stores: a store added by one session can be found by name or path
 * from another, and its file is completed when the last session ends or when someone closes it.
 * The tests nest short sessions inside a long one, close stores explicitly, directly and in the
 * background, and run several threads against the shared set of stores. Files are examined only
 * after the session scope, close call or future that completes them, since an open store isn't a
 * finished file yet. Bad calls must raise PstWriteError and leave the set as it was.
 */
#include "pstwriter/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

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

// Reads a folder's mail count from the finished file. Failures give 0xFFFFFFFF, so they can't be
// mistaken for an empty folder's 0. Only the two low bytes are combined, which is enough for
// counts up to 65535.
std::uint32_t ContentCount(const std::filesystem::path& file, std::uint32_t folderNid) {
  OpenedFile f;
  OpenWithReader(file, f);
  if (!f.ok) return 0xFFFFFFFF;
  const auto rows = NodeRows(f.source, folderNid);
  if (rows.empty()) return 0xFFFFFFFF;
  const PropValue* v = FindProp(rows[0], tag::kContentCount);
  if (!v || !v->data || v->data->size() < 4) return 0xFFFFFFFF;
  return (*v->data)[0] | (*v->data)[1] << 8;
}

// The contact writer's pattern: one long session adds the store and folders,
// a fresh session per contact finds the folder by path and saves into it.
TEST(Session, SessionsShareStoresAndTheLastOneToEndCompletesTheFile) {
  ScratchDir dir;
  const auto path = dir / "shared.pst";
  std::uint32_t contactsNid = 0;
  {
    // This session is the last one to end, at the closing brace of the block, and that completes
    // the file. The checks on the file therefore stand after the block.
    Session component;
    component.Logon();
    PstStore& store = component.AddPstStore(path.string(), store_format::kUnicodePst, "Recovered Mail");
    Folder& contacts = component.FolderFromPath("\\\\Recovered Mail").AddSubfolder("Contacts", folder_type::kContacts);
    contactsNid = contacts.nid();
    for (int i = 0; i < 3; ++i) {
      // Lives for one round of the loop. Its end must not complete the store, because the outer
      // session is still logged on.
      Session perContact;
      perContact.Logon();
      // The store name is written in lower case here, so the lookup has to ignore the case of
      // ASCII letters.
      Item contact = perContact.FolderFromPath("\\\\recovered mail\\Contacts").AddItem(item_type::kContact);
      contact.SetSubject("Contact " + std::to_string(i));
      contact.Save();
    }
    // The per-contact sessions have ended; the store is still open.
    EXPECT_FALSE(store.closed());
    EXPECT_EQ(component.OpenStoreNames(), std::vector<std::string>{"Recovered Mail"});
    // Adding a folder now shows that the store can still be written after the short sessions have
    // gone.
    component.FolderFromPath("\\\\Recovered Mail\\Contacts").AddSubfolder("Later");
  }
  EXPECT_EQ(CheckFileStructure(path), "");
  EXPECT_EQ(ContentCount(path, contactsNid), 3u);

  // With no session left, the shared set must be empty. Looking up an unknown store by name gives
  // null, while looking up a path throws.
  Session after;
  after.Logon();
  EXPECT_TRUE(after.OpenStoreNames().empty());
  EXPECT_EQ(after.FindStore("Recovered Mail"), nullptr);
}

TEST(Session, CallsFailWithClearErrors) {
  ScratchDir dir;
  Session s;
  EXPECT_THROW(s.AddPstStore((dir / "a.pst").string(), 1, "A"), PstWriteError);  // not logged on
  EXPECT_THROW(s.FolderFromPath("\\\\A"), PstWriteError);
  s.Logon();
  // Store A and its Inbox give the cases below something to collide with and a valid start for the
  // broken paths.
  s.AddPstStore((dir / "a.pst").string(), store_format::kUnicodePst, "A");
  s.FolderFromPath("\\\\A").AddSubfolder("Inbox", folder_type::kInbox);

  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // The cases run in turn on one session, so each failure has to leave it usable for the next. "a"
  // collides with "A" because case is ignored, and the path with "." in it must be recognised as
  // the same file as a.pst.
  const Case cases[] = {
      {"format code 2", [&] { s.AddPstStore((dir / "b.pst").string(), 2, "B"); }},
      {"format code 0", [&] { s.AddPstStore((dir / "b.pst").string(), 0, "B"); }},
      {"empty display name", [&] { s.AddPstStore((dir / "b.pst").string(), 1, ""); }},
      {"backslash in name", [&] { s.AddPstStore((dir / "b.pst").string(), 1, "B\\C"); }},
      {"display name taken", [&] { s.AddPstStore((dir / "b.pst").string(), 1, "a"); }},
      {"file taken", [&] { s.AddPstStore((dir / "." / "a.pst").string(), 1, "B"); }},
      {"unwritable path", [&] { s.AddPstStore((dir / "no" / "such" / "b.pst").string(), 1, "B"); }},
      {"no store", [&] { s.FolderFromPath("\\\\Nobody\\Inbox"); }},
      {"no folder", [&] { s.FolderFromPath("\\\\A\\Outbox"); }},
      {"no folder deeper", [&] { s.FolderFromPath("\\\\A\\Inbox\\Sub"); }},
      {"empty level", [&] { s.FolderFromPath("\\\\A\\\\Inbox"); }},
      {"one backslash", [&] { s.FolderFromPath("\\A\\Inbox"); }},
      {"empty path", [&] { s.FolderFromPath(""); }},
      {"close unknown store", [&] { s.CloseStore("B"); }},
  };
  for (const Case& c : cases) EXPECT_THROW(c.call(), PstWriteError) << c.what;
  // None of the failed calls may leave a store behind, not even those refused because of their
  // file.
  EXPECT_EQ(s.OpenStoreNames(), std::vector<std::string>{"A"});
  s.End();
  EXPECT_FALSE(s.loggedOn());
  EXPECT_EQ(CheckFileStructure(dir / "a.pst"), "");
}

TEST(Session, AnExplicitCloseCompletesTheStoreForEverySession) {
  ScratchDir dir;
  Session owner, other;
  owner.Logon();
  other.Logon();
  owner.AddPstStore((dir / "x.pst").string(), 1, "X");
  Folder& top = other.FolderFromPath("\\\\X");
  // The session that closes the store isn't the one that added it, and the close still takes
  // effect for both.
  other.CloseStore("X");
  EXPECT_EQ(CheckFileStructure(dir / "x.pst"), "");
  EXPECT_THROW(top.AddSubfolder("Too late"), PstWriteError);  // the folder object stays valid, the store is closed
  EXPECT_THROW(owner.FolderFromPath("\\\\X"), PstWriteError);
  // The name is free again, for a new file.
  owner.AddPstStore((dir / "x2.pst").string(), 1, "X");
  // A store closed through the store itself leaves the set too.
  owner.FindStore("X")->Close();
  // Closing through the store object bypasses the session, yet the name must disappear from the
  // set all the same.
  EXPECT_TRUE(owner.OpenStoreNames().empty());
  owner.End();
  other.End();
}

// A store completed in the background while the next one is written: both
// files complete; a completion that fails (its final name taken meanwhile)
// reports it when asked.
TEST(Session, AStoreCompletedInTheBackgroundLeavesTheNextOneToBeWritten) {
  ScratchDir dir;
  Session s;
  s.Logon();
  // Returns with the store still open, so the caller chooses how to close it.
  auto write = [&](const std::string& name, int mails) {
    Folder& inbox = s.AddPstStore((dir / (name + ".pst")).string(), 1, name).topFolder().AddSubfolder("Inbox");
    for (int i = 0; i < mails; ++i) {
      Item mail = inbox.AddItem(item_type::kMail);
      mail.SetSubject(name + " " + std::to_string(i));
      mail.SetBody(std::string(5000, 'x'));
      mail.Save();
    }
  };
  write("First", 300);
  std::shared_future<void> first = s.CloseStoreInBackground("First");
  // The name leaves the set as soon as the background close is requested, whether or not the file
  // is finished.
  EXPECT_TRUE(s.OpenStoreNames().empty());
  write("Second", 300);
  s.CloseStore("Second");
  // Waits for the background work and rethrows its error, if there is one. The file of the first
  // store can't be examined before this.
  EXPECT_NO_THROW(first.get());
  for (const char* name : {"First", "Second"}) {
    const auto path = dir / (std::string(name) + ".pst");
    EXPECT_EQ(CheckFileStructure(path), "") << name;
    testing::OpenedFile f;
    testing::OpenWithReader(path, f);
    ASSERT_TRUE(f.ok);
    int messages = 0;
    // The low five bits of a node id are its type, and 0x04 is a message: 0x200024 & 0x1F gives 4.
    // The comparison adds 1 or 0.
    ForEachNode(f.source, [&](const NodeEntry& n, int) { messages += (n.id & 0x1F) == 0x04; });
    EXPECT_EQ(messages, 300) << name;
  }

  write("Third", 10);
  // The name was free when the store was added and is taken only now, so the clash can't show
  // before the completion.
  std::ofstream(dir / "Third.pst") << "keep me";
  std::shared_future<void> third = s.CloseStoreInBackground("Third");
  try {
    third.get();
    ADD_FAILURE() << "completed over an existing file";
  } catch (const PstFileError& e) {
    EXPECT_EQ(e.error(), EEXIST);
  }
  // After the failed completion, the written data must still be there under its .part name.
  EXPECT_TRUE(std::filesystem::exists(dir / "Third.pst.part"));
  s.End();
}

TEST(Session, ThreadsAddAndFindStoresAtTheSameTime) {
  ScratchDir dir;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        const std::string name = "Store " + std::to_string(t);
        Session s;
        s.Logon();
        s.AddPstStore((dir / (name + ".pst")).string(), 1, name).topFolder().AddSubfolder("Inbox");
        for (int i = 0; i < 20; ++i) {
          Session perItem;
          perItem.Logon();
          Item mail = perItem.FolderFromPath("\\\\" + name + "\\Inbox").AddItem(item_type::kMail);
          mail.SetSubject("Mail " + std::to_string(i));
          mail.Save();
          perItem.OpenStoreNames();  // reads the set while other threads change it
        }
      } catch (const PstWriteError&) {
        // An exception must not leave a thread function, as that would end the whole process, so a
        // failure is noted here and reported by the main thread.
        failures[t]++;
      }
    });
  }
  // Once joined, each thread has also ended its outer session, so the files are complete and can
  // be checked.
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(CheckFileStructure(dir / ("Store " + std::to_string(t) + ".pst")), "") << t;
  }
}

}  // namespace
}  // namespace kestrova::pstwriter
