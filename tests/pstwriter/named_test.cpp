#include <gtest/gtest.h>

#include "pstwriter/checksum.h"
#include "pstwriter/store.h"
#include "pstwriter/text.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::FindProp;
using testing::NodeRows;
using testing::OpenedFile;
using testing::OpenWithReader;
using testing::ScratchDir;

// Names get ids from 0x8000 in order of first use, the same name the same id;
// the map node holds them (its entry stream in a subnode once it outgrows the
// heap) and the hash buckets hold each record where the documented hash puts it.
TEST(NamedProperties, IdsAreStableAndTheMapReadsBack) {
  ScratchDir dir;
  const auto path = dir / "named.pst";
  const Guid custom = MakeGuid(0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8});
  std::uint32_t dueTag = 0, nameTag = 0;
  std::uint32_t folderNid = 0;
  {
    auto store = PstStore::Create(path.string(), "Mail");
    dueTag = store->NamedPropertyTag(property_set::kTask, 0x8105, prop_type::kTime);
    EXPECT_EQ(store->NamedPropertyTag(property_set::kTask, 0x8105, prop_type::kTime), dueTag);
    nameTag = store->NamedPropertyTag(custom, "X-Kestrova-Ünïcode", prop_type::kString);
    EXPECT_EQ(nameTag >> 16, (dueTag >> 16) + 1);
    for (std::uint32_t lid = 0; lid < 500; ++lid) store->NamedPropertyTag(custom, 0x9000 + lid, prop_type::kInt32);
    Folder& folder = store->topFolder().AddSubfolder("Tasks", folder_type::kTasks);
    folderNid = folder.nid();
    Item task = folder.AddItem(item_type::kTask);
    task.SetTime(dueTag, FileTimeFromUnixSeconds(1700000000));
    task.SetString(nameTag, "value");
    task.Save();
    EXPECT_THROW(store->NamedPropertyTag(custom, "", prop_type::kString), PstWriteError);
    store->Close();
  }
  OpenedFile f;
  OpenWithReader(path, f);
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(LoadNamedPropertyMap(f.source), 1);
  ASSERT_EQ(f.source.namedProps.count(dueTag >> 16), 1u);
  EXPECT_EQ(f.source.namedProps[dueTag >> 16].numericId, 0x8105u);
  ASSERT_EQ(f.source.namedProps.count(nameTag >> 16), 1u);
  EXPECT_EQ(f.source.namedProps[nameTag >> 16].name.value_or(""), "X-Kestrova-Ünïcode");
  EXPECT_EQ(f.source.namedProps.size(), 6u + 2u + 500u);  // the store's own names, ours, the numbered ones

  // The string name's bucket: CRC of its UTF-16 bytes XOR its kind word, mod 251.
  const auto map = NodeRows(f.source, 0x61);
  const Bytes name = Utf16FromUtf8("X-Kestrova-Ünïcode");
  const PropValue* entries = FindProp(map[0], 0x00030102);
  ASSERT_NE(entries, nullptr);
  const std::size_t at = 8 * ((nameTag >> 16) - 0x8000);
  const std::uint16_t kind = static_cast<std::uint16_t>((*entries->data)[at + 4] | (*entries->data)[at + 5] << 8);
  EXPECT_EQ(kind & 1, 1);
  const std::uint32_t hash = Crc32(name);
  const PropValue* bucket = FindProp(map[0], ((0x1000u + (hash ^ kind) % 251) << 16) | 0x0102);
  ASSERT_NE(bucket, nullptr);
  bool found = false;
  for (std::size_t k = 0; k + 8 <= bucket->data->size(); k += 8) {
    const auto& b = *bucket->data;
    const std::uint32_t key = b[k] | b[k + 1] << 8 | b[k + 2] << 16 | std::uint32_t{b[k + 3]} << 24;
    found |= key == hash && (b[k + 6] | b[k + 7] << 8) == static_cast<int>((nameTag >> 16) - 0x8000);
  }
  EXPECT_TRUE(found);

  // The values put under the named tags.
  const auto contents = NodeRows(f.source, MakeNid(nid_type::kContentsTable, NidIndex(folderNid)));
  ASSERT_EQ(contents.size(), 1u);
  const PropValue* rowId = FindProp(contents[0], 0x67F20003);
  const std::uint32_t nid = (*rowId->data)[0] | (*rowId->data)[1] << 8 | (*rowId->data)[2] << 16;
  const auto pc = NodeRows(f.source, nid);
  ASSERT_EQ(pc.size(), 1u);
  ASSERT_NE(FindProp(pc[0], dueTag), nullptr);
  ASSERT_NE(FindProp(pc[0], nameTag), nullptr);
  EXPECT_EQ(testing::Utf16ToUtf8(*FindProp(pc[0], nameTag)->data), "value");
}

}  // namespace
}  // namespace kestrova::pstwriter
