// Block reading and decoding: single blocks, data trees, subnode trees.
#include <zlib.h>

#include <cstring>
#include <map>
#include <unordered_set>

#include "reader/internal.h"

namespace kestrova {

namespace {
#include "reader/crypt_tables.inc"

// Walk starts at depth 0 and refuses an internal block at depth 4, so a damaged tree cannot drive
// the recursion deeper.
constexpr int kMaxTreeDepth = 4;     // a data tree has at most two internal levels
constexpr int kMaxSubnodeDepth = 16; // intermediate subnode blocks above a leaf

// Encodes and decodes alike: the steps after the mix table undo those before it in reverse, so a
// second pass with the same id restores the bytes. The start key folds the low 32 bits of the id:
// 0x12345678 gives 0x5678 ^ 0x1234 = 0x444C, so lo is 0x4C and hi 0x44. The key grows by one per
// byte and wraps at 16 bits, so a block must be processed from its first byte.
void CyclicCode(std::uint8_t* p, std::size_t n, std::uint64_t blockId) {
  auto key = static_cast<std::uint32_t>(blockId);
  std::uint16_t w = static_cast<std::uint16_t>((key ^ (key >> 16)) & 0xFFFF);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t lo = static_cast<std::uint8_t>(w), hi = static_cast<std::uint8_t>(w >> 8);
    std::uint8_t b = p[i];
    b = static_cast<std::uint8_t>(b + lo);
    b = kEncodeTable[b];
    b = static_cast<std::uint8_t>(b + hi);
    b = kMixTable[b];
    b = static_cast<std::uint8_t>(b - hi);
    b = kDecodeTable[b];
    b = static_cast<std::uint8_t>(b - lo);
    p[i] = b;
    ++w;
  }
}

// Inflates a zlib or raw deflate stream into exactly `expected` bytes.
bool Inflate(ByteView in, std::uint32_t expected, Bytes& out) {
  // 15 expects a zlib header, -15 a raw deflate stream. The buffer is cleared for each try, as a
  // failed one may have filled part of it.
  for (int windowBits : {15, -15}) {
    out.assign(expected, 0);
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    std::size_t produced = out.size() - zs.avail_out;
    inflateEnd(&zs);
    // The length decides, not the end marker: a stream that fills the buffer exactly is accepted
    // even if inflate has not reported its end. An expected size of 0 never succeeds.
    if ((rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) && produced == expected && produced > 0) return true;
  }
  out.clear();
  return false;
}

// Turns a data block's stored bytes into its data. A compressed block (4 KiB
// pages) is inflated, then decoded; when that fails, decoding first is tried.
Bytes DecodeStored(const BlockRef& ref, Bytes raw, int method) {
  if (raw.empty()) return raw;
  // Only a block read in full is taken as compressed; a short read goes on to plain decoding
  // below.
  if (ref.inflatedSize > raw.size() && raw.size() == ref.size) {
    Bytes out;
    if (Inflate(raw, ref.inflatedSize, out)) {
      DecodeBlock(out.data(), out.size(), method, ref.id);
      return out;
    }
    // The first attempt wrote only to `out`, so `raw` still holds the stored bytes and can be
    // decoded in place.
    DecodeBlock(raw.data(), raw.size(), method, ref.id);
    if (Inflate(raw, ref.inflatedSize, out)) return out;
    return {};
  }
  DecodeBlock(raw.data(), raw.size(), method, ref.id);
  return raw;
}

// File ranges already read in one walk. A damaged index can name the same
// bytes under many block ids; reading them once bounds what a walk delivers
// by what the file holds.
class RangeSet {
 public:
  // False when [offset, offset + size) overlaps a range taken before.
  bool Take(std::uint64_t offset, std::uint64_t size) {
    // A size of 0 counts as one byte, so an empty range at the same offset is also refused the
    // second time.
    const std::uint64_t end = offset + std::max<std::uint64_t>(size, 1);
    // Taken ranges never overlap, so checking the two neighbours is enough. With [100, 200) taken,
    // 150 is refused because the range before it ends at 200, while a range starting at 200 is
    // accepted.
    auto next = ranges_.lower_bound(offset);
    if (next != ranges_.end() && next->first < end) return false;
    if (next != ranges_.begin() && std::prev(next)->second > offset) return false;
    ranges_.emplace(offset, end);
    return true;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

// Walks a data tree, handing each leaf block's data to `leaf` in order.
class DataTreeWalk {
 public:
  using Leaf = std::function<bool(Bytes&&)>;  // false: stop
  DataTreeWalk(const PstSource& source, bool keepGoing, Leaf leaf)
      : source_(source), keepGoing_(keepGoing), leaf_(std::move(leaf)) {}

  // False when a block could not be read (and keepGoing is off) or the walk was stopped.
  bool Walk(const BlockRef* ref, int depth) {
    if (!ref) return false;
    // Bit 0 is not part of a block's identity and is masked off, so that both spellings of an id
    // count as the same block. Bit 1, tested next, marks an internal block.
    seen_.insert(ref->id & ~std::uint64_t{1});
    if (!(ref->id & 2)) return Deliver(*ref);
    Bytes raw = ReadInternalBlock(source_, ref);
    if (raw.empty()) return false;
    if (raw[0] != 1) return Deliver(*ref);  // marked internal but holds data
    if (depth >= kMaxTreeDepth) return false;
    LeReader r(raw);
    const unsigned width = source_.IsAnsi() ? 4 : 8;
    const unsigned level = r.U8(1);
    std::size_t count = r.U16(2);
    if (raw.size() < 8) return false;
    // The stored count is cut to what the block can hold: 100 bytes with 8-byte ids leave room for
    // (100 - 8) / 8 = 11 children, whatever the count says.
    count = std::min<std::size_t>(count, (raw.size() - 8) / width);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t childId = r.Get(8 + i * width, width);
      const BlockRef* child = FindBlock(source_, childId);
      bool fresh = child && seen_.insert(child->id & ~std::uint64_t{1}).second;
      bool ok;
      if (!fresh) {
        ok = false;  // unknown block, or one already used in this tree (a cycle)
      } else if (level == 1) {
        // Level 1 lists data blocks; a higher level lists internal blocks, which are walked in
        // turn.
        ok = Deliver(*child);
      } else {
        ok = Walk(child, depth + 1);
      }
      // Tested before `ok`, because a stop also comes back as false and must not be taken for an
      // unreadable block that keepGoing_ would pass over.
      if (stopped_) return false;
      if (!ok) {
        if (!keepGoing_) return false;
        if (level == 1 && !leaf_(Bytes{})) { stopped_ = true; return false; }
      }
    }
    return true;
  }

 private:
  // Returns false for an unreadable or repeated range as well as for a stop; stopped_ tells the
  // two apart.
  bool Deliver(const BlockRef& ref) {
    if (!ranges_.Take(ref.offset, ref.size)) return false;
    Bytes data = DecodeStored(ref, ReadAt(source_, ref.offset, ref.size), source_.encodingMethod);
    if (data.empty()) return false;
    if (!leaf_(std::move(data))) { stopped_ = true; return false; }
    return true;
  }

  const PstSource& source_;
  bool keepGoing_;
  Leaf leaf_;
  bool stopped_ = false;
  // seen_ catches a block id that comes back, ranges_ different ids that point at the same bytes.
  std::unordered_set<std::uint64_t> seen_;
  RangeSet ranges_;
};

// Adds the entries of one subnode block and those below it to `list`. `seen` and `ranges` are
// shared by the whole recursion, so a cycle or a block stored under two ids is read once.
bool ReadSubnodesInto(const PstSource& source, const BlockRef* block, SubnodeList& list,
                      std::unordered_set<std::uint64_t>& seen, RangeSet& ranges, int depth) {
  if (!block || depth > kMaxSubnodeDepth) return false;
  if (!seen.insert(block->id & ~std::uint64_t{1}).second) return false;
  if (!ranges.Take(block->offset, block->size)) return false;
  Bytes raw = ReadInternalBlock(source, block);
  if (raw.size() < block->size && raw.size() < block->inflatedSize) return false;
  LeReader r(raw);
  if (r.U8(0) != 2) return false;
  const unsigned blockLevel = r.U8(1);
  if (blockLevel > 1) return false;
  const bool ansi = source.IsAnsi();
  const unsigned width = ansi ? 4 : 8;
  // In the wider format the 4-byte header is padded to 8, so entries start there. A leaf entry has
  // three fields (node id, data block, subnode block) and an intermediate one two: 24 and 16
  // bytes, or 12 and 8 in ANSI files.
  const unsigned first = ansi ? 4 : 8;
  const unsigned entry = blockLevel == 0 ? 3 * width : 2 * width;
  std::size_t count = r.U16(2);
  if (raw.size() < first) return false;
  count = std::min<std::size_t>(count, (raw.size() - first) / entry);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t at = first + i * entry;
    // The node id fills a full-width field, but only its low 32 bits are used.
    auto nid = static_cast<std::uint32_t>(r.Get(at, width));
    std::uint64_t bid = r.Get(at + width, width);
    if (blockLevel == 1) {
      // The result is ignored on purpose: a damaged child costs its own entries and not those of
      // its siblings.
      ReadSubnodesInto(source, FindBlock(source, bid), list, seen, ranges, depth + 1);
      continue;
    }
    const BlockRef* data = FindBlock(source, bid);
    if (!data) continue;
    // A subnode's own subnodes belong to it: they are read from its
    // subnode block when its data is read, never mixed into this list.
    list.push_back(SubnodeRef{nid, data, FindBlock(source, r.Get(at + 2 * width, width))});
  }
  return true;
}

}  // namespace

// Internal blocks are inflated where needed but never decoded, because the encoding covers data
// blocks only. If inflating fails the stored bytes are returned, so callers check the type byte
// before using them.
Bytes ReadInternalBlock(const PstSource& source, const BlockRef* ref, bool scattered) {
  if (!ref) return {};
  Bytes raw = scattered ? ReadAtOnce(source, ref->offset, ref->size) : ReadAt(source, ref->offset, ref->size);
  if (raw.size() == ref->size && ref->inflatedSize > ref->size) {
    Bytes out;
    if (Inflate(raw, ref->inflatedSize, out)) return out;
  }
  return raw;
}

// Works in place and returns 0, or -1 for an empty buffer or an unknown method, leaving the bytes
// as they were. Method 1 replaces each byte on its own; method 2 also depends on the position and
// on blockId, which must be the id the block was encoded with.
int DecodeBlock(std::uint8_t* buffer, std::size_t length, int method, std::uint64_t blockId) {
  if (!buffer || length == 0) return -1;
  switch (method) {
    case 0: return 0;
    case 1:
      for (std::size_t i = 0; i < length; ++i) buffer[i] = kDecodeTable[buffer[i]];
      return 0;
    case 2: CyclicCode(buffer, length, blockId); return 0;
    default: return -1;
  }
}

bool InflateBlock(ByteView stored, std::uint32_t expected, Bytes& out) { return Inflate(stored, expected, out); }

// The reverse of DecodeBlock: method 1 uses the opposite table, while method 2 makes the same
// call, as CyclicCode undoes itself.
int EncodeBlock(std::uint8_t* buffer, std::size_t length, int method, std::uint64_t blockId) {
  if (!buffer || length == 0) return -1;
  switch (method) {
    case 0: return 0;
    case 1:
      for (std::size_t i = 0; i < length; ++i) buffer[i] = kEncodeTable[buffer[i]];
      return 0;
    case 2: CyclicCode(buffer, length, blockId); return 0;
    default: return -1;
  }
}

// Gives the bytes as they lie in the file, neither inflated nor decoded.
Bytes ReadBlockRaw(const PstSource& source, std::uint64_t blockId) {
  const BlockRef* ref = FindBlock(source, blockId);
  if (!ref) return {};
  return ReadAt(source, ref->offset, ref->size);
}

// For data blocks: the bytes of an internal block would be garbled by the decoding, so those go
// through ReadInternalBlock. An unknown id gives an empty result.
Bytes ReadBlock(const PstSource& source, std::uint64_t blockId) {
  const BlockRef* ref = FindBlock(source, blockId);
  if (!ref) return {};
  return DecodeStored(*ref, ReadAt(source, ref->offset, ref->size), source.encodingMethod);
}

// Decodes with the caller's method in place of the source's own.
Bytes DecodeBlockWith(const PstSource& source, const BlockRef& ref, int method) {
  return DecodeStored(ref, ReadAt(source, ref.offset, ref.size), method);
}

// Delivers a node's data to the output buffer if one is set, otherwise to the sink, and returns
// the byte count. When a tree breaks off it returns 0, although the blocks before the break have
// already been delivered.
std::uint64_t ReadNodeData(const PstSource& source, const BlockRef* block, ReadTarget& target) {
  if (!block) return 0;
  if (!(block->id & 2)) {
    Bytes data = ReadBlock(source, block->id);
    std::uint64_t n = data.size();
    if (target.output) {
      *target.output = std::move(data);
    } else if (target.sink && target.exactLength) {
      if (n) target.sink->Write(data.data(), data.size());
    } else if (target.sink) {
      // Without exactLength a single block is treated as text that ends at its first zero byte.
      // Data trees are not cut this way.
      auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
      n = static_cast<std::uint64_t>(end - data.begin());
      if (n) target.sink->Write(data.data(), n);
    }
    return n;
  }

  std::uint64_t total = 0;
  if (target.output) target.output->clear();
  DataTreeWalk walk(source, false, [&](Bytes&& leaf) {
    const std::size_t n = leaf.size();
    if (target.output) {
      target.output->insert(target.output->end(), leaf.begin(), leaf.end());
    } else if (target.sink && target.exactLength) {
      // Carried bytes go in front; whole groups of three are written.
      Bytes joined(target.carry, target.carry + target.carryLength);
      joined.insert(joined.end(), leaf.begin(), leaf.end());
      // Writing multiples of three lets a sink that encodes in base64 avoid padding in the middle.
      // With 2 bytes carried and a leaf of 8, 9 of the 10 are written and 1 is carried on, so the
      // carry never exceeds 2.
      std::size_t whole = joined.size() - joined.size() % 3;
      if (whole) target.sink->Write(joined.data(), whole);
      target.carryLength = static_cast<int>(joined.size() - whole);
      std::memcpy(target.carry, joined.data() + whole, static_cast<std::size_t>(target.carryLength));
    } else if (target.sink) {
      target.sink->Write(leaf.data(), leaf.size());
    }
    total += n;
    return true;
  });
  bool ok = walk.Walk(block, 0);
  // The last one or two bytes have no later leaf to join and are written here, also when the walk
  // broke off.
  if (target.sink && target.exactLength && target.carryLength > 0) {
    target.sink->Write(target.carry, static_cast<std::size_t>(target.carryLength));
    target.carryLength = 0;
  }
  return ok ? total : 0;
}

// Keeps the block boundaries and goes on past unreadable blocks, so the result may have empty
// entries and may be incomplete.
std::vector<Bytes> ReadNodeBlocks(const PstSource& source, const BlockRef* block) {
  std::vector<Bytes> blocks;
  if (!block) return blocks;
  DataTreeWalk walk(source, true, [&](Bytes&& leaf) {
    blocks.push_back(std::move(leaf));
    return true;
  });
  walk.Walk(block, 0);
  return blocks;
}

// Appends to `list` without clearing it. Entries found before a failure stay, so false does not
// mean an empty list.
bool ReadSubnodes(const PstSource& source, const BlockRef* block, SubnodeList& list) {
  std::unordered_set<std::uint64_t> seen;
  RangeSet ranges;
  return ReadSubnodesInto(source, block, list, seen, ranges, 0);
}

SubnodeList SubnodesOf(const PstSource& source, const SubnodeRef& subnode) {
  SubnodeList list;
  if (subnode.subnodeBlock) ReadSubnodes(source, subnode.subnodeBlock, list);
  return list;
}

// Returns the first match. The pointer leads into `list` and holds only while the list is
// unchanged.
const SubnodeRef* FindSubnode(const SubnodeList& list, std::uint32_t subnodeId) {
  for (const SubnodeRef& s : list)
    if (s.id == subnodeId) return &s;
  return nullptr;
}

// The count from ReadNodeData is dropped, so a broken tree yields the data up to the break.
Bytes ReadSubnodeData(const PstSource& source, std::uint32_t subnodeId, const SubnodeList& list) {
  const SubnodeRef* s = FindSubnode(list, subnodeId);
  if (!s) return {};
  Bytes out;
  ReadTarget target;
  target.output = &out;
  ReadNodeData(source, s->block, target);
  return out;
}

// exactLength is set because attachments are binary: a zero byte must not end them.
std::uint64_t StreamAttachment(const PstSource& source, std::uint64_t dataBlockId, ByteSink& sink) {
  const BlockRef* ref = FindBlock(source, dataBlockId);
  if (!ref) return 0;
  ReadTarget target;
  target.sink = &sink;
  target.exactLength = true;
  return ReadNodeData(source, ref, target);
}

}  // namespace kestrova
