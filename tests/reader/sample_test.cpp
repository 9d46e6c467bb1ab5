// The generated sample file in every format and encoding, read end to end,
// and the shipped copy kept identical to what the builder makes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fixture/file_on_disk.h"
#include "fixture/pst_builder.h"
#include "reader/pst.h"

namespace kestrova {
namespace {

using fixture::FileOnDisk;

// Builds a mailbox file from the fixture builder, writes it to disk, loads it with the reader and
// compares folder tree, property values and named properties with fixed expectations. Values flow
// through Read, which turns a node or one of its subnodes into property rows, then Value, which
// picks one property, while Text gives the bytes expected for the format.
std::string Hex(std::uint64_t v) {
  // A 64-bit value needs at most 16 hex digits and a terminator, so 24 bytes cannot truncate it.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(v));
  return buffer;
}

Bytes Text(PstFormat f, const std::string& s) {
  return f == PstFormat::Ansi ? Bytes(s.begin(), s.end()) : fixture::Utf16Value(s);
}

// The result points into the row, so the rows must outlive it; null means the property is absent.
const PropValue* Value(const PropRow& row, std::uint16_t storedId) {
  for (const PropValue& v : row.values)
    if (v.storedId == storedId) return &v;
  return nullptr;
}

// A subnodeId of 0 selects the node itself. A missing node or subnode gives no rows, which callers
// catch by asserting the row count.
std::vector<PropRow> Read(const PstSource& s, std::uint32_t nid, std::uint32_t subnodeId = 0) {
  const NodeEntry* node = FindNode(s, nid);
  if (!node) return {};
  SubnodeList subnodes;
  ReadSubnodes(s, node->subnodeBlock, subnodes);
  if (subnodeId == 0) return ReadProperties(s, node->dataBlockId, &subnodes);
  const SubnodeRef* sub = FindSubnode(subnodes, subnodeId);
  if (!sub || !sub->block) return {};
  // Subnode ids are numbered per owner, so the subnode's values must resolve against its own list,
  // not the node's.
  SubnodeList own;
  ReadSubnodes(s, sub->subnodeBlock, own);
  return ReadProperties(s, sub->block->id, &own);
}

TEST(SampleFile, LoadsWithItsFolderTreeInEveryFormat) {
  // Nine combinations run in one test body, so a failed ASSERT also skips those after it.
  for (PstFormat format : {PstFormat::Ansi, PstFormat::Unicode, PstFormat::Unicode4K}) {
    for (int crypt : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << FormatName(format) << " crypt " << crypt);
      FileOnDisk disk(fixture::MakeSampleFile(format, crypt));
      ASSERT_EQ(disk.Load(), 0);
      const PstSource& s = disk.source;
      EXPECT_EQ(s.encodingMethod, crypt);
      EXPECT_EQ(s.report.pendingJoinedTop, 0u);
      EXPECT_EQ(s.report.cyclesCut, 0u);
      EXPECT_EQ(s.report.duplicateNodes, 0u);

      std::string tree;
      std::size_t visited = 0;
      ForEachNode(s, [&](const NodeEntry& n, int depth) {
        // One dot per level: 0x200084 at depth 3 becomes "...200084 ", which places it under
        // 0x8062.
        tree += std::string(static_cast<std::size_t>(depth), '.') + Hex(n.id) + " ";
        ++visited;
      });
      EXPECT_EQ(tree,
                "21 61 122 .8022 ..8062 ...200084 ..8082 ...80A2 ....200064 ...200024 ...200044 ..80C2 .8042 ");
      EXPECT_EQ(visited, s.nodes.size());
      ASSERT_NE(s.firstTopNode, nullptr);
      EXPECT_EQ(s.firstTopNode->id, 0x21u);
      for (const NodeEntry& n : s.nodes) EXPECT_NE(n.dataBlock, nullptr) << Hex(n.id);

      // Store, folders and messages read through to their values.
      const auto store = Read(s, 0x21);
      ASSERT_EQ(store.size(), 1u);
      ASSERT_NE(Value(store[0], 0x3001), nullptr);
      EXPECT_EQ(Value(store[0], 0x3001)->data, Text(format, "Kestrova sample"));

      const auto inbox = Read(s, 0x8082);
      ASSERT_EQ(inbox.size(), 1u);
      ASSERT_NE(Value(inbox[0], 0x3001), nullptr);
      EXPECT_EQ(Value(inbox[0], 0x3001)->data, Text(format, "Inbox"));

      const auto big = Read(s, 0x200044);
      ASSERT_EQ(big.size(), 1u);
      ASSERT_NE(Value(big[0], 0x1000), nullptr);
      // The body is 5000 bytes in Ansi and 10000 in the UTF-16 formats.
      EXPECT_EQ(Value(big[0], 0x1000)->data, Text(format, std::string(5000, 'x')));

      const auto attachments = Read(s, 0x200024, 0x671);
      ASSERT_EQ(attachments.size(), 1u);
      ASSERT_NE(Value(attachments[0], 0x3704), nullptr);
      // The name in this table is expected as UTF-16 even for Ansi, so Text would not fit here.
      EXPECT_EQ(Value(attachments[0], 0x3704)->data, fixture::Utf16Value("notes.txt"));
      const auto attachment = Read(s, 0x200024, 0x8025);
      ASSERT_EQ(attachment.size(), 1u);
      ASSERT_NE(Value(attachment[0], 0x3701), nullptr);
      const std::string hello = "hello world";
      EXPECT_EQ(Value(attachment[0], 0x3701)->data, Bytes(hello.begin(), hello.end()));

      // Loading needs the mutable source; s refers to the same object and sees the filled map.
      ASSERT_EQ(LoadNamedPropertyMap(disk.source), 1);
      ASSERT_EQ(s.namedProps.size(), 2u);
      EXPECT_EQ(s.namedProps.at(0x8000).numericId, 0x8501u);
      EXPECT_EQ(s.namedProps.at(0x8001).name, "Keywords");
    }
  }
}

TEST(SampleFile, ShippedCopyMatchesTheBuilder) {
  const std::string path = std::string(KESTROVA_SOURCE_DIR) + "/resources/samples/kestrova-sample.pst";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const Bytes shipped{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const Bytes built = fixture::MakeSampleFile(PstFormat::Unicode, 1);
  ASSERT_EQ(shipped.size(), built.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files' bytes.
  EXPECT_TRUE(shipped == built) << "regenerate the sample with make-sample";
}

}  // namespace
}  // namespace kestrova
