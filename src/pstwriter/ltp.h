// Lists, tables and properties over the node database: the heap-on-node, the
// B-tree on the heap, property contexts and table contexts.
#pragma once

#include <cstdint>
#include <map>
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
class Heap {
 public:
  explicit Heap(std::uint8_t clientSignature) : clientSignature_(clientSignature) {}

  // Adds an item of at most kMaxHeapItem bytes; returns its heap id.
  std::uint32_t Allocate(ByteView data);
  // Replaces an item's bytes with as many new ones.
  void Replace(std::uint32_t hid, ByteView data);
  void SetUserRoot(std::uint32_t hid) { userRoot_ = hid; }

  // The heap's blocks, ready to be written as the node's data.
  std::vector<Bytes> Build() const;

 private:
  struct Block {
    std::vector<Bytes> items;
    std::size_t used = 0;  // header and item bytes
  };
  static std::size_t HeaderSize(std::size_t blockIndex);
  static std::size_t PageMapSize(std::size_t items) { return 4 + 2 * (items + 1); }

  std::uint8_t clientSignature_;
  std::uint32_t userRoot_ = 0;
  std::vector<Block> blocks_;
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
  explicit SubnodeCollector(NodeDatabase& db) : db_(db) {}
  std::uint32_t AddValue(ByteView data);
  std::uint32_t AddBlocks(const std::vector<Bytes>& payloads);
  void Add(const SubnodeEntry& entry) { entries_.push_back(entry); }
  const std::vector<SubnodeEntry>& entries() const { return entries_; }
  std::uint64_t Write() { return db_.WriteSubnodes(entries_); }
  NodeDatabase& db() { return db_; }

 private:
  NodeDatabase& db_;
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

// Rows packed into one buffer, for tables that collect a row per saved item
// and are written only at the end: a few hundred bytes per row instead of a
// map per row.
class PackedRows {
 public:
  void Add(const TableRow& row);
  std::size_t size() const { return offsets_.size(); }
  TableRow Get(std::size_t index) const;
  void Clear();

 private:
  Bytes data_;
  std::vector<std::uint64_t> offsets_;
};

// A table context's heap blocks. The row matrix goes to the heap when small,
// else to a subnode with whole rows per block; large cell values become
// subnodes.
std::vector<Bytes> BuildTableContext(const TableLayout& layout, const std::vector<TableRow>& rows,
                                     SubnodeCollector& subnodes);
std::vector<Bytes> BuildTableContext(const TableLayout& layout, const PackedRows& rows, SubnodeCollector& subnodes);

}  // namespace kestrova::pstwriter
