// Items completed from a source item: the source's values over the calls'
// values, its tables only where it had them, a withdrawn source taking no
// effect, the form the source crosses in, and a source made ready ahead on
// other threads.
#include <gtest/gtest.h>

#include <map>
#include <thread>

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

// A source with a named value, a recipient row and an attachment.
std::unique_ptr<ItemContent> FullSource(const std::string& subject) {
  auto source = std::make_unique<ItemContent>();
  source->properties.push_back(Tagged(tag::kSubject, Utf16FromUtf8(subject)));
  source->properties.push_back(Tagged(tag::kMessageClass, Utf16FromUtf8("IPM.Note")));
  source->properties.push_back(Tagged(tag::kMessageFlags, Le32(0)));  // unread
  ContentProperty named = Tagged(0x0003, Le32(7));
  named.named = true;
  named.set = property_set::kCommon;
  named.number = 0x8501;
  source->properties.push_back(named);
  source->hasRecipientTable = true;
  source->recipients.push_back({Tagged(tag::kDisplayName, Utf16FromUtf8("Ann")), Tagged(tag::kRecipientType, Le32(1))});
  source->hasAttachmentTable = true;
  source->attachments.emplace_back();
  source->attachments[0].properties.push_back(Tagged(tag::kAttachLongFilename, Utf16FromUtf8("a.bin")));
  source->attachments[0].data = Bytes(20000, 0x5A);
  return source;
}

// What a reader gets of a message, as text to compare.
std::string Shown(const PstSource& source, std::uint32_t nid) {
  const testing::MessageView m = ReadMessage(source, nid);
  std::string out;
  auto rowText = [&](const PropRow& row) {
    for (const PropValue& v : row.values)
      out += std::to_string(v.id) + ":" + std::to_string(v.type) + "=" +
             (v.data ? std::string(v.data->begin(), v.data->end()) : "?") + ";";
    out += "\n";
  };
  rowText(m.props);
  for (const PropRow& r : m.recipients) rowText(r);
  for (const PropRow& a : m.attachments) rowText(a);
  return out;
}

TEST(ItemCompletion, MadeReadyAheadOnOtherThreadsIsTheItemItsSourceMakes) {
  ScratchDir dir;
  const auto path = dir / "ready.pst";
  constexpr int kEach = 25;
  {
    auto store = PstStore::Create(path.string(), "Ready");
    Folder& direct = store->topFolder().AddSubfolder("Direct");
    Folder& ready = store->topFolder().AddSubfolder("Ready");
    // Four threads make messages ready while this one saves items of its own.
    std::vector<std::string> made(4 * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = t; i < 4 * kEach; i += 4) made[i] = store->PrepareItem(*FullSource("mail " + std::to_string(i)));
      });
    for (int i = 0; i < 4 * kEach; ++i) {
      direct.CompleteNextItem(FullSource("mail " + std::to_string(i)));
      Item item = direct.AddItem(item_type::kMail);
      item.SetSubject("from the calls");
      item.Save();
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < made.size(); ++i) {
      std::string& bytes = made[i];
      ASSERT_TRUE(PstStore::IsPreparedItem(bytes));
      // Every other one is taken rather than copied.
      if (i % 2) ready.CompleteNextItemPrepared(std::move(bytes));
      else ready.CompleteNextItemPrepared(bytes);
      Item item = ready.AddItem(item_type::kMail);
      item.SetSubject("from the calls");
      item.AddRecipient("bob@example.org");
      item.Save();
    }
    EXPECT_EQ(ready.itemCount(), direct.itemCount());
    EXPECT_EQ(ready.unreadCount(), 4u * kEach);
    store->Close();
  }
  EXPECT_EQ(testing::CheckFileStructure(path), "");
  OpenedFile file;
  OpenWithReader(path, file);
  ASSERT_TRUE(file.ok);
  std::map<std::string, std::uint32_t> folders;
  for (const NodeEntry& n : file.source.nodes)
    if (n.parentId == 0x8022 && NidType(n.id) == nid_type::kNormalFolder) folders[std::to_string(n.id)] = n.id;
  std::vector<std::vector<std::uint32_t>> lists;
  for (const auto& [name, nid] : folders)
    if (FolderMessages(file.source, nid).size() == 4u * kEach) lists.push_back(FolderMessages(file.source, nid));
  ASSERT_EQ(lists.size(), 2u);
  for (int i = 0; i < 4 * kEach; ++i) EXPECT_EQ(Shown(file.source, lists[0][i]), Shown(file.source, lists[1][i])) << i;
}

TEST(ItemCompletion, WhatIsNotMadeReadyOrNotForThisStoreIsRefused) {
  ScratchDir dir;
  auto store = PstStore::Create((dir / "a.pst").string(), "A");
  auto other = PstStore::Create((dir / "b.pst").string(), "B");
  Folder& box = store->topFolder().AddSubfolder("Box");
  // Without a class or flags of its own the calls' would count: not made ready.
  for (std::uint32_t lacking : {tag::kMessageClass, tag::kMessageFlags}) {
    auto source = FullSource("s");
    std::erase_if(source->properties, [&](const ContentProperty& p) { return p.tag() == lacking; });
    EXPECT_EQ(store->PrepareItem(*source), "");
  }
  const std::string good = store->PrepareItem(*FullSource("s"));
  const std::string bad[] = {other->PrepareItem(*FullSource("s")),  // another store's
                             good.substr(0, good.size() - 1),       // cut short
                             good + "x",                            // with more after it
                             "KPM1", EncodeItemContent(*FullSource("s"))};
  for (const std::string& bytes : bad) {
    EXPECT_THROW(box.CompleteNextItemPrepared(bytes), PstWriteError) << bytes.size();
    // Refused, bytes to be taken are left as they were.
    std::string taken = bytes;
    EXPECT_THROW(box.CompleteNextItemPrepared(std::move(taken)), PstWriteError) << bytes.size();
    EXPECT_EQ(taken, bytes);
  }
  std::string taken = good;
  box.CompleteNextItemPrepared(std::move(taken));
  EXPECT_TRUE(taken.empty());
  // A message made ready is no associated one.
  box.CompleteNextItemPrepared(good);
  EXPECT_THROW(box.AddAssociatedItem(item_type::kMail), PstWriteError);
  store->Close();
  EXPECT_EQ(store->PrepareItem(*FullSource("s")), "");  // the store is closed
  other->Close();
}

}  // namespace
}  // namespace kestrova::pstwriter
