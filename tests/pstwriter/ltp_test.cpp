/*
 * Checks heaps, property contexts and table contexts by building them from known bytes and, in
 * most tests, writing them as node 0x21 of a scratch file and reading that node back with a
 * reader. The write half sits in its own scope, so the database is finished and destroyed before
 * the file is opened. Within it, contents are built first and the subnode collector is written
 * after them, because building is what fills the collector. Expected values come from pure
 * functions of an index, so they can be made again for the comparison. The remaining checks look
 * at block bytes directly or expect PstWriteError for input that does not fit.
 */
#include <gtest/gtest.h>

#include <random>

#include "pstwriter/error.h"
#include "pstwriter/ltp.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::FindProp;
using testing::NodeRows;
using testing::OpenedFile;
using testing::OpenWithReader;
using testing::ScratchDir;

// Each byte depends on its position, so shifted or swapped data shows up in a comparison: seed 3
// gives 3, 10, 17 and so on, wrapping at 256.
Bytes Filled(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}
// Gives the low width bytes of v, lowest first: Le(0x1234, 2) is 34 12 in hex. The width must not
// exceed 8, or the shift would reach the size of v.
Bytes Le(std::uint64_t v, unsigned width) {
  Bytes out(width);
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
// The top byte is widened before its shift, since a byte of 0x80 or more moved up 24 places does
// not fit a signed int. The caller must make sure that at + 3 lies inside b.
std::uint32_t U32(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24; }
std::uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// A scratch file for one node written and read back.
struct NodeFile {
  // Must stay ahead of path, whose initializer uses it; members are initialized in the order they
  // are declared.
  ScratchDir dir;
  std::filesystem::path path = dir / "ltp.pst";
};

TEST(Heap, SpreadsItemsOverBlocksWithPageMapsAndFillLevels) {
  Heap heap(heap_sig::kProperties);
  std::vector<std::uint32_t> hids;
  for (int i = 0; i < 25; ++i) hids.push_back(heap.Allocate(Filled(3000, static_cast<std::uint8_t>(i))));
  heap.SetUserRoot(hids[0]);
  const auto blocks = heap.Build();
  ASSERT_EQ(blocks.size(), 13u);  // two 3000-byte items per block
  // An id is the block number times 0x10000 plus the item's number within the block, counted from
  // 1, times 0x20. Item 17 is the second one in block 8, hence 0x80000 + 2 * 0x20 = 0x80040.
  EXPECT_EQ(hids[0], 0x20u);
  EXPECT_EQ(hids[2], 0x10020u);
  EXPECT_EQ(hids[17], 0x80040u);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const Bytes& block = blocks[b];
    // Blocks before the last are filled up to the full size. The last ends with its page map: 4
    // bytes, then two 2-byte offsets, the start and the end of its single item.
    EXPECT_EQ(block.size(), b + 1 < blocks.size() ? kMaxBlockData : U16(block, 0) + 4 + 2 * 2u) << b;
    const std::size_t map = U16(block, 0);
    // The block header differs in length: 12 bytes in block 0, 66 in block 8, which carries fill
    // levels, and 2 elsewhere.
    const std::size_t first = b == 0 ? 12 : b == 8 ? 66 : 2;
    EXPECT_EQ(U16(block, map + 4), first) << b;  // data starts after the block header
  }
  EXPECT_EQ(blocks[0][2], 0xEC);
  // Each byte holds the levels of two blocks, four bits apiece, so blocks 0 and 1 share this one.
  EXPECT_EQ(blocks[0][3], heap_sig::kProperties);
  // 8176 - (12 + 6000 + 8) = 2156 bytes free in block 0: level 2; 2166 in block 1: level 2.
  EXPECT_EQ(blocks[0][8], 0x22);
  // Block 8 carries the levels of blocks 8..12; the last holds one item: 5168 free, level 0.
  EXPECT_EQ(blocks[8][2], 0x22);
  // Bytes 2 and 3 cover blocks 8 to 11, so block 12 falls in byte 4. The other half of that byte
  // has no block to describe and stays 0.
  EXPECT_EQ(blocks[8][4], 0x00);

  EXPECT_THROW(heap.Allocate(Bytes(kMaxHeapItem + 1)), PstWriteError);
  // A replacement must keep the item's length, here 3000 bytes. The next call has the right length
  // but names item 1023 of block 0, which holds only two.
  EXPECT_THROW(heap.Replace(hids[0], Bytes(10)), PstWriteError);
  EXPECT_THROW(heap.Replace(0x7FE0, Bytes(3000)), PstWriteError);
}

// Written as it grows, a heap of many blocks (two of them holding fill levels
// of later ones) reaches the file as the same blocks it is built whole.
TEST(Heap, WrittenAsItGrowsItGivesTheBlocksBuiltWhole) {
  // The header item is allocated first and gets its real bytes only after 700 more items, so a
  // heap that has already written later blocks must still be able to change its first one. Item
  // sizes run from 1000 to 3093 bytes to vary how full the blocks get.
  auto fill = [](Heap& heap) {
    const std::uint32_t header = heap.Allocate(Bytes(8, 0));
    for (int i = 0; i < 700; ++i) heap.Allocate(Filled(1000 + 7 * (i % 300), static_cast<std::uint8_t>(i)));
    heap.Replace(header, Filled(8, 77));
    heap.SetUserRoot(header);
  };
  Heap whole(heap_sig::kTable);
  fill(whole);
  const auto blocks = whole.Build();
  // Blocks 8 and 136 are the ones that carry levels for later blocks, so the heap has to reach
  // past index 136.
  ASSERT_GT(blocks.size(), 137u);

  NodeFile f;
  {
    NodeDatabase db(f.path.string());
    Heap written(heap_sig::kTable);
    written.WriteTo(db);
    fill(written);
    // Measured before Finish, this shows that blocks left memory while the heap was still growing.
    EXPECT_LT(written.heldBytes(), 4 * kMaxBlockData);
    db.AddNode(0x21, written.Finish(), 0, 0);
    db.Finish();
  }
  OpenedFile opened;
  OpenWithReader(f.path, opened);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(ReadNodeBlocks(opened.source, FindNode(opened.source, 0x21)->dataBlock), blocks);
}

TEST(PropertyContext, StoresEveryValueClassAndReadsBack) {
  NodeFile f;
  PropertyMap props;
  // At 8 bytes a record, 600 properties need 4800 bytes, more than the 3580 that one heap item can
  // hold, so the records must be split and indexed.
  for (std::uint16_t i = 0; i < 600; ++i) props[0x6000 + i] = {prop_type::kInt32, Le(i * 3u, 4)};  // index level
  props[0x0017] = {prop_type::kInt16, Le(0x1234, 2)};
  props[0x0E1F] = {prop_type::kBoolean, {1}};
  props[0x0E06] = {prop_type::kTime, Le(0x01D9A2B3C4D5E6F7ull, 8)};
  props[0x0FF9] = {prop_type::kGuid, Filled(16, 3)};
  props[0x1000] = {prop_type::kString, Filled(3580, 1)};   // largest heap item
  props[0x1001] = {prop_type::kBinary, Filled(3581, 2)};   // first subnode size
  props[0x1002] = {prop_type::kBinary, Filled(100000, 4)}; // subnode with a data tree
  // Only two of these values fit in one heap block, so twelve of them push the heap past four
  // blocks.
  for (std::uint16_t i = 0; i < 12; ++i) props[0x7000 + i] = {prop_type::kBinary, Filled(3000, static_cast<std::uint8_t>(i))};
  {
    NodeDatabase db(f.path.string());
    SubnodeCollector subnodes(db);
    const auto blocks = BuildPropertyContext(props, subnodes);
    EXPECT_GT(blocks.size(), 4u);
    const std::uint64_t data = db.WriteBlocks(blocks);
    db.AddNode(0x21, data, subnodes.Write(), 0);
    db.Finish();
  }
  EXPECT_EQ(testing::CheckFileStructure(f.path, /*wholeStore=*/false), "");
  OpenedFile opened;
  OpenWithReader(f.path, opened);
  ASSERT_TRUE(opened.ok);
  const auto rows = NodeRows(opened.source, 0x21);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values.size(), props.size());
  for (const auto& [id, value] : props) {
    const PropValue* v = FindProp(rows[0], std::uint32_t{id} << 16 | value.type);
    ASSERT_NE(v, nullptr) << std::hex << id;
    ASSERT_TRUE(v->data.has_value()) << std::hex << id;
    Bytes got = *v->data;
    // Fixed values of up to 4 bytes may come back in a wider slot, so they are cut to the length
    // stored: 2 bytes for the kInt16, 1 for the kBoolean.
    if (FixedSize(value.type) != 0 && FixedSize(value.type) <= 4) got.resize(value.data.size());
    EXPECT_EQ(got, value.data) << std::hex << id;
  }
}

TEST(PropertyContext, RejectsFixedValuesOfTheWrongSize) {
  ScratchDir dir;
  NodeDatabase db((dir / "x.pst").string());
  SubnodeCollector subnodes(db);
  PropertyMap props;
  props[0x0E07] = {prop_type::kInt32, Le(1, 2)};
  EXPECT_THROW(BuildPropertyContext(props, subnodes), PstWriteError);
}

// Small tables keep their rows in the heap; large ones in a subnode with whole
// rows per block and full blocks except the last.
TEST(TableContext, RowsReadBackFromHeapAndFromSubnode) {
  const std::vector<std::uint32_t> tags = {0x0037001F, 0x0E060040, 0x0E070003, 0x0057000B, 0x00170002, 0x10000102};
  const TableLayout layout = MakeTableLayout(tags);
  // The layout adds two columns to the six given; one is the row id, read back below as
  // 0x67F20003.
  ASSERT_EQ(layout.columns.size(), 8u);
  // The 8-byte time, the two added 4-byte columns, then 4 bytes each for the integer, the string
  // and the binary value make 28. The 2-byte and 1-byte columns bring it to 31, and one byte with
  // a presence bit for each of the 8 columns makes rows of 32 bytes.
  EXPECT_EQ(layout.end4, 8 + 8 + 4 + 4 + 4);
  EXPECT_EQ(layout.end2, layout.end4 + 2);
  EXPECT_EQ(layout.end1, layout.end2 + 1);
  EXPECT_EQ(layout.rowSize, layout.end1 + 1);

  auto makeRows = [&](std::size_t count) {
    std::vector<TableRow> rows;
    for (std::size_t i = 0; i < count; ++i) {
      TableRow row;
      // Ids fall as i rises, so rows sorted by id would come back reversed and fail the checks.
      // Steps of 32 leave the low five bits, the node type, unchanged.
      row.rowId = static_cast<std::uint32_t>(0x200024 + 32 * (count - i));  // ids not in row order
      Bytes subject;
      for (char c : "subject " + std::to_string(i)) subject.insert(subject.end(), {static_cast<std::uint8_t>(c), 0});
      row.cells[0x0037001F] = subject;
      row.cells[0x0E060040] = Le(1000 + i, 8);
      // Even rows leave this cell out, and the reader must then report no property rather than a
      // zero.
      if (i % 2) row.cells[0x0E070003] = Le(i, 4);
      row.cells[0x0057000B] = {static_cast<std::uint8_t>(i % 2)};
      row.cells[0x00170002] = Le(i, 2);
      if (i == 7) row.cells[0x10000102] = Filled(5000, 9);  // cell value in a subnode
      rows.push_back(std::move(row));
    }
    return rows;
  };

  // Three rows take 96 bytes and fit in the heap; 300 take 9600, more than one block, so they need
  // a subnode with several blocks.
  for (std::size_t count : {std::size_t{3}, std::size_t{300}}) {
    NodeFile f;
    const auto rows = makeRows(count);
    {
      NodeDatabase db(f.path.string());
      SubnodeCollector subnodes(db);
      const std::uint64_t data = db.WriteBlocks(BuildTableContext(layout, rows, subnodes));
      db.AddNode(0x21, data, subnodes.Write(), 0);
      db.Finish();
    }
    OpenedFile opened;
    OpenWithReader(f.path, opened);
    ASSERT_TRUE(opened.ok);
    const auto got = NodeRows(opened.source, 0x21);
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const PropValue* subject = FindProp(got[i], 0x0037001F);
      ASSERT_NE(subject, nullptr);
      EXPECT_EQ(testing::Utf16ToUtf8(*subject->data), "subject " + std::to_string(i));
      const PropValue* flags = FindProp(got[i], 0x0E070003);
      EXPECT_EQ(flags != nullptr, i % 2 == 1) << i;
      const PropValue* rowId = FindProp(got[i], 0x67F20003);
      ASSERT_NE(rowId, nullptr);
      EXPECT_EQ(U32(*rowId->data, 0), rows[i].rowId);
      const PropValue* time = FindProp(got[i], 0x0E060040);
      ASSERT_NE(time, nullptr);
      EXPECT_EQ(*time->data, Le(1000 + i, 8));
      const PropValue* big = FindProp(got[i], 0x10000102);
      if (i == 7) {
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(*big->data, Filled(5000, 9));
      }
    }
    if (count == 300) {
      // The row matrix subnode: blocks of whole rows, all but the last full.
      const SubnodeList list = testing::NodeSubnodes(opened.source, 0x21);
      std::size_t fullBlocks = 0, rowsSeen = 0;
      for (const SubnodeRef& s : list) {
        const auto leaves = ReadNodeBlocks(opened.source, s.block);
        // The 5000-byte cell of row 7 fits in one block, so this skips it and leaves the row
        // matrix.
        if (leaves.size() < 2) continue;
        for (std::size_t k = 0; k < leaves.size(); ++k) {
          if (k + 1 < leaves.size()) {
            EXPECT_EQ(leaves[k].size(), kMaxBlockData);
            ++fullBlocks;
            // A block has room for 255 rows of 32 bytes, or 8160 of its 8176 bytes; a row is not
            // split over the remaining 16. The last block then holds the other 45 rows.
            rowsSeen += kMaxBlockData / layout.rowSize;
          } else {
            rowsSeen += leaves[k].size() / layout.rowSize;
            EXPECT_EQ(leaves[k].size() % layout.rowSize, 0u);
          }
        }
      }
      EXPECT_GT(fullBlocks, 0u);
      EXPECT_EQ(rowsSeen, count);
    }
  }
}

// A table of many rows, held whole or written as it grows (heap blocks with
// their fill levels, the row matrix, the row index), reads back the same.
TEST(TableContext, ALargeTableWrittenAsItGrowsReadsBackAsOneHeldWhole) {
  const TableLayout layout = MakeTableLayout({0x0037001F, 0x0E070003});
  const std::size_t count = 30000;
  auto rowAt = [](std::size_t i) {
    TableRow row;
    // Ids rise with i because a table written as it grows accepts rows only in id order.
    row.rowId = static_cast<std::uint32_t>(0x200024 + 32 * i);
    Bytes subject;
    for (char c : "subject number " + std::to_string(i) + std::string(i % 40, '.'))
      subject.insert(subject.end(), {static_cast<std::uint8_t>(c), 0});
    row.cells[0x0037001F] = subject;
    row.cells[0x0E070003] = Le(i, 4);
    return row;
  };
  for (const bool grows : {false, true}) {
    SCOPED_TRACE(grows);
    NodeFile f;
    {
      NodeDatabase db(f.path.string());
      SubnodeCollector subnodes(db);
      TableBuilder table(layout, subnodes);
      std::uint64_t data = 0;
      if (grows) {
        table.WriteAsItGrows();
        for (std::size_t i = 0; i < count; ++i) table.Add(rowAt(i));
        // This repeats the last row's id, which is not above the one before it. The row count
        // checked after reading also shows that the refused row left nothing behind.
        EXPECT_THROW(table.Add(rowAt(count - 1)), PstWriteError);  // out of order once written
        // Write places the blocks itself and returns the data id, while Build hands back blocks
        // that still have to go through WriteBlocks.
        data = table.Write();
      } else {
        for (std::size_t i = 0; i < count; ++i) table.Add(rowAt(i));
        data = db.WriteBlocks(table.Build());
      }
      db.AddNode(0x21, data, subnodes.Write(), 0);
      db.Finish();
    }
    EXPECT_EQ(testing::CheckFileStructure(f.path, /*wholeStore=*/false), "");
    OpenedFile opened;
    OpenWithReader(f.path, opened);
    ASSERT_TRUE(opened.ok);
    const auto got = NodeRows(opened.source, 0x21);
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const TableRow want = rowAt(i);
      const PropValue* subject = FindProp(got[i], 0x0037001F);
      ASSERT_TRUE(subject && subject->data) << i;
      // ASSERT ends the test at the first wrong row instead of reporting up to 30000 of them.
      ASSERT_EQ(*subject->data, want.cells.at(0x0037001F)) << i;
      const PropValue* number = FindProp(got[i], 0x0E070003);
      ASSERT_TRUE(number && number->data) << i;
      ASSERT_EQ(U32(*number->data, 0), i);
      ASSERT_EQ(U32(*FindProp(got[i], 0x67F20003)->data, 0), want.rowId);
    }
  }
}

TEST(TableContext, RejectsDuplicateRowIdsAndMisfitCells) {
  ScratchDir dir;
  NodeDatabase db((dir / "x.pst").string());
  SubnodeCollector subnodes(db);
  const TableLayout layout = MakeTableLayout({0x0E070003});
  std::vector<TableRow> rows(2);
  rows[0].rowId = rows[1].rowId = 5;
  EXPECT_THROW(BuildTableContext(layout, rows, subnodes), PstWriteError);
  // With the ids now distinct, the only thing left to refuse is the 8-byte cell in a 4-byte
  // column.
  rows[1].rowId = 6;
  rows[1].cells[0x0E070003] = Bytes(8, 0);
  EXPECT_THROW(BuildTableContext(layout, rows, subnodes), PstWriteError);
}

}  // namespace
}  // namespace kestrova::pstwriter
