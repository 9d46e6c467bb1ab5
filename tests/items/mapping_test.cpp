/*
 * Feeds hand-built property values to MapProperties and checks the fields that come out in an
 * ItemRecord, so no mailbox file is needed. Small encoders turn numbers and strings into stored
 * bytes, Value wraps them with an id and type, and Map sends them through as a single row.
 * Attachment rows call MapProperties directly, because their result depends on the record's
 * existing attachments and currentAttachment. The two class-to-kind functions are also checked on
 * their own.
 */
#include "items/mapping.h"

#include <gtest/gtest.h>

#include "reader/text.h"

using namespace kestrova;

namespace {

// storedId keeps just the low 16 bits of id.
PropValue Value(std::int32_t id, std::int32_t type, Bytes data) {
  PropValue v;
  v.id = id;
  v.storedId = static_cast<std::uint16_t>(id);
  v.type = type;
  // The size has to be taken before the next line moves data away.
  v.size = static_cast<std::int32_t>(data.size());
  v.data = std::move(data);
  return v;
}

// Writes each UTF-16 unit low byte first, with no terminator: u"x" becomes 78 00.
Bytes Utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return b;
}
Bytes Ansi(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Low byte first, so 0x8025 becomes 25 80 00 00.
Bytes U32(std::uint32_t v) { return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// The values keep their order within the row, which matters to tests that repeat an id. A nonzero
// result marks the test as failed but still returns the record, so callers assert a part exists
// before dereferencing it where it may be null.
ItemRecord Map(std::vector<PropValue> values, bool unicode = true) {
  PropRow row;
  row.rows = 1;
  row.values = std::move(values);
  ItemRecord r;
  EXPECT_EQ(MapProperties({row}, &r, unicode), 0);
  return r;
}

}  // namespace

TEST(Mapping, KindFromClasses) {
  struct Case {
    const char* cls;
    ItemKind message;
  } messages[] = {
      {"IPM.Note", kKindMail},          {"IPM.Note.SMIME.MultipartSigned", kKindMail},
      {"ipm.note", kKindMail},          {"IPM", kKindMail},
      {"", kKindMail},                  {"IPM.C", kKindContact},
      {"IPM.Contact", kKindContact},    {"IPM.Schedule.Meeting.Request", kKindOther},
      {"REPORT.IPM.Note.NDR", kKindReport}, {"IPM.Activity", kKindJournal},
      {"IPM.Appointment", kKindAppointment}, {"IPM.StickyNote", kKindOther},
      {"IPM.Task", kKindOther},         {"IPM.Microsoft.FolderDesign.NameView", kKindOther},
  };
  // Message classes match regardless of case, and an empty class counts as mail. Tasks and sticky
  // notes give kKindOther here, though their container classes have kinds of their own.
  for (const auto& c : messages) EXPECT_EQ(KindFromMessageClass(c.cls), c.message) << c.cls;
  struct Container {
    const char* cls;
    ItemKind kind;
  } containers[] = {
      {"IPF.Note", kKindMail},         {"ipf.note", kKindOther},          {"IPF.Contact.Extra", kKindContact},
      {"IPF.Appointment", kKindAppointment}, {"IPF.Journal", kKindJournal}, {"IPF.StickyNote", kKindStickyNote},
      {"IPF.Task", kKindTask},         {"IPF.Configuration", kKindOther},  {"", kKindOther},
  };
  // Container classes differ from message classes: "ipf.note" in lower case and an empty class
  // both give kKindOther. A longer name such as "IPF.Contact.Extra" still matches its base.
  for (const auto& c : containers) EXPECT_EQ(KindFromContainerClass(c.cls), c.kind) << c.cls;
  // With no class property at all the kind stays kKindNone, unlike an empty message class, which
  // means mail.
  EXPECT_EQ(Map({}).kind, kKindNone);
}

// A leading character 1 marks a two-character prefix: both numbers are kept and both characters
// leave the text. The second number is stored as found, not computed: "RE: " comes with 4 and "FW:
// " with 5, though both are four characters long.
TEST(Mapping, SubjectPrefixAndScripts) {
  struct Case {
    Bytes value;
    bool unicode;
    int prefix1, prefix2;
    std::string text;
  } cases[] = {
      {Bytes{0x01, 0x04, 'R', 'E', ':', ' ', 'h', 'e', 'l', 'l', 'o'}, false, 1, 4, "RE: hello"},
      {Ansi("plain"), false, 0, 0, "plain"},
      {Ansi("\xC4rger"), false, 0, 0, "\xC3\x84rger"},
      {Utf16(u"\u0001\u0005FW: hi"), true, 1, 5, "FW: hi"},
      {Utf16(u"\u0393\u03b5\u03b9\u03ac"), true, 0, 0, "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC"},
      {Utf16(u"\u4f60\u597d"), true, 0, 0, "\xE4\xBD\xA0\xE5\xA5\xBD"},
  };
  for (const auto& c : cases) {
    // The property type and the unicode flag have to agree: 0x001F goes with true, 0x001E with
    // false.
    ItemRecord r = Map({Value(0x0037, c.unicode ? 0x001F : 0x001E, c.value)}, c.unicode);
    ASSERT_TRUE(r.mail && r.mail->subject);
    EXPECT_EQ(r.mail->subject->prefix1, c.prefix1);
    EXPECT_EQ(r.mail->subject->prefix2, c.prefix2);
    EXPECT_EQ(r.mail->subject->text, c.text);
  }
  // An empty subject clears an earlier one.
  ItemRecord r = Map({Value(0x0037, 0x001F, Utf16(u"x")), Value(0x0037, 0x001F, {})});
  // The mail part itself survives; just its subject pointer goes back to null.
  EXPECT_EQ(r.mail->subject, nullptr);
}

TEST(Mapping, AnsiTextFollowsTheItemCodePage) {
  // The code page 1251 comes after the subject in the row, so decoding must not depend on having
  // met it first. CF F0 E8 then reads as U+041F U+0440 U+0438, two UTF-8 bytes each.
  ItemRecord r = Map({Value(0x0037, 0x001E, Bytes{0xCF, 0xF0, 0xE8}), Value(0x3FFD, 0x0003, U32(1251))}, false);
  EXPECT_EQ(r.mail->subject->text, "\xD0\x9F\xD1\x80\xD0\xB8");
}

TEST(Mapping, RtfBodyTextAndNamedTexts) {
  // Example stream: "{\rtf1\ansi\ansicpg1252\pard hello world}\r\n"
  const Bytes rtf{0x2D, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x00, 0x00, 0x4C, 0x5A, 0x46, 0x75, 0xF1, 0xC5, 0xC7,
                  0xA7, 0x03, 0x00, 0x0A, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0A,
                  0xF3, 0x20, 0x68, 0x65, 0x6C, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xB0, 0x6C, 0x64, 0x7D,
                  0x0A, 0x80, 0x0F, 0xA0};
  // The same RTF gives bodyText when 0x6619 is in the row, even with zero bytes as its value, and
  // none when it is absent. rtfWritten is 1 either way.
  ItemRecord withBody = Map({Value(0x1009, 0x0102, rtf), Value(0x6619, 0x0102, U32(0))});
  EXPECT_EQ(withBody.mail->rtfWritten, 1);
  EXPECT_EQ(withBody.mail->bodyText, "hello world");
  ItemRecord rtfOnly = Map({Value(0x1009, 0x0102, rtf)});
  EXPECT_EQ(rtfOnly.mail->rtfWritten, 1);
  EXPECT_FALSE(rtfOnly.mail->bodyText);

  // Repeated values of id 2 fill the first and then the second field; the third replaces neither.
  // Both fields keep the raw UTF-16 bytes instead of UTF-8 text.
  ItemRecord named = Map({Value(2, 0x001F, Utf16(u"a")), Value(2, 0x001F, Utf16(u"b")), Value(2, 0x001F, Utf16(u"c"))});
  EXPECT_EQ(named.mail->firstNamedText, Utf16(u"a"));
  EXPECT_EQ(named.mail->secondNamedText, Utf16(u"b"));
}

TEST(Mapping, ContactRules) {
  // 0x3003 becomes an email address when it looks like one: "no address" has no @ and is ignored,
  // while "x@y" further down is enough to create the contact part.
  ItemRecord unicode = Map({Value(0x3A06, 0x001F, Utf16(u"Ann")), Value(0x3003, 0x001F, Utf16(u"no address")),
                            Value(0x3A4D, 0x0002, U32(2)), Value(0x3A42, 0x0040, Bytes(8, 7))});
  ASSERT_TRUE(unicode.contact);
  EXPECT_EQ(unicode.contact->givenName, "Ann");
  EXPECT_EQ(unicode.contact->fileUnder, "Ann");
  EXPECT_FALSE(unicode.contact->emailAddress);
  EXPECT_EQ(unicode.contact->gender, 2);
  EXPECT_EQ(unicode.contact->birthday, Bytes(8, 7));

  // The given name that also filled fileUnder in the Unicode record leaves it unset in this ANSI
  // one.
  ItemRecord ansi = Map({Value(0x3A06, 0x001E, Ansi("Ann")), Value(0x8084, 0x001E, Ansi("ann@example.com"))}, false);
  EXPECT_FALSE(ansi.contact->fileUnder);
  EXPECT_EQ(ansi.contact->emailAddress, "ann@example.com");
  // A mail whose 0x3003 holds an address gets a contact part.
  EXPECT_TRUE(Map({Value(0x3003, 0x001F, Utf16(u"x@y"))}).contact);
}

TEST(Mapping, AttachmentRowsFillRecordsInTurn) {
  ItemRecord r;
  // Two slots for three rows: the surplus row must neither fail the call nor overwrite b.txt in
  // the last slot.
  r.attachments.resize(2);
  std::vector<PropRow> rows(3);
  for (int i = 0; i < 3; ++i) {
    rows[i].rows = 3;
    rows[i].values = {Value(0x3704, 0x001F, Utf16(i == 0 ? u"a.txt" : i == 1 ? u"b.txt" : u"c.txt")),
                      Value(0x67F2, 0x0003, U32(0x8025 + 0x20 * i))};
  }
  ASSERT_EQ(MapProperties(rows, &r, true), 0);
  EXPECT_EQ(r.attachments[0].fileName, "a.txt");
  EXPECT_EQ(r.attachments[1].fileName, "b.txt");
  // The second row's id: 0x8025 + 0x20 * 1 = 0x8045.
  EXPECT_EQ(r.attachments[1].subnodeId, 0x8045u);
  // Data kept in a subnode: the attachment learns that subnode's id.
  PropValue absent;
  absent.id = 0x3701;
  // For a value without data, the type field carries the subnode id instead of a property type.
  absent.type = 0x805F;
  PropRow one;
  one.rows = 1;
  one.values = {absent};
  r.currentAttachment = 1;
  // A lone row goes to the attachment that currentAttachment names, so slot 1 changes from 0x8045
  // to 0x805F.
  MapProperties({one}, &r, true);
  EXPECT_EQ(r.attachments[1].subnodeId, 0x805Fu);
}

TEST(Mapping, StoreAndFolderParts) {
  Bytes entry(24, 0);
  // The node id sits in the entry id's last four bytes, low byte first: 22 80 00 00 is 0x8022.
  entry[20] = 0x22;
  entry[21] = 0x80;
  ItemRecord store = Map({Value(0x35E0, 0x0102, entry), Value(0x7C07, 0x0102, Bytes{1, 2, 3})});
  ASSERT_TRUE(store.store);
  EXPECT_FALSE(store.mail);
  EXPECT_EQ(store.store->ipmSubtreeEntryId, entry);
  // The three input bytes are kept at the front and the rest is filled with zeros, so index 23 can
  // be read.
  EXPECT_EQ((*store.store->value7C07)[2], 3);
  EXPECT_EQ((*store.store->value7C07)[23], 0);
  // The folder's kind comes from its container class in 0x3613.
  ItemRecord folder = Map({Value(0x3001, 0x001F, Utf16(u"Inbox")), Value(0x3602, 0x0003, U32(5)),
                           Value(0x360A, 0x000B, U32(1)), Value(0x3613, 0x001F, Utf16(u"IPF.Note"))});
  EXPECT_EQ(folder.displayName, "Inbox");
  EXPECT_EQ(folder.folder->contentCount, 5);
  EXPECT_EQ(folder.folder->hasSubfolders, 1);
  EXPECT_EQ(folder.kind, kKindMail);
}
