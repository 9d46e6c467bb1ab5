// The PST writer's session component: contact puts by dispatch id as the
// contact writer makes them, members by name, and failures. The session
// component and the mail writer component share the process's open stores.
#include <gtest/gtest.h>

#include <algorithm>

#include "mailwriter/class1.h"
#include "pstsession/session_objects.h"
#include "support.h"

namespace kestrova::testing {
namespace {

namespace mw = mailwriter::dispid;
namespace ps = pstsession::dispid;
using platform::ComponentError;

const std::string kStore = "Recovered";
// Reads \\Recovered. Both components accept paths under this root because they work on the same
// open store.
const std::string kRoot = "\\\\" + kStore;

// The mail writer opens the store and makes the folders; the tests then reach that store through
// separate session objects.
class PstSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.RegisterComponents();
    writer_ = platform::CreateObject(mailwriter::kClass1ProgId);
    Call(writer_, mw::kOutlookStart);
    Call(writer_, mw::kCreatePST, {pst().string(), kStore});
    for (const char* folder : {"Contacts", "Inbox"}) Call(writer_, mw::kFolderCreate, {kRoot + "\\" + folder});
  }

  fs::path pst() const { return scratch_ / "target.pst"; }

  // A logged-on session, as the contact writer makes one per contact.
  static Object LoggedOnSession() {
    Object session = platform::CreateObject(pstsession::kPstSessionProgId);
    // Logon is given six empty arguments here, while the test by name passes none; both forms must
    // be accepted.
    Call(session, ps::kLogon, std::vector<Variant>(6));
    return session;
  }

  // Destroyed last, after the writer has been released.
  ScratchConfig scratch_;
  Object writer_;
};

TEST_F(PstSessionTest, ContactPutsByDispatchIdAndTheStoreStaysOpenForTheWriter) {
  // One property assignment: the dispatch id of the contact member and the value put into it.
  struct Put {
    std::int32_t id;
    Variant value;
  };
  // The order of puts is part of the test. 0x6004000C is put twice, and so is 0x6004004D, where
  // "Frank" is replaced by "Franklin"; the last value must be the one stored.
  const std::vector<std::vector<Put>> contacts = {
      {{0x6004004D, std::string("Frank")},
       {0x60040083, std::string("Miller")},
       {0x6004004B, std::string("Frank Miller")},
       {0x6004000C, std::string("named 801B text")},
       {0x0B, std::string("met at the fair")},
       {0x6004000C, std::string("1 Main St, Springfield")},  // the postal address: the later put wins
       {0x60040054, std::int32_t(2)},
       {0x60040035, std::string("frank@example.com")},
       {0x6004004D, std::string("Franklin")}},
      {{0x6004004B, std::string("No Gender")}, {0x6004002D, std::string("Acme")}},
  };
  // Session, folder, items and contact are new in each round and released at its end, after Save.
  // This must not close the store that the writer opened.
  for (const auto& puts : contacts) {
    Object session = LoggedOnSession();
    Object folder = CallObject(session, ps::kGetFolderFromPath, {kRoot + "\\Contacts"});
    Object items = CallObject(folder, ps::kItems);
    // Type 2 asks for a contact; the appointment in the next test uses 1.
    Object contact = CallObject(items, ps::kItemsAdd, {std::int32_t(2)});
    for (const Put& put : puts) Call(contact, put.id, {put.value});
    Call(contact, ps::kSave);
  }
  // The contact sessions have ended; the writer's store is still open.
  WriteFile(scratch_ / "Temp.eml", "From:UnKnown\r\n");
  // Succeeds only if the store outlived the contact sessions.
  Call(writer_, mw::kMailSave,
       {kRoot + "\\Inbox", std::string("After contacts"), std::string("Bob"), (scratch_ / "Temp.eml").string(), std::string(),
        std::string(), std::string("body"), std::int16_t(0), std::string(), std::string()});
  Call(writer_, mw::kOutlookRelease);

  EXPECT_TRUE(PffexportReads(pst(), scratch_ / "pffexport"));
  const auto files = ReadpstFiles(pst(), scratch_ / "readpst");
  // Checked first because at() would throw on a missing key.
  ASSERT_TRUE(files.count("Recovered/Contacts/1"));
  // The N line of a vCard puts the surname before the given name; it must show the later put,
  // Franklin.
  EXPECT_NE(files.at("Recovered/Contacts/1").find("N:Miller;Franklin"), std::string::npos);

  const auto items = ReadItems(pst());
  // Two contacts and one mail. The checks below go by index, so they rely on the contacts coming
  // back first and in the order they were saved.
  ASSERT_EQ(items.size(), 3u);
  const ItemRecord& frank = *items[0].record;
  EXPECT_EQ(items[0].folder, "Contacts");
  EXPECT_EQ(frank.classText, "IPM.Contact");
  ASSERT_TRUE(frank.contact);
  EXPECT_EQ(frank.displayName, "Frank Miller");
  EXPECT_EQ(frank.contact->givenName, "Franklin");
  EXPECT_EQ(frank.contact->surname, "Miller");
  EXPECT_EQ(frank.contact->named801B, "1 Main St, Springfield");
  EXPECT_EQ(frank.contact->gender, 2);
  EXPECT_EQ(frank.contact->emailAddress, "frank@example.com");
  EXPECT_EQ(frank.mail->plainBody, "met at the fair");
  ASSERT_TRUE(items[1].record->contact);
  EXPECT_EQ(items[1].record->contact->company, "Acme");
  // The second contact was given no gender, so the field must be absent and not merely 0.
  EXPECT_FALSE(items[1].record->contact->gender);
  EXPECT_EQ(items[2].subject(), "After contacts");
}

// Same objects as above, but reached by member names, which are resolved at the time of the call.
TEST_F(PstSessionTest, MembersByNameAddFoldersAndItems) {
  Object session = platform::CreateObject(pstsession::kPstSessionProgId);
  session->InvokeByName("Logon", {});
  // InvokeByName takes pointers to its arguments, so each value needs a named variable that lives
  // through the call.
  Variant path = kRoot;
  Object top = platform::AsObject(session->InvokeByName("GetFolderFromPath", {&path}));
  Object folders = platform::AsObject(top->InvokeByName("Folders", {}));
  // 9 is the code the folder-type table gives for Calendar; here it is passed for a folder whose
  // name is not in that table.
  Variant name = std::string("Plans"), code = std::int32_t(9);
  Object plans = platform::AsObject(folders->InvokeByName("Add", {&name, &code}));
  EXPECT_EQ(platform::AsString(plans->InvokeByName("Name", {})), "Plans");
  EXPECT_THROW(folders->InvokeByName("Add", {&name, &code}), ComponentError);  // exists already

  Object items = platform::AsObject(plans->InvokeByName("Items", {}));
  Variant appointmentType = std::int32_t(1);
  Object meeting = platform::AsObject(items->InvokeByName("Add", {&appointmentType}));
  // No end is put, just a start and the all-day mark, so the end has to be derived when the item
  // is stored.
  Variant unread = true, subject = std::string("Review"), body = std::string("agenda"),
          start = std::string("5/3/2010"), allDay = true, sender = std::string("Gus");
  meeting->InvokeByName("UnRead", {&unread});
  meeting->InvokeByName("Subject", {&subject});
  meeting->InvokeByName("body", {&body});
  meeting->InvokeByName("Start", {&start});
  meeting->InvokeByName("AllDayEvent", {&allDay});
  meeting->InvokeByName("SenderName", {&sender});
  meeting->InvokeByName("Save", {});
  // The objects are given up from the innermost to the session, all before the writer's release
  // completes the file.
  meeting.reset();
  items.reset();
  plans.reset();
  folders.reset();
  top.reset();
  session.reset();
  Call(writer_, mw::kOutlookRelease);

  const auto read = ReadItems(pst());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].folder, "Plans");
  EXPECT_EQ(read[0].subject(), "Review");
  EXPECT_EQ(read[0].mail().plainBody, "agenda");
  EXPECT_EQ(read[0].mail().senderName, "Gus");
  // UnRead was put as true, so the read bit 0x01 must be clear.
  EXPECT_EQ(read[0].mail().messageFlags & 0x01, 0);
  ASSERT_TRUE(read[0].record->appointment);
  EXPECT_EQ(FileTimeOf(read[0].record->appointment->startWhole), FileTime(2010, 3, 5));
  // One whole day from the start on 5 March gives an end on 6 March.
  EXPECT_EQ(FileTimeOf(read[0].record->appointment->endWhole), FileTime(2010, 3, 6));
  EXPECT_EQ(read[0].record->appointment->allDay, true);
}

TEST_F(PstSessionTest, FailedCallsArriveAsComponentErrors) {
  // Never logged on, so even the path of an existing folder must be refused.
  Object notLoggedOn = platform::CreateObject(pstsession::kPstSessionProgId);
  EXPECT_THROW(Call(notLoggedOn, ps::kGetFolderFromPath, {kRoot + "\\Contacts"}), ComponentError);

  Object session = LoggedOnSession();
  EXPECT_THROW(Call(session, ps::kGetFolderFromPath, {kRoot + "\\Nowhere"}), ComponentError);
  EXPECT_THROW(Call(session, ps::kGetFolderFromPath, {std::string("\\\\Other store")}), ComponentError);
  // Looking up an unknown name throws; it does not return a special id.
  EXPECT_THROW(session->IdOfName("LogOff"), ComponentError);

  Object items = CallObject(CallObject(session, ps::kGetFolderFromPath, {kRoot + "\\Contacts"}), ps::kItems);
  EXPECT_THROW(Call(items, ps::kItemsAdd, {std::int32_t(7)}), ComponentError);
  Object contact = CallObject(items, ps::kItemsAdd, {std::int32_t(2)});
  // Three bad puts: an unknown id, text where the gender needs a number, and text that is no date.
  EXPECT_THROW(Call(contact, 0x60040001, {std::string("no such field")}), ComponentError);
  EXPECT_THROW(Call(contact, 0x60040054, {std::string("male")}), ComponentError);
  EXPECT_THROW(Call(contact, 0x60060003, {std::string("not a date")}), ComponentError);
  // Works despite the failed puts, so a refused value does not spoil the item.
  Call(contact, ps::kSave);
  // Save ends the item's use: a later put and a second Save both fail.
  EXPECT_THROW(Call(contact, 0x6004004D, {std::string("late")}), ComponentError);
  EXPECT_THROW(Call(contact, ps::kSave), ComponentError);
}

}  // namespace
}  // namespace kestrova::testing
