// Property contexts, table contexts and the named-property map, read from
// heaps the fixture builder lays out, sound and damaged, in every format.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fixture/file_on_disk.h"
#include "fixture/pst_builder.h"
#include "reader/pst.h"

namespace kestrova {
namespace {

using fixture::Column;
using fixture::LtpNode;
using fixture::PcOptions;
using fixture::Prop;
using fixture::PstBuilder;
using fixture::TcOptions;
using fixture::U32Value;
using fixture::U64Value;

using fixture::FileOnDisk;

// Builds small heaps with the fixture builder, writes them to disk, loads them back and checks
// what the reader makes of them. A test fills an LtpFile with nodes, calls Load once they are all
// added, then reads a node's rows and looks values up by the id stored in the heap. Named-property
// tests also load the map into the source before reading rows, so that ids and names can be
// applied. The tests repeat their checks for these three formats, which differ in string encoding,
// heap id layout and block size.
constexpr PstFormat kFormats[] = {PstFormat::Ansi, PstFormat::Unicode, PstFormat::Unicode4K};

// Nodes holding heaps, written out and loaded.
class LtpFile {
 public:
  explicit LtpFile(PstFormat format) : builder(format) {}
  // The heap's blocks go into the builder first, because the node entry refers to them by the ids
  // that call returns. Nodes added after Load are not in the file already written.
  void Add(std::uint32_t nid, const LtpNode& node) {
    const auto blocks = fixture::AddLtpNode(builder, node);
    builder.AddNode(nid, blocks.data, blocks.subnodes, 0);
  }
  int Load() {
    // The file is built from the nodes added so far. A second Load replaces the disk object, so
    // references taken from source() before it no longer hold.
    disk = std::make_unique<FileOnDisk>(builder.Build());
    return disk->Load();
  }
  // Dereferences disk, so Load must have run first.
  PstSource& source() { return disk->source; }
  // The node's rows, its subnodes read as the node names them.
  std::vector<PropRow> Read(std::uint32_t nid) {
    // A node id that is not in the file gives an empty vector, the same result as a heap that
    // yields no rows.
    const NodeEntry* node = FindNode(source(), nid);
    if (!node) return {};
    SubnodeList subnodes;
    ReadSubnodes(source(), node->subnodeBlock, subnodes);
    return ReadProperties(source(), node->dataBlockId, &subnodes);
  }

  PstBuilder builder;
  // Null until Load.
  std::unique_ptr<FileOnDisk> disk;
};

// 0x001E is the 8-bit string type and 0x001F the UTF-16 one. TextBytes makes the same choice, so
// type and bytes agree.
std::uint16_t StringType(PstFormat f) { return f == PstFormat::Ansi ? 0x001E : 0x001F; }
// No terminator is added: "Keywords" is 8 bytes in the ANSI format and 16 in the other two.
Bytes TextBytes(PstFormat f, const std::string& s) {
  return f == PstFormat::Ansi ? Bytes(s.begin(), s.end()) : fixture::Utf16Value(s);
}
Prop TextProp(PstFormat f, std::uint16_t id, const std::string& s) { return {id, StringType(f), TextBytes(f, s)}; }

// Writes each unit low byte first, so 0x0398 becomes 98 03. Text outside ASCII can then be given
// as exact code units.
Bytes Utf16Units(std::initializer_list<std::uint16_t> units) {
  Bytes out;
  for (std::uint16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Matches the id stored in the heap, not v.id, which changes once a named-property map applies.
// The result points into the row, so it lasts only as long as the row, and is null when no value
// has that id.
const PropValue* Value(const PropRow& row, std::uint16_t storedId) {
  for (const PropValue& v : row.values)
    if (v.storedId == storedId) return &v;
  return nullptr;
}

// Offset within heap block 0 of the allocation a heap id names.
std::size_t AllocationOffset(const Bytes& block, std::uint32_t hid, PstFormat f) {
  LeReader r(block);
  // The low five bits of a heap id are not part of the index. The index is 14 bits wide in the 4K
  // format and 11 in the others: 0x20 gives 1 and 0x40 gives 2.
  const std::uint32_t index = f == PstFormat::Unicode4K ? (hid >> 5) & 0x3FFF : (hid >> 5) & 0x7FF;
  // The block's first word is the offset of its page map, which opens with two 16-bit counts
  // before the allocation offsets. Indexes start at 1, so index 1 reads the word 4 bytes into the
  // map, the first offset.
  return r.U16(r.U16(0) + 2 + 2 * index);
}

// ---- Property contexts -----------------------------------------------------

TEST(PropertyContext, ValuesOfEachKind) {
  // 4000 characters are 4000 bytes in the ANSI format and 8000 in UTF-16, so the body is too long
  // for the heap in every format.
  const std::string longBody(4000, 'b');
  for (PstFormat f : kFormats) {
    SCOPED_TRACE(FormatName(f));
    LtpFile file(f);
    file.Add(0x21, fixture::BuildPropertyContext(
                       {{0x0E07, 0x0003, U32Value(0x11223344)},
                        {0x0E1B, 0x000B, U32Value(1)},
                        {0x0E06, 0x0040, U64Value(0x01DB5A3C2E7F8000ull)},
                        {0x0E08, 0x0014, U64Value(0x8877665544332211ull)},
                        TextProp(f, 0x0037, "Subject line"),
                        {0x0E1D, StringType(f), {}},  // heap id 0: an empty text
                        TextProp(f, 0x1000, longBody),  // beyond a heap value: kept in a subnode
                        {0x3701, 0x000D, Bytes(50, 0xAB)},
                        {0x3702, 0x0102, Bytes{1, 2, 3}},
                        {0x6601, 0x0999, U32Value(5)},  // a type this reader does not know
                        {0x8005, 0x0003, U32Value(9)}},  // named id, no map loaded
                       f));
    // ASSERT leaves the whole test on failure, so later formats do not run. It guards lines that
    // would otherwise index or dereference something absent, while EXPECT lets the loop go on.
    ASSERT_EQ(file.Load(), 0);
    const auto rows = file.Read(0x21);
    ASSERT_EQ(rows.size(), 1u);
    const PropRow& row = rows[0];
    EXPECT_EQ(row.rows, 1);
    // Counts the value of unknown type too: ten are in the table below and the empty text is
    // checked separately.
    EXPECT_EQ(row.count(), 11);
    ASSERT_NE(Value(row, 0x0E1D), nullptr);
    // An empty text has data of zero bytes, which is different from having no data at all.
    EXPECT_EQ(Value(row, 0x0E1D)->data, Bytes{});

    // A value of unknown type still appears in the row, but with type 0, size 0 and no data, as
    // 0x6601 shows.
    const struct {
      std::uint16_t id;
      std::int32_t type;
      std::optional<Bytes> data;
    } expected[] = {
        {0x0E07, 0x0003, U32Value(0x11223344)},
        {0x0E1B, 0x000B, U32Value(1)},
        {0x0E06, 0x0040, U64Value(0x01DB5A3C2E7F8000ull)},
        {0x0E08, 0x0014, U64Value(0x8877665544332211ull)},
        {0x0037, StringType(f), TextBytes(f, "Subject line")},
        {0x1000, StringType(f), TextBytes(f, longBody)},
        {0x3701, 0x000D, Bytes(50, 0xAB)},
        {0x3702, 0x0102, Bytes{1, 2, 3}},
        {0x6601, 0, std::nullopt},
        {0x8005, 0x0003, U32Value(9)},
    };
    for (const auto& e : expected) {
      SCOPED_TRACE(e.id);
      const PropValue* v = Value(row, e.id);
      ASSERT_NE(v, nullptr);
      // With no map loaded, the reported id is the stored one, even for 0x8005 in the named range.
      EXPECT_EQ(v->id, e.id);
      EXPECT_EQ(v->type, e.type);
      EXPECT_EQ(v->data, e.data);
      EXPECT_EQ(v->size, e.data ? static_cast<std::int32_t>(e.data->size()) : 0);
      EXPECT_FALSE(v->name.has_value());
    }
  }
}

// A value whose subnode cannot be found stays in the row without data, and its type field then
// carries the subnode id in place of the property type.
TEST(PropertyContext, ValueWhoseSubnodeIsMissingKeepsTheSubnodeId) {
  for (PstFormat f : kFormats) {
    SCOPED_TRACE(FormatName(f));
    LtpFile file(f);
    // Subnodes are numbered in id order: the body gets 0x3F, the object 0x5F.
    file.Add(0x21, fixture::BuildPropertyContext(
                       {TextProp(f, 0x1000, std::string(4000, 'b')), {0x3701, 0x000D, Bytes(50, 0xAB)}}, f));
    ASSERT_EQ(file.Load(), 0);
    const NodeEntry* node = FindNode(file.source(), 0x21);
    ASSERT_NE(node, nullptr);
    const SubnodeList empty;
    // The cast gives both list elements one type; a bare nullptr beside &empty would not deduce.
    for (const SubnodeList* subnodes : {static_cast<const SubnodeList*>(nullptr), &empty}) {
      SCOPED_TRACE(subnodes ? "empty subnode list" : "no subnode list");
      // Calls the reader directly, because LtpFile::Read would fill the subnode list and the
      // values would be found.
      const auto rows = ReadProperties(file.source(), node->dataBlockId, subnodes);
      ASSERT_EQ(rows.size(), 1u);
      ASSERT_EQ(rows[0].count(), 2);
      for (const auto& [id, nid] : {std::pair{0x1000, 0x3F}, std::pair{0x3701, 0x5F}}) {
        const PropValue* v = Value(rows[0], static_cast<std::uint16_t>(id));
        ASSERT_NE(v, nullptr);
        EXPECT_FALSE(v->data.has_value());
        // For 0x1000 this is 0x3F, not the string type.
        EXPECT_EQ(v->type, nid);
        EXPECT_EQ(v->size, 0);
      }
    }
  }
}

TEST(PropertyContext, ReadWholeOverSeveralHeapBlocksAndIndexLevels) {
  const struct {
    const char* name;
    PcOptions options;
  } shapes[] = {
      {"one block", {}},
      {"heap of 512-byte blocks", {3580, 0, 512}},
      {"B-tree with an index level", {3580, 4, 8176}},
      {"both", {3580, 7, 512}},
  };
  for (PstFormat f : kFormats) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(FormatName(f)) + ": " + shape.name);
      std::vector<Prop> props;
      // Each text is 81 or 82 characters, so sixty of them need at least 4860 bytes and must spill
      // over several 512-byte blocks. The numbers make each value distinct, so a swapped block or
      // record shows up.
      for (int i = 0; i < 60; ++i)
        props.push_back(TextProp(f, static_cast<std::uint16_t>(0x6000 + i), "value " + std::to_string(i) + std::string(74, '.')));
      const LtpNode pc = fixture::BuildPropertyContext(props, f, shape.options);
      if (shape.options.blockCapacity == 512) {
        // More than eight blocks means that index 8 exists, so the larger header is really read.
        ASSERT_GT(pc.heapBlocks.size(), 8u);  // heap blocks 8 and up carry a larger header
      }
      LtpFile file(f);
      file.Add(0x21, pc);
      ASSERT_EQ(file.Load(), 0);
      const auto rows = file.Read(0x21);
      ASSERT_EQ(rows.size(), 1u);
      ASSERT_EQ(rows[0].count(), 60);
      for (int i = 0; i < 60; ++i) {
        // Values come back in ascending id order, the order in which props was filled, so position
        // i must hold id 0x6000 + i.
        const PropValue& v = rows[0].values[static_cast<std::size_t>(i)];
        EXPECT_EQ(v.id, 0x6000 + i);
        EXPECT_EQ(v.data, props[static_cast<std::size_t>(i)].value) << i;
      }
    }
  }
}

// ---- Table contexts --------------------------------------------------------

TEST(TableContext, RowsComeBackLastFirstWithTheirCells) {
  const std::string longBody(4000, 'q');
  for (PstFormat f : kFormats) {
    SCOPED_TRACE(FormatName(f));
    // Kept at 32 bits so that it can be combined with an id in the upper half of a column tag:
    // 0x00370000 with 0x001F gives 0x0037001F.
    const std::uint32_t text = StringType(f);
    // Each column is its tag, the cell's offset in the row, the cell's width and its bit in the
    // row's presence bitmap. Text cells are four bytes wide because they hold an id that leads to
    // the text. The cells end at byte 36, where the bitmap follows.
    const std::vector<Column> columns = {
        {0x67F20003, 0, 4, 0},        {0x67F30003, 4, 4, 1},  {0x00370000u | text, 8, 4, 2},
        {0x0E060040, 12, 8, 3},       {0x0E080014, 20, 8, 4}, {0x0E070003, 28, 4, 5},
        {0x10000000u | text, 32, 4, 6},
    };
    std::vector<std::vector<std::optional<Bytes>>> rows;
    for (std::uint32_t r = 0; r < 3; ++r) {
      // Most cells depend on r, so a cell taken from the wrong row fails the comparison. Row 1
      // leaves one cell out, and row 2 has a body long enough to need a subnode.
      rows.push_back({U32Value(0x100 + r), U32Value(r), TextBytes(f, "Row " + std::to_string(r)),
                      U64Value(0x01D0000000000000ull + r), U64Value(0xF000000000000000ull + r),
                      r == 1 ? std::nullopt : std::optional<Bytes>(U32Value(0xA0 + r)),
                      TextBytes(f, r == 2 ? longBody : "short")});
    }
    LtpFile file(f);
    file.Add(0x21, fixture::BuildTableContext(columns, rows, f));
    ASSERT_EQ(file.Load(), 0);
    const auto out = file.Read(0x21);
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::uint32_t r = static_cast<std::uint32_t>(2 - k);  // the last row comes first
      SCOPED_TRACE(testing::Message() << "row " << r);
      const PropRow& row = out[k];
      // This is the size of the whole table, repeated in each row, not the row's position.
      EXPECT_EQ(row.rows, 3);
      // A cell whose bit is clear gives no value at all, so row 1 has six values instead of seven.
      EXPECT_EQ(row.count(), r == 1 ? 6 : 7);
      // A missing value yields marker bytes that no expected cell contains, so the comparison
      // fails visibly instead of dereferencing null.
      const auto data = [&](std::uint16_t id) -> std::optional<Bytes> {
        const PropValue* v = Value(row, id);
        return v ? v->data : std::optional<Bytes>(Bytes{0xDE, 0xAD});
      };
      EXPECT_EQ(data(0x67F2), U32Value(0x100 + r));
      EXPECT_EQ(data(0x0037), TextBytes(f, "Row " + std::to_string(r)));
      EXPECT_EQ(data(0x0E06), U64Value(0x01D0000000000000ull + r));
      EXPECT_EQ(data(0x0E08), U64Value(0xF000000000000000ull + r));
      EXPECT_EQ(data(0x1000), TextBytes(f, r == 2 ? longBody : "short"));
      if (r == 1) {
        EXPECT_EQ(Value(row, 0x0E07), nullptr);  // its bit is clear
      } else {
        EXPECT_EQ(data(0x0E07), U32Value(0xA0 + r));
      }
    }
  }
}

TEST(TableContext, RowMatrixInASubnodeOverSeveralBlocks) {
  for (PstFormat f : kFormats) {
    SCOPED_TRACE(FormatName(f));
    // 405-byte rows: 20 to a block, so 50 rows take three blocks.
    const std::vector<Column> columns = {{0x67F20003, 0, 4, 0}, {0x0E070003, 400, 4, 1}};
    std::vector<std::vector<std::optional<Bytes>>> rows;
    for (std::uint32_t r = 0; r < 50; ++r) rows.push_back({U32Value(0x1000 + r), U32Value(r * 3)});
    TcOptions options;
    options.rowsInSubnode = true;
    // Rows do not straddle blocks. Twenty rows take 8100 bytes, so row 20 starts at the next
    // block, 8180 in the ANSI format and 8176 in the others, not at 8100.
    options.rowBlockCapacity = f == PstFormat::Ansi ? 8180 : 8176;  // the stream's block size
    const LtpNode tc = fixture::BuildTableContext(columns, rows, f, options);
    ASSERT_EQ(tc.subnodes.size(), 1u);
    // More than two full blocks proves that the row matrix reaches a third.
    ASSERT_GT(tc.subnodes[0].second.size(), 2 * options.rowBlockCapacity);
    LtpFile file(f);
    file.Add(0x21, tc);
    ASSERT_EQ(file.Load(), 0);
    const auto out = file.Read(0x21);
    ASSERT_EQ(out.size(), 50u);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::uint32_t r = static_cast<std::uint32_t>(49 - k);
      const PropValue* v = Value(out[k], 0x0E07);
      ASSERT_NE(v, nullptr) << r;
      // Row 49 comes first with 147 and row 0 last with 0, so a row located in the wrong block
      // gives a different product.
      EXPECT_EQ(v->data, U32Value(r * 3)) << r;
      EXPECT_EQ(out[k].rows, 50);
    }
  }
}

// ---- Damaged heaps ---------------------------------------------------------

TEST(DamagedHeap, GivesNoRowsAndNoCrash) {
  using Patch = std::function<void(Bytes& block, PstFormat f)>;
  // Overwrites one byte inside the allocation that hid names. These helpers capture by copy
  // because the returned patch runs after the helper's arguments are gone.
  const auto at = [](std::uint32_t hid, std::size_t offset, std::uint8_t value) -> Patch {
    return [=](Bytes& b, PstFormat f) { b[AllocationOffset(b, hid, f) + offset] = value; };
  };
  // Writes at a fixed offset from the start of the block, which is how the cases reach the heap
  // header.
  const auto put = [](std::size_t offset, std::uint64_t value, unsigned width) -> Patch {
    return [=](Bytes& b, PstFormat) { PutLe(b, offset, value, width); };
  };
  // Writes inside allocation 0x40, the second one, which holds the table info in the table heaps
  // built here.
  const auto tcInfo = [](std::size_t offset, std::uint64_t value, unsigned width) -> Patch {
    return [=](Bytes& b, PstFormat f) { PutLe(b, AllocationOffset(b, 0x40, f) + offset, value, width); };
  };
  struct Case {
    const char* name;
    bool table;
    Patch patch;
    std::size_t rows;  // rows still read
  };
  // The two sound cases show that the undamaged heaps give one and two rows, so a zero elsewhere
  // comes from the patch. Header patches hit the page map offset at 0, the signatures at 2 and 3
  // and the user root at 4. Ids meant to name nothing use high indexes: 0x3E0 is index 31 and
  // 0x7E0 is index 63, far more allocations than these small heaps have.
  const Case cases[] = {
      {"sound property context", false, [](Bytes&, PstFormat) {}, 1},
      {"heap signature", false, put(2, 0xED, 1), 0},
      {"client signature of another heap kind", false, put(3, 0x6C, 1), 0},
      {"page map beyond the block", false, put(0, 0xFFF0, 2), 0},
      {"page map inside the header", false, put(0, 4, 2), 0},
      {"user root names no allocation", false, put(4, 0x3E0, 4), 0},
      {"B-tree header type", false, at(0x20, 0, 0xB4), 0},
      {"B-tree key size", false, at(0x20, 1, 4), 0},
      {"B-tree root names no allocation", false, [](Bytes& b, PstFormat f) {
         // Only the root id inside the B-tree header changes. The header itself still reads as
         // valid, so the context keeps its single row but no record can be reached.
         PutLe(b, AllocationOffset(b, 0x20, f) + 4, 0x7E0, 4);
       }, 1},
      {"sound table context", true, [](Bytes&, PstFormat) {}, 2},
      {"table info type", true, tcInfo(0, 0x7D, 1), 0},
      {"column count beyond the allocation", true, tcInfo(1, 0xFF, 1), 2},
      {"row size zero", true, tcInfo(8, 0, 2), 0},
      {"row index key size", true, at(0x20, 1, 2), 0},
      {"row matrix id zero", true, tcInfo(14, 0, 4), 0},
      {"row matrix in a subnode that is absent", true, tcInfo(14, 0x3F, 4), 0},
      {"row matrix names no allocation", true, tcInfo(14, 0x7E0, 4), 0},
  };
  for (PstFormat f : kFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FormatName(f)) + ": " + c.name);
      LtpNode node = c.table ? fixture::BuildTableContext({{0x67F20003, 0, 4, 0}, {0x0E070003, 4, 4, 1}},
                                                         {{U32Value(1), U32Value(10)}, {U32Value(2), U32Value(20)}}, f)
                             : fixture::BuildPropertyContext({{0x0E07, 0x0003, U32Value(7)}, TextProp(f, 0x0037, "s")}, f);
      // The patches and AllocationOffset work on block 0 alone, so the heap has to fit in it.
      ASSERT_EQ(node.heapBlocks.size(), 1u);
      // The damage goes in before the node is added, so it becomes part of the file that is
      // written.
      c.patch(node.heapBlocks[0], f);
      LtpFile file(f);
      file.Add(0x21, node);
      // Loading must still succeed: the damage lies inside a heap and may show only when the node
      // is read.
      ASSERT_EQ(file.Load(), 0);
      const auto rows = file.Read(0x21);
      EXPECT_EQ(rows.size(), c.rows);
      // Stops here on a mismatch, since rows[0] below needs a row to exist.
      if (rows.size() != c.rows) continue;
      // A property context whose records cannot be reached still gives its one row, empty.
      if (!c.table && c.rows == 1 && std::string(c.name) != "sound property context") {
        EXPECT_EQ(rows[0].count(), 0);
      }
    }
  }
}

// ---- Named properties ------------------------------------------------------

// A name-to-id map node: entry records (id or string offset, kind word, index)
// and the string stream.
LtpNode NameMap(PstFormat f, const std::vector<std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>>& records,
                const Bytes& strings) {
  // Records are joined without gaps at eight bytes each, which is how 500 of them come to 4000
  // bytes.
  Bytes entries;
  for (const auto& [idOrOffset, kindWord, index] : records) {
    const Bytes r = fixture::NameIdRecord(idOrOffset, kindWord, index);
    entries.insert(entries.end(), r.begin(), r.end());
  }
  // The map is itself a property context: 0x0003 holds the entry records and 0x0004 the strings
  // that named entries point into.
  return fixture::BuildPropertyContext({{0x0001, 0x0003, U32Value(251)},
                                        {0x0002, 0x0102, Bytes(16, 0)},
                                        {0x0003, 0x0102, entries},
                                        {0x0004, 0x0102, strings}},
                                       f);
}

TEST(NamedProperties, MapAndNamesAppliedToValues) {
  // String stream: "Keywords" at 0, Greek "Θέμα" at 20, and at 32 a name
  // whose length runs past the end of the stream.
  Bytes strings = U32Value(16);
  // Each string follows a four-byte length counted in bytes. "Keywords" takes 4 + 16 bytes, which
  // puts the next string at 20; the Greek one takes 4 + 8, which puts the last at 32.
  const Bytes keywords = fixture::Utf16Value("Keywords");
  strings.insert(strings.end(), keywords.begin(), keywords.end());
  const Bytes greek = Utf16Units({0x0398, 0x03AD, 0x03BC, 0x03B1});
  const Bytes greekLength = U32Value(static_cast<std::uint32_t>(greek.size()));
  strings.insert(strings.end(), greekLength.begin(), greekLength.end());
  strings.insert(strings.end(), greek.begin(), greek.end());
  // Claims 200 bytes where only the two pushed below follow.
  const Bytes tooLong = U32Value(200);
  strings.insert(strings.end(), tooLong.begin(), tooLong.end());
  strings.push_back('a');
  strings.push_back(0);
  // The records below use offsets 0, 20 and 32, so a change to the strings must keep this layout
  // or update them.
  ASSERT_EQ(strings.size(), 38u);

  // The same four letters in UTF-8, the encoding in which the reader returns names: 0x0398 becomes
  // CE 98.
  const std::string greekUtf8 = "\xCE\x98\xCE\xAD\xCE\xBC\xCE\xB1";
  struct Expected {
    std::uint16_t storedId;
    std::uint32_t kindWord;
    int kind;
    std::uint32_t numericId;
    std::optional<std::string> name;
  };
  // The stored id is 0x8000 plus the record's index. The low bit of the kind word tells a string
  // name, kind 2, from a numeric id, kind 1; the remaining bits select the property set. An entry
  // whose string cannot be read stays in the map as kind 2 without a name.
  const Expected expected[] = {
      {0x8000, (3 << 1) | 0, 1, 0x8501, std::nullopt},
      {0x8001, (2 << 1) | 1, 2, 0, "Keywords"},
      {0x8002, (3 << 1) | 1, 2, 0, greekUtf8},
      {0x8003, (2 << 1) | 1, 2, 0, std::nullopt},  // offset outside the stream
      {0x8004, (2 << 1) | 1, 2, 0, std::nullopt},  // length runs past the stream
  };
  for (PstFormat f : kFormats) {
    SCOPED_TRACE(FormatName(f));
    LtpFile file(f);
    std::vector<Prop> props;
    // Each value carries its own stored id as data, so a value matched to the wrong entry is
    // noticed.
    for (const Expected& e : expected) props.push_back({e.storedId, 0x0003, U32Value(e.storedId)});
    props.push_back({0x8006, 0x0003, U32Value(6)});  // no map entry
    file.Add(0x21, fixture::BuildPropertyContext(props, f));
    // LoadNamedPropertyMap is given no node id, so the map has to sit at 0x61, the format's fixed
    // node for it.
    file.Add(0x61, NameMap(f, {{0x8501, (3 << 1) | 0, 0}, {0, (2 << 1) | 1, 1}, {20, (3 << 1) | 1, 2},
                               {9999, (2 << 1) | 1, 3}, {32, (2 << 1) | 1, 4}},
                           strings));
    ASSERT_EQ(file.Load(), 0);
    // The return value says that a map was loaded, not how many entries it has: here it is 1 for
    // five entries. It has to come before Read, which otherwise reports the stored ids.
    ASSERT_EQ(LoadNamedPropertyMap(file.source()), 1);

    const auto& map = file.source().namedProps;
    EXPECT_EQ(map.size(), 5u);
    const auto rows = file.Read(0x21);
    ASSERT_EQ(rows.size(), 1u);
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.storedId);
      auto it = map.find(e.storedId);
      ASSERT_NE(it, map.end());
      EXPECT_EQ(it->second.mappedId, e.storedId);
      EXPECT_EQ(it->second.kindWord, e.kindWord);
      EXPECT_EQ(it->second.kind, e.kind);
      EXPECT_EQ(it->second.numericId, e.numericId);
      EXPECT_EQ(it->second.name, e.name);

      const PropValue* v = Value(rows[0], e.storedId);
      ASSERT_NE(v, nullptr);
      // A numeric name replaces the id with its number, so 0x8000 reads as 0x8501. A string name
      // gives 2 as the id, even when the string itself could not be read.
      EXPECT_EQ(v->id, e.kind == 1 ? static_cast<std::int32_t>(e.numericId) : 2);
      EXPECT_EQ(v->name, e.name);
      EXPECT_EQ(v->data, U32Value(e.storedId));
    }
    const PropValue* unmapped = Value(rows[0], 0x8006);
    ASSERT_NE(unmapped, nullptr);
    // Without an entry for index 6, the value keeps its stored id and has no name.
    EXPECT_EQ(unmapped->id, 0x8006);
    EXPECT_FALSE(unmapped->name.has_value());
  }
}

TEST(NamedProperties, EntryStreamKeptInASubnode) {
  // 500 records: 4000 bytes, more than a heap allocation holds.
  std::vector<std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>> records;
  // Index i maps to the number 0x9000 + i, so the last record, 499 or 0x1F3, links stored id
  // 0x81F3 to 0x91F3.
  for (std::uint16_t i = 0; i < 500; ++i) records.emplace_back(0x9000u + i, static_cast<std::uint16_t>(3 << 1), i);
  for (PstFormat f : kFormats) {
    SCOPED_TRACE(FormatName(f));
    LtpFile file(f);
    file.Add(0x21, fixture::BuildPropertyContext({{0x81F3, 0x0003, U32Value(1)}}, f));
    const LtpNode map = NameMap(f, records, Bytes(4, 0));
    // Confirms that the entry stream really left the heap; otherwise the subnode path would go
    // untested.
    ASSERT_EQ(map.subnodes.size(), 1u);
    file.Add(0x61, map);
    ASSERT_EQ(file.Load(), 0);
    ASSERT_EQ(LoadNamedPropertyMap(file.source()), 1);
    ASSERT_EQ(file.source().namedProps.size(), 500u);
    // The last record lies at the very end of the stream, so finding it shows that the subnode was
    // read in full.
    EXPECT_EQ(file.source().namedProps.at(0x81F3).numericId, 0x91F3u);
    const auto rows = file.Read(0x21);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].count(), 1);
    EXPECT_EQ(rows[0].values[0].id, 0x91F3);
  }
}

// Covers two ways of having no entries: no node 0x61 at all, and a node 0x61 whose context lacks
// the entry stream 0x0003. Both give 0 and leave the source's map empty.
TEST(NamedProperties, MissingMapOrEntryStreamGivesZero) {
  for (PstFormat f : kFormats) {
    SCOPED_TRACE(FormatName(f));
    {
      LtpFile file(f);
      file.Add(0x21, fixture::BuildPropertyContext({{0x8000, 0x0003, U32Value(1)}}, f));
      ASSERT_EQ(file.Load(), 0);
      EXPECT_EQ(LoadNamedPropertyMap(file.source()), 0);
      EXPECT_TRUE(file.source().namedProps.empty());
    }
    {
      LtpFile file(f);
      file.Add(0x21, fixture::BuildPropertyContext({{0x8000, 0x0003, U32Value(1)}}, f));
      file.Add(0x61, fixture::BuildPropertyContext({{0x0001, 0x0003, U32Value(251)}}, f));  // the minimal map
      ASSERT_EQ(file.Load(), 0);
      EXPECT_EQ(LoadNamedPropertyMap(file.source()), 0);
      EXPECT_TRUE(file.source().namedProps.empty());
    }
  }
}

}  // namespace
}  // namespace kestrova
