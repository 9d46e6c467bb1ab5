// One file with nested folders, a few hundred mails, Unicode subjects, a long
// body, attachments and recipients, read back by the project's reader and by
// two independent readers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pstwriter/store.h"
#include "pstwriter/tags.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::FindProp;
using testing::NodeRows;
using testing::OpenedFile;
using testing::OpenWithReader;
using testing::RunCommand;
using testing::ScratchDir;
using testing::Utf16ToUtf8;

// The count is a multiple of 3, so marking the mails 0, 3, 6 and so on as unread gives exactly 300
// / 3 = 100. With 301 mails, mail 300 would be unread too, making 101, while the division used in
// the check still gives 100.
constexpr int kInboxMails = 300;
const char* const kGreek = "Καλημέρα κόσμε — δοκιμή";
const char* const kChinese = "你好，世界：測試郵件";

// Subjects must differ from mail to mail, because the checks of the exported files find a mail by
// its subject. Mails 0 and 1 bring the non-ASCII text.
std::string SubjectOf(int i) {
  if (i == 0) return kGreek;
  if (i == 1) return kChinese;
  return "Message " + std::to_string(i);
}
std::string LongBody() {
  std::string body;
  for (int line = 0; body.size() < 20000; ++line) body += "Line " + std::to_string(line) + " of a long body.\r\n";
  return body + "END-OF-LONG-BODY";
}
std::string BodyOf(int i) { return i == 2 ? LongBody() : "Body of message " + std::to_string(i) + "."; }
// The generator starts from a fixed seed and relies on unsigned 32-bit wrap-around, so every call
// returns the same 102400 bytes. The tests call it again for the expected content instead of
// keeping a copy.
Bytes AttachmentBytes() {
  Bytes data(100 * 1024);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  return data;
}

// Binary mode keeps CR LF pairs as they are, which the comparison of the long body needs. A file
// that can't be opened reads as an empty string, so a missing export shows up as a failed
// comparison.
std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The store is written once for the whole suite and closed before the first test. The tests only
// read it and put their exports beside it in the scratch folder, so they can run in any order or
// alone.
class RoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    path_ = (*dir_ / "roundtrip.pst");
    const Bytes attachment = AttachmentBytes();
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before a mail attaches it.
    std::ofstream((*dir_ / "report.pdf"), std::ios::binary)
        .write(reinterpret_cast<const char*>(attachment.data()), static_cast<std::streamsize>(attachment.size()));
    std::ofstream(*dir_ / "note.txt") << "a small note";

    auto store = PstStore::Create(path_.string(), "Recovered");
    Folder& inbox = store->topFolder().AddSubfolder("Inbox", folder_type::kInbox);
    // The chain is built level by level, and the deepest folder is then fetched by its path, so
    // the set-up also exercises the path lookup over three levels.
    store->topFolder().AddSubfolder("Archive").AddSubfolder("2023").AddSubfolder("Q1");
    Folder& q1 = store->FolderFromPath("\\\\Recovered\\Archive\\2023\\Q1");
    // Node ids are plain numbers that outlive the store object, so the tests can find these
    // folders again in the finished file.
    inboxNid_ = inbox.nid();
    q1Nid_ = q1.nid();
    for (int i = 0; i < kInboxMails; ++i) {
      Item mail = inbox.AddItem(item_type::kMail);
      mail.SetSubject(SubjectOf(i));
      mail.SetBody(BodyOf(i));
      mail.SetSender("Alice Example", "alice@example.com");
      mail.AddRecipient({"Bob Builder <bob@example.com>", "", recipient_type::kTo});
      mail.AddRecipient({.name = "carol@example.com", .address = "", .type = recipient_type::kCc});
      mail.SetDeliveryTime(FileTimeFromUnixSeconds(1700000000 + i));
      mail.SetSubmitTime(FileTimeFromUnixSeconds(1700000000 + i - 60));
      // Mails that don't get this call are expected to come out as read.
      if (i % 3 == 0) mail.SetUnread(true);
      // Mail 3 alone has attachments, and the order of the two calls matters: the tests expect
      // report.pdf first and note.txt second.
      if (i == 3) {
        mail.AddAttachmentFromFile((*dir_ / "report.pdf").string());
        mail.AddAttachmentFromFile((*dir_ / "note.txt").string());
      }
      if (i == 4) mail.SetHtmlBody("<html><body><p>HTML body</p></body></html>");
      mail.Save();
    }
    Item old = q1.AddItem(item_type::kMail);
    old.SetSubject("Filed away");
    old.SetSender("Dave", "dave@example.com");
    old.Save();
    // The readers open the finished file by its path, so the store has to be closed before any
    // test runs.
    store->Close();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Google Test makes a new fixture object for each test, and the suite set-up is a static
  // function, so whatever the tests share has to be static.
  static ScratchDir* dir_;
  static std::filesystem::path path_;
  static std::uint32_t inboxNid_, q1Nid_;
};
ScratchDir* RoundTrip::dir_ = nullptr;
std::filesystem::path RoundTrip::path_;
std::uint32_t RoundTrip::inboxNid_ = 0;
std::uint32_t RoundTrip::q1Nid_ = 0;

// Builds the number from little-endian bytes, so 2C 01 00 00 gives 300. A value shorter than four
// bytes is filled up with zeros, and a missing one gives 0xDEADBEEF, which none of the expected
// values equals.
std::uint32_t U32(const PropValue* v) {
  if (!v || !v->data) return 0xDEADBEEF;
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < 4 && i < v->data->size(); ++i) x |= std::uint32_t{(*v->data)[i]} << (8 * i);
  return x;
}
// A missing property gives "<absent>", which keeps it apart from a property that is present but
// empty.
std::string Text(const PropValue* v) { return v && v->data ? Utf16ToUtf8(*v->data) : "<absent>"; }
// Subjects carry a marker in front of their text, so they go through SubjectText rather than the
// plain conversion.
std::string Subject(const PropValue* v) { return v && v->data ? testing::SubjectText(*v->data) : "<absent>"; }

TEST_F(RoundTrip, OwnReaderSeesFoldersItemsPropertiesAndAttachments) {
  EXPECT_EQ(testing::CheckFileStructure(path_), "");
  OpenedFile f;
  OpenWithReader(path_, f);
  ASSERT_TRUE(f.ok);

  // Folder chain and counts.
  const NodeEntry* q1 = FindNode(f.source, q1Nid_);
  ASSERT_NE(q1, nullptr);
  // From Q1 the parents are 2023 and then Archive, whose own parent must be 0x8022, the top
  // folder's node. Each pointer is asserted before the next step follows it.
  ASSERT_NE(q1->parent, nullptr);
  ASSERT_NE(q1->parent->parent, nullptr);
  EXPECT_EQ(q1->parent->parent->parentId, 0x8022u);
  const auto inboxPc = NodeRows(f.source, inboxNid_);
  EXPECT_EQ(U32(FindProp(inboxPc[0], tag::kContentCount)), static_cast<std::uint32_t>(kInboxMails));
  EXPECT_EQ(U32(FindProp(inboxPc[0], tag::kContentUnreadCount)), static_cast<std::uint32_t>(kInboxMails / 3));

  // A folder's contents table has the same index as the folder and differs only in the node type,
  // so its id can be derived from the folder's. The loop below also relies on the rows being in
  // the order of saving, with row i for mail i.
  const auto rows = NodeRows(f.source, MakeNid(nid_type::kContentsTable, NidIndex(inboxNid_)));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kInboxMails));
  for (int i = 0; i < kInboxMails; ++i) {
    ASSERT_EQ(Subject(FindProp(rows[i], tag::kSubject)), SubjectOf(i)) << i;
    EXPECT_EQ(Text(FindProp(rows[i], tag::kSentRepresentingName)), "Alice Example");
    // Bit 0 means read, so it must be clear for the mails set to unread: 0 for mail 3, 1 for mail
    // 4.
    EXPECT_EQ(U32(FindProp(rows[i], tag::kMessageFlags)) & 1, i % 3 == 0 ? 0u : 1u);
  }

  for (int i : {0, 1, 2, 3, 4}) {
    // This column of a contents row holds the node id of the message itself, which leads from the
    // table to the full set of properties.
    const std::uint32_t nid = U32(FindProp(rows[i], 0x67F20003));
    const auto pc = NodeRows(f.source, nid);
    ASSERT_EQ(pc.size(), 1u);
    EXPECT_EQ(Subject(FindProp(pc[0], tag::kSubject)), SubjectOf(i));
    // None of these subjects has a reply prefix, so the topic equals the whole subject. That
    // includes the Chinese one, whose full-width colon must not be taken for the end of a prefix.
    EXPECT_EQ(Text(FindProp(pc[0], tag::kConversationTopic)), SubjectOf(i));
    // Mail 4 was given an HTML body after its plain one, and the plain text must still be there.
    EXPECT_EQ(Text(FindProp(pc[0], tag::kBody)), BodyOf(i));
    EXPECT_EQ(Text(FindProp(pc[0], tag::kSenderEmailAddress)), "alice@example.com");
    EXPECT_EQ(Text(FindProp(pc[0], tag::kDisplayTo)), "Bob Builder");
    EXPECT_EQ(Text(FindProp(pc[0], tag::kDisplayCc)), "carol@example.com");
    // Bit 0x10 goes with attachments, so only mail 3 may have it.
    EXPECT_EQ(U32(FindProp(pc[0], tag::kMessageFlags)) & 0x10, i == 3 ? 0x10u : 0u);

    const SubnodeList subnodes = testing::NodeSubnodes(f.source, nid);
    const SubnodeRef* recipients = FindSubnode(subnodes, 0x692);
    ASSERT_NE(recipients, nullptr);
    const SubnodeList recipientSubnodes = SubnodesOf(f.source, *recipients);
    auto recipientRows = ReadProperties(f.source, recipients->block->id, &recipientSubnodes);
    // ReadProperties hands these rows back in the opposite order to the one they were added in.
    // After the turn, row 0 is Bob, the first recipient added, and row 1 is Carol.
    std::reverse(recipientRows.begin(), recipientRows.end());
    ASSERT_EQ(recipientRows.size(), 2u);
    EXPECT_EQ(Text(FindProp(recipientRows[0], tag::kDisplayName)), "Bob Builder");
    EXPECT_EQ(Text(FindProp(recipientRows[0], tag::kEmailAddress)), "bob@example.com");
    EXPECT_EQ(U32(FindProp(recipientRows[0], tag::kRecipientType)), 1u);
    EXPECT_EQ(U32(FindProp(recipientRows[1], tag::kRecipientType)), 2u);

    // A mail without attachments must have no attachment table at all, not an empty one.
    const SubnodeRef* attachments = FindSubnode(subnodes, 0x671);
    if (i != 3) {
      EXPECT_EQ(attachments, nullptr);
      continue;
    }
    ASSERT_NE(attachments, nullptr);
    const SubnodeList attachmentTableSubnodes = SubnodesOf(f.source, *attachments);
    auto attachmentRows = ReadProperties(f.source, attachments->block->id, &attachmentTableSubnodes);
    std::reverse(attachmentRows.begin(), attachmentRows.end());
    ASSERT_EQ(attachmentRows.size(), 2u);
    const std::pair<std::string, Bytes> expected[] = {
        {"report.pdf", AttachmentBytes()}, {"note.txt", Bytes{'a', ' ', 's', 'm', 'a', 'l', 'l', ' ', 'n', 'o', 't', 'e'}}};
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(Text(FindProp(attachmentRows[k], tag::kAttachFilename)), expected[k].first);
      // Here the row's id names a subnode of the message, so it is looked up in the message's own
      // subnode list and not among the nodes of the file.
      const SubnodeRef* attachment = FindSubnode(subnodes, U32(FindProp(attachmentRows[k], 0x67F20003)));
      ASSERT_NE(attachment, nullptr);
      // A value too large for the property heap, such as the 102400 bytes of report.pdf, lies in
      // the attachment's own subnodes, so their list has to be passed along.
      const SubnodeList own = SubnodesOf(f.source, *attachment);
      const auto props = ReadProperties(f.source, attachment->block->id, &own);
      ASSERT_EQ(props.size(), 1u);
      const PropValue* data = FindProp(props[0], tag::kAttachDataBinary);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(*data->data, expected[k].second);
      EXPECT_EQ(U32(FindProp(props[0], tag::kAttachSize)), expected[k].second.size());
      EXPECT_EQ(U32(FindProp(props[0], tag::kAttachMethod)), 1u);
      EXPECT_EQ(Text(FindProp(props[0], tag::kAttachMimeTag)), k == 0 ? "application/pdf" : "text/plain");
      EXPECT_EQ(Text(FindProp(props[0], tag::kAttachExtension)), k == 0 ? ".pdf" : ".txt");
    }
  }
}

// "=?utf-8?B?...?=" words of a header, decoded; anything else as it is.
std::string DecodeHeader(const std::string& value) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string prefix = "=?utf-8?B?";
  if (value.rfind(prefix, 0) != 0) return value;
  const auto end = value.find("?=", prefix.size());
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = prefix.size(); i < end; ++i) {
    const auto pos = kAlphabet.find(value[i]);
    // Skips the "=" padding, which isn't in the alphabet.
    if (pos == std::string::npos) continue;
    bits = bits << 6 | static_cast<std::uint32_t>(pos);
    // Each character adds 6 bits, and a byte is taken off the top as soon as 8 are waiting. For
    // "SGk=", S and G make 12 bits, which give "H" and leave 4; k brings them to 10, which give
    // "i" and leave 2 unused.
    if ((count += 6) >= 8) out += static_cast<char>((bits >> (count -= 8)) & 0xFF);
  }
  return out;
}

// The name is matched only after a line break, so "Subject" can't match inside another line, but
// the caller must put a line break before the text for the very first header to be found. The
// value starts after the break, the name, the colon and the space, hence the 3, and ends at the
// next line break or at the end of the text.
std::string HeaderValue(const std::string& message, const std::string& name) {
  const auto at = message.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 3;
  return message.substr(start, message.find('\n', start) - start);
}

TEST_F(RoundTrip, ReadpstExportsFoldersSubjectsBodiesSendersAndAttachments) {
  if (!testing::HaveTool("readpst")) GTEST_SKIP() << "readpst is not installed";
  const auto out = dir_->path() / "readpst";
  std::filesystem::create_directories(out);
  std::string log;
  // The count of messages below needs one file per mail, which -S asks for.
  ASSERT_EQ(RunCommand("readpst -j 0 -S -D -8 -b -o '" + out.string() + "' '" + path_.string() + "'", &log), 0) << log;
  const auto inbox = out / "Recovered" / "Inbox";
  ASSERT_TRUE(std::filesystem::is_directory(inbox)) << log;
  EXPECT_TRUE(std::filesystem::is_directory(out / "Recovered" / "Archive" / "2023" / "Q1")) << log;

  std::set<std::string> subjects;
  int messages = 0;
  bool sawLongBody = false, sawAttachment = false;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.find('-') != std::string::npos) {  // an attachment, named "<message>-<file>"
      if (name.ends_with("report.pdf")) {
        const Bytes expected = AttachmentBytes();
        EXPECT_EQ(Read(entry.path()), std::string(expected.begin(), expected.end()));
        sawAttachment = true;
      }
      continue;
    }
    ++messages;
    // The added line break lets HeaderValue find a header on the first line of the file.
    const std::string text = "\n" + Read(entry.path());
    subjects.insert(DecodeHeader(HeaderValue(text, "Subject")));
    EXPECT_NE(HeaderValue(text, "From").find("alice@example.com"), std::string::npos) << name;
    if (text.find("END-OF-LONG-BODY") != std::string::npos) {
      sawLongBody = true;
      EXPECT_NE(text.find("Line 500 of a long body."), std::string::npos);
    }
  }
  EXPECT_EQ(messages, kInboxMails);
  EXPECT_TRUE(sawLongBody);
  EXPECT_TRUE(sawAttachment);
  // A set can't show duplicates by itself. Together with the count of 300 files, finding all 300
  // different subjects proves that each mail was exported exactly once.
  for (int i = 0; i < kInboxMails; ++i) EXPECT_EQ(subjects.count(SubjectOf(i)), 1u) << SubjectOf(i);
}

TEST_F(RoundTrip, PffexportExportsFoldersSubjectsBodiesSendersAndAttachments) {
  if (!testing::HaveTool("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  const auto target = dir_->path() / "pff";
  std::string log;
  ASSERT_EQ(RunCommand("pffexport -q -t '" + target.string() + "' '" + path_.string() + "'", &log), 0) << log;
  // pffexport adds ".export" to the target name it is given.
  const auto top = dir_->path() / "pff.export" / "Top of Personal Folders";
  const auto inbox = top / "Inbox";
  ASSERT_TRUE(std::filesystem::is_directory(inbox)) << log;
  EXPECT_TRUE(std::filesystem::is_directory(top / "Archive" / "2023" / "Q1"));

  std::map<std::string, std::filesystem::path> bySubject;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
    const std::string headers = Read(entry.path() / "OutlookHeaders.txt");
    const auto at = headers.find("\nSubject:");
    ASSERT_NE(at, std::string::npos) << entry.path();
    // The 9 is the length of the line break plus "Subject:". Tabs that pad the value follow it and
    // are skipped.
    auto start = headers.find_first_not_of('\t', at + 9);
    // Two mails with the same subject would share one entry, so the size check below would come
    // out under 300.
    bySubject[headers.substr(start, headers.find('\n', start) - start)] = entry.path();
    EXPECT_NE(headers.find("alice@example.com"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(bySubject.size(), static_cast<std::size_t>(kInboxMails));
  // This has to stop the test on a missing subject, because operator[] below would quietly insert
  // an empty path for it.
  for (int i = 0; i < kInboxMails; ++i) ASSERT_EQ(bySubject.count(SubjectOf(i)), 1u) << SubjectOf(i);

  EXPECT_EQ(Read(bySubject[SubjectOf(2)] / "Message.txt"), LongBody());
  EXPECT_NE(Read(bySubject[SubjectOf(0)] / "Recipients.txt").find("bob@example.com"), std::string::npos);
  const Bytes expected = AttachmentBytes();
  // The exported names carry a number that starts at 1 and follows the order in which the files
  // were attached.
  EXPECT_EQ(Read(bySubject[SubjectOf(3)] / "Attachments" / "1_report.pdf"), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(Read(bySubject[SubjectOf(3)] / "Attachments" / "2_note.txt"), "a small note");
}

}  // namespace
}  // namespace kestrova::pstwriter
