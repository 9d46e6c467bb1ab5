/*
 * Builds the heaps, B-trees, property contexts and table contexts of a PST file as block payloads.
 * Values go into a Heap, or into subnodes when they are too large for it; a B-tree kept in the
 * same heap indexes properties by id and table rows by row id. Headers are allocated first as
 * zeroed slots and filled in through Replace once what they point to is known. A heap is either
 * built whole in memory or written to a sink block by block, and a streamed table changes from the
 * first way to the second when it holds too much.
 */
#include "pstwriter/ltp.h"

#include <algorithm>
#include <functional>

#include "pstwriter/error.h"

namespace kestrova::pstwriter {
namespace {

// A heap id has 16 bits for the block and 11 for the item, which counts from 1; these two limits
// keep both in range.
constexpr std::size_t kMaxHeapBlocks = 65536;
constexpr std::size_t kMaxItemsPerBlock = 2047;
constexpr std::uint32_t kTagRowId = 0x67F20003;
constexpr std::uint32_t kTagRowVersion = 0x67F30003;

void Put(Bytes& out, std::size_t offset, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The level says how little room is left: 0 for 3584 bytes or more, 15 for fewer than 8. With 600
// bytes free the first bound reached is 512, so the level is 8.
std::uint8_t FillLevel(std::size_t freeBytes) {
  static constexpr std::size_t kBounds[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                            512,  256,  128,  64,   32,   16,   8};
  for (std::uint8_t level = 0; level < 15; ++level)
    if (freeBytes >= kBounds[level]) return level;
  return 15;
}

// Block 0, item 0 gives 0x20 and block 1, item 2 gives 0x10060. No id is ever 0, which leaves 0
// free to mean an empty value or a header not yet allocated.
std::uint32_t MakeHid(std::size_t block, std::size_t item) {
  return static_cast<std::uint32_t>((block << 16) | ((item + 1) << 5));
}

std::uint8_t CellWidth(std::uint16_t type) {
  const std::size_t fixed = FixedSize(type);
  if (fixed == 0 || fixed == 16) return 4;  // heap id or subnode id of the value
  return static_cast<std::uint8_t>(fixed);
}

}  // namespace

std::size_t FixedSize(std::uint16_t type) {
  switch (type) {
    case prop_type::kBoolean: return 1;
    case prop_type::kInt16: return 2;
    case prop_type::kInt32:
    case prop_type::kFloat32:
    case prop_type::kError: return 4;
    case prop_type::kFloat64:
    case prop_type::kCurrency:
    case prop_type::kFloatingTime:
    case prop_type::kInt64:
    case prop_type::kTime: return 8;
    case prop_type::kGuid: return 16;
    default: return 0;
  }
}

// ---- Heap ------------------------------------------------------------------

std::size_t Heap::HeaderSize(std::size_t blockIndex) {
  // The 12 bytes are the map offset, two single bytes, the user root and 4 bytes of levels. The 66
  // are the map offset and 64 bytes for 128 levels, two to a byte.
  if (blockIndex == 0) return 12;
  if (HoldsLevels(blockIndex)) return 66;
  return 2;
}

// Works from `used` and the number of items, so it must run before WriteBlock empties `ends`. The
// page map starts on an even offset after the items.
std::uint8_t Heap::LevelOf(const Block& block) {
  const std::size_t mapStart = (block.used + 1) & ~std::size_t{1};
  return FillLevel(kMaxBlockData - (mapStart + PageMapSize(block.ends.size())));
}

// Appends to the last block alone and opens a new one when the item and its map entry do not fit.
// Earlier blocks are not tried again, so they count as closed and can be written out.
std::uint32_t Heap::Allocate(ByteView data) {
  if (data.size() > kMaxHeapItem) throw PstWriteError("heap item larger than 3580 bytes");
  auto fits = [&](const Block& b) {
    const std::size_t mapStart = (b.used + data.size() + 1) & ~std::size_t{1};
    return b.ends.size() < kMaxItemsPerBlock && mapStart + PageMapSize(b.ends.size() + 1) <= kMaxBlockData;
  };
  if (blocks_.empty() || !fits(blocks_.back())) {
    if (blocks_.size() >= kMaxHeapBlocks) throw PstWriteError("too much data for one heap");
    if (db_ && !blocks_.empty()) levels_.push_back(LevelOf(blocks_.back()));
    blocks_.emplace_back();
    blocks_.back().used = HeaderSize(blocks_.size() - 1);
    if (db_) WriteClosed();
  }
  Block& block = blocks_.back();
  if (block.data.empty()) block.data.reserve(kMaxBlockData);
  block.data.insert(block.data.end(), data.begin(), data.end());
  block.ends.push_back(static_cast<std::uint16_t>(block.data.size()));
  block.used += data.size();
  heldBytes_ += data.size();
  return MakeHid(blocks_.size() - 1, block.ends.size() - 1);
}

// Overwrites an item in place. This works only while its block is still in memory and for an equal
// size, because a different one would shift the items after it.
void Heap::Replace(std::uint32_t hid, ByteView data) {
  const std::size_t blockIndex = hid >> 16;
  const std::size_t item = ((hid >> 5) & 0x7FF);
  if ((hid & 0x1F) != 0 || blockIndex >= blocks_.size() || item == 0 || item > blocks_[blockIndex].ends.size())
    throw PstWriteError("unknown heap item");
  Block& block = blocks_[blockIndex];
  if (block.written) throw PstWriteError("heap item already written");
  const std::size_t begin = item == 1 ? 0 : block.ends[item - 2];
  if (block.ends[item - 1] - begin != data.size()) throw PstWriteError("heap item size changed");
  std::copy(data.begin(), data.end(), block.data.begin() + static_cast<std::ptrdiff_t>(begin));
}

Bytes Heap::BuildBlock(std::size_t index, bool last, const std::vector<std::uint8_t>& levels) const {
  static const Block kEmptyFirstBlock{{}, {}, HeaderSize(0), false};
  const Block& b = blocks_.empty() ? kEmptyFirstBlock : blocks_[index];
  const std::size_t header = HeaderSize(index);
  const std::size_t mapStart = (b.used + 1) & ~std::size_t{1};
  const std::size_t end = mapStart + PageMapSize(b.ends.size());
  Bytes block(last ? end : kMaxBlockData, 0);
  std::copy(b.data.begin(), b.data.end(), block.begin() + static_cast<std::ptrdiff_t>(header));
  Put(block, 0, mapStart, 2);
  Put(block, mapStart, b.ends.size(), 2);
  Put(block, mapStart + 2, 0, 2);
  Put(block, mapStart + 4, header, 2);
  // The map holds one offset more than there are items: after a 12-byte header, items of 8 and 30
  // bytes give 12, 20 and 50.
  for (std::size_t k = 0; k < b.ends.size(); ++k) Put(block, mapStart + 6 + 2 * k, header + b.ends[k], 2);
  // Fill levels: block 0 holds those of blocks 0 to 7, each block holding
  // levels those of itself and the 127 after it.
  auto nibbles = [&](std::size_t at, std::size_t first, std::size_t count) {
    for (std::size_t k = 0; k < count && first + k < levels.size(); ++k) {
      const std::uint8_t level = levels[first + k];
      // Even positions take the low half of a byte: levels 3 and 9 become 0x93. Positions past the
      // end of the list stay 0.
      block[at + k / 2] |= static_cast<std::uint8_t>(k % 2 == 0 ? level : level << 4);
    }
  };
  if (index == 0) {
    block[2] = 0xEC;
    block[3] = clientSignature_;
    Put(block, 4, userRoot_, 4);
    nibbles(8, 0, 8);
  } else if (HoldsLevels(index)) {
    nibbles(2, index, 128);
  }
  return block;
}

std::vector<Bytes> Heap::Build() const {
  if (db_) throw PstWriteError("a heap being written cannot be built whole");
  std::vector<std::uint8_t> levels;
  for (const Block& b : blocks_) levels.push_back(LevelOf(b));
  if (blocks_.empty()) levels.push_back(FillLevel(kMaxBlockData - ((HeaderSize(0) + 1) & ~std::size_t{1}) - PageMapSize(0)));
  std::vector<Bytes> out;
  const std::size_t count = std::max<std::size_t>(blocks_.size(), 1);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(BuildBlock(i, i + 1 == count, levels));
  return out;
}

void Heap::WriteBlock(std::size_t index, bool last) {
  const Bytes block = BuildBlock(index, last, levels_);
  if (leaves_.size() <= index) leaves_.resize(index + 1);
  leaves_[index] = {db_->WriteDataBlock(block), static_cast<std::uint32_t>(block.size())};
  Block& b = blocks_[index];
  heldBytes_ -= b.data.size();
  Bytes().swap(b.data);
  std::vector<std::uint16_t>().swap(b.ends);
  b.written = true;
}

void Heap::WriteClosed() {
  // Every block but the last is closed.
  const std::size_t closed = blocks_.size() - 1;
  for (; nextClosed_ < closed; ++nextClosed_) {
    // A block that holds levels cannot be built until the levels it lists are known, so it is set
    // aside while the blocks after it go out.
    if (HoldsLevels(nextClosed_)) waitingLevels_ = nextClosed_;
    else WriteBlock(nextClosed_, false);
  }
  // Block 8 lists blocks 8 to 135, so it can go once 136 blocks are closed.
  if (waitingLevels_ != 0 && waitingLevels_ + 128 <= closed) {
    WriteBlock(waitingLevels_, false);
    waitingLevels_ = 0;
  }
}

// Switches the heap from memory to the sink; a second call does nothing. The levels of the blocks
// closed so far are taken first, since building a block reads them from levels_.
void Heap::WriteTo(BlockSink& sink) {
  if (db_) return;
  db_ = &sink;
  if (blocks_.empty()) return;
  for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) levels_.push_back(LevelOf(blocks_[i]));
  WriteClosed();
}

std::uint64_t Heap::Finish() {
  if (!db_) throw PstWriteError("a heap not being written");
  if (blocks_.empty()) {
    blocks_.emplace_back();
    blocks_.back().used = HeaderSize(0);
  }
  const std::size_t last = blocks_.size() - 1;
  levels_.push_back(LevelOf(blocks_.back()));
  WriteClosed();
  if (waitingLevels_ != 0) WriteBlock(waitingLevels_, false);
  waitingLevels_ = 0;
  if (last != 0) WriteBlock(last, true);
  // Block 0 goes last: it carries the user root, and the header slots a table allocates first sit
  // in it and must stay open to Replace.
  WriteBlock(0, last == 0);
  return db_->WriteTree(leaves_);
}

HeapBTreeWriter::HeapBTreeWriter(Heap& heap, std::uint8_t keySize, std::uint8_t dataSize)
    : heap_(heap), keySize_(keySize), dataSize_(dataSize), leafCapacity_(kMaxHeapItem / (keySize + dataSize)) {}

// Records must come in ascending key order: nothing here sorts them, and the first key of a leaf
// stands for the whole leaf in the level above. A full leaf goes to the heap at once; records of 8
// bytes fit 3580 / 8 = 447 to a leaf.
void HeapBTreeWriter::Add(ByteView record) {
  if (record.size() != std::size_t{keySize_} + dataSize_) throw PstWriteError("heap B-tree record of the wrong size");
  leaf_.insert(leaf_.end(), record.begin(), record.end());
  if (leaf_.size() == leafCapacity_ * record.size()) CloseLeaf();
}

void HeapBTreeWriter::CloseLeaf() {
  arrays_.push_back({Bytes(leaf_.begin(), leaf_.begin() + keySize_), heap_.Allocate(leaf_)});
  leaf_.clear();
}

std::uint32_t HeapBTreeWriter::Finish(std::uint32_t header) {
  if (!leaf_.empty()) CloseLeaf();
  std::uint8_t indexLevels = 0;
  const std::size_t indexSize = keySize_ + 4u;
  const std::size_t indexCapacity = kMaxHeapItem / indexSize;
  // Each pass sets index arrays above the current ones until a single root is left. 1000 records
  // of 8 bytes with 4-byte keys make 3 leaves, then one index array, so indexLevels is 1; a lone
  // leaf is itself the root at level 0.
  while (arrays_.size() > 1) {
    std::vector<Array> upper;
    for (std::size_t first = 0; first < arrays_.size(); first += indexCapacity) {
      const std::size_t count = std::min(indexCapacity, arrays_.size() - first);
      Bytes item(count * indexSize, 0);
      for (std::size_t i = 0; i < count; ++i) {
        std::copy(arrays_[first + i].firstKey.begin(), arrays_[first + i].firstKey.end(), item.begin() + i * indexSize);
        Put(item, i * indexSize + keySize_, arrays_[first + i].hid, 4);
      }
      upper.push_back({arrays_[first].firstKey, heap_.Allocate(item)});
    }
    arrays_ = std::move(upper);
    ++indexLevels;
  }
  Bytes head(8, 0);
  head[0] = heap_sig::kBTree;
  head[1] = keySize_;
  head[2] = dataSize_;
  head[3] = indexLevels;
  Put(head, 4, arrays_.empty() ? 0 : arrays_.front().hid, 4);
  heap_.Replace(header, head);
  return header;
}

std::uint32_t BuildHeapBTree(Heap& heap, std::uint8_t keySize, std::uint8_t dataSize,
                             const std::vector<Bytes>& records, std::uint32_t header) {
  if (header == 0) header = heap.Allocate(Bytes(8, 0));
  HeapBTreeWriter writer(heap, keySize, dataSize);
  for (const Bytes& r : records) writer.Add(r);
  return writer.Finish(header);
}

// ---- Subnodes --------------------------------------------------------------

std::uint32_t SubnodeCollector::AddValue(ByteView data) {
  const std::uint32_t nid = db_.NewNid(nid_type::kLtp);
  entries_.push_back({nid, db_.WriteStream(data), 0});
  return nid;
}

// Keeps the given split into blocks, which the row matrix needs so that no row crosses a block.
std::uint32_t SubnodeCollector::AddBlocks(const std::vector<Bytes>& payloads) {
  const std::uint32_t nid = db_.NewNid(nid_type::kLtp);
  entries_.push_back({nid, db_.WriteBlocks(payloads), 0});
  return nid;
}

namespace {

// Where a variable-size value goes: nowhere (empty), the heap, or a subnode.
std::uint32_t StoreVariable(Heap& heap, SubnodeCollector& subnodes, ByteView data) {
  if (data.empty()) return 0;
  if (data.size() <= kMaxHeapItem) return heap.Allocate(data);
  return subnodes.AddValue(data);
}

void CheckFixed(const PropertyValue& value, std::size_t fixed) {
  if (value.data.size() != fixed) throw PstWriteError("property value of the wrong size for its type");
}

}  // namespace

// ---- Property context ------------------------------------------------------

std::vector<Bytes> BuildPropertyContext(const PropertyMap& properties, SubnodeCollector& subnodes) {
  Heap heap(heap_sig::kProperties);
  // The slot comes first, but the index is filled only after the values, since each record needs
  // the id of the place its value was given.
  const std::uint32_t header = heap.Allocate(Bytes(8, 0));
  Bytes records;  // 8 bytes each, in id order
  records.reserve(8 * properties.size());
  for (const auto& [id, value] : properties) {
    const std::size_t fixed = FixedSize(value.type);
    std::uint32_t hnid = 0;
    if (value.subnode != 0) {
      if (fixed != 0) throw PstWriteError("only variable-size values can live in subnodes");
      hnid = value.subnode;
    } else if (fixed != 0 && fixed <= 4) {
      CheckFixed(value, fixed);
      // Values of up to 4 bytes sit in the record itself, low byte first and the rest zero.
      for (std::size_t i = 0; i < fixed; ++i) hnid |= std::uint32_t{value.data[i]} << (8 * i);
    } else if (fixed != 0) {
      CheckFixed(value, fixed);
      hnid = heap.Allocate(value.data);
    } else {
      hnid = StoreVariable(heap, subnodes, value.data);
    }
    const std::size_t at = records.size();
    records.resize(at + 8);
    Put(records, at, id, 2);
    Put(records, at + 2, value.type, 2);
    Put(records, at + 4, hnid, 4);
  }
  HeapBTreeWriter index(heap, 2, 6);
  for (std::size_t at = 0; at < records.size(); at += 8) index.Add(ByteView(records.data() + at, 8));
  heap.SetUserRoot(index.Finish(header));
  return heap.Build();
}

// ---- Table context ---------------------------------------------------------

TableLayout MakeTableLayout(std::vector<std::uint32_t> tags) {
  // These two columns have fixed places, bytes 0 to 7 and bits 0 and 1, so they are taken out of
  // the list and added below exactly once.
  std::erase_if(tags, [](std::uint32_t t) { return t == kTagRowId || t == kTagRowVersion; });
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  TableLayout layout;
  layout.columns.push_back({kTagRowId, 0, 4, 0});
  layout.columns.push_back({kTagRowVersion, 4, 4, 1});
  std::uint16_t offset = 8;
  std::uint8_t bit = 2;
  // Widest cells first. One extra column each of 8, 4 and 1 bytes lands at 8, 16 and 20, so end4
  // and end2 are 20 and end1 is 21; the presence bits of the 5 columns add one byte, for a row of
  // 22.
  for (std::uint8_t width : {8, 4, 2, 1}) {
    for (std::uint32_t tag : tags) {
      if (CellWidth(TagType(tag)) != width) continue;
      layout.columns.push_back({tag, offset, width, bit++});
      offset = static_cast<std::uint16_t>(offset + width);
    }
    if (width == 4) layout.end4 = offset;
    if (width == 2) layout.end2 = offset;
    if (width == 1) layout.end1 = offset;
  }
  layout.rowSize = static_cast<std::uint16_t>(offset + (layout.columns.size() + 7) / 8);
  // Sorting by tag reorders only the descriptions; offsets and bits stay as assigned.
  std::sort(layout.columns.begin(), layout.columns.end(),
            [](const TableColumn& a, const TableColumn& b) { return a.tag < b.tag; });
  return layout;
}

TableLayout MakeTableLayout(const std::vector<TableColumn>& columns, std::uint16_t end4, std::uint16_t end2,
                            std::uint16_t end1, std::uint16_t rowSize) {
  TableLayout layout{columns, end4, end2, end1, rowSize};
  std::sort(layout.columns.begin(), layout.columns.end(),
            [](const TableColumn& a, const TableColumn& b) { return a.tag < b.tag; });
  return layout;
}

// Lays a row out flat for ReadRow: row id, cell count, then the tag, length and bytes of each
// cell. A row with one 4-byte cell takes 8 + 8 + 4 = 20 bytes.
void AppendRow(Bytes& out, std::uint32_t rowId, std::span<const RowCell> cells) {
  std::size_t length = 8;
  for (const RowCell& cell : cells) length += 8 + cell.value.size();
  std::size_t at = out.size();
  out.resize(at + length);
  auto append = [&](std::uint64_t value) {
    Put(out, at, value, 4);
    at += 4;
  };
  append(rowId);
  append(cells.size());
  for (const RowCell& cell : cells) {
    append(cell.tag);
    append(cell.value.size());
    std::copy(cell.value.begin(), cell.value.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += cell.value.size();
  }
}


// Reads one row and leaves `at` just behind it, so rows appended one after another can be read in
// a loop. The bytes carry no end mark: the caller must know where the rows stop and pass only what
// AppendRow wrote.
TableRow ReadRow(const std::uint8_t*& at) {
  auto take = [&]() {
    const std::uint32_t v = at[0] | at[1] << 8 | at[2] << 16 | std::uint32_t{at[3]} << 24;
    at += 4;
    return v;
  };
  TableRow row;
  row.rowId = take();
  const std::uint32_t cells = take();
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t tag = take();
    const std::uint32_t length = take();
    row.cells.emplace_hint(row.cells.end(), tag, Bytes(at, at + length));
    at += length;
  }
  return row;
}

TableBuilder::TableBuilder(const TableLayout& layout, SubnodeCollector& subnodes)
    : layout_(layout), subnodes_(subnodes), heap_(heap_sig::kTable) {
  // TCINFO keeps the column count in a single byte.
  if (layout.columns.size() > 255) throw PstWriteError("too many table columns");
  // The row index header and TCINFO come first, as in the files Outlook makes.
  rowIndexSlot_ = heap_.Allocate(Bytes(8, 0));
  info_ = heap_.Allocate(Bytes(22 + 8 * layout.columns.size(), 0));
}

void TableBuilder::Add(const TableRow& row) {
  const std::size_t rowSize = layout_.rowSize;
  const std::size_t ceb = layout_.end1;
  // Zeroed for each row, so a column the row lacks reads as zero with its presence bit clear.
  cells_.assign(rowSize, 0);
  std::uint8_t rowId[4];
  for (unsigned i = 0; i < 4; ++i) rowId[i] = static_cast<std::uint8_t>(row.rowId >> (8 * i));
  for (const TableColumn& col : layout_.columns) {
    ByteView value;
    if (col.tag == kTagRowId || col.tag == kTagRowVersion) {
      // Any value serves as the row version; the row id is what some
      // readers expect there (they take an attachment's node from it).
      value = ByteView(rowId, 4);
    } else {
      auto it = row.cells.find(col.tag);
      if (it == row.cells.end()) continue;
      value = it->second;
    }
    const std::uint16_t type = TagType(col.tag);
    const std::size_t fixed = FixedSize(type);
    if (fixed != 0 && fixed <= 8) {
      if (value.size() != fixed || fixed != col.width) throw PstWriteError("table cell of the wrong size for its column");
      std::copy(value.begin(), value.end(), cells_.begin() + col.offset);
    } else {
      // An empty value stores 0 but still gets its presence bit, unlike a missing one.
      Put(cells_, col.offset, StoreVariable(heap_, subnodes_, value), 4);
    }
    // Bits count from the top of each byte: bit 10 is 0x20 in the second byte.
    cells_[ceb + col.bit / 8] |= static_cast<std::uint8_t>(0x80 >> (col.bit % 8));
  }
  std::uint8_t record[8];
  std::copy(rowId, rowId + 4, record);
  for (unsigned i = 0; i < 4; ++i) record[4 + i] = static_cast<std::uint8_t>(rowCount_ >> (8 * i));
  if (writing_) {
    // The tree is now filled as rows arrive, so a lower or repeated id could no longer be sorted
    // into place.
    if (row.rowId <= lastRowId_) throw PstWriteError("the rows of a large table must come in row id order");
    lastRowId_ = row.rowId;
    rowIndex_->Add(ByteView(record, 8));
    AddToMatrix(cells_.data());
  } else {
    records_.insert(records_.end(), record, record + 8);
    matrix_.insert(matrix_.end(), cells_.begin(), cells_.end());
  }
  ++rowCount_;
  if (streamed_ && !writing_ && heap_.heldBytes() + matrix_.size() + records_.size() > kHeldBytes) StartWriting();
}

void TableBuilder::AddToMatrix(const std::uint8_t* row) {
  // Whole rows per block, every block but the last filled up with zeros.
  const std::size_t rowSize = layout_.rowSize;
  const std::size_t perBlock = kMaxBlockData / rowSize;
  // The padding goes in only when a further row needs a new block, so the last block stays
  // unpadded. Without the test for 0 it would also come before the first row.
  if (matrixRows_ > 0 && matrixRows_ % perBlock == 0) {
    static const std::uint8_t kZeros[kMaxBlockData] = {};
    matrixStream_->Append(ByteView(kZeros, kMaxBlockData - perBlock * rowSize));
  }
  matrixStream_->Append(ByteView(row, rowSize));
  ++matrixRows_;
}

namespace {

std::uint32_t RecordKey(const std::uint8_t* r) {
  return r[0] | r[1] << 8 | r[2] << 16 | static_cast<std::uint32_t>(r[3]) << 24;
}

// The row index records held, sorted by row id; two rows with one id are an error.
void SortRecords(Bytes& records) {
  const std::size_t count = records.size() / 8;
  std::vector<std::uint64_t> keyed(count);
  // Row id in the upper half, position in the lower: id 0x8005 at position 2 becomes
  // 0x0000800500000002. Sorting then orders by id and brings equal ids together.
  for (std::size_t i = 0; i < count; ++i)
    keyed[i] = std::uint64_t{RecordKey(&records[8 * i])} << 32 | RecordKey(&records[8 * i + 4]);
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && keyed[i] >> 32 == keyed[i - 1] >> 32) throw PstWriteError("two table rows with one row id");
    Put(records, 8 * i, keyed[i] >> 32, 4);
    Put(records, 8 * i + 4, keyed[i] & 0xFFFFFFFF, 4);
  }
}

}  // namespace

// Moves a table from memory to the sink. The held records are sorted and replayed into the tree,
// and the last of them sets the bound for later ids, so it is read before they are freed. The held
// rows are replayed in arrival order, because the records store positions in that order.
void TableBuilder::StartWriting() {
  writing_ = true;
  BlockSink& db = subnodes_.sink();
  heap_.WriteTo(db);
  SortRecords(records_);
  rowIndex_ = std::make_unique<HeapBTreeWriter>(heap_, 4, 4);
  for (std::size_t at = 0; at < records_.size(); at += 8) rowIndex_->Add(ByteView(records_.data() + at, 8));
  if (!records_.empty()) lastRowId_ = RecordKey(&records_[records_.size() - 8]);
  Bytes().swap(records_);
  matrixStream_ = std::make_unique<StreamWriter>(db);
  for (std::size_t at = 0; at < matrix_.size(); at += layout_.rowSize) AddToMatrix(matrix_.data() + at);
  Bytes().swap(matrix_);
}

void TableBuilder::Complete() {
  std::uint32_t rowIndex = 0;
  std::uint32_t rowsHnid = 0;
  if (writing_) {
    rowIndex = rowIndex_->Finish(rowIndexSlot_);
    if (rowCount_ > 0) {
      rowsHnid = subnodes_.sink().NewNid(nid_type::kLtp);
      subnodes_.Add({rowsHnid, matrixStream_->Finish(), 0});
    }
  } else {
    SortRecords(records_);
    HeapBTreeWriter index(heap_, 4, 4);
    for (std::size_t at = 0; at < records_.size(); at += 8) index.Add(ByteView(records_.data() + at, 8));
    rowIndex = index.Finish(rowIndexSlot_);
    // With items limited to 3580 bytes, 40 rows of 50 bytes (2000) fit in the heap, while 40 rows
    // of 100 (4000) go to a subnode in blocks.
    if (rowCount_ > 0 && matrix_.size() <= kMaxHeapItem) {
      rowsHnid = heap_.Allocate(matrix_);
    } else if (rowCount_ > 0) {
      const std::size_t rowSize = layout_.rowSize;
      const std::size_t perBlock = kMaxBlockData / rowSize;
      std::vector<Bytes> blocks;
      for (std::size_t first = 0; first < rowCount_; first += perBlock) {
        const std::size_t count = std::min(perBlock, rowCount_ - first);
        const bool last = first + count == rowCount_;
        Bytes block(last ? count * rowSize : kMaxBlockData, 0);
        std::copy(matrix_.begin() + static_cast<std::ptrdiff_t>(first * rowSize),
                  matrix_.begin() + static_cast<std::ptrdiff_t>((first + count) * rowSize), block.begin());
        blocks.push_back(std::move(block));
      }
      rowsHnid = subnodes_.AddBlocks(blocks);
    }
  }

  // Must have the size reserved in the constructor, or Replace throws. Bytes 18 to 21 stay zero.
  Bytes tcinfo(22 + 8 * layout_.columns.size(), 0);
  tcinfo[0] = heap_sig::kTable;
  tcinfo[1] = static_cast<std::uint8_t>(layout_.columns.size());
  Put(tcinfo, 2, layout_.end4, 2);
  Put(tcinfo, 4, layout_.end2, 2);
  Put(tcinfo, 6, layout_.end1, 2);
  Put(tcinfo, 8, layout_.rowSize, 2);
  Put(tcinfo, 10, rowIndex, 4);
  Put(tcinfo, 14, rowsHnid, 4);
  for (std::size_t i = 0; i < layout_.columns.size(); ++i) {
    const TableColumn& c = layout_.columns[i];
    Put(tcinfo, 22 + 8 * i, c.tag, 4);
    Put(tcinfo, 26 + 8 * i, c.offset, 2);
    tcinfo[28 + 8 * i] = c.width;
    tcinfo[29 + 8 * i] = c.bit;
  }
  heap_.Replace(info_, tcinfo);
  heap_.SetUserRoot(info_);
}

// Only for a table that has not switched to writing; after the switch Heap::Build throws, and
// Write is the call that finishes it.
std::vector<Bytes> TableBuilder::Build() {
  Complete();
  return heap_.Build();
}

std::uint64_t TableBuilder::Write() {
  Complete();
  if (writing_) return heap_.Finish();
  return subnodes_.sink().WriteBlocks(heap_.Build());
}

std::vector<Bytes> BuildTableContext(const TableLayout& layout, const std::vector<TableRow>& rows,
                                     SubnodeCollector& subnodes) {
  TableBuilder table(layout, subnodes);
  for (const TableRow& row : rows) table.Add(row);
  return table.Build();
}

}  // namespace kestrova::pstwriter
