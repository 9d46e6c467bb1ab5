// Items completed from a source item: the source's values over the calls'
// values, its tables only where it had them, a withdrawn source taking no
// effect, and the form the source crosses in.
#include <gtest/gtest.h>

#include "pstwriter/item_content.h"
#include "pstwriter/store.h"
#include "pstwriter/tags.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::FindProp;
using testing::FolderMessages;
using testing::OpenedFile;
using testing::OpenWithReader;
using testing::ReadMessage;
using testing::ScratchDir;

ContentProperty Tagged(std::uint32_t tag, Bytes value) {
  ContentProperty p;
  p.id = static_cast<std::uint16_t>(tag >> 16);
  p.type = static_cast<std::uint16_t>(tag);
  p.value = std::move(value);
  return p;
}

Bytes Le32(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

TEST(ItemContent, StorableValues) {
  const struct {
    std::uint16_t type;
    Bytes value;
    bool storable;
  } cases[] = {
      {0x0003, {1, 2, 3, 4}, true},           {0x0003, {1, 2, 3}, false},        // fixed width
      {0x000B, {1}, true},                    {0x0048, Bytes(15), false},        // a GUID is 16 bytes
      {0x001F, {'a', 0}, true},               {0x001F, {'a'}, false},            // whole UTF-16 units
      {0x001E, {'a', 0}, true},               {0x000D, Bytes(8), false},         // 8-bit texts as stored, objects
      {0x1003, Bytes(8), true},               {0x1003, Bytes(6), false},         // whole elements
      {0x1102, {}, true},                                                        // an empty list
      {0x1102, {1, 0, 0, 0, 8, 0, 0, 0, 'x'}, true},                             // one element
      {0x1102, {2, 0, 0, 0, 12, 0, 0, 0, 10, 0, 0, 0}, false},                   // offsets out of order
      {0x101F, {1, 0, 0, 0, 8, 0, 0, 0, 'x'}, false},                            // half a unit
      {0x1102, {9, 0, 0, 0}, false},                                             // a count past the data
      {0x0999, {1}, false},                                                      // an unknown type
  };
  for (const auto& c : cases) EXPECT_EQ(IsStorableValue(c.type, c.value), c.storable) << std::hex << c.type;
}

TEST(ItemCompletion, SourceOverCallsTablesWhereItHadThemAndWithdrawn) {
  ScratchDir dir;
  const auto path = dir / "completed.pst";
  {
    auto store = PstStore::Create(path.string(), "Completed");
    Folder& box = store->topFolder().AddSubfolder("Box");
    // A source with values of its own and an attachment table, but no recipient table.
    auto source = std::make_unique<ItemContent>();
    source->properties.push_back(Tagged(tag::kSubject, Utf16FromUtf8("from the source")));
    source->properties.push_back(Tagged(tag::kMessageClass, Utf16FromUtf8("IPM.Note.Custom")));
    source->properties.push_back(Tagged(tag::kImportance, Le32(2)));
    source->hasAttachmentTable = true;
    source->attachments.emplace_back();
    source->attachments[0].properties.push_back(Tagged(tag::kAttachLongFilename, Utf16FromUtf8("kept.txt")));
    source->attachments[0].properties.push_back(Tagged(tag::kAttachContentId, Utf16FromUtf8("cid@x")));
    source->attachments[0].data = Bytes{'k', 'e', 'p', 't'};
    box.CompleteNextItem(std::move(source));
    Item completed = box.AddItem(item_type::kMail);
    completed.SetSubject("from the calls");
    completed.AddRecipient("ann@example.org");
    completed.AddAttachmentData("dropped.txt", Bytes{'x'});
    completed.Save();

    // A source withdrawn before the item comes: nothing of it is taken.
    auto withdrawn = std::make_unique<ItemContent>();
    withdrawn->properties.push_back(Tagged(tag::kSubject, Utf16FromUtf8("withdrawn")));
    box.CompleteNextItem(std::move(withdrawn));
    box.CompleteNextItem(nullptr);
    Item plain = box.AddItem(item_type::kMail);
    plain.SetSubject("plain");
    plain.Save();
    store->Close();
  }
  EXPECT_EQ(testing::CheckFileStructure(path), "");
  OpenedFile file;
  OpenWithReader(path, file);
  ASSERT_TRUE(file.ok);
  std::uint32_t boxNid = 0;
  for (const NodeEntry& n : file.source.nodes)
    if (n.parentId == 0x8022 && NidType(n.id) == nid_type::kNormalFolder && n.id != 0x8062) boxNid = n.id;
  const auto messages = FolderMessages(file.source, boxNid);
  ASSERT_EQ(messages.size(), 2u);
  const auto completed = ReadMessage(file.source, messages[0]);
  EXPECT_EQ(testing::SubjectText(*FindProp(completed.props, tag::kSubject)->data), "from the source");
  EXPECT_EQ(testing::TextOf(FindProp(completed.props, tag::kMessageClass)), "IPM.Note.Custom");
  EXPECT_EQ(testing::U32Of(FindProp(completed.props, tag::kImportance)), 2u);
  EXPECT_TRUE(completed.recipients.empty());   // the source had no recipient table: the calls' is not kept
  ASSERT_EQ(completed.attachments.size(), 1u);  // but an attachment table
  EXPECT_EQ(testing::TextOf(FindProp(completed.attachments[0], tag::kAttachLongFilename)), "kept.txt");
  EXPECT_EQ(testing::TextOf(FindProp(completed.attachments[0], tag::kAttachContentId)), "cid@x");
  EXPECT_EQ(*FindProp(completed.attachments[0], tag::kAttachDataBinary)->data, (Bytes{'k', 'e', 'p', 't'}));
  const auto plain = ReadMessage(file.source, messages[1]);
  EXPECT_EQ(testing::SubjectText(*FindProp(plain.props, tag::kSubject)->data), "plain");
}

}  // namespace
}  // namespace kestrova::pstwriter
