// The mail writer component's methods, called late-bound through the
// registry as the saving engine calls them, and the files they write read
// back by the project's reader and by readpst and pffexport.
#include <gtest/gtest.h>

#include <algorithm>

#include "mailwriter/class1.h"
#include "support.h"

namespace kestrova::testing {
namespace {

namespace id = mailwriter::dispid;
using platform::ComponentError;

// Display name handed to CreatePST. It becomes the first part of the folder paths and of the
// directory readpst writes.
const std::string kStore = "Recovered";
// The literal holds two backslashes, so the value is \\Recovered and a folder path reads
// \\Recovered\Inbox.
const std::string kRoot = "\\\\" + kStore;

// Fixture with a started session and an open store. Tests create their folders, save items through
// writer_ and then call Finish, which closes the session before anything reads the file.
class Class1Test : public ::testing::Test {
 protected:
  // The order matters: components must be registered before CreateObject can find the writer, and
  // OutlookStart must precede CreatePST.
  void SetUp() override {
    scratch_.RegisterComponents();
    writer_ = platform::CreateObject(mailwriter::kClass1ProgId);
    Call(writer_, id::kOutlookStart);
    Call(writer_, id::kCreatePST, {pst().string(), kStore});
    // MailSave takes the sender from this file, not from an argument, so it has to exist before
    // the first save.
    WriteFile(header(), "From:Alice Example <alice@example.com>\r\n");
  }

  fs::path pst() const { return scratch_ / "target.pst"; }
  fs::path header() const { return scratch_ / "Temp.eml"; }

  // Takes the path below the root, so "Inbox\Work" becomes \\Recovered\Inbox\Work. Just the last
  // level is created; its parent must exist already.
  void FolderCreate(const std::string& levels) { Call(writer_, id::kFolderCreate, {kRoot + "\\" + levels}); }

  // Arguments of one MailSave call with defaults that save successfully once Inbox exists. A test
  // changes just the fields it is about. The date is day first: 5/3/2010 is 5 March.
  struct Mail {
    std::string folder = "Inbox";
    std::string subject = "Subject";
    std::string to = "Bob <bob@example.com>";
    std::string received = "5/3/2010 14.7.9";
    std::string attachments;
    std::string body = "plain body";
    // 0 stores the body as plain text and 1 as HTML. The 16-bit type is the kind of value the call
    // is given.
    std::int16_t bodyType = 0;
    std::string cc, bcc;
  };
  // An empty headerFile selects the fixture's header, so an empty path cannot be tested through
  // this helper.
  void MailSave(const Mail& m, const std::string& headerFile = "") {
    // Arguments are positional and differ from the field order in Mail: the header file comes
    // fourth, and cc and bcc come last.
    Call(writer_, id::kMailSave,
         {kRoot + "\\" + m.folder, m.subject, m.to, headerFile.empty() ? header().string() : headerFile, m.received,
          m.attachments, m.body, m.bodyType, m.cc, m.bcc});
  }

  // Ends the session, which completes the file, and reads it back.
  std::vector<ReadBackItem> Finish() {
    // Must come before the readers, which need the completed file. Later writer calls that need a
    // session fail.
    Call(writer_, id::kOutlookRelease);
    // EXPECT is used because gtest's ASSERT macros cannot return from a function that has a
    // result.
    EXPECT_TRUE(PffexportReads(pst(), scratch_ / "pffexport"));
    // The returned list is not needed here; the extracted files stay under "readpst", where the
    // attachment checks open them.
    ReadpstFiles(pst(), scratch_ / "readpst");
    return ReadItems(pst());
  }

  // Gives the first match as a reference into items, so the vector must outlive it and subjects
  // should be unique within a test.
  static const ReadBackItem& BySubject(const std::vector<ReadBackItem>& items, const std::string& subject) {
    auto it = std::find_if(items.begin(), items.end(), [&](const ReadBackItem& i) { return i.subject() == subject; });
    if (it == items.end()) throw std::runtime_error("no item with the subject " + subject);
    return *it;
  }

  // Declared before writer_, so it is destroyed after it: the writer is released while the scratch
  // folder still exists.
  ScratchConfig scratch_;
  Object writer_;
};

// Uses no fixture because Class1Test would already have started the session whose absence is
// checked first.
TEST(Class1Session, CallsNeedOutlookStartAndEndAtOutlookRelease) {
  ScratchConfig scratch;
  scratch.RegisterComponents();
  Object writer = platform::CreateObject(mailwriter::kClass1ProgId);
  const Variant path = (scratch / "a.pst").string();
  // A try block instead of EXPECT_THROW, because the message must also name the missing call,
  // OutlookStart.
  try {
    Call(writer, id::kCreatePST, {path, kStore});
    FAIL() << "CreatePST before OutlookStart succeeded";
  } catch (const ComponentError& e) {
    EXPECT_NE(std::string(e.what()).find("OutlookStart"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Call(writer, id::kFolderCreate, {kRoot + "\\Inbox"}), ComponentError);
  // The refused CreatePST must not leave a file behind.
  EXPECT_FALSE(fs::exists(scratch / "a.pst"));

  Call(writer, id::kOutlookStart);
  Call(writer, id::kCreatePST, {path, kStore});
  Call(writer, id::kFolderCreate, {kRoot + "\\Inbox"});
  Call(writer, id::kOutlookRelease);
  // Drafts was never created, so an existing folder cannot be the reason for this failure; the
  // ended session is.
  EXPECT_THROW(Call(writer, id::kFolderCreate, {kRoot + "\\Drafts"}), ComponentError);
  EXPECT_TRUE(PffexportReads(scratch / "a.pst", scratch / "export"));

  // A new session can make the next target with the same display name.
  Call(writer, id::kOutlookStart);
  Call(writer, id::kCreatePST, {(scratch / "b.pst").string(), kStore});
  Call(writer, id::kOutlookRelease);
}

TEST_F(Class1Test, FolderCreateMakesOneLevelAndSkipsDeletedItems) {
  FolderCreate("Inbox");
  FolderCreate("Inbox\\Work");
  FolderCreate("Calendar");
  FolderCreate("Deleted Items");  // the store's own folder stays the only one
  FolderCreate("Deleted Items");
  // Three refusals: an exact duplicate, a duplicate differing in case alone, and a folder whose
  // parent does not exist.
  for (const std::string levels : {"Inbox", "inbox", "Missing\\Sub"}) {
    SCOPED_TRACE(levels);
    EXPECT_THROW(FolderCreate(levels), ComponentError);
  }
  // A path that lacks the \\Recovered root is refused too.
  EXPECT_THROW(Call(writer_, id::kFolderCreate, {std::string("Inbox")}), ComponentError);

  Call(writer_, id::kOutlookRelease);
  // The reader joins levels with "/" and shows the store's root as "Top of Personal Folders".
  // Sorting is harmless here, since count does not depend on order.
  auto folders = ReadFolderPaths(pst());
  std::sort(folders.begin(), folders.end());
  const auto count = [&](const std::string& path) { return std::count(folders.begin(), folders.end(), path); };
  EXPECT_EQ(count("Top of Personal Folders/Inbox"), 1);
  EXPECT_EQ(count("Top of Personal Folders/Inbox/Work"), 1);
  EXPECT_EQ(count("Top of Personal Folders/Calendar"), 1);
  EXPECT_EQ(count("Top of Personal Folders/Deleted Items"), 1);
  EXPECT_EQ(count("Top of Personal Folders/Inbox/inbox"), 0);
}

TEST_F(Class1Test, MailSaveWritesSenderRecipientsDatesBodiesAndAttachments) {
  FolderCreate("Inbox");
  WriteFile(scratch_ / "a.txt", "first attachment");
  // The explicit length 3 keeps the zero byte in the middle; without it the string would end after
  // the first B.
  WriteFile(scratch_ / "b.bin", std::string("B\0B", 3));
  Mail plain;
  plain.subject = "Plain";
  // Each path is followed by a semicolon, the last one included. Two attachments are expected
  // below, so the trailing semicolon must not yield a third, empty one.
  plain.attachments = (scratch_ / "a.txt").string() + ";" + (scratch_ / "b.bin").string() + ";";
  plain.cc = "Carol <carol@example.com>";
  MailSave(plain);
  Mail html;
  html.subject = "Html";
  html.body = "<html><body><p>html body</p></body></html>";
  html.bodyType = 1;
  html.to = "";
  MailSave(html);

  const auto items = Finish();
  ASSERT_EQ(items.size(), 2u);
  const ReadBackItem& p = BySubject(items, "Plain");
  EXPECT_EQ(p.folder, "Inbox");
  EXPECT_EQ(p.mail().senderName, "Alice Example");
  EXPECT_EQ(p.mail().senderAddress, "alice@example.com");
  // The To text is reduced to the name, while the Cc text comes back whole with its address.
  EXPECT_EQ(p.mail().toDisplay, "Bob");
  EXPECT_EQ(p.mail().ccDisplay, "Carol <carol@example.com>");
  EXPECT_EQ(p.mail().plainBody, "plain body");
  EXPECT_FALSE(p.mail().htmlBody);
  // Both dates hold the received time; the message is read and not unsent.
  EXPECT_EQ(FileTimeOf(p.mail().deliveryTime), FileTime(2010, 3, 5, 14, 7, 9));
  EXPECT_EQ(FileTimeOf(p.mail().submitTime), FileTime(2010, 3, 5, 14, 7, 9));
  // The mask keeps bits 0x01 (read) and 0x08 (unsent). Flags of 0x11 would pass, as 0x11 & 0x09 is
  // 0x01; flags of 0x09 would fail.
  EXPECT_EQ(p.mail().messageFlags & 0x09, 0x01);
  ASSERT_EQ(p.record->attachments.size(), 2u);
  std::vector<std::string> names;
  // A missing name becomes an empty string and then shows up as a mismatch in the comparison.
  for (const auto& a : p.record->attachments) names.push_back(a.longFileName.value_or(""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin"}));
  const std::string first = ReadFile(scratch_ / "readpst/Recovered/Inbox/1-a.txt");
  const std::string second = ReadFile(scratch_ / "readpst/Recovered/Inbox/1-b.bin");
  // Compares all 19 bytes, 16 from a.txt and 3 from b.bin, so a copy cut off at the zero byte is
  // noticed.
  EXPECT_EQ(first + second, std::string("first attachment") + std::string("B\0B", 3));

  const ReadBackItem& h = BySubject(items, "Html");
  ASSERT_TRUE(h.mail().htmlBody);
  // The HTML body is read back as a sequence of bytes and turned into a string for the comparison.
  EXPECT_EQ(std::string(h.mail().htmlBody->begin(), h.mail().htmlBody->end()), html.body);
  EXPECT_FALSE(h.mail().plainBody);
  EXPECT_TRUE(h.record->attachments.empty());
  // An empty To must not produce an address. Both an absent and an address-free display text pass.
  EXPECT_FALSE(h.mail().toDisplay.value_or("").find('@') != std::string::npos);
}

// Each case has one fault in an otherwise valid mail, so the exception can be traced to that
// fault.
TEST_F(Class1Test, MailSaveFailsAtTheFirstFailingStepAndTheStoreGoesOn) {
  FolderCreate("Inbox");
  struct Case {
    const char* what;
    Mail mail;
    std::string headerFile;
  };
  Mail base;
  // The order is fixed by the indexes 1 to 3 below, which put the faults into the copies of base.
  std::vector<Case> cases = {{"header file missing", base, (scratch_ / "none.eml").string()},
                             {"no such folder", base, ""},
                             {"received time no date", base, ""},
                             {"attachment missing", base, ""}};
  cases[1].mail.folder = "Outbox";
  // Well formed, but February has no 31st day.
  cases[2].mail.received = "31/2/2010 1.2.3";
  cases[3].mail.attachments = (scratch_ / "gone.pdf").string() + ";";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(MailSave(c.mail, c.headerFile), ComponentError);
  }
  Mail good;
  good.subject = "Good";
  good.received = "";  // no time: no dates rather than a made-up one
  MailSave(good);

  const auto items = Finish();
  // A size of 1 shows that none of the four failed saves left an item, not even the one that
  // failed over its attachment.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].subject(), "Good");
  EXPECT_FALSE(items[0].mail().deliveryTime);
  EXPECT_FALSE(items[0].mail().submitTime);
}

TEST_F(Class1Test, CalendarSaveKeepsStartEndAndMarksWholeDaysOnlyForDatesAlone) {
  FolderCreate("Calendar");
  struct Case {
    const char* subject;
    const char* start;
    const char* end;
    // An expected startTime of 0 marks a case without dates, so 1/1/1601, whose file time is 0,
    // cannot be used as a case here.
    std::uint64_t startTime, endTime;
    bool allDay;
  };
  // Dates without a time mean whole days. An end equal to the start is moved on one day, so OneDay
  // ends on 6 March; Days already ends later and keeps 7 March.
  const Case cases[] = {
      {"Timed", "5/3/2010 14.7.9", "5/3/2010 15.37.9", FileTime(2010, 3, 5, 14, 7, 9), FileTime(2010, 3, 5, 15, 37, 9),
       false},
      {"Days", "5/3/2010", "7/3/2010", FileTime(2010, 3, 5), FileTime(2010, 3, 7), true},
      {"OneDay", "5/3/2010", "5/3/2010", FileTime(2010, 3, 5), FileTime(2010, 3, 6), true},
      {"NoTime", "", "", 0, 0, false},
  };
  for (const Case& c : cases)
    Call(writer_, id::kCalendarSave,
         {kRoot + "\\Calendar", std::string(c.subject), std::string("about ") + c.subject, std::string(c.start),
          std::string(c.end)});
  // Hour 25 makes the start unreadable, which fails the call, whereas the empty texts of NoTime
  // are accepted.
  EXPECT_THROW(Call(writer_, id::kCalendarSave, {kRoot + "\\Calendar", std::string("Bad"), std::string(),
                                                 std::string("5/3/2010 25.0.0"), std::string()}),
               ComponentError);

  const auto items = Finish();
  // Equality also proves that the refused "Bad" appointment was not stored.
  ASSERT_EQ(items.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const ReadBackItem& item = BySubject(items, c.subject);
    EXPECT_EQ(item.record->kind, kKindAppointment);
    EXPECT_EQ(item.mail().plainBody, std::string("about ") + c.subject);
    EXPECT_EQ(item.mail().messageFlags & 0x01, 0) << "unread";
    // Guards the dereferences below. The appointment data may be absent only in the case without
    // dates.
    ASSERT_TRUE(item.record->appointment || !c.startTime);
    if (!c.startTime) {
      EXPECT_FALSE(item.record->appointment && item.record->appointment->startWhole);
      continue;
    }
    EXPECT_EQ(FileTimeOf(item.record->appointment->startWhole), c.startTime);
    EXPECT_EQ(FileTimeOf(item.record->appointment->endWhole), c.endTime);
    EXPECT_EQ(item.record->appointment->allDay.value_or(false), c.allDay);
  }
}

// The two tasks complement each other: one has a body and no sender, the other a sender and no
// body. An empty argument must read back as absent, not as empty text.
TEST_F(Class1Test, TasksJournalAndNotesSetOnlyTheTextsGiven) {
  for (const char* folder : {"Tasks", "Journal", "Notes"}) FolderCreate(folder);
  const std::string tasks = kRoot + "\\Tasks";
  Call(writer_, id::kAdd_task, {tasks, std::string("task body"), std::string(), std::string("No sender")});
  Call(writer_, id::kAdd_task, {tasks, std::string(), std::string("Dan"), std::string("With sender")});
  // An empty folder path fails the call and, by the count of four below, adds no item.
  EXPECT_THROW(Call(writer_, id::kAdd_task, {std::string(), std::string("b"), std::string(), std::string("s")}),
               ComponentError);
  Call(writer_, id::kAdd_journal,
       {kRoot + "\\Journal", std::string("call notes"), std::string("Eve"), std::string("Phone call")});
  Call(writer_, id::kAdd_notes, {kRoot + "\\Notes", std::string("sticky text")});

  const auto items = Finish();
  ASSERT_EQ(items.size(), 4u);
  const ReadBackItem& noSender = BySubject(items, "No sender");
  EXPECT_EQ(noSender.record->classText, "IPM.Task");
  EXPECT_FALSE(noSender.mail().senderName);
  EXPECT_EQ(noSender.mail().plainBody, "task body");
  const ReadBackItem& withSender = BySubject(items, "With sender");
  EXPECT_EQ(withSender.mail().senderName, "Dan");
  EXPECT_FALSE(withSender.mail().plainBody);
  const ReadBackItem& journal = BySubject(items, "Phone call");
  EXPECT_EQ(journal.record->classText, "IPM.Activity");
  EXPECT_EQ(journal.folder, "Journal");
  EXPECT_EQ(journal.mail().senderName, "Eve");
  // Add_notes takes no subject, and the other three items have one, so the empty subject finds the
  // note.
  const ReadBackItem& note = BySubject(items, "");
  EXPECT_EQ(note.record->classText, "IPM.StickyNote");
  EXPECT_EQ(note.mail().plainBody, "sticky text");
}

}  // namespace
}  // namespace kestrova::testing
