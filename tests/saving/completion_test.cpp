// Items recovered through the real writers are the same items: a fixture
// source with the shapes real mailboxes hold is saved end to end, and every
// value of every item, recipient row, attachment and attached message comes
// back; what cannot be read is counted and the rest still comes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "check/pst_check.h"
#include "fixture/file_on_disk.h"
#include "fixture/pst_builder.h"
#include "items/read_item.h"
#include "platform/temp_folder.h"
#include "reader/text.h"
#include "saving/item_source.h"
#include "saving/item_values.h"
#include "saving/save_run.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::fixture;

namespace {

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A multi-valued text or binary: count, offsets, elements.
Bytes MultiValue(const std::vector<Bytes>& elements) {
  Bytes out = U32Value(static_cast<std::uint32_t>(elements.size()));
  std::uint32_t offset = 4 + 4 * static_cast<std::uint32_t>(elements.size());
  for (const Bytes& e : elements) {
    const Bytes o = U32Value(offset);
    out.insert(out.end(), o.begin(), o.end());
    offset += static_cast<std::uint32_t>(e.size());
  }
  for (const Bytes& e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

Prop Text(std::uint16_t id, const std::string& s) { return TextProp(PstFormat::Unicode, id, s); }

const Bytes kStoreKey = {0x22, 0x9D, 0xB5, 0x0A, 0xDC, 0xD9, 0x94, 0x43, 0x85, 0xDE, 0x90, 0xAE, 0xB0, 0x7D, 0x12, 0x70};

Bytes StoreEntryId(std::uint32_t nid) {
  Bytes id = EntryIdOf(nid);
  std::copy(kStoreKey.begin(), kStoreKey.end(), id.begin() + 4);
  return id;
}

// Names of the map: 0x8000 ReminderDelta (PSETID_Common), 0x8001 "Keywords"
// (PS_PUBLIC_STRINGS), 0x8002 DistributionListName and 0x8003
// DistributionListOneOffMembers (PSETID_Address); 0x8004 names nothing.
void AddNameMap(PstBuilder& b) {
  const Bytes common = {0x08, 0x20, 0x06, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  const Bytes address = {0x04, 0x20, 0x06, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  const Bytes strings = Join({U32Value(16), Utf16Value("Keywords")});
  const Bytes entries = Join({NameIdRecord(0x8501, 3 << 1, 0), NameIdRecord(0, 2 << 1 | 1, 1),
                              NameIdRecord(0x8053, 4 << 1, 2), NameIdRecord(0x8054, 4 << 1, 3)});
  auto blocks = AddLtpNode(b, BuildPropertyContext({{0x0001, 0x0003, U32Value(251)},
                                                    {0x0002, 0x0102, Join({common, address})},
                                                    {0x0003, 0x0102, entries},
                                                    {0x0004, 0x0102, strings}}));
  b.AddNode(0x61, blocks.data, blocks.subnodes, 0);
}

// A message: its properties, recipient rows and attachment subnodes.
struct Message {
  std::vector<Prop> props;
  std::vector<std::vector<std::optional<Bytes>>> recipients;
  std::vector<SubnodeEntry> attachments;  // their table rows follow from them
  bool dropBigValues = false;             // leaves the subnodes of large values out (damage)
};

// The recipient table's columns: the standard ones and two more.
const std::vector<Column> kRecipientColumns = {
    {0x67F20003, 0, 4, 0},  {0x67F30003, 4, 4, 1},  {0x0C150003, 8, 4, 2},  {0x3001001F, 12, 4, 3},
    {0x3002001F, 16, 4, 4}, {0x3003001F, 20, 4, 5}, {0x39FE001F, 24, 4, 6}, {0x5FFD0003, 28, 4, 7},
    {0x3A20001F, 32, 4, 8}};

std::vector<std::optional<Bytes>> Recipient(std::uint32_t row, int type, const std::string& name, const std::string& address) {
  return {U32Value(row), U32Value(0), U32Value(type), Utf16Value(name), Utf16Value("SMTP"), Utf16Value(address),
          Utf16Value(address), U32Value(type == 1 ? 1 : 0), Utf16Value("'" + name + "'")};
}

// Writes the message's blocks; returns its data block and subnode tree.
PstBuilder::NodeBlocks AddMessage(PstBuilder& b, const Message& m) {
  LtpNode pc = BuildPropertyContext(m.props);
  std::vector<SubnodeEntry> subs;
  if (!m.dropBigValues)
    for (const auto& [nid, data] : pc.subnodes) subs.push_back({nid, b.AddStream(data), 0});
  auto table = [&](std::uint32_t nid, const LtpNode& node) {
    auto blocks = AddLtpNode(b, node);
    subs.push_back({nid, blocks.data, blocks.subnodes});
  };
  if (!m.recipients.empty()) table(0x692, BuildTableContext(kRecipientColumns, m.recipients));
  if (!m.attachments.empty()) {
    std::vector<std::vector<std::optional<Bytes>>> rows;
    for (const SubnodeEntry& a : m.attachments) rows.push_back({U32Value(a.nid), U32Value(0)});
    table(0x671, BuildTableContext({{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}}, rows));
    subs.insert(subs.end(), m.attachments.begin(), m.attachments.end());
  }
  std::sort(subs.begin(), subs.end(), [](const SubnodeEntry& x, const SubnodeEntry& y) { return x.nid < y.nid; });
  return {b.AddData(pc.heapBlocks.at(0)), subs.empty() ? 0 : b.AddSubnodeLeaf(subs)};
}

// An attachment by value, its bytes in its property context.
SubnodeEntry FileAttachment(PstBuilder& b, std::uint32_t nid, std::vector<Prop> props, const Bytes& data) {
  props.push_back({0x3705, 0x0003, U32Value(1)});
  props.push_back({0x3701, 0x0102, data});
  auto blocks = AddLtpNode(b, BuildPropertyContext(props));
  return {nid, blocks.data, blocks.subnodes};
}

// An attached message: the attachment's object names a subnode that holds a
// whole message, its own recipient table and attachments among its subnodes.
SubnodeEntry MessageAttachment(PstBuilder& b, std::uint32_t nid, const std::string& name, const Message& inner) {
  const std::uint32_t objectNid = 0x3F;  // the first subnode id the builder hands out
  LtpNode pc = BuildPropertyContext({{0x3705, 0x0003, U32Value(5)}, Text(0x3001, name), {0x3701, 0x000D, Bytes(8, 0)}});
  const PstBuilder::NodeBlocks message = AddMessage(b, inner);
  const std::uint64_t own = b.AddSubnodeLeaf({{objectNid, message.data, message.subnodes}});
  return {nid, b.AddData(pc.heapBlocks.at(0)), own};
}

Bytes UncompressedRtf(const std::string& rtf) {
  // Header: compressed size (after this field), raw size, "MELA", CRC 0.
  Bytes out = Join({U32Value(static_cast<std::uint32_t>(rtf.size() + 12)), U32Value(static_cast<std::uint32_t>(rtf.size())),
                    U32Value(0x414C454D), U32Value(0)});
  out.insert(out.end(), rtf.begin(), rtf.end());
  return out;
}

Bytes SourceBytes() {
  PstBuilder b;
  auto pc = [&](const std::vector<Prop>& props) { return AddLtpNode(b, BuildPropertyContext(props)); };
  b.AddNode(0x21, pc({{0x0FF9, 0x0102, kStoreKey}, {0x35E0, 0x0102, StoreEntryId(0x8022)}}).data, 0, 0);
  AddNameMap(b);
  auto folder = [&](std::uint32_t nid, std::uint32_t parent, const std::string& name, std::vector<Prop> more) {
    more.push_back(Text(0x3001, name));
    more.push_back({0x3602, 0x0003, U32Value(7)});  // a count the target works out itself
    auto blocks = pc(more);
    b.AddNode(nid, blocks.data, blocks.subnodes, parent);
  };
  folder(0x122, 0x122, "", {});
  folder(0x8022, 0x122, "Top of Personal Folders", {});
  folder(0x8042, 0x8022, "Inbox", {Text(0x3613, "IPF.Note"), Text(0x3004, "Mail from outside")});
  folder(0x8062, 0x8022, "Contacts", {Text(0x3613, "IPF.Contact")});
  folder(0x8082, 0x8022, "Custom", {Text(0x3613, "IPF.Kestrova")});

  std::uint32_t next = 0x10001;
  auto add = [&](std::uint32_t parent, const Message& m) {
    const auto blocks = AddMessage(b, m);
    b.AddNode((next++ << 5) | 0x04, blocks.data, blocks.subnodes, parent);
  };

  // A mail with every kind of body, named properties of both kinds, recipients
  // with more columns than the standard ones, an inline picture and an
  // attached message with its own attachment.
  Message inner;
  inner.props = {Text(0x001A, "IPM.Note"), Text(0x0037, "the attached one"), Text(0x1000, "inner body"),
                 {0x0039, 0x0040, U64Value(0x01D2000000000001ull)}};
  inner.recipients = {Recipient(1, 1, "Inner Ida", "ida@example.org")};
  inner.attachments = {FileAttachment(b, 0x8025, {Text(0x3707, "inner.txt")}, AsciiValue("inner bytes"))};
  Message mail;
  mail.props = {Text(0x001A, "IPM.Note"),
                Text(0x0037, "Quarterly report"),
                Text(0x1000, "Plain body"),
                {0x1013, 0x0102, AsciiValue("<p>HTML body</p>")},
                {0x1009, 0x0102, UncompressedRtf("{\\rtf1 RTF body}")},
                {0x3FDE, 0x0003, U32Value(65001)},
                {0x0039, 0x0040, U64Value(0x01D5E1A2B3C4D5E7ull)},  // submit time, to the tick
                {0x0E06, 0x0040, U64Value(0x01D5E1A2B3C4D5E9ull)},
                Text(0x007D, "Received: from mx\r\nMessage-ID: <1@example.org>\r\n"),
                Text(0x1035, "<1@example.org>"),
                {0x0017, 0x0003, U32Value(2)},
                {0x0E07, 0x0003, U32Value(0x10)},  // unread, with attachments
                {0x0071, 0x0102, Bytes(22, 0x5A)},
                {0x8000, 0x0003, U32Value(15)},  // ReminderDelta
                {0x8001, 0x101F, MultiValue({Utf16Value("red"), Utf16Value("blue")})},  // Keywords
                {0x0FF9, 0x0102, Bytes(16, 0x77)},    // the source store's record key of the item
                {0x0E0A, 0x0102, StoreEntryId(0x8042)}};  // a reference into the source store
  mail.recipients = {Recipient(1, 1, "Ann Archer", "ann@example.org"), Recipient(2, 2, "Bob Baker", "bob@example.org")};
  mail.attachments = {
      FileAttachment(b, 0x8025,
                     {Text(0x3707, "logo.png"), Text(0x3712, "logo@example.org"), Text(0x370E, "image/png"),
                      {0x7FFE, 0x000B, U32Value(1)}, {0x3714, 0x0003, U32Value(4)}, {0x370B, 0x0003, U32Value(0)}},
                     Bytes(5000, 0x89)),
      MessageAttachment(b, 0x8045, "the attached one", inner)};
  add(0x8042, mail);

  // A damaged mail: its large body's subnode is gone and one named property
  // is missing from the map. The rest of it still comes.
  Message damaged;
  damaged.props = {Text(0x001A, "IPM.Note"), Text(0x0037, "Damaged body"), Text(0x1000, std::string(5000, 'd')),
                   {0x8004, 0x0003, U32Value(1)}, {0x0017, 0x0003, U32Value(0)}};
  damaged.dropBigValues = true;
  add(0x8042, damaged);

  // A distribution list and an item of a class no writer is for.
  Message list;
  list.props = {Text(0x001A, "IPM.DistList"), Text(0x0037, "Team"), Text(0x3001, "Team"), Text(0x8002, "Team"),
                {0x8003, 0x1102, MultiValue({Bytes(30, 1), Bytes(30, 2)})}};
  add(0x8062, list);
  Message custom;
  custom.props = {Text(0x001A, "IPM.Kestrova.Custom"), {0x6801, 0x0003, U32Value(42)}};
  add(0x8082, custom);
  return b.Build();
}

struct Components {
  explicit Components(const fs::path& dir) : registry(dir / "components.ini") {
    registry.Register("tarnwick.Class1", KESTROVA_TARNWICK);
    registry.Register("Kestrova.PstSession", KESTROVA_PSTSESSION);
    options.create = [this](const std::string& progId) { return platform::CreateObject(progId, registry); };
  }
  platform::ComponentRegistry registry;
  EngineOptions options;
};

// The record of the first item with this subject (or class) in the file.
std::unique_ptr<ItemRecord> Find(PstSource& src, const std::string& text, std::uint32_t* parent = nullptr) {
  std::unique_ptr<ItemRecord> found;
  ForEachNode(src, [&](const NodeEntry& node, int) {
    if (found || (node.id & 0x1F) != 0x04) return;
    auto item = ReadItem(src, &node);
    if (item && ((item->mail && item->mail->subject && item->mail->subject->text == text) || item->classText == text)) {
      found = std::move(item);
      if (parent) *parent = node.parentId;
    }
  });
  return found;
}

}  // namespace

TEST(Completion, EveryValueOfEveryItemComesBack) {
  const platform::TempFolder temp("kestrova-completion-");
  const fs::path dir = temp.path();
  Components components(dir);
  const std::string source = (dir / "source.pst").string();
  {
    const Bytes bytes = SourceBytes();
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  ControlFlags flags;
  SaveStatus status;
  SaveObserver quiet;
  std::vector<std::string> log;
  SaveRun run(components.options, flags, status, quiet, [&](std::string_view s) { log.emplace_back(s); });
  SaveRequest request;
  request.sourcePath = source;
  request.sourceFileName = "source.pst";
  request.selectedFolders = {"Personal Folders\\Inbox\\", "Personal Folders\\Contacts\\", "Personal Folders\\Custom\\"};
  request.destination = dir / "Repair";
  ASSERT_EQ(run.Run(request), SaveOutcome::Completed);
  EXPECT_EQ(run.written(), 4);
  EXPECT_EQ(run.failed(), 0);
  const std::string target = run.targetPath();
  EXPECT_TRUE(check::CheckPstFile(target).clean());

  // Every value the source could give is in the target, named ones by name,
  // recipient rows, attachments and the attached message's own included.
  for (const std::string& problem : compare::UnkeptValues(source, target)) ADD_FAILURE() << problem;

  // The damaged body and the unnamed property are counted and logged.
  EXPECT_EQ(run.lostValues(), 2);
  EXPECT_EQ(run.itemsWithLosses(), 1);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "2 damaged values of 1 items and folders could not be read; they were written without them");

  PstSource out;
  ASSERT_EQ(OpenSource(out, target), 0);
  LoadIndexes(out);
  LoadNamedPropertyMap(out);
  // The attached message is a message object again, with its attachment.
  std::uint32_t mailFolder = 0;
  auto mail = Find(out, "Quarterly report", &mailFolder);
  ASSERT_TRUE(mail);
  ASSERT_EQ(mail->attachments.size(), 2u);
  const auto attached = std::find_if(mail->attachments.begin(), mail->attachments.end(),
                                     [](const AttachmentRecord& a) { return a.method == 5; });
  ASSERT_NE(attached, mail->attachments.end());
  auto embedded = ReadEmbeddedMessage(out, *attached);
  ASSERT_TRUE(embedded && embedded->mail && embedded->mail->subject);
  EXPECT_EQ(embedded->mail->subject->text, "the attached one");
  ASSERT_EQ(embedded->attachments.size(), 1u);
  EXPECT_EQ(embedded->attachments[0].longFileName, "inner.txt");
  // What the source store owned is the target's own; references into it are gone.
  EXPECT_NE(mail->recordKey, Blob(Bytes(16, 0x77)));
  // The distribution list and the custom item are in their own folders.
  std::uint32_t listFolder = 0, customFolder = 0;
  EXPECT_TRUE(Find(out, "IPM.DistList", &listFolder));
  EXPECT_TRUE(Find(out, "IPM.Kestrova.Custom", &customFolder));
  auto folderName = [&](std::uint32_t nid) {
    auto f = ReadItem(out, FindNode(out, nid));
    return f ? f->displayName.value_or("") : "";
  };
  EXPECT_EQ(folderName(listFolder), "Contacts");
  EXPECT_EQ(folderName(customFolder), "Custom");
  // Folders keep their own values: a comment, their class.
  std::map<std::uint16_t, std::string> custom;
  const NodeEntry* customNode = FindNode(out, customFolder);
  ASSERT_TRUE(customNode && customNode->dataBlock);
  for (const PropRow& row : ReadProperties(out, customNode->dataBlock->id, nullptr))
    for (const PropValue& v : row.values)
      if (v.data && v.type == 0x001F) custom[v.storedId] = Utf16ToUtf8(*v.data);
  EXPECT_EQ(custom[0x3613], "IPF.Kestrova");
  const NodeEntry* inboxNode = FindNode(out, mailFolder);
  ASSERT_TRUE(inboxNode && inboxNode->dataBlock);
  std::string comment;
  for (const PropRow& row : ReadProperties(out, inboxNode->dataBlock->id, nullptr))
    for (const PropValue& v : row.values)
      if (v.storedId == 0x3004 && v.data) comment = Utf16ToUtf8(*v.data);
  EXPECT_EQ(comment, "Mail from outside");
  CloseSource(out);
}

// The source side alone: what is left out, what is converted.
TEST(Completion, SourceItemsLeaveOutWhatTheStoreOwns) {
  FileOnDisk file(SourceBytes(), "completion-source");
  ASSERT_EQ(file.Load(), 0);
  LoadNamedPropertyMap(file.source);
  SourceItemReader reader(file.source);
  const NodeEntry* node = FindNode(file.source, (0x10001 << 5) | 0x04);
  ASSERT_TRUE(node);
  auto content = reader.ReadMessage(*node);
  ASSERT_TRUE(content);
  EXPECT_FALSE(reader.lastLosses().any());
  auto has = [&](std::uint16_t id) {
    return std::any_of(content->properties.begin(), content->properties.end(),
                       [&](const pstwriter::ContentProperty& p) { return !p.named && p.id == id; });
  };
  EXPECT_TRUE(has(0x0039));
  EXPECT_FALSE(has(0x0FF9));  // the store's key of the item
  EXPECT_FALSE(has(0x0E0A));  // an entry id into the source store
  const auto keywords = std::find_if(content->properties.begin(), content->properties.end(),
                                     [](const pstwriter::ContentProperty& p) { return p.named && p.name == "Keywords"; });
  ASSERT_NE(keywords, content->properties.end());
  EXPECT_EQ(keywords->type, 0x101F);
  EXPECT_EQ(content->recipients.size(), 2u);
  ASSERT_EQ(content->attachments.size(), 2u);
  EXPECT_EQ(content->attachments[0].data->size(), 5000u);
  ASSERT_TRUE(content->attachments[1].message);
  EXPECT_EQ(content->attachments[1].message->attachments.size(), 1u);

  // Encoded and decoded, it is the same; cut short, it is refused.
  const std::string bytes = pstwriter::EncodeItemContent(*content);
  auto back = pstwriter::DecodeItemContent(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(pstwriter::EncodeItemContent(*back), bytes);
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1})
    EXPECT_FALSE(pstwriter::DecodeItemContent(std::string_view(bytes).substr(0, cut))) << cut;
}

// ---- The same mailbox, exactly -----------------------------------------------

namespace {

Prop Wide(std::uint16_t id, const std::string& s) { return TextProp(PstFormat::Unicode, id, s); }

// A source saved whole through the real writers.
struct Saved {
  std::string target;
  std::int32_t written = 0, associated = 0;
  ItemLosses losses;
  std::vector<std::string> log;
};

Saved SaveWhole(const fs::path& dir, const Bytes& bytes, const std::vector<std::string>& folders) {
  Components components(dir);
  const std::string source = (dir / "source.pst").string();
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  ControlFlags flags;
  SaveStatus status;
  SaveObserver quiet;
  Saved saved;
  SaveRun run(components.options, flags, status, quiet, [&](std::string_view s) { saved.log.emplace_back(s); });
  SaveRequest request;
  request.sourcePath = source;
  request.sourceFileName = "source.pst";
  request.selectedFolders = folders;
  request.destination = dir / "Repair";
  EXPECT_EQ(run.Run(request), SaveOutcome::Completed);
  saved.target = run.targetPath();
  saved.written = run.written();
  saved.associated = run.associatedWritten();
  saved.losses = run.losses();
  EXPECT_TRUE(check::CheckPstFile(saved.target).clean());
  return saved;
}

// The whole content of every message of the file, read back by our reader.
struct TargetItems {
  explicit TargetItems(const std::string& path) {
    EXPECT_EQ(OpenSource(source, path), 0);
    LoadIndexes(source);
    LoadNamedPropertyMap(source);
  }
  ~TargetItems() { CloseSource(source); }
  // The first message of this node type whose subject (or class) is `text`.
  std::optional<pstwriter::ItemContent> Find(const std::string& text, std::uint8_t nodeType = 0x04) {
    std::optional<pstwriter::ItemContent> found;
    ForEachNode(source, [&](const NodeEntry& node, int) {
      if (found || (node.id & 0x1F) != nodeType) return;
      SourceItemReader reader(source);
      auto content = reader.ReadMessage(node);
      if (!content) return;
      for (const auto& p : content->properties)
        if (!p.named && (p.id == 0x0037 || p.id == 0x001A) && p.type == 0x001F && TextOf(p.value).find(text) != std::string::npos)
          found = std::move(content);
    });
    return found;
  }
  static std::string TextOf(const std::vector<std::uint8_t>& utf16) { return Utf16ToUtf8(ByteView(utf16)); }
  static const pstwriter::ContentProperty* Get(const pstwriter::ContentProperties& props, std::uint16_t id) {
    for (const auto& p : props)
      if (!p.named && p.id == id) return &p;
    return nullptr;
  }
  PstSource source;
};

std::string Store(PstBuilder& b, std::vector<Prop> storeProps = {}) {
  storeProps.push_back({0x35E0, 0x0102, EntryIdOf(0x8022)});
  auto store = AddLtpNode(b, BuildPropertyContext(storeProps, b.format()));
  b.AddNode(0x21, store.data, store.subnodes, 0);
  return {};
}

void Folder(PstBuilder& b, std::uint32_t nid, std::uint32_t parent, std::vector<Prop> props) {
  props.push_back({0x3602, 0x0003, U32Value(0)});
  auto blocks = AddLtpNode(b, BuildPropertyContext(props, b.format()));
  b.AddNode(nid, blocks.data, blocks.subnodes, parent);
}

}  // namespace

// A message's subnodes, its recipient table's and its attachment's use the
// same ids (each node numbers its own): every value comes from its owner's.
// An OLE object keeps its bytes; an attachment whose bytes are gone and a
// recipient without its name stay whole for a strict reader; a mail without
// a sender gets nothing made up.
TEST(Exactly, EachValueFromItsOwnerAndNothingMadeUp) {
  const platform::TempFolder temp("kestrova-exact-");
  PstBuilder b;
  Store(b);
  Folder(b, 0x122, 0x122, {Wide(0x3001, "")});
  Folder(b, 0x8022, 0x122, {Wide(0x3001, "Top of Personal Folders")});
  Folder(b, 0x8042, 0x8022, {Wide(0x3001, "Inbox"), Wide(0x3613, "IPF.Note")});
  Folder(b, 0x8062, 0x8022, {Wide(0x3001, "Drafts")});  // no container class

  const std::string body(3000, 'b');  // in the message's subnode 0x3F
  const Bytes attachmentBytes(6000, 0xA7);  // in the attachment's own subnode 0x3F
  const Bytes ole = Join({Bytes{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, Bytes(600, 0x4F)});
  std::uint32_t next = 0x10001;
  auto add = [&](std::uint32_t parent, const Message& m, std::uint8_t type = 0x04) {
    const auto blocks = AddMessage(b, m);
    b.AddNode((next++ << 5) | type, blocks.data, blocks.subnodes, parent);
  };

  Message mail;
  mail.props = {Wide(0x001A, "IPM.Note"), Wide(0x0037, "Owners"), Wide(0x1000, body), Wide(0x0C1A, "Sam Sender")};
  mail.attachments = {FileAttachment(b, 0x25, {Wide(0x3707, "big.bin")}, attachmentBytes)};
  {
    // An OLE object: method 6, the object in the attachment's own subnode.
    LtpNode pc = BuildPropertyContext({{0x3705, 0x0003, U32Value(6)}, Wide(0x3707, "drawing"),
                                       {0x3701, 0x000D, U32Value(0x3F)}});
    const std::uint64_t own = b.AddSubnodeLeaf({{0x3F, b.AddData(ole), 0}});
    mail.attachments.push_back({0x45, b.AddData(pc.heapBlocks.at(0)), own});
  }
  {
    // By value, but the subnode of its bytes is gone.
    LtpNode pc = BuildPropertyContext({{0x3705, 0x0003, U32Value(1)}, Wide(0x3707, "lost.bin"),
                                       {0x3701, 0x0102, Bytes(5000, 1)}});
    mail.attachments.push_back({0x65, b.AddData(pc.heapBlocks.at(0)), 0});
  }
  mail.recipients = {Recipient(1, 1, "Ann Archer", "ann@example.org"),
                     {U32Value(2), U32Value(0), U32Value(2), std::nullopt, Utf16Value("SMTP"),
                      Utf16Value("nameless@example.org"), std::nullopt, std::nullopt, std::nullopt}};
  add(0x8042, mail);
  // The recipient table again, its rows in its own subnode 0x3F.
  {
    Message tableOwner;
    tableOwner.props = {Wide(0x001A, "IPM.Note"), Wide(0x0037, "Rows in a subnode"), Wide(0x1000, body)};
    LtpNode pc = BuildPropertyContext(tableOwner.props);
    TcOptions rowsApart;
    rowsApart.rowsInSubnode = true;
    auto table = AddLtpNode(b, BuildTableContext(kRecipientColumns, {Recipient(1, 1, "Row Reader", "row@example.org")},
                                                PstFormat::Unicode, rowsApart));
    std::vector<SubnodeEntry> subs = {{pc.subnodes.at(0).first, b.AddStream(pc.subnodes.at(0).second), 0},
                                      {0x692, table.data, table.subnodes}};
    b.AddNode((next++ << 5) | 0x04, b.AddData(pc.heapBlocks.at(0)), b.AddSubnodeLeaf(subs), 0x8042);
  }
  Message draft;  // never sent: no sender, no submit time, no transport headers
  draft.props = {Wide(0x001A, "IPM.Note"), Wide(0x0037, "Unsent draft"), {0x0E07, 0x0003, U32Value(0x08)}};
  add(0x8062, draft);

  const Saved saved = SaveWhole(temp.path(), b.Build(), {"Personal Folders\\Inbox\\", "Personal Folders\\Drafts\\"});
  EXPECT_EQ(saved.written, 3);
  EXPECT_EQ(saved.losses.attachments, 1);

  TargetItems target(saved.target);
  auto owners = target.Find("Owners");
  ASSERT_TRUE(owners);
  EXPECT_EQ(TargetItems::TextOf(TargetItems::Get(owners->properties, 0x1000)->value), body);
  ASSERT_EQ(owners->attachments.size(), 3u);
  EXPECT_EQ(owners->attachments[0].data, attachmentBytes);
  // The OLE object as stored, an object value again.
  EXPECT_TRUE(owners->attachments[1].dataIsObject);
  EXPECT_EQ(owners->attachments[1].data, ole);
  EXPECT_EQ(TargetItems::Get(owners->attachments[1].properties, 0x3705)->value, U32Value(6));
  // The lost bytes: an empty data value, the attachment and its name kept.
  ASSERT_TRUE(owners->attachments[2].data);
  EXPECT_TRUE(owners->attachments[2].data->empty());
  EXPECT_EQ(TargetItems::TextOf(TargetItems::Get(owners->attachments[2].properties, 0x3707)->value), "lost.bin");
  // The recipient without a name has an empty one.
  ASSERT_EQ(owners->recipients.size(), 2u);
  const auto* nameless = TargetItems::Get(owners->recipients[1], 0x3001);
  ASSERT_TRUE(nameless);
  EXPECT_TRUE(nameless->value.empty());

  auto rows = target.Find("Rows in a subnode");
  ASSERT_TRUE(rows);
  EXPECT_EQ(TargetItems::TextOf(TargetItems::Get(rows->properties, 0x1000)->value), body);
  ASSERT_EQ(rows->recipients.size(), 1u);
  EXPECT_EQ(TargetItems::TextOf(TargetItems::Get(rows->recipients[0], 0x3001)->value), "Row Reader");

  auto unsent = target.Find("Unsent draft");
  ASSERT_TRUE(unsent);
  for (std::uint16_t invented : {0x0C1A, 0x0042, 0x0065, 0x007D, 0x0039, 0x0E06, 0x3007, 0x3008, 0x0017, 0x1000})
    EXPECT_FALSE(TargetItems::Get(unsent->properties, invented)) << std::hex << invented;
  // A folder that had no class gets none.
  const NodeEntry* drafts = nullptr;
  ForEachNode(target.source, [&](const NodeEntry& node, int) {
    auto record = (node.id & 0x1F) == 0x02 ? ReadItem(target.source, &node) : nullptr;
    if (record && record->displayName == std::string("Drafts")) drafts = &node;
  });
  ASSERT_TRUE(drafts);
  EXPECT_FALSE(ReadItem(target.source, drafts)->classText);
}

// 8-bit texts in the code pages iconv knows only by other names, and in the
// store's code page where an item names none; a code page nobody can convert
// keeps its bytes and is counted. Folders keep their associated contents.
TEST(Exactly, CodePagesAndAssociatedContents) {
  const platform::TempFolder temp("kestrova-exact-");
  PstBuilder b(PstFormat::Ansi);
  auto text8 = [](std::uint16_t id, const Bytes& bytes) { return Prop{id, 0x001E, bytes}; };
  const Bytes shiftJisInbox = {0x8E, 0xF3, 0x90, 0x4D};                          // 受信 in code page 932
  const Bytes iso2022Nihon = {0x1B, '$', 'B', 'F', '|', 'K', '\\', 0x1B, '(', 'B'};  // 日本 in 50220
  const Bytes koi8Privet = {0xD0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4};                 // привет in 20866
  Store(b, {{0x3FFD, 0x0003, U32Value(932)}});
  Folder(b, 0x122, 0x122, {text8(0x3001, {})});
  Folder(b, 0x8022, 0x122, {text8(0x3001, AsciiValue("Top of Personal Folders"))});
  Folder(b, 0x8042, 0x8022, {text8(0x3001, shiftJisInbox), text8(0x3613, AsciiValue("IPF.Note"))});
  std::uint32_t next = 0x10001;
  auto add = [&](std::vector<Prop> props, std::uint8_t type = 0x04) {
    auto blocks = AddLtpNode(b, BuildPropertyContext(props, PstFormat::Ansi));
    b.AddNode((next++ << 5) | type, blocks.data, blocks.subnodes, 0x8042);
  };
  add({text8(0x001A, AsciiValue("IPM.Note")), text8(0x0037, iso2022Nihon), {0x3FFD, 0x0003, U32Value(50220)}});
  add({text8(0x001A, AsciiValue("IPM.Note")), text8(0x0037, koi8Privet), {0x3FFD, 0x0003, U32Value(20866)}});
  add({text8(0x001A, AsciiValue("IPM.Note")), text8(0x0037, shiftJisInbox)});  // the store's code page
  add({text8(0x001A, AsciiValue("IPM.Note")), text8(0x0037, {'o', 'd', 0xE9}), {0x3FFD, 0x0003, U32Value(47)}});
  // The folder's category list, one of its associated messages.
  add({text8(0x001A, AsciiValue("IPM.Configuration.CategoryList")), {0x7C07, 0x0102, AsciiValue("<categories/>")}}, 0x08);
  const Bytes source = b.Build();

  // What the analysis shows: the folder's name in the store's code page.
  {
    FileOnDisk file(source, "code-pages");
    ASSERT_EQ(file.Load(), 0);
    LoadNamedPropertyMap(file.source);
    EXPECT_EQ(file.source.storeCodePage, 932);
    EXPECT_EQ(ReadItem(file.source, FindNode(file.source, 0x8042))->displayName, "受信");
  }

  const Saved saved = SaveWhole(temp.path(), source, {"Personal Folders\\受信\\"});
  EXPECT_EQ(saved.written, 4);
  EXPECT_EQ(saved.associated, 1);
  EXPECT_EQ(saved.losses.textsNotConverted, 1);
  TargetItems target(saved.target);
  for (const char* subject : {"日本", "привет", "受信"}) EXPECT_TRUE(target.Find(subject)) << subject;
  // The text nobody can convert: the bytes as they were, an 8-bit text.
  bool kept = false;
  ForEachNode(target.source, [&](const NodeEntry& node, int) {
    if ((node.id & 0x1F) != 0x04 || !node.dataBlock) return;
    for (const PropRow& row : ReadProperties(target.source, node.dataBlock->id, nullptr))
      for (const PropValue& v : row.values)
        if (v.storedId == 0x0037 && v.type == 0x001E && v.data) kept = *v.data == Bytes{'o', 'd', 0xE9, 0};
  });
  EXPECT_TRUE(kept);
  // The associated message sits in the folder's associated contents.
  auto categories = target.Find("IPM.Configuration.CategoryList", 0x08);
  ASSERT_TRUE(categories);
  EXPECT_EQ(TargetItems::Get(categories->properties, 0x7C07)->value, AsciiValue("<categories/>"));
  EXPECT_FALSE(target.Find("IPM.Configuration.CategoryList", 0x04));
}
