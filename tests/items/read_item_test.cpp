#include "items/read_item.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixture/file_on_disk.h"
#include "fixture/pst_builder.h"

using namespace kestrova;
using namespace kestrova::fixture;

TEST(ReadItem, SampleFileInEveryFormat) {
  for (PstFormat format : {PstFormat::Ansi, PstFormat::Unicode, PstFormat::Unicode4K}) {
    SCOPED_TRACE(FormatName(format));
    PstSource src;
    // The format name is part of the file name, which keeps the three rounds apart.
    ASSERT_EQ(OpenSource(src, WriteTempFile(MakeSampleFile(format, 1), std::string("item-") + FormatName(format))), 0);
    ASSERT_EQ(LoadIndexes(src), 0);
    LoadNamedPropertyMap(src);

    auto store = ReadItem(src, FindNode(src, 0x21));
    ASSERT_TRUE(store && store->store);
    EXPECT_FALSE(store->mail);
    // Follows the entry id in the store record to a node of the index, here 0x8022.
    const NodeEntry* top = FindIpmSubtree(src, store.get());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->id, 0x8022u);

    auto inbox = ReadItem(src, FindNode(src, 0x8082));
    ASSERT_TRUE(inbox && inbox->folder);
    EXPECT_EQ(inbox->displayName, "Inbox");
    EXPECT_EQ(inbox->kind, kKindMail);

    auto mail = ReadItem(src, FindNode(src, 0x200024));
    ASSERT_TRUE(mail && mail->mail && mail->mail->subject);
    EXPECT_EQ(mail->kind, kKindMail);
    EXPECT_EQ(mail->mail->subject->text, "Welcome to Kestrova");
    EXPECT_EQ(mail->mail->senderName, "Kestrova Tester");
    // An assertion, because the next lines index the first attachment.
    ASSERT_EQ(mail->attachments.size(), 1u);
    EXPECT_EQ(mail->attachments[0].fileName, "notes.txt");
    EXPECT_EQ(mail->attachments[0].data, Bytes({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
    EXPECT_EQ(mail->attachments[0].size, 11);

    // This message has a subnode for its body, which must not be taken for an attachment.
    auto large = ReadItem(src, FindNode(src, 0x200044));
    ASSERT_TRUE(large && large->mail);
    EXPECT_EQ(large->mail->plainBody, std::string(5000, 'x'));  // kept in a subnode
    EXPECT_TRUE(large->attachments.empty());
  }
}

TEST(ReadItem, NullNodeNoDataAndUnreadableStore) {
  PstSource src;
  ASSERT_EQ(OpenSource(src, WriteTempFile(MakeSampleFile(PstFormat::Unicode, 1), "item-null")), 0);
  LoadIndexes(src);
  EXPECT_EQ(ReadItem(src, nullptr), nullptr);
  // An entry made by hand with just an id set: ReadItem has to return null when there is no data
  // to read.
  NodeEntry empty;
  empty.id = 0x4242;
  EXPECT_EQ(ReadItem(src, &empty), nullptr);
  ItemRecord noStore;
  EXPECT_EQ(FindIpmSubtree(src, &noStore), nullptr);
  ItemRecord shortId;
  shortId.store = std::make_unique<StorePart>();
  // The node id would occupy bytes 20 to 23, so a 20-byte entry id ends just before it. The lookup
  // must give null instead of reading past the end.
  shortId.store->ipmSubtreeEntryId = Bytes(20, 0);
  EXPECT_EQ(FindIpmSubtree(src, &shortId), nullptr);
}

// Two attachments whose large data both live in a subnode with the same id
// inside their own subnode trees: each must get its own data.
TEST(ReadItem, AttachmentsWithSubnodeDataOfTheSameId) {
  PstBuilder b(PstFormat::Unicode, 1);
  auto pc = [&](std::vector<Prop> props) { return AddLtpNode(b, BuildPropertyContext(props)); };
  auto store = pc({{0x35E0, 0x0102, EntryIdOf(0x8022)}});
  b.AddNode(0x21, store.data, 0, 0);
  auto folder = pc({{0x3001, 0x001F, Utf16Value("Inbox")}});
  b.AddNode(0x122, folder.data, 0, 0x122);
  b.AddNode(0x8022, folder.data, 0, 0x122);

  Bytes first(100000), second(20000);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(i * 13 + 1);
  auto a1 = pc({{0x3704, 0x001F, Utf16Value("one.bin")}, {0x3701, 0x0102, first}});
  auto a2 = pc({{0x3704, 0x001F, Utf16Value("two.bin")}, {0x3701, 0x0102, second}});
  ASSERT_NE(a1.subnodes, 0u);
  LtpNode table = BuildTableContext({{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x3704001F, 8, 4, 2}},
                                    {{U32Value(0x8025), U32Value(0), Utf16Value("one.bin")},
                                     {U32Value(0x8045), U32Value(0), Utf16Value("two.bin")}});
  auto t = AddLtpNode(b, table);
  auto message = pc({{0x001A, 0x001F, Utf16Value("IPM.Note")}, {0x0037, 0x001F, Utf16Value("two attachments")}});
  const std::uint64_t subs = b.AddSubnodeLeaf({{0x671, t.data, t.subnodes}, {0x8025, a1.data, a1.subnodes},
                                               {0x8045, a2.data, a2.subnodes}});
  b.AddNode(0x200024, message.data, subs, 0x8022);

  PstSource src;
  ASSERT_EQ(OpenSource(src, WriteTempFile(b.Build(), "item-attachments")), 0);
  ASSERT_EQ(LoadIndexes(src), 0);
  // Read alone, or keeping what it read of the node for the source item:
  // the same record either way, and the kept attachments hold their bytes.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keeping the stored node" : "alone");
    std::optional<StoredNode> stored;
    auto item = keep ? ReadItem(src, FindNode(src, 0x200024), stored) : ReadItem(src, FindNode(src, 0x200024));
    ASSERT_TRUE(item);
    EXPECT_EQ(stored.has_value(), keep);
    ASSERT_EQ(item->attachments.size(), 2u);
    std::map<std::string, Bytes> got;
    for (AttachmentRecord& a : item->attachments) {
      EXPECT_FALSE(a.data);  // too large for the attachment's heap: streamed from its subnode
      BufferSink sink;
      const std::uint64_t streamed = StreamAttachment(src, a, sink);
      EXPECT_EQ(streamed, sink.bytes.size());
      EXPECT_EQ(static_cast<std::size_t>(a.size), sink.bytes.size());
      got[a.fileName.value_or("?")] = sink.bytes;
    }
    EXPECT_EQ(got["one.bin"], first);
    EXPECT_EQ(got["two.bin"], second);
    if (!keep) continue;
    for (const auto& [id, bytes] : {std::pair{0x8025u, &first}, std::pair{0x8045u, &second}}) {
      const StoredNode::Object* object = stored->ObjectAt(id);
      ASSERT_TRUE(object && !object->rows.empty());
      const PropValue* data = nullptr;
      for (const PropValue& v : object->rows.front().values)
        if (v.storedId == 0x3701) data = &v;
      ASSERT_TRUE(data && data->data && data->subnodeId != 0);
      EXPECT_EQ(*data->data, *bytes);
    }
    EXPECT_EQ(stored->ObjectAt(0x9999), nullptr);
  }
}
