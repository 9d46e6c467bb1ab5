// Property contexts, table contexts and the named-property map.
#include <algorithm>
#include <unordered_set>

#include "reader/heap.h"
#include "reader/internal.h"
#include "reader/text.h"

namespace kestrova {

namespace {

// Decodes the heap-based property structures of a node into rows of values. ReadProperties builds
// a Heap from the node's data blocks and picks the property or table reader by the heap's client
// signature; both get their records from ReadBthRecords and resolve out-of-line values and mapped
// names through ValueReader. LoadNamedPropertyMap uses the same path to fill source.namedProps,
// which later reads consult in MapName. DetectEncoding chooses the method that makes sampled
// blocks look like heaps; it needs the loaded nodes and should run before properties are read. The
// constant bounds the descent through B-tree index levels.
constexpr unsigned kMaxBthLevels = 8;

bool IsInline4(unsigned type) {
  return type == 0x0002 || type == 0x0003 || type == 0x0004 || type == 0x000A || type == 0x000B;
}
bool IsFixed8(unsigned type) {
  return type == 0x0005 || type == 0x0006 || type == 0x0007 || type == 0x0014 || type == 0x0040;
}
// Types whose value is kept on the heap or in a subnode.
bool IsReferenced(unsigned type) {
  switch (type) {
    case 0x000D: case 0x001E: case 0x001F: case 0x0048: case 0x00FB: case 0x00FD: case 0x00FE: case 0x0102:
      return true;
    default: break;
  }
  // Bit 0x1000 marks a multi-valued type. Such lists sit out of line even when one element would
  // be inline: 0x1003 has base 0x0003, yet IsInline4(0x1003) is false because that test compares
  // the whole type.
  if (type & 0x1000) {
    unsigned base = type & 0x0FFF;
    return IsInline4(base) || IsFixed8(base) || base == 0x001E || base == 0x001F || base == 0x0048 || base == 0x0102;
  }
  return false;
}

// Writes the low `width` bytes, least significant first, whatever the host's byte order:
// Le(0x1234, 4) gives 34 12 00 00.
Bytes Le(std::uint64_t v, unsigned width) {
  Bytes out(width);
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Turns stored ids into PropValues that own their bytes. It holds references to the source and
// heap and a plain pointer to the subnode list, so all must outlive it; a null list makes every
// subnode value read as having no data.
class ValueReader {
 public:
  ValueReader(const PstSource& source, const Heap& heap, const SubnodeList* subnodes)
      : source_(source), heap_(heap), subnodes_(subnodes) {}

  // Reads the data of a subnode into the value; without data the value keeps
  // the subnode id in its type so that the caller can still find it.
  void FromSubnode(std::uint32_t nid, PropValue& v) const {
    // Set before the read, so the id is known whether or not the data can be had.
    v.subnodeId = nid;
    Bytes data = subnodes_ ? ReadSubnodeData(source_, nid, *subnodes_) : Bytes{};
    if (data.empty()) {
      v.data.reset();
      v.size = 0;
      v.type = static_cast<std::int32_t>(nid);
      return;
    }
    // The size must be taken before the move on the next line empties `data`. It is capped because
    // the field is a signed 32-bit number.
    v.size = static_cast<std::int32_t>(std::min<std::size_t>(data.size(), INT32_MAX));
    v.data = std::move(data);
  }

  // Resolves a heap id or subnode id. False: the value is dropped.
  bool FromHnid(std::uint32_t hnid, unsigned type, PropValue& v) const {
    v.type = static_cast<std::int32_t>(type);
    if (hnid == 0) {
      // An empty text, binary or list is stored without a heap item.
      if (IsFixed8(type) || type == 0x0048 || type == 0x000D) return false;
      v.data = Bytes{};
      v.size = 0;
      return true;
    }
    // Heap ids have their low five bits clear, the same test Heap::Lookup makes; anything else
    // names a subnode.
    if (hnid & 0x1F) {
      FromSubnode(hnid, v);
      return true;
    }
    auto alloc = heap_.Lookup(hnid);
    if (!alloc) return false;
    // An object's heap item is not the value itself: its first four bytes name the subnode that
    // holds the data. An item too short for that is copied as it is.
    if (type == 0x000D && alloc->size() >= 4) {
      FromSubnode(LeReader(*alloc).U32(0), v);
      return true;
    }
    v.data = Bytes(alloc->begin(), alloc->end());
    v.size = static_cast<std::int32_t>(alloc->size());
    return true;
  }

  // Names from the named-property map replace ids from 0x8000 up.
  void MapName(PropValue& v) const {
    // The original id stays in storedId; only `id` changes. An id with no map entry keeps its
    // stored number, which is also what happens while the map is still being loaded.
    if (v.storedId < 0x8000) return;
    auto it = source_.namedProps.find(v.storedId);
    if (it == source_.namedProps.end()) return;
    if (it->second.kind == 1) {
      v.id = static_cast<std::int32_t>(it->second.numericId);
    } else {
      v.id = 2;
      v.name = it->second.name;
    }
  }

 private:
  const PstSource& source_;
  const Heap& heap_;
  const SubnodeList* subnodes_;
};

// Each record is a 2-byte id, a 2-byte type and 4 bytes that are either the value or an id of
// where it lies. A context with no records still yields one empty row, so callers can tell it from
// an unreadable one, which yields no row.
std::vector<PropRow> ReadPropertyContext(const Heap& heap, const ValueReader& values) {
  auto records = ReadBthRecords(heap, heap.UserRoot(), 2);
  if (!records) return {};
  PropRow row;
  row.rows = 1;
  row.values.reserve(records->size());
  for (ByteView rec : *records) {
    LeReader r(rec);
    if (rec.size() < 8) continue;
    PropValue v;
    v.storedId = r.U16(0);
    v.id = v.storedId;
    const unsigned type = r.U16(2);
    const std::uint32_t raw = r.U32(4);
    v.type = static_cast<std::int32_t>(type);
    if (IsInline4(type)) {
      v.data = Le(raw, 4);
      v.size = 4;
    } else if (IsFixed8(type) || IsReferenced(type)) {
      // Here even 8-byte values are out of line, since a record has only four bytes for them; in a
      // table they lie in the row itself.
      if (!values.FromHnid(raw, type, v)) continue;
    } else {
      // An unknown type keeps its id but carries no data and reports type 0.
      v.type = 0;
    }
    values.MapName(v);
    row.values.push_back(std::move(v));
  }
  std::vector<PropRow> rows;
  rows.push_back(std::move(row));
  return rows;
}

std::vector<PropRow> ReadTableContext(const PstSource& source, const Heap& heap, const ValueReader& values,
                                      const SubnodeList* subnodes, bool& readable) {
  auto info = heap.Lookup(heap.UserRoot());
  if (!info || info->size() < 22) return {};
  LeReader t(*info);
  if (t.U8(0) != 0x7C) return {};
  // Set as soon as the table header is recognised, so the early returns below for a table without
  // rows still count as readable.
  readable = true;
  // The column count is limited to the 8-byte descriptors that fit after the 22-byte header: a
  // count of 10 in a 62-byte item gives 5 columns.
  const std::size_t columns = std::min<std::size_t>(t.U8(1), (info->size() - 22) / 8);
  // Offset of the cell-existence bitmap in a row, just behind the cell data; the next field, the
  // bitmap's end, is therefore the row size.
  const std::uint32_t cebOffset = t.U16(6);
  const std::uint32_t rowSize = t.U16(8);
  const std::uint32_t rowIndexHid = t.U32(10);
  const std::uint32_t rowsHnid = t.U32(14);
  if (rowSize == 0) return {};

  BthHeader index;
  auto rowIds = ReadBthRecords(heap, rowIndexHid, 4, &index);
  if (!rowIds || index.root == 0 || rowIds->empty()) return {};
  // The row index sets how many rows are taken from the matrix, so bytes left after the last
  // indexed row are not read as rows.
  const std::size_t rowCount = rowIds->size();

  // The row matrix: one heap allocation, or a subnode whose blocks each hold
  // whole rows.
  std::vector<ByteView> rows;
  // The views in `rows` point into these blocks, so they must stay alive and unchanged until the
  // cells are decoded.
  std::vector<Bytes> matrixBlocks;
  if (rowsHnid == 0) return {};
  if (rowsHnid & 0x1F) {
    const SubnodeRef* sub = subnodes ? FindSubnode(*subnodes, rowsHnid) : nullptr;
    if (!sub) return {};
    matrixBlocks = ReadNodeBlocks(source, sub->block);
    for (const Bytes& b : matrixBlocks) {
      // Starts afresh in each block and ignores a tail shorter than a row. With 100-byte rows, a
      // 250-byte block gives rows at 0 and 100, and the next block's first row starts at its own
      // byte 0.
      for (std::size_t at = 0; at + rowSize <= b.size() && rows.size() < rowCount; at += rowSize)
        rows.push_back(ByteView(b).subspan(at, rowSize));
    }
  } else {
    auto matrix = heap.Lookup(rowsHnid);
    if (!matrix) return {};
    for (std::size_t at = 0; at + rowSize <= matrix->size() && rows.size() < rowCount; at += rowSize)
      rows.push_back(matrix->subspan(at, rowSize));
  }
  if (rows.empty()) return {};

  std::vector<PropRow> out;
  out.reserve(rows.size());
  for (ByteView rowBytes : rows) {
    LeReader row(rowBytes);
    PropRow pr;
    // This is the indexed row count, which can exceed the number of rows returned when the matrix
    // is short.
    pr.rows = static_cast<std::int32_t>(rowCount);
    pr.values.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      const std::uint64_t at = 22 + 8 * c;
      const std::uint32_t tag = t.U32(at);
      const unsigned type = tag & 0xFFFF;
      const unsigned dataOffset = t.U16(at + 4);
      unsigned width = t.U8(at + 6);
      const unsigned bit = t.U8(at + 7);
      // A cell exists only when its bit in the cell-existence bitmap is set.
      const std::uint64_t cebByte = std::uint64_t{cebOffset} + bit / 8;
      // Bits count from the high end of each byte: bit 10 is tested in byte 1 with mask 0x20. If
      // the bitmap byte lies beyond the row, the cell is taken as present.
      if (cebByte < rowBytes.size() && !(row.U8(cebByte) & (0x80u >> (bit % 8)))) continue;
      // Get is asked for at most 8 bytes, so an unusable stored width is replaced by the one the
      // type implies.
      if (width == 0 || width > 8) width = IsFixed8(type) ? 8 : 4;
      bool ok = false;
      const std::uint64_t cell = row.Get(dataOffset, width, &ok);
      if (!ok) continue;
      PropValue v;
      v.storedId = static_cast<std::uint16_t>(tag >> 16);
      v.id = v.storedId;
      v.type = static_cast<std::int32_t>(type);
      if (IsInline4(type)) {
        // Narrow cells are widened to four bytes, so a 1-byte boolean has the same form here as in
        // a property context.
        v.data = Le(cell, 4);
        v.size = 4;
      } else if (IsFixed8(type)) {
        v.data = Le(cell, 8);
        v.size = 8;
      } else if (IsReferenced(type)) {
        if (!values.FromHnid(static_cast<std::uint32_t>(cell), type, v)) continue;
      } else {
        v.type = 0;
      }
      values.MapName(v);
      pr.values.push_back(std::move(v));
    }
    out.push_back(std::move(pr));
  }
  std::reverse(out.begin(), out.end());  // the row made last comes first
  return out;
}

}  // namespace

// Checks the heap signature byte, a known client signature and a page-map offset that lies past
// the 12-byte header and inside the block. Wrongly decoded bytes rarely pass all three, which is
// what DetectEncoding relies on.
bool LooksLikeHeap(ByteView block) {
  if (block.size() < 12 || block[2] != 0xEC) return false;
  switch (block[3]) {
    case 0x6C: case 0x7C: case 0x8C: case 0x9C: case 0xA5: case 0xAC: case 0xB5: case 0xBC: case 0xCC:
      break;
    default: return false;
  }
  const unsigned pageMap = block[0] | (block[1] << 8);
  return pageMap >= 12 && pageMap < block.size();
}

// Splits the id into block number and item index, then takes the item's bounds from two
// neighbouring page-map offsets. For 0x10040 the usual layout gives block 1, item 2, with bounds
// at page map + 6 and + 8; the 4 KiB layout gives block 0, item 2050. The result is a view into
// the heap's blocks.
std::optional<ByteView> Heap::Lookup(std::uint32_t hid) const {
  if (hid & 0x1F) return std::nullopt;
  const bool wide = format_ == PstFormat::Unicode4K;
  const std::size_t blockIndex = wide ? (hid >> 19) : (hid >> 16);
  const std::uint32_t index = wide ? ((hid >> 5) & 0x3FFF) : ((hid >> 5) & 0x7FF);
  // Item indexes start at 1. An empty block is one that could not be read; its slot is kept so
  // that later block numbers still match.
  if (index == 0 || blockIndex >= blocks_.size() || blocks_[blockIndex].empty()) return std::nullopt;
  LeReader b(blocks_[blockIndex]);
  const std::uint64_t pageMap = b.U16(0);
  bool ok1 = false, ok2 = false;
  const std::uint64_t start = b.U16(pageMap + 2 + 2 * std::uint64_t{index}, &ok1);
  const std::uint64_t end = b.U16(pageMap + 4 + 2 * std::uint64_t{index}, &ok2);
  if (!ok1 || !ok2) return std::nullopt;
  if (end < start) return b.Slice(start, 0);
  if (!b.Has(start, end - start)) return std::nullopt;
  return b.Slice(start, end - start);
}

// Returns nothing when the header is missing or has another key size, but an empty list when the
// tree has no root. Unreadable pages are skipped, so the records may be partial. The views are
// valid only as long as the heap.
std::optional<std::vector<ByteView>> ReadBthRecords(const Heap& heap, std::uint32_t hid, unsigned keySize,
                                                    BthHeader* header) {
  auto head = heap.Lookup(hid);
  if (!head || head->size() < 8) return std::nullopt;
  LeReader h(*head);
  if (h.U8(0) != 0xB5 || h.U8(1) != keySize) return std::nullopt;
  BthHeader bth{h.U8(1), h.U8(2), h.U8(3), h.U32(4)};
  if (header) *header = bth;
  std::vector<ByteView> records;
  if (bth.root == 0) return records;
  // A property context record is 8 bytes and a row index record 6 or 8; an
  // entry size of 0 is taken as the usual 4-byte rest.
  const unsigned leafSize = keySize + (bth.entrySize ? bth.entrySize : 4u + (keySize == 2 ? 2u : 0u));
  std::unordered_set<std::uint32_t> seen;
  struct Frame { std::uint32_t hid; unsigned level; };
  std::vector<Frame> stack{{bth.root, std::min<unsigned>(bth.indexLevels, kMaxBthLevels)}};
  // Depth-first, children in key order: push in reverse.
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    // Visiting each heap id once keeps a damaged tree that points back to itself from repeating
    // pages or growing the stack without end.
    if (!seen.insert(f.hid).second) continue;
    auto items = heap.Lookup(f.hid);
    if (!items) continue;
    if (f.level == 0) {
      for (std::size_t at = 0; at + leafSize <= items->size(); at += leafSize)
        records.push_back(items->subspan(at, leafSize));
      continue;
    }
    // An index entry is a key followed by the 4-byte heap id of its child; the keys are not needed
    // because the whole tree is read.
    const unsigned indexSize = keySize + 4;
    std::vector<std::uint32_t> children;
    LeReader r(*items);
    for (std::size_t at = 0; at + indexSize <= items->size(); at += indexSize) children.push_back(r.U32(at + keySize));
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, f.level - 1});
  }
  return records;
}

std::vector<PropRow> ReadProperties(const PstSource& source, std::uint64_t dataBlockId, const SubnodeList* subnodes,
                                    bool& readable) {
  readable = false;
  const BlockRef* ref = FindBlock(source, dataBlockId);
  if (!ref) return {};
  // The heap and the reader live only for this call; the returned values hold their own copies of
  // the bytes.
  Heap heap(ReadNodeBlocks(source, ref), source.format);
  if (!heap.Valid()) return {};
  ValueReader values(source, heap, subnodes);
  switch (heap.ClientSignature()) {
    case 0xBC: {
      auto rows = ReadPropertyContext(heap, values);
      readable = !rows.empty();
      return rows;
    }
    case 0x7C: return ReadTableContext(source, heap, values, subnodes, readable);
    default: return {};
  }
}

std::vector<PropRow> ReadProperties(const PstSource& source, std::uint64_t dataBlockId, const SubnodeList* subnodes) {
  bool readable = false;
  return ReadProperties(source, dataBlockId, subnodes, readable);
}

namespace {

// Reads the message store's 32-bit integers and returns the first positive one in the order of
// `found`, or 0. Matching on storedId makes it independent of the named-property map, which is
// empty at this point.
int StoreCodePage(const PstSource& source) {
  const NodeEntry* store = FindNode(source, format::nid::kMessageStore);
  if (!store || !store->dataBlock) return 0;
  int found[3] = {0, 0, 0};  // its own code page, its Internet one, the code page id
  for (const PropRow& row : ReadProperties(source, store->dataBlock->id, nullptr))
    for (const PropValue& v : row.values) {
      if (!v.data || v.data->size() < 4 || v.type != 0x0003) continue;
      const int value = static_cast<int>(LeReader(*v.data).U32(0));
      if (v.storedId == 0x3FFD) found[0] = value;
      if (v.storedId == 0x3FDE) found[1] = value;
      if (v.storedId == 0x66C3) found[2] = value;
    }
  for (int value : found)
    if (value > 0) return value;
  return 0;
}

}  // namespace

int LoadNamedPropertyMap(PstSource& source) {
  // Cleared first so that names from an earlier load cannot be applied while the store and the map
  // node are read.
  source.namedProps.clear();
  source.storeCodePage = StoreCodePage(source);
  NodeEntry* node = FindNode(source, format::nid::kNameToIdMap);
  if (!node) return 0;
  SubnodeList subnodes;
  if (node->subnodeBlock) ReadSubnodes(source, node->subnodeBlock, subnodes);
  if (!node->dataBlock) return 0;
  std::vector<PropRow> rows = ReadProperties(source, node->dataBlock->id, &subnodes);
  if (rows.empty()) return 0;
  // These point into `rows`, which must not change while the entries are parsed.
  const Bytes* guids = nullptr;
  const Bytes* entries = nullptr;
  const Bytes* strings = nullptr;
  for (const PropValue& v : rows.front().values) {
    if (v.storedId == 0x0002 && v.data) guids = &*v.data;
    if (v.storedId == 0x0003 && v.data && !v.data->empty()) entries = &*v.data;
    if (v.storedId == 0x0004 && v.data) strings = &*v.data;
  }
  // Set 1 is PS_MAPI, 2 PS_PUBLIC_STRINGS, 3 and up the GUID stream's entries.
  static constexpr std::array<std::uint8_t, 16> kMapiSet = {0x28, 0x03, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  static constexpr std::array<std::uint8_t, 16> kPublicStringsSet = {0x29, 0x03, 0x02, 0, 0, 0, 0, 0,
                                                                     0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  auto setOf = [&](std::uint32_t index) -> std::optional<std::array<std::uint8_t, 16>> {
    if (index == 1) return kMapiSet;
    if (index == 2) return kPublicStringsSet;
    const std::uint64_t at = (std::uint64_t{index} - 3) * 16;
    // The index test comes first because the offset above wraps for indexes below 3. Index 3 is at
    // byte 0 of the GUID stream, index 4 at byte 16.
    if (index < 3 || !guids || at + 16 > guids->size()) return std::nullopt;
    std::array<std::uint8_t, 16> g{};
    std::copy_n(guids->begin() + static_cast<std::ptrdiff_t>(at), 16, g.begin());
    return g;
  };
  if (!entries) return 0;
  LeReader e(*entries);
  LeReader s(strings ? ByteView(*strings) : ByteView{});
  for (std::size_t at = 0; at + 8 <= entries->size(); at += 8) {
    const std::uint32_t propertyId = e.U32(at);
    const std::uint16_t kindWord = e.U16(at + 4);
    // A zero word ends the list, even if more bytes follow.
    if (kindWord == 0) break;
    NamedPropEntry entry;
    entry.kindWord = kindWord;
    entry.mappedId = 0x8000u + e.U16(at + 6);
    // The word packs two facts: 7 is a string name in set 3, 4 a numeric name in set 2.
    entry.guid = setOf(kindWord >> 1);
    if (kindWord & 1) {
      entry.kind = 2;
      bool ok = false;
      // For a string name the record's first field is an offset into the string stream, where a
      // 4-byte length in bytes precedes the UTF-16 text. If either does not fit, the entry is kept
      // without a name.
      const std::uint32_t length = s.U32(propertyId, &ok);
      if (ok && s.Has(std::uint64_t{propertyId} + 4, length))
        entry.name = Utf16ToUtf8(s.Slice(std::uint64_t{propertyId} + 4, length));
    } else {
      entry.kind = 1;
      entry.numericId = propertyId;
    }
    source.namedProps[entry.mappedId] = std::move(entry);  // a later record wins
  }
  return 1;
}

void DetectEncoding(PstSource& source) {
  const int header = source.headerCryptMethod;
  std::vector<const BlockRef*> sample;
  for (const NodeEntry& node : source.nodes) {
    if (sample.size() >= 48) break;
    // Bit 1 of a block id marks an internal block, such as a data tree's, which holds no heap.
    if (node.dataBlock && !(node.dataBlock->id & 2)) sample.push_back(node.dataBlock);
  }
  // The header's method is the starting choice, or 1 when it is out of range.
  int best = (header >= 0 && header <= 2) ? header : 1;
  if (sample.empty()) {
    source.encodingMethod = best;
    return;
  }
  int scores[3] = {0, 0, 0};
  for (int method = 0; method < 3; ++method)
    for (const BlockRef* ref : sample)
      if (LooksLikeHeap(DecodeBlockWith(source, *ref, method))) scores[method]++;
  for (int method = 0; method < 3; ++method)
    if (scores[method] > scores[best]) best = method;
  source.encodingMethod = best;
}

}  // namespace kestrova
