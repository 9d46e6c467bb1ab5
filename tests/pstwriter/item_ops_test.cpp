// Item operations the save path needs: Internet message import, recipients
// from texts, attachments, named properties, contact fields by dispatch id
// and appointment times; each checked on the saved file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "pstwriter/contact_fields.h"
#include "pstwriter/memory_files.h"
#include "pstwriter/store.h"
#include "pstwriter/tags.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::CheckFileStructure;
using testing::FindNamed;
using testing::FindProp;
using testing::FolderMessages;
using testing::MessageView;
using testing::OpenedFile;
using testing::OpenWithReader;
using testing::ReadMessage;
using testing::ScratchDir;
using testing::TextOf;
using testing::U32Of;

// A missing property and one without data both give "<absent>", so a comparison fails with
// readable text and no null is followed. The subject has its own helper because a PST subject can
// carry a short prefix marker before its text, which SubjectText deals with.
std::string Subject(const PropRow& row) {
  const PropValue* v = FindProp(row, tag::kSubject);
  return v && v->data ? testing::SubjectText(*v->data) : "<absent>";
}
// The value's bytes unchanged, for values stored as binary such as HTML and attachment data.
// "<absent>" again stands for a missing value, which keeps it apart from one that is present but
// empty.
std::string Raw(const PropValue* v) { return v && v->data ? std::string(v->data->begin(), v->data->end()) : "<absent>"; }
// Puts the value together from little-endian bytes: 01 02 gives 0x0201. Fewer than 8 bytes leave
// the upper part zero, and an absent value gives 0, so this suits comparisons with values that are
// not zero, such as the times below.
std::uint64_t U64Of(const PropValue* v) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; v && v->data && i < 8 && i < v->data->size(); ++i) x |= std::uint64_t{(*v->data)[i]} << (8 * i);
  return x;
}

// Binary mode keeps "\r\n", NUL and high bytes as given. The temporary stream closes at the end of
// the statement, so the file is complete before an import reads it, and a second call with the
// same path replaces the earlier text.
void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A store with one folder; `fill` adds and saves items; returns the items read back.
class ItemFile {
 public:
  // Runs the whole round trip: fill and save, close, check the structure, then read back with the
  // reader. Checks in here are EXPECT because a fatal assertion cannot be used in a constructor; a
  // file that cannot be opened leaves `items` empty, which is why the tests assert the item count
  // before they index.
  explicit ItemFile(const std::function<void(Folder&)>& fill) {
    auto store = PstStore::Create(path().string(), "Items");
    fill(store->topFolder().AddSubfolder("Box"));
    // The file gets its final name at Close; until then path() names nothing that could be checked
    // or opened.
    store->Close();
    EXPECT_EQ(CheckFileStructure(path()), "");
    OpenWithReader(path(), file_);
    if (!file_.ok) return;
    // Comes before the messages are read, since the tests look values up by named number and by
    // name.
    LoadNamedPropertyMap(file_.source);
    // Box was added to the top folder, so it is a normal folder whose parent is 0x8022. 0x8062 has
    // the same parent and is skipped, which leaves Box's messages alone in the list.
    for (const NodeEntry& n : file_.source.nodes)
      if (n.parentId == 0x8022 && NidType(n.id) == nid_type::kNormalFolder && n.id != 0x8062)
        for (std::uint32_t nid : FolderMessages(file_.source, n.id)) items.push_back(ReadMessage(file_.source, nid));
  }
  std::filesystem::path path() const { return dir_ / "items.pst"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // In the order the folder lists them; the tests count on that being the order in which `fill`
  // saved them.
  std::vector<MessageView> items;

 private:
  // Declared before file_, so that on destruction the opened file goes first and the directory
  // holding it after.
  ScratchDir dir_;
  OpenedFile file_;
};

// Nested as mixed(related(alternative(plain, html), png), pdf, message). The headers hold the
// awkward address forms: a quoted name with a comma, a folded line, a group with its own name, and
// a semicolon ending the group. The two bodies use different charsets, the image has no file name,
// and the PDF's name is percent-encoded.
const char kFullMessage[] =
    "From: =?UTF-8?B?Sm9zw6kgTsO6w7Fleg==?= <jose@example.com>\r\n"
    "To: Alice <alice@example.com>, \"Doe, Bob\" <bob@example.com>,\r\n"
    " Team: carol@example.com, dave@example.com;\r\n"
    "Cc: erin@example.com\r\n"
    "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= und =?UTF-8?B?5L2g5aW9?=\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "Message-ID: <abc@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/related; boundary=\"rel\"\r\n"
    "\r\n"
    "--rel\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Hall=C3=B6chen, plain body.\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>Hall=F6chen, <img src=3D\"cid:logo@x\"></p>\r\n"
    "--alt--\r\n"
    "--rel\r\n"
    "Content-Type: image/png\r\n"
    "Content-ID: <logo@x>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--rel--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: x@example.com\r\n"
    "Subject: Inner\r\n"
    "\r\n"
    "inner body\r\n"
    "--outer--\r\n";

// One message that exercises each part of the import at once; the expected values below are the
// decoded forms of kFullMessage.
TEST(ImportMessageFile, TakesHeadersAddressListsBodiesAndAttachments) {
  ItemFile f([](Folder& box) {
    ScratchDir dir;
    WriteText(dir / "m.eml", kFullMessage);
    Item mail = box.AddItem(item_type::kMail);
    mail.ImportMessageFile((dir / "m.eml").string(), message_format::kInternetMessage);
    mail.Save();
  });
  ASSERT_EQ(f.items.size(), 1u);
  const MessageView& m = f.items[0];
  // Two encoded words, one in Q and one in B encoding, with plain text between them: the spaces
  // around "und" must survive the decoding.
  EXPECT_EQ(Subject(m.props), "Grüße und 你好");
  EXPECT_EQ(TextOf(FindProp(m.props, tag::kSenderName)), "José Núñez");
  EXPECT_EQ(TextOf(FindProp(m.props, tag::kSenderEmailAddress)), "jose@example.com");
  // 22:13:20 UTC on 14 November 2023 is 1700000000 in Unix seconds. As a file time, in 100 ns
  // steps since 1601, that is (1700000000 + 11644473600) * 10000000 = 133444736000000000.
  EXPECT_EQ(U64Of(FindProp(m.props, tag::kClientSubmitTime)), FileTimeFromUnixSeconds(1700000000));
  EXPECT_EQ(TextOf(FindProp(m.props, tag::kInternetMessageId)), "<abc@example.com>");
  EXPECT_NE(TextOf(FindProp(m.props, tag::kTransportMessageHeaders)).find("Message-ID: <abc@example.com>"), std::string::npos);
  // No line end at the end: the "\r\n" before a boundary line belongs to the boundary and not to
  // the part.
  EXPECT_EQ(TextOf(FindProp(m.props, tag::kBody)), "Hallöchen, plain body.");
  // The part is in ISO-8859-1, where =F6 is the single byte F6; the stored HTML is UTF-8, so Raw
  // must show the two bytes C3 B6 there. The =3D escapes are back to plain equals signs.
  EXPECT_EQ(Raw(FindProp(m.props, tag::kHtml)), "<p>Hallöchen, <img src=\"cid:logo@x\"></p>");
  // The group name "Team" is gone while its two members are listed as ordinary recipients. "Doe,
  // Bob" has lost its quotes, so "; " and not the comma separates the entries. An address without
  // a name stands for itself.
  EXPECT_EQ(TextOf(FindProp(m.props, tag::kDisplayTo)), "Alice; Doe, Bob; carol@example.com; dave@example.com");
  EXPECT_EQ(TextOf(FindProp(m.props, tag::kDisplayCc)), "erin@example.com");

  // Four from To, the group's members included, and one from Cc. Type 1 is To and 2 is Cc; the
  // rows keep the order of the headers.
  ASSERT_EQ(m.recipients.size(), 5u);
  const std::pair<const char*, std::uint32_t> recipients[] = {{"alice@example.com", 1}, {"bob@example.com", 1},
                                                              {"carol@example.com", 1}, {"dave@example.com", 1},
                                                              {"erin@example.com", 2}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(TextOf(FindProp(m.recipients[i], tag::kEmailAddress)), recipients[i].first);
    EXPECT_EQ(U32Of(FindProp(m.recipients[i], tag::kRecipientType)), recipients[i].second);
  }

  struct Expected {
    const char* name;
    const char* mime;
    std::string data;
    const char* contentId;
  };
  // In the order the parts stand in the message. The image has no name, so it gets a numbered one
  // with an extension that fits its type; the enclosed message is named after its own subject,
  // "Inner".
  const Expected attachments[] = {
      {"Attachment 1.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8), "logo@x"},
      {"résumé.pdf", "application/pdf", "%PDF-1.4\n", nullptr},
      {"Inner.eml", "message/rfc822", "", nullptr},
  };
  ASSERT_EQ(m.attachments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const PropRow& a = m.attachments[i];
    EXPECT_EQ(TextOf(FindProp(a, tag::kAttachLongFilename)), attachments[i].name);
    EXPECT_EQ(TextOf(FindProp(a, tag::kAttachMimeTag)), attachments[i].mime);
    // The enclosed message's empty `data` is a filler and is not compared; its content is searched
    // for two texts after the loop.
    if (i < 2) {
      EXPECT_EQ(Raw(FindProp(a, tag::kAttachDataBinary)), attachments[i].data);
    }
    // A null contentId means that nothing is checked, not that the property has to be absent.
    if (attachments[i].contentId) {
      EXPECT_EQ(TextOf(FindProp(a, tag::kAttachContentId)), attachments[i].contentId);
    }
  }
  // The enclosed message is kept as message text, with its headers as well as its body.
  const std::string inner = Raw(FindProp(m.attachments[2], tag::kAttachDataBinary));
  EXPECT_NE(inner.find("Subject: Inner"), std::string::npos);
  EXPECT_NE(inner.find("inner body"), std::string::npos);
}

// The save path writes a file holding one "From:" line per mail.
TEST(ImportMessageFile, AFromLineAloneSetsTheSenderOnly) {
  // `name` is expected in both sender name properties; "<absent>" as `address` means that no
  // address property may be there.
  struct Case {
    const char* file;
    const char* name;
    const char* address;
  };
  // Angle brackets alone do not make an address: "<John Smith>" has no @ and becomes the name. A
  // bare address serves as both name and address. The last text has no line end, so the end of the
  // file must end the header too.
  const Case cases[] = {
      {"From:John Smith<john@example.com>\r\n", "John Smith", "john@example.com"},
      {"From: \"Smith, John\" <john@example.com>\r\n", "Smith, John", "john@example.com"},
      {"From:<John Smith>\r\n", "John Smith", "<absent>"},
      {"From:UnKnown\r\n", "UnKnown", "<absent>"},
      {"From:john@example.com\r\n", "john@example.com", "john@example.com"},
      {"From: =?UTF-8?B?0JjQstCw0L0=?= <ivan@example.com>", "Иван", "ivan@example.com"},
  };
  ItemFile f([&](Folder& box) {
    ScratchDir dir;
    for (const Case& c : cases) {
      WriteText(dir / "from.eml", c.file);
      Item mail = box.AddItem(item_type::kMail);
      // The file has no Subject header, so the import has to leave this value as it is.
      mail.SetSubject("set before");
      mail.ImportMessageFile((dir / "from.eml").string(), message_format::kInternetMessage);
      mail.Save();
    }
  });
  ASSERT_EQ(f.items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const PropRow& p = f.items[i].props;
    EXPECT_EQ(TextOf(FindProp(p, tag::kSenderName)), cases[i].name) << cases[i].file;
    EXPECT_EQ(TextOf(FindProp(p, tag::kSentRepresentingName)), cases[i].name) << cases[i].file;
    EXPECT_EQ(TextOf(FindProp(p, tag::kSenderEmailAddress)), cases[i].address) << cases[i].file;
    EXPECT_EQ(Subject(p), "set before") << cases[i].file;
    // Absent and not merely empty: a file with no body must not create the property.
    EXPECT_EQ(FindProp(p, tag::kBody), nullptr) << cases[i].file;
    EXPECT_TRUE(f.items[i].recipients.empty());
    EXPECT_TRUE(f.items[i].attachments.empty());
  }
}

// A file kept in memory reads as the same file on disk: the plainest "From:"
// lines are taken without the MIME parser, so each must come out exactly as
// the parser makes it; the rest still goes through the parser.
TEST(ImportMessageFile, AFileKeptInMemoryReadsAsTheSameFileOnDisk) {
  // Beside plain lines stand near misses that a shortcut could easily get wrong: runs of spaces,
  // two dots in an address, a second ">", a quoted comma, raw UTF-8 in the name, a lone "\n" as
  // line end, and a further header after From.
  const char* const files[] = {
      "From:John Smith<john@example.com>\r\n",  "From:  Ann  B   <ann@x.org>\r\n",
      "From:<sender5@example.com>\r\n",         "From:UnKnown\r\n",
      "From:Sender 5<sender.five+x@mail-1.example.com>\r\n",
      "From:Sender<a..b@x.org>\r\n",             "From:Sender<a@x.org>>\r\n",
      "From:\"Smith, John\"<john@example.com>\r\n", "From:<John Smith>\r\n",
      "From:John Smith\r\n",                      "From:Zo\xc3\xab<zoe@x.org>\r\n",
      "From:j.s@example.com\r\n",                 "From:John<john@example.com>\n",
      "From:John<john@example.com>\r\nSubject: more\r\n",
  };
  ItemFile f([&](Folder& box) {
    ScratchDir dir;
    for (const char* text : files) {
      const std::string onDisk = (dir / "disk.eml").string(), inMemory = (dir / "memory.eml").string();
      WriteText(onDisk, text);
      KeepFileInMemory(inMemory, text);
      // Disk first, then memory: text i becomes items 2 * i and 2 * i + 1, which the comparison
      // below counts on.
      for (const std::string& path : {onDisk, inMemory}) {
        Item mail = box.AddItem(item_type::kMail);
        mail.ImportMessageFile(path, message_format::kInternetMessage);
        mail.Save();
      }
      // Keeping an empty text drops the entry, as the check after the loop shows, so the next
      // round starts without it.
      KeepFileInMemory(inMemory, "");
    }
    EXPECT_EQ(FileInMemory((dir / "memory.eml").string()), nullptr);
  });
  ASSERT_EQ(f.items.size(), 2 * std::size(files));
  // What the store gives each item of its own differs.
  const std::set<std::uint32_t> own = {tag::kSearchKey, tag::kCreationTime, tag::kLastModificationTime};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const PropRow& disk = f.items[2 * i].props;
    const PropRow& memory = f.items[2 * i + 1].props;
    // Keyed by full tag, the id in the upper 16 bits and the type in the lower: id 0x0037 with
    // type 0x001F gives 0x0037001F. The maps make the order of the values irrelevant, while a
    // property missing on one side, or stored with another type, still shows.
    std::map<std::uint32_t, std::optional<Bytes>> a, b;
    for (const PropValue& v : disk.values)
      if (!own.count(static_cast<std::uint32_t>(v.storedId) << 16 | static_cast<std::uint16_t>(v.type)))
        a[static_cast<std::uint32_t>(v.storedId) << 16 | static_cast<std::uint16_t>(v.type)] = v.data;
    for (const PropValue& v : memory.values)
      if (!own.count(static_cast<std::uint32_t>(v.storedId) << 16 | static_cast<std::uint16_t>(v.type)))
        b[static_cast<std::uint32_t>(v.storedId) << 16 | static_cast<std::uint16_t>(v.type)] = v.data;
    EXPECT_EQ(a, b) << files[i];
    // Two items that both lacked a sender would compare equal; this makes sure that something was
    // imported.
    EXPECT_NE(FindProp(memory, tag::kSenderName), nullptr) << files[i];
  }
}

TEST(ImportMessageFile, RefusesOtherFormatsAndFilesThatAreNoMessages) {
  ScratchDir dir;
  WriteText(dir / "ok.eml", "From: a@b.c\r\n");
  WriteText(dir / "empty.eml", "");
  // The length is given because the bytes start with a NUL, at which a plain C string would end.
  WriteText(dir / "binary.eml", std::string("\0\1\2\3\xff\xfe\n\n\0", 9));
  auto store = PstStore::Create((dir / "x.pst").string(), "X");
  Item mail = store->topFolder().AddItem(item_type::kMail);
  // The good file comes with codes 0 and 1023, so the refusal can be due to the format alone. The
  // rows with 1024 each have a path at fault: nothing there, a directory, an empty file, and bytes
  // that are no headers.
  const std::pair<std::string, int> cases[] = {
      {(dir / "ok.eml").string(), 0},      {(dir / "ok.eml").string(), 1023}, {(dir / "missing.eml").string(), 1024},
      {dir.path().string(), 1024},         {(dir / "empty.eml").string(), 1024},
      {(dir / "binary.eml").string(), 1024},
  };
  // Every attempt is made on the same item, so a failed import must not spoil the ones after it or
  // the save.
  for (const auto& [path, code] : cases) EXPECT_THROW(mail.ImportMessageFile(path, code), PstWriteError) << path << " " << code;
  mail.Save();  // the item is still usable
  store->Close();
  EXPECT_EQ(CheckFileStructure(dir / "x.pst"), "");
}

TEST(ItemOperations, RecipientTextsAttachmentsAndNamedProperties) {
  // Each text with the display name and address it must yield. A text that is just an address
  // fills both, with or without angle brackets; a name alone leaves the address absent.
  const std::pair<const char*, std::pair<const char*, const char*>> texts[] = {
      {"Jane Doe <jane@example.com>", {"Jane Doe", "jane@example.com"}},
      {"\"Doe, Jane\" <jane@example.com>", {"Doe, Jane", "jane@example.com"}},
      {"jane@example.com", {"jane@example.com", "jane@example.com"}},
      {"Jane Doe", {"Jane Doe", "<absent>"}},
      {"<jane@example.com>", {"jane@example.com", "jane@example.com"}},
  };
  // A PST data block holds at most 8176 bytes, so 3 * 8176 + 5 = 24533 bytes need four blocks, the
  // last with 5 bytes. The pattern repeats every 256 bytes, which does not divide 8176: each block
  // starts 144 further on (modulo 256), so swapped or lost blocks change the result.
  Bytes big(3 * 8176 + 5);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const Guid customSet = MakeGuid(0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8});
  ItemFile f([&](Folder& box) {
    ScratchDir dir;
    // The upper-case extension must be stored as written and still find its MIME type.
    std::ofstream(dir / "Big Table.XLSX", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
    Item mail = box.AddItem(item_type::kMail);
    for (const auto& t : texts) mail.AddRecipient(t.first, recipient_type::kBcc);
    mail.AddAttachmentFromFile((dir / "Big Table.XLSX").string());
    // With a name given, the name, extension and MIME type come from it and not from the path: the
    // same bytes are now a PDF.
    mail.AddAttachmentFromFile((dir / "Big Table.XLSX").string(), "renamed.pdf");
    mail.AddAttachmentData("inline.txt", Bytes{'h', 'i'});
    // The two kinds of named property: one known by a number within its set, the other by a text.
    mail.SetString(mail.NamedTag(property_set::kCommon, 0x8535, prop_type::kString), "billing text");
    mail.SetInt32(mail.NamedTag(customSet, "X-Custom-Count", prop_type::kInt32), 42);
    // Refused calls must leave nothing behind: after these four the saved item still has just the
    // five recipients and three attachments added above.
    EXPECT_THROW(mail.AddRecipient("", recipient_type::kTo), PstWriteError);
    EXPECT_THROW(mail.AddRecipient("x", 7), PstWriteError);
    EXPECT_THROW(mail.AddAttachmentFromFile((dir / "missing").string()), PstWriteError);
    EXPECT_THROW(mail.AddAttachmentData("", Bytes{1}), PstWriteError);
    mail.Save();
  });
  ASSERT_EQ(f.items.size(), 1u);
  const MessageView& m = f.items[0];
  ASSERT_EQ(m.recipients.size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(TextOf(FindProp(m.recipients[i], tag::kDisplayName)), texts[i].second.first) << texts[i].first;
    EXPECT_EQ(TextOf(FindProp(m.recipients[i], tag::kEmailAddress)), texts[i].second.second) << texts[i].first;
    EXPECT_EQ(U32Of(FindProp(m.recipients[i], tag::kRecipientType)), 3u);
  }
  ASSERT_EQ(m.attachments.size(), 3u);
  const std::tuple<const char*, const char*, const char*, std::size_t> expected[] = {
      {"Big Table.XLSX", ".XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", big.size()},
      {"renamed.pdf", ".pdf", "application/pdf", big.size()},
      {"inline.txt", ".txt", "text/plain", 2},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [name, extension, mime, size] = expected[i];
    const PropRow& a = m.attachments[i];
    EXPECT_EQ(TextOf(FindProp(a, tag::kAttachLongFilename)), name);
    EXPECT_EQ(TextOf(FindProp(a, tag::kAttachExtension)), extension);
    EXPECT_EQ(TextOf(FindProp(a, tag::kAttachMimeTag)), mime);
    EXPECT_EQ(U32Of(FindProp(a, tag::kAttachSize)), size);
    const PropValue* data = FindProp(a, tag::kAttachDataBinary);
    ASSERT_TRUE(data && data->data);
    EXPECT_EQ(data->data->size(), size);
    if (i < 2) {
      EXPECT_EQ(*data->data, big);
    }
  }
  EXPECT_EQ(TextOf(FindNamed(m.props, 0x8535, prop_type::kString)), "billing text");
  // This property has a text name and no number to give FindNamed, so the values are searched by
  // name.
  bool customFound = false;
  for (const PropValue& v : m.props.values)
    if (v.name && *v.name == "X-Custom-Count") customFound = U32Of(&v) == 42;
  EXPECT_TRUE(customFound);
}

// The dispatch ids the contact writer puts, in its order (repeats included).
constexpr std::uint32_t kContactWriterIds[] = {
    0x600400A2, 0x60040051, 0x60040056, 0x600400CC, 0x6004000A, 0x600400BE, 0x600400C8, 0x1F,       0x6004004D,
    0x60040096, 0x60040083, 0x6004004B, 0x6004000C, 0x6004005B, 0x60040033, 0x60040022, 0x60040012, 0x60040018,
    0x60040016, 0x60040010, 0x6004000E, 0x60040020, 0x600400AA, 0x600400A4, 0x600400B4, 0x600400B0, 0x600400AE,
    0x600400A8, 0x600400A6, 0x60040067, 0x60040069, 0x60040063, 0x60040061, 0x6004001C, 0x600400B8, 0x6004009E,
    0x60040094, 0x60040073, 0x6004005F, 0x6004002B, 0x600400C4, 0x600400BC, 0x60040004, 0x60040006, 0x60040075,
    0x600400B6, 0x600400A0, 0x6004006B, 0x6004007B, 0x6004001E, 0x6004001A, 0x0B,       0x6004000C, 0x60040059,
    0x60040054, 0x60040031, 0x00,       0x600400C6, 0x60040035, 0x6004002D, 0x60040077, 0x6004004D, 0x60040096,
    0x60040083, 0x6004006D, 0x60040098, 0x60040051};

TEST(ContactFields, EveryIdTheContactWriterPutsIsStoredInItsProperty) {
  // Each field gets a text naming its id; the id's property must hold the
  // text of the last put to it.
  auto valueOf = [](std::uint32_t id, int pass) { return "v" + std::to_string(pass) + "-" + std::to_string(id); };
  // The set removes the repeats, so its size can be compared with that of the field table.
  std::set<std::uint32_t> ids(std::begin(kContactWriterIds), std::end(kContactWriterIds));
  for (std::uint32_t id : ids) EXPECT_NE(ContactFieldOf(id), nullptr) << std::hex << id;
  EXPECT_EQ(ContactFields().size(), ids.size());  // no field beyond those the writer uses
  // Strictly ascending, so no dispatch id occurs twice. Together with the two checks above, the
  // table holds exactly the writer's ids.
  for (std::size_t i = 1; i < ContactFields().size(); ++i)
    EXPECT_LT(ContactFields()[i - 1].dispatchId, ContactFields()[i].dispatchId);

  ItemFile f([&](Folder& box) {
    Item contact = box.AddItem(item_type::kContact);
    for (std::size_t i = 0; i < std::size(kContactWriterIds); ++i) {
      const std::uint32_t id = kContactWriterIds[i];
      // This id is the one numeric field: it takes an Int32 and is stored as a 16-bit value, so a
      // text would be refused.
      if (id == 0x60040054) PutContactField(contact, id, std::int32_t{2});
      else PutContactField(contact, id, valueOf(id, static_cast<int>(i)));
    }
    // An unknown id, a text for the numeric field, and a number too large for 16 bits. They come
    // after the good puts, so the checks below also show that a refused put leaves the stored 2
    // alone.
    EXPECT_THROW(PutContactField(contact, 0x60040001, "x"), PstWriteError);
    EXPECT_THROW(PutContactField(contact, 0x60040054, "male"), PstWriteError);
    EXPECT_THROW(PutContactField(contact, 0x60040054, std::int32_t{70000}), PstWriteError);
    contact.Save();
  });
  ASSERT_EQ(f.items.size(), 1u);
  const PropRow& p = f.items[0].props;
  EXPECT_EQ(TextOf(FindProp(p, tag::kMessageClass)), "IPM.Contact");
  for (const ContactField& field : ContactFields()) {
    // The last put in the writer's order wins.
    std::string want;
    // Matches by the property written and not by the dispatch id, because different ids may write
    // the same one. `want` is overwritten at each match and ends as the text of the last put to
    // it.
    for (std::size_t i = 0; i < std::size(kContactWriterIds); ++i) {
      const std::uint32_t id = kContactWriterIds[i];
      const ContactField* target = ContactFieldOf(id);
      if (target->tag == field.tag && target->set == field.set && target->lid == field.lid)
        want = valueOf(id, static_cast<int>(i));
    }
    // A field with a property set is looked up by its number there, with the type from the low 16
    // bits of its tag; one without a set is looked up by the tag itself.
    const PropValue* v = field.set ? FindNamed(p, field.lid, static_cast<std::uint16_t>(field.tag)) : FindProp(p, field.tag);
    if (field.dispatchId == 0x60040054) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->type, prop_type::kInt16);
      EXPECT_EQ(U32Of(v) & 0xFFFF, 2u);
    } else {
      EXPECT_EQ(TextOf(v), want) << field.meaning;
    }
  }
  // The postal address (put after the named 0x801B text) holds the work address.
  EXPECT_EQ(TextOf(FindNamed(p, 0x801B, prop_type::kString)), valueOf(0x6004000C, 52));
  // None of the puts gives this text, since theirs all begin with "v": the address type is filled
  // in by the writer.
  EXPECT_EQ(TextOf(FindNamed(p, 0x8082, prop_type::kString)), "SMTP");
}

TEST(ItemOperations, AppointmentsGetAnEndFromTheirStart) {
  const std::uint64_t start = FileTimeFromUnixSeconds(1700000000);
  ItemFile f([&](Folder& box) {
    for (bool allDay : {true, false}) {
      // The all-day appointment is saved first and so is items[0], which the last check relies on.
      Item a = box.AddItem(item_type::kAppointment);
      a.SetStart(start);
      a.SetAllDayEvent(allDay);
      a.SetUnread(true);
      a.Save();
    }
    Item explicitEnd = box.AddItem(item_type::kAppointment);
    explicitEnd.SetStart(start);
    // A minute is 600000000 steps of 100 ns, so this end is 90 minutes after the start.
    explicitEnd.SetEnd(start + 90 * 600000000ull);
    explicitEnd.Save();
  });
  ASSERT_EQ(f.items.size(), 3u);
  // By item: an all-day event lasts a day, 1440 minutes; one with neither flag nor end gets 30; an
  // end set by the caller is kept.
  const std::uint64_t minutes[] = {24 * 60, 30, 90};
  for (std::size_t i = 0; i < 3; ++i) {
    const PropRow& p = f.items[i].props;
    EXPECT_EQ(U64Of(FindNamed(p, 0x820D, prop_type::kTime)), start);
    EXPECT_EQ(U64Of(FindNamed(p, 0x820E, prop_type::kTime)), start + minutes[i] * 600000000ull);
    // The end is stored twice, as the named 0x820E and under a tag of its own, and both must
    // agree, with the duration in 0x8213 given in minutes.
    EXPECT_EQ(U64Of(FindProp(p, tag::kEndDate)), start + minutes[i] * 600000000ull);
    EXPECT_EQ(U32Of(FindNamed(p, 0x8213, prop_type::kInt32)), minutes[i]);
  }
  // A boolean is one byte, hence the mask.
  EXPECT_EQ(U32Of(FindNamed(f.items[0].props, 0x8215, prop_type::kBoolean)) & 0xFF, 1u);
}

}  // namespace
}  // namespace kestrova::pstwriter
