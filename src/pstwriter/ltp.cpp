#include "pstwriter/ltp.h"

#include <algorithm>
#include <functional>

#include "pstwriter/error.h"

namespace kestrova::pstwriter {
namespace {

constexpr std::size_t kMaxHeapBlocks = 65536;
constexpr std::size_t kMaxItemsPerBlock = 2047;
constexpr std::uint32_t kTagRowId = 0x67F20003;
constexpr std::uint32_t kTagRowVersion = 0x67F30003;

void Put(Bytes& out, std::size_t offset, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint8_t FillLevel(std::size_t freeBytes) {
  static constexpr std::size_t kBounds[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                            512,  256,  128,  64,   32,   16,   8};
  for (std::uint8_t level = 0; level < 15; ++level)
    if (freeBytes >= kBounds[level]) return level;
  return 15;
}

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
  if (blockIndex == 0) return 12;
  if (blockIndex >= 8 && (blockIndex - 8) % 128 == 0) return 66;
  return 2;
}

std::uint32_t Heap::Allocate(ByteView data) {
  if (data.size() > kMaxHeapItem) throw PstWriteError("heap item larger than 3580 bytes");
  auto fits = [&](const Block& b) {
    const std::size_t mapStart = (b.used + data.size() + 1) & ~std::size_t{1};
    return b.items.size() < kMaxItemsPerBlock && mapStart + PageMapSize(b.items.size() + 1) <= kMaxBlockData;
  };
  if (blocks_.empty() || !fits(blocks_.back())) {
    if (blocks_.size() >= kMaxHeapBlocks) throw PstWriteError("too much data for one heap");
    blocks_.emplace_back();
    blocks_.back().used = HeaderSize(blocks_.size() - 1);
  }
  Block& block = blocks_.back();
  block.items.emplace_back(data.begin(), data.end());
  block.used += data.size();
  return MakeHid(blocks_.size() - 1, block.items.size() - 1);
}

void Heap::Replace(std::uint32_t hid, ByteView data) {
  const std::size_t blockIndex = hid >> 16;
  const std::size_t item = ((hid >> 5) & 0x7FF);
  if ((hid & 0x1F) != 0 || blockIndex >= blocks_.size() || item == 0 || item > blocks_[blockIndex].items.size())
    throw PstWriteError("unknown heap item");
  Bytes& target = blocks_[blockIndex].items[item - 1];
  if (target.size() != data.size()) throw PstWriteError("heap item size changed");
  std::copy(data.begin(), data.end(), target.begin());
}

std::vector<Bytes> Heap::Build() const {
  static const Block kEmptyFirstBlock{{}, HeaderSize(0)};
  const std::span<const Block> blocks = blocks_.empty() ? std::span<const Block>(&kEmptyFirstBlock, 1)
                                                        : std::span<const Block>(blocks_);
  std::vector<Bytes> out;
  std::vector<std::uint8_t> levels;
  out.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    const std::size_t mapStart = (b.used + 1) & ~std::size_t{1};
    const std::size_t end = mapStart + PageMapSize(b.items.size());
    const bool last = i + 1 == blocks.size();
    Bytes block(last ? end : kMaxBlockData, 0);
    std::size_t pos = HeaderSize(i);
    Put(block, mapStart, b.items.size(), 2);
    Put(block, mapStart + 2, 0, 2);
    Put(block, mapStart + 4, pos, 2);
    for (std::size_t k = 0; k < b.items.size(); ++k) {
      std::copy(b.items[k].begin(), b.items[k].end(), block.begin() + pos);
      pos += b.items[k].size();
      Put(block, mapStart + 6 + 2 * k, pos, 2);
    }
    Put(block, 0, mapStart, 2);
    levels.push_back(FillLevel(kMaxBlockData - end));
    out.push_back(std::move(block));
  }
  auto nibbles = [&](Bytes& block, std::size_t at, std::size_t first, std::size_t count) {
    for (std::size_t k = 0; k < count && first + k < levels.size(); ++k) {
      const std::uint8_t level = levels[first + k];
      block[at + k / 2] |= static_cast<std::uint8_t>(k % 2 == 0 ? level : level << 4);
    }
  };
  Bytes& first = out.front();
  first[2] = 0xEC;
  first[3] = clientSignature_;
  Put(first, 4, userRoot_, 4);
  nibbles(first, 8, 0, 8);
  for (std::size_t i = 8; i < out.size(); i += 128) nibbles(out[i], 2, i, 128);
  return out;
}

std::uint32_t BuildHeapBTree(Heap& heap, std::uint8_t keySize, std::uint8_t dataSize,
                             const std::vector<Bytes>& records, std::uint32_t header) {
  if (header == 0) header = heap.Allocate(Bytes(8, 0));
  struct Array {
    Bytes firstKey;
    std::uint32_t hid;
  };
  std::vector<Array> arrays;
  const std::size_t leafSize = keySize + dataSize;
  const std::size_t leafCapacity = kMaxHeapItem / leafSize;
  for (std::size_t first = 0; first < records.size(); first += leafCapacity) {
    const std::size_t count = std::min(leafCapacity, records.size() - first);
    Bytes item;
    item.reserve(count * leafSize);
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes& r = records[first + i];
      if (r.size() != leafSize) throw PstWriteError("heap B-tree record of the wrong size");
      item.insert(item.end(), r.begin(), r.end());
    }
    arrays.push_back({Bytes(item.begin(), item.begin() + keySize), heap.Allocate(item)});
  }
  std::uint8_t indexLevels = 0;
  const std::size_t indexSize = keySize + 4u;
  const std::size_t indexCapacity = kMaxHeapItem / indexSize;
  while (arrays.size() > 1) {
    std::vector<Array> upper;
    for (std::size_t first = 0; first < arrays.size(); first += indexCapacity) {
      const std::size_t count = std::min(indexCapacity, arrays.size() - first);
      Bytes item(count * indexSize, 0);
      for (std::size_t i = 0; i < count; ++i) {
        std::copy(arrays[first + i].firstKey.begin(), arrays[first + i].firstKey.end(), item.begin() + i * indexSize);
        Put(item, i * indexSize + keySize, arrays[first + i].hid, 4);
      }
      upper.push_back({arrays[first].firstKey, heap.Allocate(item)});
    }
    arrays = std::move(upper);
    ++indexLevels;
  }
  Bytes head(8, 0);
  head[0] = heap_sig::kBTree;
  head[1] = keySize;
  head[2] = dataSize;
  head[3] = indexLevels;
  Put(head, 4, arrays.empty() ? 0 : arrays.front().hid, 4);
  heap.Replace(header, head);
  return header;
}

// ---- Subnodes --------------------------------------------------------------

std::uint32_t SubnodeCollector::AddValue(ByteView data) {
  const std::uint32_t nid = db_.NewNid(nid_type::kLtp);
  entries_.push_back({nid, db_.WriteStream(data), 0});
  return nid;
}

std::uint32_t SubnodeCollector::AddBlocks(const std::vector<Bytes>& payloads) {
  const std::uint32_t nid = db_.NewNid(nid_type::kLtp);
  entries_.push_back({nid, db_.WriteBlocks(payloads), 0});
  return nid;
}

namespace {

// Where a variable-size value goes: nowhere (empty), the heap, or a subnode.
std::uint32_t StoreVariable(Heap& heap, SubnodeCollector& subnodes, const Bytes& data) {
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
  const std::uint32_t header = heap.Allocate(Bytes(8, 0));
  std::vector<Bytes> records;
  records.reserve(properties.size());
  for (const auto& [id, value] : properties) {
    const std::size_t fixed = FixedSize(value.type);
    std::uint32_t hnid = 0;
    if (value.subnode != 0) {
      if (fixed != 0) throw PstWriteError("only variable-size values can live in subnodes");
      hnid = value.subnode;
    } else if (fixed != 0 && fixed <= 4) {
      CheckFixed(value, fixed);
      for (std::size_t i = 0; i < fixed; ++i) hnid |= std::uint32_t{value.data[i]} << (8 * i);
    } else if (fixed != 0) {
      CheckFixed(value, fixed);
      hnid = heap.Allocate(value.data);
    } else {
      hnid = StoreVariable(heap, subnodes, value.data);
    }
    Bytes record(8, 0);
    Put(record, 0, id, 2);
    Put(record, 2, value.type, 2);
    Put(record, 4, hnid, 4);
    records.push_back(std::move(record));
  }
  heap.SetUserRoot(BuildHeapBTree(heap, 2, 6, records, header));
  return heap.Build();
}

// ---- Table context ---------------------------------------------------------

TableLayout MakeTableLayout(std::vector<std::uint32_t> tags) {
  std::erase_if(tags, [](std::uint32_t t) { return t == kTagRowId || t == kTagRowVersion; });
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  TableLayout layout;
  layout.columns.push_back({kTagRowId, 0, 4, 0});
  layout.columns.push_back({kTagRowVersion, 4, 4, 1});
  std::uint16_t offset = 8;
  std::uint8_t bit = 2;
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

void PackedRows::Add(const TableRow& row) {
  offsets_.push_back(data_.size());
  auto append = [&](std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) data_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  append(row.rowId, 4);
  append(row.cells.size(), 4);
  for (const auto& [tag, value] : row.cells) {
    append(tag, 4);
    append(value.size(), 4);
    data_.insert(data_.end(), value.begin(), value.end());
  }
}

TableRow PackedRows::Get(std::size_t index) const {
  std::size_t at = static_cast<std::size_t>(offsets_.at(index));
  auto take = [&]() {
    const std::uint32_t v = data_[at] | data_[at + 1] << 8 | data_[at + 2] << 16 | std::uint32_t{data_[at + 3]} << 24;
    at += 4;
    return v;
  };
  TableRow row;
  row.rowId = take();
  const std::uint32_t cells = take();
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t tag = take();
    const std::uint32_t length = take();
    row.cells.emplace_hint(row.cells.end(), tag, Bytes(data_.begin() + static_cast<std::ptrdiff_t>(at),
                                                        data_.begin() + static_cast<std::ptrdiff_t>(at + length)));
    at += length;
  }
  return row;
}

void PackedRows::Clear() {
  Bytes().swap(data_);
  std::vector<std::uint64_t>().swap(offsets_);
}

namespace {

std::vector<Bytes> BuildTable(const TableLayout& layout, std::size_t rowCount,
                              const std::function<TableRow(std::size_t)>& rowAt, SubnodeCollector& subnodes) {
  if (layout.columns.size() > 255) throw PstWriteError("too many table columns");
  Heap heap(heap_sig::kTable);
  const std::size_t rowSize = layout.rowSize;
  const std::size_t ceb = layout.end1;

  // The row index header and TCINFO come first, as in the files Outlook makes.
  const std::uint32_t rowIndexSlot = heap.Allocate(Bytes(8, 0));
  const std::uint32_t info = heap.Allocate(Bytes(22 + 8 * layout.columns.size(), 0));

  Bytes matrix(rowCount * rowSize, 0);
  std::vector<Bytes> records;
  records.reserve(rowCount);
  for (std::size_t r = 0; r < rowCount; ++r) {
    const TableRow row = rowAt(r);
    Bytes cells(rowSize, 0);
    for (const TableColumn& col : layout.columns) {
      Bytes value;
      if (col.tag == kTagRowId) {
        value = Bytes(4, 0);
        Put(value, 0, row.rowId, 4);
      } else if (col.tag == kTagRowVersion) {
        // Any value serves as the row version; the row id is what some
        // readers expect there (they take an attachment's node from it).
        value = Bytes(4, 0);
        Put(value, 0, row.rowId, 4);
      } else {
        auto it = row.cells.find(col.tag);
        if (it == row.cells.end()) continue;
        value = it->second;
      }
      const std::uint16_t type = TagType(col.tag);
      const std::size_t fixed = FixedSize(type);
      if (fixed != 0 && fixed <= 8) {
        if (value.size() != fixed || fixed != col.width) throw PstWriteError("table cell of the wrong size for its column");
        std::copy(value.begin(), value.end(), cells.begin() + col.offset);
      } else {
        Put(cells, col.offset, StoreVariable(heap, subnodes, value), 4);
      }
      cells[ceb + col.bit / 8] |= static_cast<std::uint8_t>(0x80 >> (col.bit % 8));
    }
    std::copy(cells.begin(), cells.end(), matrix.begin() + r * rowSize);
    Bytes record(8, 0);
    Put(record, 0, row.rowId, 4);
    Put(record, 4, r, 4);
    records.push_back(std::move(record));
  }
  std::sort(records.begin(), records.end(), [](const Bytes& a, const Bytes& b) {
    return (a[0] | a[1] << 8 | a[2] << 16 | static_cast<std::uint32_t>(a[3]) << 24) <
           (b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  });
  for (std::size_t i = 1; i < records.size(); ++i)
    if (std::equal(records[i].begin(), records[i].begin() + 4, records[i - 1].begin()))
      throw PstWriteError("two table rows with one row id");

  const std::uint32_t rowIndex = BuildHeapBTree(heap, 4, 4, records, rowIndexSlot);

  std::uint32_t rowsHnid = 0;
  if (rowCount > 0) {
    if (matrix.size() <= kMaxHeapItem) {
      rowsHnid = heap.Allocate(matrix);
    } else {
      const std::size_t perBlock = kMaxBlockData / rowSize;
      std::vector<Bytes> blocks;
      for (std::size_t first = 0; first < rowCount; first += perBlock) {
        const std::size_t count = std::min(perBlock, rowCount - first);
        const bool last = first + count == rowCount;
        Bytes block(last ? count * rowSize : kMaxBlockData, 0);
        std::copy(matrix.begin() + first * rowSize, matrix.begin() + (first + count) * rowSize, block.begin());
        blocks.push_back(std::move(block));
      }
      rowsHnid = subnodes.AddBlocks(blocks);
    }
  }

  Bytes tcinfo(22 + 8 * layout.columns.size(), 0);
  tcinfo[0] = heap_sig::kTable;
  tcinfo[1] = static_cast<std::uint8_t>(layout.columns.size());
  Put(tcinfo, 2, layout.end4, 2);
  Put(tcinfo, 4, layout.end2, 2);
  Put(tcinfo, 6, layout.end1, 2);
  Put(tcinfo, 8, layout.rowSize, 2);
  Put(tcinfo, 10, rowIndex, 4);
  Put(tcinfo, 14, rowsHnid, 4);
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    const TableColumn& c = layout.columns[i];
    Put(tcinfo, 22 + 8 * i, c.tag, 4);
    Put(tcinfo, 26 + 8 * i, c.offset, 2);
    tcinfo[28 + 8 * i] = c.width;
    tcinfo[29 + 8 * i] = c.bit;
  }
  heap.Replace(info, tcinfo);
  heap.SetUserRoot(info);
  return heap.Build();
}

}  // namespace

std::vector<Bytes> BuildTableContext(const TableLayout& layout, const std::vector<TableRow>& rows,
                                     SubnodeCollector& subnodes) {
  return BuildTable(layout, rows.size(), [&](std::size_t i) { return rows[i]; }, subnodes);
}

std::vector<Bytes> BuildTableContext(const TableLayout& layout, const PackedRows& rows, SubnodeCollector& subnodes) {
  return BuildTable(layout, rows.size(), [&](std::size_t i) { return rows.Get(i); }, subnodes);
}

}  // namespace kestrova::pstwriter
