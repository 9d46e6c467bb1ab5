// Lists, tables and properties over the node database: the heap-on-node, the
// B-tree on the heap, property contexts and table contexts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "pstwriter/ndb.h"

namespace kestrova::pstwriter {

inline constexpr std::size_t kMaxHeapItem = 3580;

namespace heap_sig {
inline constexpr std::uint8_t kTable = 0x7C;
inline constexpr std::uint8_t kBTree = 0xB5;
inline constexpr std::uint8_t kProperties = 0xBC;
}  // namespace heap_sig

// A heap-on-node under construction. Items never cross blocks; a block is
// closed when the next item and the grown page map no longer fit.
//
// A heap is built whole in memory (Build), or, once WriteTo is called, its
// closed blocks go to the file as they can: block 0 (which holds the root
// and the first fill levels) and each block holding the fill levels of the
// 127 after it wait for those; Finish writes the rest.
class Heap {
 public:
  explicit Heap(std::uint8_t clientSignature) : clientSignature_(clientSignature) {}

  // Adds an item of at most kMaxHeapItem bytes; returns its heap id.
  std::uint32_t Allocate(ByteView data);
  // Replaces an item's bytes with as many new ones (an item of a block
  // still held: block 0 always is).
  void Replace(std::uint32_t hid, ByteView data);
  void SetUserRoot(std::uint32_t hid) { userRoot_ = hid; }

  // The heap's blocks, ready to be written as the node's data (nothing may
  // have been written).
  std::vector<Bytes> Build() const;

  // From now on the blocks go to this file as they can.
  void WriteTo(BlockSink& sink);
  // Writes the blocks still held; returns the root of the heap's data.
  std::uint64_t Finish();
  // Item bytes of the blocks held in memory.
  std::size_t heldBytes() const { return heldBytes_; }

 private:
  struct Block {
    Bytes data;                       // the items, one after the other
    std::vector<std::uint16_t> ends;  // where each item ends in `data`
    std::size_t used = 0;             // header and item bytes
    bool written = false;
  };
  static std::size_t HeaderSize(std::size_t blockIndex);
  static bool HoldsLevels(std::size_t blockIndex) { return blockIndex >= 8 && (blockIndex - 8) % 128 == 0; }
  static std::size_t PageMapSize(std::size_t items) { return 4 + 2 * (items + 1); }
  static std::uint8_t LevelOf(const Block& block);
  Bytes BuildBlock(std::size_t index, bool last, const std::vector<std::uint8_t>& levels) const;
  void WriteBlock(std::size_t index, bool last);
  void WriteClosed();

  std::uint8_t clientSignature_;
  std::uint32_t userRoot_ = 0;
  std::vector<Block> blocks_;
  // While writing: the fill level of each closed block, each one's place in
  // the file, the next closed block not looked at and a block of levels
  // waiting for the blocks it covers.
  BlockSink* db_ = nullptr;
  std::vector<std::uint8_t> levels_;
  std::vector<LeafRef> leaves_;
  std::size_t nextClosed_ = 1;
  std::size_t waitingLevels_ = 0;
  std::size_t heldBytes_ = 0;
};

// A B-tree on the heap built from records (key then data) that come in key
// order: each leaf array goes to the heap once it is full.
class HeapBTreeWriter {
 public:
  HeapBTreeWriter(Heap& heap, std::uint8_t keySize, std::uint8_t dataSize);
  void Add(ByteView record);
  // Writes the index arrays and the header into `header` (an 8-byte item);
  // returns `header`.
  std::uint32_t Finish(std::uint32_t header);

 private:
  struct Array {
    Bytes firstKey;
    std::uint32_t hid;
  };
  void CloseLeaf();

  Heap& heap_;
  std::uint8_t keySize_, dataSize_;
  std::size_t leafCapacity_;
  Bytes leaf_;
  std::vector<Array> arrays_;
};

// Builds a B-tree on the heap from records (key then data, sorted by key,
// unique keys); returns the heap id of its header. `header` is an 8-byte item
// allocated earlier to hold the header, or 0 to allocate one now.
std::uint32_t BuildHeapBTree(Heap& heap, std::uint8_t keySize, std::uint8_t dataSize,
                             const std::vector<Bytes>& records, std::uint32_t header = 0);

// Collects the subnodes a property or table context needs for values too
// large for its heap; their data are written at once.
class SubnodeCollector {
 public:
  explicit SubnodeCollector(BlockSink& sink) : db_(sink) {}
  std::uint32_t AddValue(ByteView data);
  std::uint32_t AddBlocks(const std::vector<Bytes>& payloads);
  void Add(const SubnodeEntry& entry) { entries_.push_back(entry); }
  const std::vector<SubnodeEntry>& entries() const { return entries_; }
  std::uint64_t Write() { return db_.WriteSubnodes(entries_); }
  BlockSink& sink() { return db_; }

 private:
  BlockSink& db_;
  std::vector<SubnodeEntry> entries_;
};

// Property types this layer needs to know the size class of.
namespace prop_type {
inline constexpr std::uint16_t kInt16 = 0x0002;
inline constexpr std::uint16_t kInt32 = 0x0003;
inline constexpr std::uint16_t kFloat32 = 0x0004;
inline constexpr std::uint16_t kFloat64 = 0x0005;
inline constexpr std::uint16_t kCurrency = 0x0006;
inline constexpr std::uint16_t kFloatingTime = 0x0007;
inline constexpr std::uint16_t kError = 0x000A;
inline constexpr std::uint16_t kBoolean = 0x000B;
inline constexpr std::uint16_t kObject = 0x000D;
inline constexpr std::uint16_t kInt64 = 0x0014;
inline constexpr std::uint16_t kString8 = 0x001E;
inline constexpr std::uint16_t kString = 0x001F;
inline constexpr std::uint16_t kTime = 0x0040;
inline constexpr std::uint16_t kGuid = 0x0048;
inline constexpr std::uint16_t kBinary = 0x0102;
}  // namespace prop_type

constexpr std::uint16_t TagId(std::uint32_t tag) { return static_cast<std::uint16_t>(tag >> 16); }
constexpr std::uint16_t TagType(std::uint32_t tag) { return static_cast<std::uint16_t>(tag & 0xFFFF); }

// Fixed width of a property type, or 0 for variable-size types.
std::size_t FixedSize(std::uint16_t type);

// A property value in its stored form: little-endian for fixed-size types
// (exactly FixedSize bytes; Boolean one byte), UTF-16LE for strings, raw
// bytes otherwise.
struct PropertyValue {
  std::uint16_t type = 0;
  Bytes data;
  // A variable-size value already written as a subnode of the node: its id
  // (the data above are then ignored).
  std::uint32_t subnode = 0;
};
using PropertyMap = std::map<std::uint16_t, PropertyValue>;  // by property id

// A property context's heap blocks; large values become subnodes.
std::vector<Bytes> BuildPropertyContext(const PropertyMap& properties, SubnodeCollector& subnodes);

// Column layout of a table context.
struct TableColumn {
  std::uint32_t tag = 0;
  std::uint16_t offset = 0;
  std::uint8_t width = 0;
  std::uint8_t bit = 0;
};
struct TableLayout {
  std::vector<TableColumn> columns;  // sorted by tag
  std::uint16_t end4 = 0, end2 = 0, end1 = 0, rowSize = 0;
};

// A layout from column tags: row id and row version first, then 8- and
// 4-byte cells, 2-byte, 1-byte, then the cell-existence bits.
TableLayout MakeTableLayout(std::vector<std::uint32_t> tags);
// A layout given column by column (the standard tables' exact shapes).
TableLayout MakeTableLayout(const std::vector<TableColumn>& columns, std::uint16_t end4, std::uint16_t end2,
                            std::uint16_t end1, std::uint16_t rowSize);

struct TableRow {
  std::uint32_t rowId = 0;
  std::map<std::uint32_t, Bytes> cells;  // by tag; absent = no value
};

// A row in a compact form (row id, then each cell's tag, length and bytes),
// appended to `out`; ReadRow takes one back from `at` (moving it past it).
struct RowCell {
  std::uint32_t tag;
  ByteView value;
};
void AppendRow(Bytes& out, std::uint32_t rowId, std::span<const RowCell> cells);
TableRow ReadRow(const std::uint8_t*& at);

// A table context built row by row.
class TableBuilder {
 public:
  static constexpr std::size_t kHeldBytes = std::size_t{1} << 20;

  TableBuilder(const TableLayout& layout, SubnodeCollector& subnodes);
  // Before the first row: a table that grows past kHeldBytes goes to the
  // file as it grows (heap blocks and row-matrix blocks), so a table of any
  // size takes bounded memory; its rows must then come in row id order. A
  // smaller one is laid out as Build() makes it.
  void WriteAsItGrows() { streamed_ = true; }
  void Add(const TableRow& row);
  // The table's heap blocks, ready to be written as the node's data; the
  // whole table stays in memory.
  std::vector<Bytes> Build();
  // Writes the table; returns the root of the node's data.
  std::uint64_t Write();

 private:
  void StartWriting();
  void AddToMatrix(const std::uint8_t* row);
  void Complete();

  const TableLayout& layout_;
  SubnodeCollector& subnodes_;
  Heap heap_;
  std::uint32_t rowIndexSlot_ = 0;
  std::uint32_t info_ = 0;
  std::size_t rowCount_ = 0;
  Bytes cells_;                  // one row being laid out
  Bytes matrix_;                 // rows while the table is held
  Bytes records_;                // row index records (row id, row number) while held
  bool writing_ = false;
  bool streamed_ = false;        // Write() may write before the end
  std::unique_ptr<StreamWriter> matrixStream_;
  std::size_t matrixRows_ = 0;
  std::unique_ptr<HeapBTreeWriter> rowIndex_;
  std::uint32_t lastRowId_ = 0;
};

// A table context's heap blocks. The row matrix goes to the heap when small,
// else to a subnode with whole rows per block; large cell values become
// subnodes.
std::vector<Bytes> BuildTableContext(const TableLayout& layout, const std::vector<TableRow>& rows,
                                     SubnodeCollector& subnodes);

}  // namespace kestrova::pstwriter
