/*
 * Writes a PST file mostly front to back: Allocate gives out space at a growing end, Stage gathers
 * neighbouring pieces in memory, and WritePending hands them to a write-behind writer. Callers
 * write a node's blocks first and then name them in AddNode, which records the node and lets
 * Commit move the committed end past them. After a failure, closing cuts the file back to that
 * end, so the nodes already added can still be saved. NodeBlocks prepares blocks away from the
 * file under provisional ids that Place swaps for real ones. Finish comes last and writes both
 * indexes, the remaining maps and then the header.
 */
#include "pstwriter/ndb.h"

#include <algorithm>
#include <bit>

#include "pstwriter/checksum.h"
#include "pstwriter/error.h"
#include "pstwriter/output_file.h"
#include "pstwriter/write_behind.h"

namespace kestrova::pstwriter {
namespace {

constexpr std::uint8_t kPageTypeBbt = 0x80;
constexpr std::uint8_t kPageTypeNbt = 0x81;
constexpr std::uint8_t kPageTypeFMap = 0x82;
constexpr std::uint8_t kPageTypePMap = 0x83;
constexpr std::uint8_t kPageTypeAMap = 0x84;
// Room for entries in an index page: 20 entries of 24 bytes (480) or 15 of 32 bytes (480). The
// page's own counts start at byte 488.
constexpr std::size_t kPageEntryArea = 488;
constexpr std::size_t kHeaderSize = 564;
// Tree blocks keep the total size of their data in a 32-bit field, so a larger sum would not fit.
constexpr std::uint64_t kMaxStreamSize = 0xFFFFFFFFull;

// Stores the low bytes of value, lowest first: 0x1234 with width 2 becomes 34 12. Higher bytes are
// dropped silently, so callers check the range where it matters.
void Put(std::uint8_t* p, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Put(Bytes& out, std::size_t offset, std::uint64_t value, unsigned width) { Put(out.data() + offset, value, width); }
std::uint64_t Get(const std::uint8_t* p, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{p[i]} << (8 * i);
  return value;
}

// Works for any alignment above zero, not just powers of two. With 64, a value of 65 gives 128
// while 64 stays 64.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Each map bit stands for 64 bytes and a clear bit is free: a byte with three bits set adds 5 * 64
// = 320.
std::uint64_t FreeBytes(const std::array<std::uint8_t, 496>& bits) {
  std::uint64_t free = 0;
  for (std::uint8_t byte : bits) free += 64 * (8 - static_cast<unsigned>(std::popcount(byte)));
  return free;
}

std::uint64_t SectionStart(std::size_t section) { return kFirstMapOffset + section * kMapSpan; }
bool HasPMap(std::size_t section) { return section % 8 == 0; }
// Free-space maps of sections beyond what the header's own map covers.
bool HasFMap(std::size_t section) { return section >= 128 && (section - 128) % 496 == 0; }
// Must agree with what WriteMapPages writes: EnsureSection marks this much as used and Allocate
// skips it.
std::uint64_t MapPagesSize(std::size_t section) {
  return kPageSize * (1 + (HasPMap(section) ? 1 : 0) + (HasFMap(section) ? 1 : 0));
}

// The checksum covers the first 496 bytes, so the map must be filled in before this call. Map
// pages carry a zero signature, and their own file offset in place of a page id.
void SealMapPage(std::uint8_t* page, std::uint8_t ptype, std::uint64_t offset) {
  page[496] = ptype;
  page[497] = ptype;
  Put(page + 498, 0, 2);
  Put(page + 500, Crc32(ByteView(page, 496)), 4);
  Put(page + 504, offset, 8);
}

}  // namespace

NodeDatabase::NodeDatabase(const std::string& path, Encoding encoding)
    : path_(path), file_(OpenOutputFile(path)), writer_(std::make_unique<WriteBehind>(*file_)), encoding_(encoding) {
  // These are the last indexes counted as used. NewNid returns one above, so the first id of an
  // ordinary type has index 0x401 and the first normal message 0x10001.
  for (auto& last : lastNidIndex_) last = 0x400;
  lastNidIndex_[nid_type::kSearchFolder] = 0x4000;
  lastNidIndex_[nid_type::kNormalMessage] = 0x10000;
  lastNidIndex_[nid_type::kAssocMessage] = 0x8000;
  blockIndex_.ptype = kPageTypeBbt;
  blockIndex_.cbEnt = 24;
}

NodeDatabase::~NodeDatabase() = default;

void NodeDatabase::CheckOpen() const {
  if (finished_) throw PstWriteError("the PST file is already complete");
}

// Always throws. Only the first failure is kept, so later calls repeat its message and error
// number, whatever they were given.
void NodeDatabase::Failed(const PstWriteError& error, int errorNumber) {
  if (!failure_) {
    failure_ = error.what();
    failureError_ = errorNumber;
  }
  // While closing, a failure is the end of the file.
  if (closing_) throw PstFileError(*failure_ + "; " + file_->path() + " is left incomplete, no valid PST file", failureError_);
  throw PstFileError(*failure_, failureError_);
}

// Records a failure without throwing. From then on WriteBlock and Stage refuse work until closing
// begins, and Finish gives the file its incomplete name. A failure already known keeps its own
// reason.
void NodeDatabase::LeaveIncomplete(const std::string& reason) {
  CheckOpen();
  if (!failure_) {
    failure_ = reason;
    failureError_ = 0;
  }
}

void NodeDatabase::CheckWrites() {
  // A recorded failure stops ordinary work but not closing, which still has to write the indexes
  // and maps for the nodes that were kept. While closing, only a failed writer stops it.
  if (failure_ && !closing_) throw PstFileError(*failure_, failureError_);
  if (writer_->failed()) {
    int error = 0;
    const std::string what = writer_->failure(&error);
    Failed(PstWriteError(what), error);
  }
}

void NodeDatabase::WritePending() {
  if (pending_.empty()) return;
  writer_->Write(pendingAt_, pending_);
}

void NodeDatabase::Drain() {
  WritePending();
  if (!writer_->Drain()) CheckWrites();
}

// The pointer returned leads into pending_, so it holds only until the next Stage or WritePending.
// Fill the bytes before calling either.
std::uint8_t* NodeDatabase::Stage(std::uint64_t offset, std::size_t length) {
  CheckWrites();
  // What follows the bytes gathered, across no more than an alignment gap
  // (left zero), joins them.
  if (!pending_.empty()) {
    const std::uint64_t pendingEnd = pendingAt_ + pending_.size();
    // A piece below the gathered end, such as a map page at the head of its section or the file
    // header, starts a run of its own. The size limit is tested before the piece is added, so a
    // run may pass it by one piece.
    if (offset < pendingEnd || offset - pendingEnd >= kPageSize || pending_.size() >= kPendingLimit) WritePending();
  }
  if (pending_.empty()) pendingAt_ = offset;
  // With 128 bytes gathered from offset 19200, a piece at 19456 leaves a gap of 128 and lands at
  // index 256.
  const std::size_t at = static_cast<std::size_t>(offset - pendingAt_);
  pending_.resize(at + length);
  return pending_.data() + at;
}

// Drains first, so that no write still under way reaches the file after its size has changed.
void NodeDatabase::Resize(std::uint64_t size) {
  Drain();
  try {
    file_->Resize(size);
  } catch (const PstFileError& e) {
    Failed(e, e.error());
  }
}

// Called by AddNode once the node is in the list: everything allocated so far then belongs to
// added nodes and survives RollBack. Both marks are set before any map or index page is written,
// so a failure there does not cost the node. committedEntries_ counts bytes of blockEntries_, not
// entries.
void NodeDatabase::Commit() {
  committedEnd_ = end_;
  committedEntries_ = blockEntries_.size();
  // Sections wholly below the node's end are final: their maps go out. The
  // block index takes its entries once enough have come, all of them blocks
  // of nodes added.
  std::size_t finals = 0;
  while (finals < amaps_.size() && SectionStart(firstOpenSection_ + finals + 1) <= committedEnd_) ++finals;
  const bool indexBatch = blockEntries_.size() >= kIndexBatch * 24;
  if (finals == 0 && !indexBatch) return;
  // These pages belong to no node: when they cannot be written they are
  // taken back with everything after the node, and the next write reports
  // the failure.
  std::vector<TreeLevel> levels;
  Bytes entries;
  // IndexBlocks changes the tree's levels and empties blockEntries_, so both are copied first to
  // let a failed batch be undone.
  if (indexBatch) levels = blockIndex_.levels, entries = blockEntries_;
  try {
    // Index pages written after this may open new sections, but those are appended to amaps_, so
    // the first finals entries stay the ones meant here.
    for (std::size_t i = 0; i < finals; ++i) WriteMapPages(firstOpenSection_ + i);
    if (indexBatch) IndexBlocks();
    WritePending();
  } catch (const PstFileError&) {
    if (closing_) throw;
    if (indexBatch) blockIndex_.levels = std::move(levels), blockEntries_ = std::move(entries);
    return;
  }
  // Counted and dropped only once the pages are handed over. From here on SectionBits refuses
  // these sections.
  for (std::size_t i = 0; i < finals; ++i) finalFreeBytes_ += FreeBytes(amaps_[i]);
  amaps_.erase(amaps_.begin(), amaps_.begin() + static_cast<std::ptrdiff_t>(finals));
  firstOpenSection_ += finals;
  // The index pages have moved end_ since the first mark, and they must be kept too, as the tree
  // now refers to them. After an index batch committedEntries_ becomes 0.
  committedEnd_ = end_;
  committedEntries_ = blockEntries_.size();
}

// Entries were appended in the order the ids were given out, and each id is higher than the one
// before, so the keys reach the tree in ascending order as AddIndexEntry needs. They already have
// the form they take on the page.
void NodeDatabase::IndexBlocks() {
  for (std::size_t at = 0; at < blockEntries_.size(); at += 24)
    AddIndexEntry(blockIndex_, 0, Get(blockEntries_.data() + at, 8), blockEntries_.data() + at);
  blockEntries_.clear();
}

void NodeDatabase::RollBack() {
  // Blocks written after the last node belong to no node: they are dropped,
  // with their entries, their space in the maps and on the disk. The index
  // pages written since then lie in that space too.
  pending_.clear();
  // Both sizes are in bytes, 24 to an entry. The count has to be corrected before the resize
  // removes the difference.
  blockCount_ -= (blockEntries_.size() - committedEntries_) / 24;
  blockEntries_.resize(committedEntries_);
  // The number of sections that committed data reaches into, rounded up. When committedEnd_ falls
  // exactly on a section start, that section is dropped whole and there are no bits to clear
  // below.
  const std::size_t keep = static_cast<std::size_t>((committedEnd_ - kFirstMapOffset + kMapSpan - 1) / kMapSpan);
  if (firstOpenSection_ + amaps_.size() > keep) amaps_.resize(keep - firstOpenSection_);
  if (keep > firstOpenSection_ && committedEnd_ < SectionStart(keep)) {
    auto& bits = SectionBits(keep - 1);
    const std::uint64_t first = (committedEnd_ - SectionStart(keep - 1)) / 64;
    // The highest bit of a byte is its first slot: slot 10 is bit 0x20 of byte 1, so that byte is
    // masked with 0xDF.
    for (std::uint64_t s = first; s < 496 * 8; ++s) bits[s / 8] &= static_cast<std::uint8_t>(~(0x80 >> (s % 8)));
  }
  // The writes of nodes added are tried again, those after dropped.
  writer_->Resume(committedEnd_);
  end_ = committedEnd_;
  Resize(end_);
}

// Calling it again does nothing. A failure found here is recorded rather than thrown, so that
// closing can go on with the nodes that count.
void NodeDatabase::BeginClosing() {
  if (closing_) return;
  // Every write handed over is done, or the failure known, before the last
  // nodes come.
  WritePending();
  if (!writer_->Drain() && !failure_) failure_ = writer_->failure(&failureError_);
  // Must be set before RollBack and the writes that follow, since CheckWrites would otherwise
  // throw on the failure already recorded.
  closing_ = true;
  if (failure_) RollBack();
}

// Raises the type's counter with compare-exchange, so callers on several threads get different ids
// without a lock. When another thread wins, index is reloaded and the limit tested again. The
// index has 27 bits beside the 5 of the type, so the last one given out is 2^27 - 1.
std::uint32_t NodeDatabase::NewNid(std::uint8_t type) {
  if (type >= 32) throw PstWriteError("invalid node type");
  auto& last = lastNidIndex_[type];
  std::uint32_t index = last.load(std::memory_order_relaxed);
  do {
    if (index >= (1u << 27) - 1) throw PstWriteError("no node ids left for this node type");
  } while (!last.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
  return MakeNid(type, index + 1);
}

// Keeps NewNid clear of ids chosen by callers. The counter only rises: with 0x400 as the last
// index, reserving 0x500 makes the next one 0x501, while reserving 0x300 changes nothing.
void NodeDatabase::ReserveNid(std::uint32_t nid) {
  auto& last = lastNidIndex_[NidType(nid)];
  std::uint32_t index = last.load(std::memory_order_relaxed);
  while (index < NidIndex(nid) && !last.compare_exchange_weak(index, NidIndex(nid), std::memory_order_relaxed)) {
  }
}

// ---- Allocation maps ------------------------------------------------------------

std::array<std::uint8_t, 496>& NodeDatabase::SectionBits(std::size_t section) {
  // amaps_ holds open sections only, counted from firstOpenSection_. Maps below that are already
  // written, so a change to them would be lost. The section must have been opened by
  // EnsureSection.
  if (section < firstOpenSection_) throw PstWriteError("space of a finished section handed out again");
  return amaps_[section - firstOpenSection_];
}

void NodeDatabase::EnsureSection(std::size_t section) {
  // Opens every section up to the one asked for, even if some stay empty, because a map is found
  // by its position in amaps_.
  while (firstOpenSection_ + amaps_.size() <= section) {
    const std::size_t n = firstOpenSection_ + amaps_.size();
    amaps_.emplace_back();
    amaps_.back().fill(0);
    // The map pages at the head of the section are in use.
    const std::uint64_t slots = MapPagesSize(n) / 64;
    // Section 0 starts with two pages of 512 bytes, which is 16 slots, so its first two map bytes
    // become 0xFF.
    for (std::uint64_t s = 0; s < slots; ++s) amaps_.back()[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
  }
}

// The pages follow one another in the order allocation map, page map, free-space map, within the
// space MapPagesSize sets aside. Each is filled and sealed before the next Stage, which may move
// the buffer.
void NodeDatabase::WriteMapPages(std::size_t section) {
  const auto& bits = SectionBits(section);
  std::uint8_t* page = Stage(SectionStart(section), kPageSize);
  std::copy(bits.begin(), bits.end(), page);
  SealMapPage(page, kPageTypeAMap, SectionStart(section));
  std::uint64_t next = SectionStart(section) + kPageSize;
  if (HasPMap(section)) {
    page = Stage(next, kPageSize);
    std::fill(page, page + 496, 0xFF);
    SealMapPage(page, kPageTypePMap, next);
    next += kPageSize;
  }
  if (HasFMap(section)) SealMapPage(Stage(next, kPageSize), kPageTypeFMap, next);
}

// Only for the very end: it closes all sections, so a later Allocate in them would throw. Both
// indexes must be written by then, since their pages take space as well.
void NodeDatabase::FinishSections() {
  for (std::size_t i = 0; i < amaps_.size(); ++i) {
    WriteMapPages(firstOpenSection_ + i);
    finalFreeBytes_ += FreeBytes(amaps_[i]);
  }
  firstOpenSection_ += amaps_.size();
  amaps_.clear();
}

// Gives out space strictly upwards, and no piece crosses a section boundary, because the next
// section begins with its map pages. If 4096 bytes remain and 8192 are asked for, the rest stays
// free, the offset moves to the next section and is then lifted over its maps. The size must fit
// into one section beside its map pages, or the loop would not end.
std::uint64_t NodeDatabase::Allocate(std::uint64_t size, std::uint64_t alignment) {
  std::uint64_t offset = RoundUp(end_, alignment);
  for (;;) {
    const std::size_t section = static_cast<std::size_t>((offset - kFirstMapOffset) / kMapSpan);
    EnsureSection(section);
    const std::uint64_t dataStart = SectionStart(section) + MapPagesSize(section);
    if (offset < dataStart) offset = RoundUp(dataStart, alignment);
    if (offset + size > SectionStart(section + 1)) {
      offset = SectionStart(section + 1);
      continue;
    }
    break;
  }
  MarkAllocated(offset, size);
  end_ = offset + size;
  return offset;
}

// Expects a range within one section that starts on a 64-byte slot, as Allocate returns it. A page
// of 512 bytes sets 8 bits.
void NodeDatabase::MarkAllocated(std::uint64_t offset, std::uint64_t size) {
  const std::size_t section = static_cast<std::size_t>((offset - kFirstMapOffset) / kMapSpan);
  auto& bits = SectionBits(section);
  const std::uint64_t first = (offset - SectionStart(section)) / 64;
  const std::uint64_t count = RoundUp(size, 64) / 64;
  for (std::uint64_t s = first; s < first + count; ++s) bits[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
}

// ---- Blocks ---------------------------------------------------------------------

std::uint64_t NodeDatabase::WriteBlock(ByteView data, bool internal) {
  CheckOpen();
  if (data.size() > kMaxBlockData) throw PstWriteError("block data larger than a block");
  // Tested before Allocate, so a refused block uses up neither space nor an id.
  if (failure_ && !closing_) throw PstFileError(*failure_, failureError_);
  // The trailer takes the last 16 bytes of the rounded size: 100 bytes of data make a block of 128
  // with its trailer at 112, and 48 bytes fill 64 exactly.
  const std::uint64_t total = RoundUp(data.size() + kBlockTrailerSize, 64);
  const std::uint64_t offset = Allocate(total, 64);
  // Ids advance by 4, which leaves the two low bits free. Bit 2 marks a block that holds ids
  // instead of data.
  const std::uint64_t bid = nextBlockId_ | (internal ? 2 : 0);
  nextBlockId_ += 4;

  std::uint8_t* block = Stage(offset, static_cast<std::size_t>(total));
  // Only data blocks are encoded; tree blocks are stored plain. The checksum below covers the
  // bytes as stored, so it has to come after this step, and it leaves out the padding.
  if (!internal && encoding_ == Encoding::Permute) PermuteEncode(data.data(), block, data.size());
  else std::copy(data.begin(), data.end(), block);
  std::uint8_t* trailer = block + total - kBlockTrailerSize;
  Put(trailer, data.size(), 2);
  // The signature depends on offset and id, so it can be computed only once the block has its
  // place.
  Put(trailer + 2, BlockSignature(offset, bid), 2);
  Put(trailer + 4, Crc32(ByteView(block, data.size())), 4);
  Put(trailer + 8, bid, 8);

  AddBlockEntry(bid, offset, data.size());
  return bid;
}

void NodeDatabase::AddBlockEntry(std::uint64_t bid, std::uint64_t offset, std::size_t size) {
  const std::size_t at = blockEntries_.size();
  blockEntries_.resize(at + 24);
  std::uint8_t* entry = blockEntries_.data() + at;
  Put(entry, bid, 8);
  Put(entry + 8, offset, 8);
  Put(entry + 16, size, 2);
  Put(entry + 18, 2, 2);  // the index entry and the one reference to the block
  ++blockCount_;
}

std::uint64_t NodeDatabase::WriteDataBlock(ByteView data) { return WriteBlock(data, false); }
std::uint64_t NodeDatabase::WriteInternalBlock(ByteView data) { return WriteBlock(data, true); }

// ---- Trees of blocks --------------------------------------------------------------

std::uint64_t BlockSink::WriteStream(ByteView data) {
  StreamWriter writer(*this);
  writer.Append(data);
  return writer.Finish();
}

// Makes one block of each payload and keeps their boundaries, unlike WriteStream, which fills each
// block before starting the next.
std::uint64_t BlockSink::WriteBlocks(const std::vector<Bytes>& payloads) {
  std::vector<LeafRef> leaves;
  leaves.reserve(payloads.size());
  for (const Bytes& payload : payloads)
    leaves.push_back({WriteDataBlock(payload), static_cast<std::uint32_t>(payload.size())});
  return WriteTree(leaves);
}

// Writes an 8-byte head (type, level, count, total size) followed by the child ids. Children of
// 8000, 8000 and 100 bytes give a block of 32 bytes with count 3 and total 16100. The total is
// passed back so that the level above can add it up.
std::uint64_t BlockSink::WriteTreeLevel(std::span<const LeafRef> children, std::uint8_t level, std::uint64_t* total) {
  Bytes block(8 + 8 * children.size(), 0);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    Put(block, 8 + 8 * i, children[i].bid, 8);
    sum += children[i].size;
  }
  if (sum > kMaxStreamSize) throw PstWriteError("a value larger than 4 GiB cannot be stored");
  block[0] = 0x01;
  block[1] = level;
  Put(block, 2, children.size(), 2);
  Put(block, 4, sum, 4);
  *total = sum;
  return WriteInternalBlock(block);
}

// No leaves give id 0, and a single leaf is its own tree. Up to kMaxTreeEntries leaves need one
// level-1 block. One leaf more gives two level-1 blocks, the second with a single child, under a
// level-2 block.
std::uint64_t BlockSink::WriteTree(const std::vector<LeafRef>& leaves) {
  if (leaves.empty()) return 0;
  if (leaves.size() == 1) return leaves.front().bid;
  std::uint64_t total = 0;
  if (leaves.size() <= kMaxTreeEntries) return WriteTreeLevel(leaves, 1, &total);
  if (leaves.size() > kMaxTreeEntries * kMaxTreeEntries) throw PstWriteError("a value too large for one data tree");
  std::vector<LeafRef> middle;
  for (std::size_t first = 0; first < leaves.size(); first += kMaxTreeEntries) {
    const std::size_t count = std::min(kMaxTreeEntries, leaves.size() - first);
    const std::uint64_t bid = WriteTreeLevel(std::span(leaves).subspan(first, count), 1, &total);
    middle.push_back({bid, static_cast<std::uint32_t>(total)});
  }
  return WriteTreeLevel(middle, 2, &total);
}

std::uint64_t BlockSink::WriteSubnodes(std::vector<SubnodeEntry> entries) {
  if (entries.empty()) return 0;
  // Readers look subnodes up by id, so entries go out in ascending order. Sorting also puts equal
  // ids side by side for the check below, which runs before any block is written.
  std::sort(entries.begin(), entries.end(), [](const SubnodeEntry& a, const SubnodeEntry& b) { return a.nid < b.nid; });
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].nid == entries[i - 1].nid) throw PstWriteError("duplicate subnode id");

  struct Leaf {
    std::uint32_t firstNid;
    std::uint64_t bid;
  };
  std::vector<Leaf> leaves;
  // Full leaves of 24-byte entries: subnode id, data block, nested subnode tree. One leaf is
  // returned as the tree itself. Several get an index block that pairs the first id of each leaf
  // with its block, and there is no level above that.
  for (std::size_t first = 0; first < entries.size(); first += kSubnodeLeafEntries) {
    const std::size_t count = std::min(kSubnodeLeafEntries, entries.size() - first);
    Bytes block(8 + 24 * count, 0);
    block[0] = 0x02;
    block[1] = 0x00;
    Put(block, 2, count, 2);
    for (std::size_t i = 0; i < count; ++i) {
      const SubnodeEntry& e = entries[first + i];
      Put(block, 8 + 24 * i, e.nid, 8);
      Put(block, 16 + 24 * i, e.dataBid, 8);
      Put(block, 24 + 24 * i, e.subnodeBid, 8);
    }
    leaves.push_back({entries[first].nid, WriteInternalBlock(block)});
  }
  if (leaves.size() == 1) return leaves.front().bid;
  if (leaves.size() > kSubnodeIndexEntries) throw PstWriteError("too many subnodes in one node");
  Bytes block(8 + 16 * leaves.size(), 0);
  block[0] = 0x02;
  block[1] = 0x01;
  Put(block, 2, leaves.size(), 2);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    Put(block, 8 + 16 * i, leaves[i].firstNid, 8);
    Put(block, 16 + 16 * i, leaves[i].bid, 8);
  }
  return WriteInternalBlock(block);
}

// ---- Nodes ----------------------------------------------------------------------

void NodeDatabase::AddNode(std::uint32_t nid, std::uint64_t dataBid, std::uint64_t subnodeBid, std::uint32_t parentNid) {
  CheckOpen();
  if (nodes_.Has(nid)) throw PstWriteError("node written twice");
  // A node counts once the writes of the node WriteLag() before it are
  // done, so a failure shows within that many nodes; the writes of nodes
  // that count are kept until they are done.
  const std::size_t lag = WriteLag();
  // lagWrites_ is a ring holding, for each recent node, the number of the write that carries its
  // last bytes. The lag is at most kMaxWriteLag, so the slot is read here before this node
  // overwrites it below. The first nodes have nothing to wait for and get 0.
  const std::uint64_t due = nodesAdded_ >= lag ? lagWrites_[(nodesAdded_ - lag) % kMaxWriteLag] : 0;
  // The write waited for may still be gathered in pending_. It has to be handed over first, or
  // WaitFor would wait for a write not yet sent.
  if (due > writer_->lastHanded()) WritePending();
  if (due != 0 && !writer_->WaitFor(due)) CheckWrites();
  // Also catches failures of other writes and a reason set by LeaveIncomplete. If this throws, the
  // node is not recorded and its blocks stay above the committed end.
  CheckWrites();
  nodes_.Add(nid, dataBid, subnodeBid, parentNid);
  ReserveNid(nid);
  Commit();
  // What was gathered goes to the writing thread every few nodes.
  if (++nodesGathered_ >= lag / 2 || pending_.size() >= kPendingLimit / 4) {
    WritePending();
    nodesGathered_ = 0;
  }
  // Bytes still gathered will go out as the next write: with 7 handed over and something pending,
  // this node depends on write 8.
  lagWrites_[nodesAdded_ % kMaxWriteLag] = writer_->lastHanded() + (pending_.empty() ? 0 : 1);
  ++nodesAdded_;
}

// Grows by one for every kLagGrowth nodes, between kWriteLag and kMaxWriteLag, so a long file lets
// more nodes wait on the disk at once.
std::size_t NodeDatabase::WriteLag() const {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(nodesAdded_ / kLagGrowth, kWriteLag, kMaxWriteLag));
}

bool NodeDatabase::HasNode(std::uint32_t nid) const { return nodes_.Has(nid); }

void NodeDatabase::AddNode(std::uint32_t nid, NodeBlocks& blocks, std::uint64_t dataBid, std::uint64_t subnodeBid,
                           std::uint32_t parentNid) {
  CheckOpen();
  // Tested before Place, so a duplicate takes no space in the file.
  if (nodes_.Has(nid)) throw PstWriteError("node written twice");
  Place(blocks);
  // Clear drops the table from provisional to real ids, so both ids must be resolved before it.
  const std::uint64_t data = blocks.Resolve(dataBid), subnodes = blocks.Resolve(subnodeBid);
  blocks.Clear();
  AddNode(nid, data, subnodes, parentNid);
}

// Moves the held blocks into the file in the order they were added. Size field, data and the
// checksum of data blocks are copied as Add made them; only what depends on the place or the real
// ids is filled in here.
void NodeDatabase::Place(NodeBlocks& blocks) {
  CheckOpen();
  // The ids in a block of a tree name blocks placed before it.
  auto resolve = [&](std::uint8_t* at) { Put(at, blocks.Resolve(Get(at, 8)), 8); };
  for (const NodeBlocks::Block& b : blocks.blocks_) {
    const std::uint64_t total = RoundUp(b.size + kBlockTrailerSize, 64);
    const std::uint64_t offset = Allocate(total, 64);
    const std::uint64_t bid = nextBlockId_ | (b.internal ? 2 : 0);
    nextBlockId_ += 4;
    std::uint8_t* block = Stage(offset, static_cast<std::size_t>(total));
    std::copy_n(blocks.arena().data() + b.at, total, block);
    std::uint8_t* trailer = block + total - kBlockTrailerSize;
    if (b.internal) {
      const std::size_t count = static_cast<std::size_t>(Get(block + 2, 2));
      if (block[0] == 0x01) {
        for (std::size_t i = 0; i < count; ++i) resolve(block + 8 + 8 * i);
      } else if (block[1] == 0) {
        // A subnode leaf entry is a node id followed by two block ids, so the first 8 bytes of
        // each 24 are left alone. Index entries below skip their node id in the same way.
        for (std::size_t i = 0; i < count; ++i) resolve(block + 16 + 24 * i), resolve(block + 24 + 24 * i);
      } else {
        for (std::size_t i = 0; i < count; ++i) resolve(block + 16 + 16 * i);
      }
      // The swapped ids changed the contents, so the checksum can only be taken now.
      Put(trailer + 4, Crc32(ByteView(block, b.size)), 4);
    }
    Put(trailer + 2, BlockSignature(offset, bid), 2);
    Put(trailer + 8, bid, 8);
    AddBlockEntry(bid, offset, b.size);
    // Added after each block, so that tree blocks later in the same loop can resolve their
    // children.
    blocks.placed_.push_back(bid);
  }
  blocks.Forget();
}

// Encodes and lays out a block as WriteBlock does, but in the arena and without a file offset. The
// signature, the id and, for tree blocks, the checksum wait for Place.
std::uint64_t NodeBlocks::Add(ByteView data, bool internal) {
  if (data.size() > kMaxBlockData) throw PstWriteError("block data larger than a block");
  const std::size_t total = static_cast<std::size_t>(RoundUp(data.size() + kBlockTrailerSize, 64));
  if (!taken_.empty()) {
    // Blocks after those taken: they go on in an arena of their own.
    const ByteView held = arena();
    // held looks into taken_, so the copy must be made before taken_ is emptied.
    arena_.assign(held.begin(), held.end());
    taken_ = std::string();
  }
  const std::size_t at = arena_.size();
  arena_.resize(at + total);
  std::uint8_t* block = arena_.data() + at;
  if (!internal && db_.encoding() == Encoding::Permute) PermuteEncode(data.data(), block, data.size());
  else std::copy(data.begin(), data.end(), block);
  std::uint8_t* trailer = block + total - kBlockTrailerSize;
  Put(trailer, data.size(), 2);
  if (!internal) Put(trailer + 4, Crc32(ByteView(block, data.size())), 4);
  blocks_.push_back({at, static_cast<std::uint16_t>(data.size()), internal});
  // The number counts placed and held blocks together, so it stays unique when Place runs in
  // between. With 3 placed and this the second one held, the number is 4, giving 16 for data or 18
  // for a tree block, plus the kUnplaced flag.
  const std::uint64_t id = kUnplaced | (placed_.size() + blocks_.size() - 1) << 2 | (internal ? 2 : 0);
  // Limits the memory held for a large node. The id returned stays usable, since placed_ now has
  // its real one.
  if (placeAsItGrows_ && arena_.size() >= kHeld) db_.Place(*this);
  return id;
}

std::uint64_t NodeBlocks::WriteDataBlock(ByteView data) { return Add(data, false); }
std::uint64_t NodeBlocks::WriteInternalBlock(ByteView data) { return Add(data, true); }

// Shifting by 2 drops the internal mark and leaves the block's number, which is its index in
// placed_.
std::uint64_t NodeBlocks::Resolve(std::uint64_t id) const {
  if (!(id & kUnplaced)) return id;
  const std::size_t number = static_cast<std::size_t>((id & ~kUnplaced) >> 2);
  if (number >= placed_.size()) throw PstWriteError("a block named before it was placed");
  return placed_[number];
}

// The held bytes lie either in arena_ or inside the string in taken_. Block positions count from
// the start of this view in both cases.
ByteView NodeBlocks::arena() const {
  if (taken_.empty()) return arena_;
  return ByteView(reinterpret_cast<const std::uint8_t*>(taken_.data()) + takenAt_, takenSize_);
}

// Drops the held blocks but keeps placed_, so ids given out earlier still resolve and numbering
// goes on. Clear drops placed_ as well and starts again from 0.
void NodeBlocks::Forget() {
  arena_.clear();
  taken_ = std::string();
  blocks_.clear();
}

void NodeBlocks::Clear() {
  taken_ = std::string();
  arena_.clear();
  blocks_.clear();
  placed_.clear();
}

// Writes the block count (4 bytes), size and internal flag of each block (3 bytes), the arena
// length (8 bytes), then the arena itself. Only blocks still held are written, not the ids of
// those already placed.
void NodeBlocks::AppendTo(std::string& out) const {
  const ByteView arena = this->arena();
  out.reserve(out.size() + 12 + 3 * blocks_.size() + arena.size());
  auto put = [&](std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(blocks_.size(), 4);
  for (const Block& b : blocks_) {
    put(b.size, 2);
    put(b.internal ? 1 : 0, 1);
  }
  put(arena.size(), 8);
  out.append(reinterpret_cast<const char*>(arena.data()), arena.size());
}

bool NodeBlocks::Take(std::string_view& in) { return Take(in, nullptr); }

bool NodeBlocks::Take(std::string_view& in, std::string& owner) { return Take(in, &owner); }

// Reads what AppendTo wrote. All checks come before the first change, so on false this object, the
// view and the owner are as they were.
bool NodeBlocks::Take(std::string_view& in, std::string* owner) {
  // Provisional ids count from 0 in the bytes read, so nothing may be held or placed here already.
  if (!blocks_.empty() || !placed_.empty()) return false;
  std::size_t at = 0;
  auto get = [&](unsigned width, std::uint64_t& value) {
    if (in.size() - at < width) return false;
    value = Get(reinterpret_cast<const std::uint8_t*>(in.data() + at), width);
    at += width;
    return true;
  };
  std::uint64_t count = 0;
  // Each block needs 3 bytes of description, so a count the input cannot hold is refused before
  // memory is reserved for it.
  if (!get(4, count) || count > (in.size() - at) / 3) return false;
  std::vector<Block> blocks;
  blocks.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t size = 0, internal = 0;
    if (!get(2, size) || !get(1, internal) || size > kMaxBlockData || internal > 1) return false;
    blocks.push_back({static_cast<std::size_t>(total), static_cast<std::uint16_t>(size), internal == 1});
    // Positions are not stored but worked out again with the rounding Add uses. The arena length
    // must then match the sum exactly.
    total += RoundUp(size + kBlockTrailerSize, 64);
  }
  std::uint64_t length = 0;
  if (!get(8, length) || length != total || in.size() - at < length) return false;
  const auto* arena = reinterpret_cast<const std::uint8_t*>(in.data() + at);
  // A tree block names only blocks before it (by their place here) or
  // blocks placed already; its entries lie within its data.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    if (!b.internal) continue;
    const std::uint8_t* block = arena + b.at;
    if (b.size < 8) return false;
    const std::size_t entries = static_cast<std::size_t>(Get(block + 2, 2));
    std::vector<std::size_t> ids;
    if (block[0] == 0x01) {
      if (8 + 8 * entries > b.size) return false;
      for (std::size_t k = 0; k < entries; ++k) ids.push_back(8 + 8 * k);
    } else if (block[0] == 0x02 && block[1] == 0) {
      if (8 + 24 * entries > b.size) return false;
      for (std::size_t k = 0; k < entries; ++k) ids.insert(ids.end(), {16 + 24 * k, 24 + 24 * k});
    } else if (block[0] == 0x02) {
      if (8 + 16 * entries > b.size) return false;
      for (std::size_t k = 0; k < entries; ++k) ids.push_back(16 + 16 * k);
    } else {
      return false;
    }
    for (std::size_t offset : ids) {
      const std::uint64_t id = Get(block + offset, 8);
      // Place resolves in order, so an id naming this block or a later one would have no real id
      // yet when it is needed.
      if ((id & kUnplaced) && ((id & ~kUnplaced) >> 2) >= i) return false;
    }
  }
  if (owner) {
    // Kept where they are: the blocks end the owner's bytes.
    const auto from = reinterpret_cast<std::uintptr_t>(arena), begin = reinterpret_cast<std::uintptr_t>(owner->data());
    if (in.size() - at != length || from < begin || from - begin + length != owner->size()) return false;
    arena_.clear();
    // Kept as an offset, not a pointer, because moving a short string can move its bytes.
    takenAt_ = static_cast<std::size_t>(from - begin);
    takenSize_ = static_cast<std::size_t>(length);
    taken_ = std::move(*owner);
    owner->clear();
  } else {
    arena_.assign(arena, arena + length);
  }
  blocks_ = std::move(blocks);
  in.remove_prefix(at + static_cast<std::size_t>(length));
  return true;
}

namespace {

// Seven bits to a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
void PutVarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Has no end check of its own: it reads only records written by PutVarint, and at must stand at
// the start of a number.
std::uint64_t TakeVarint(const Bytes& in, std::size_t& at) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t byte = in[at++];
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) return value;
  }
}

// Makes small differences of either sign small numbers, so they take few varint bytes: 4 becomes 8
// and -4 becomes 7. The subtraction may wrap around, and UnZigZag followed by a wrapping addition
// restores the value.
std::uint64_t ZigZag(std::uint64_t difference) {
  const auto signedValue = static_cast<std::int64_t>(difference);
  return (difference << 1) ^ static_cast<std::uint64_t>(signedValue >> 63);
}
std::uint64_t UnZigZag(std::uint64_t value) { return (value >> 1) ^ (~(value & 1) + 1); }

// Flags of a node record.
constexpr std::uint8_t kNoData = 1, kNoSubnodes = 2, kSameParent = 4;

}  // namespace

void NodeDatabase::NodeList::Add(std::uint32_t nid, std::uint64_t dataBid, std::uint64_t subnodeBid,
                                 std::uint32_t parentNid) {
  // A chunk covers 4096 consecutive indexes of one type. Id 0x200024 has type 4 and index 0x10001,
  // so it is bit 1 of chunk 16 << 5 | 4 = 516.
  const std::uint32_t chunk = (nid >> 17) << 5 | NidType(nid);
  const std::uint32_t bit = (nid >> 5) & 4095;
  auto& present = present_[chunk];
  if (!present) present = std::make_unique<std::array<std::uint64_t, 64>>();
  (*present)[bit / 64] |= std::uint64_t{1} << (bit % 64);

  // Holds the run's position plus one, with 0 for none yet. Ids within a run must ascend, so one
  // that does not pass the last starts a new run. Runs are kept per type because each type has its
  // own ascending numbers.
  std::int64_t& open = openRun_[NidType(nid)];
  if (open == 0 || runs_[static_cast<std::size_t>(open - 1)].lastNid >= nid) {
    runs_.emplace_back();
    open = static_cast<std::int64_t>(runs_.size());
  }
  Run& run = runs_[static_cast<std::size_t>(open - 1)];
  Bytes& out = run.data;
  // Grown by an eighth at a time: the long runs (the messages) waste little.
  if (out.capacity() - out.size() < 32) out.reserve(out.size() + out.size() / 8 + 64);
  const std::uint8_t flags = (dataBid == 0 ? kNoData : 0) | (subnodeBid == 0 ? kNoSubnodes : 0) |
                             (parentNid == run.lastParent ? kSameParent : 0);
  out.push_back(flags);
  PutVarint(out, nid - run.lastNid);
  if (dataBid != 0) PutVarint(out, ZigZag(dataBid - run.lastData));
  // Coded against this node's data block, since the two are usually close; without data that is a
  // difference from 0. The reader in ForEachSorted must follow the same rules.
  if (subnodeBid != 0) PutVarint(out, ZigZag(subnodeBid - dataBid));
  if (parentNid != run.lastParent) PutVarint(out, parentNid);
  run.lastNid = nid;
  // A node without data leaves lastData alone, so the next difference still counts from the last
  // real block.
  if (dataBid != 0) run.lastData = dataBid;
  run.lastParent = parentNid;
  ++count_;
}

bool NodeDatabase::NodeList::Has(std::uint32_t nid) const {
  auto it = present_.find((nid >> 17) << 5 | NidType(nid));
  if (it == present_.end()) return false;
  const std::uint32_t bit = (nid >> 5) & 4095;
  return ((*it->second)[bit / 64] >> (bit % 64)) & 1;
}

// Merges the runs, each ascending already, with a heap that holds one cursor per run, so the
// records are decoded one at a time. AddNode refuses duplicates, so the ids come out strictly
// ascending, as the node index needs.
template <typename Visit>
void NodeDatabase::NodeList::ForEachSorted(Visit visit) const {
  struct Cursor {
    const Run* run;
    std::size_t at = 0;
    std::uint32_t nid = 0;
    std::uint64_t dataBid = 0, lastData = 0, subnodeBid = 0;
    std::uint32_t parent = 0;
    // Undoes Add record by record. The cursor starts from zeros, and a run's last values must have
    // started the same way.
    bool Next() {
      if (at >= run->data.size()) return false;
      const std::uint8_t flags = run->data[at++];
      nid += static_cast<std::uint32_t>(TakeVarint(run->data, at));
      dataBid = 0;
      if (!(flags & kNoData)) dataBid = lastData = lastData + UnZigZag(TakeVarint(run->data, at));
      subnodeBid = flags & kNoSubnodes ? 0 : dataBid + UnZigZag(TakeVarint(run->data, at));
      if (!(flags & kSameParent)) parent = static_cast<std::uint32_t>(TakeVarint(run->data, at));
      return true;
    }
  };
  std::vector<Cursor> cursors;
  cursors.reserve(runs_.size());
  for (const Run& run : runs_) {
    cursors.push_back({&run});
    if (!cursors.back().Next()) cursors.pop_back();
  }
  // The standard heap keeps the greatest element on top, so the comparison is reversed to bring up
  // the smallest id.
  auto later = [](const Cursor& a, const Cursor& b) { return a.nid > b.nid; };
  std::make_heap(cursors.begin(), cursors.end(), later);
  while (!cursors.empty()) {
    std::pop_heap(cursors.begin(), cursors.end(), later);
    Cursor& c = cursors.back();
    visit(c.nid, c.dataBid, c.subnodeBid, c.parent);
    if (c.Next()) std::push_heap(cursors.begin(), cursors.end(), later);
    else cursors.pop_back();
  }
}

// ---- Index pages ----------------------------------------------------------------

NodeDatabase::PageRef NodeDatabase::WritePage(std::uint8_t ptype, std::uint8_t level, std::uint8_t cbEnt,
                                              const std::uint8_t* entries, std::size_t count) {
  // Pages have ids from their own counter, apart from blocks. The checksum covers the entries and
  // the counts after them, so it is taken once the first 496 bytes are complete. The key is
  // returned as 0 for WriteIndexPage to fill in.
  const std::uint64_t offset = Allocate(kPageSize, kPageSize);
  const std::uint64_t bid = nextPageId_++;
  std::uint8_t* page = Stage(offset, kPageSize);
  std::copy(entries, entries + count * cbEnt, page);
  std::fill(page + count * cbEnt, page + kPageSize, std::uint8_t{0});
  page[488] = static_cast<std::uint8_t>(count);
  page[489] = static_cast<std::uint8_t>(kPageEntryArea / cbEnt);
  page[490] = cbEnt;
  page[491] = level;
  page[496] = ptype;
  page[497] = ptype;
  Put(page + 498, BlockSignature(offset, bid), 2);
  Put(page + 500, Crc32(ByteView(page, 496)), 4);
  Put(page + 504, bid, 8);
  return {0, bid, offset};
}

// Builds the tree from the bottom up and only ever appends, so keys must arrive in ascending
// order. A full page is written when a further entry comes, not when it fills: the 21st block
// entry sends out a page of 20 and puts its first key into level 1.
void NodeDatabase::AddIndexEntry(IndexTree& tree, std::size_t level, std::uint64_t key, const std::uint8_t* entry) {
  if (level > 8) throw PstWriteError("index too deep");
  if (tree.levels.size() <= level) tree.levels.resize(level + 1);
  const std::size_t cbEnt = level == 0 ? tree.cbEnt : 24;
  if (tree.levels[level].count == kPageEntryArea / cbEnt) {
    const PageRef page = WriteIndexPage(tree, level);
    std::uint8_t up[24];
    Put(up, page.key, 8);
    Put(up + 8, page.bid, 8);
    Put(up + 16, page.offset, 8);
    AddIndexEntry(tree, level + 1, page.key, up);
  }
  // Taken only now, because the recursion above may resize tree.levels and move its elements.
  TreeLevel& l = tree.levels[level];
  if (l.count == 0) l.firstKey = key;
  std::copy(entry, entry + cbEnt, l.entries.begin() + l.count * cbEnt);
  ++l.count;
}

NodeDatabase::PageRef NodeDatabase::WriteIndexPage(IndexTree& tree, std::size_t level) {
  TreeLevel& l = tree.levels[level];
  PageRef page = WritePage(tree.ptype, static_cast<std::uint8_t>(level), level == 0 ? tree.cbEnt : 24,
                           l.entries.data(), l.count);
  page.key = l.firstKey;
  l.count = 0;
  return page;
}

// Writes the part-filled pages from the leaves up, each adding its entry to the level above. With
// 21 block entries, level 0 holds one and level 1 one; writing the leaf gives level 1 its second
// entry, and it becomes the root. The number of levels is read anew each round, as an addition may
// create one.
NodeDatabase::PageRef NodeDatabase::FinishIndex(IndexTree& tree) {
  if (tree.levels.empty()) tree.levels.resize(1);
  for (std::size_t level = 0;; ++level) {
    // The top level is the root (an empty leaf for an empty tree).
    if (level + 1 == tree.levels.size()) return WriteIndexPage(tree, level);
    if (tree.levels[level].count == 0) continue;
    const PageRef page = WriteIndexPage(tree, level);
    std::uint8_t up[24];
    Put(up, page.key, 8);
    Put(up + 8, page.bid, 8);
    Put(up + 16, page.offset, 8);
    AddIndexEntry(tree, level + 1, page.key, up);
  }
}

void NodeDatabase::Finish() {
  CheckOpen();
  BeginClosing();
  IndexTree nodeIndex;
  nodeIndex.ptype = kPageTypeNbt;
  nodeIndex.cbEnt = 32;
  nodes_.ForEachSorted([&](std::uint32_t nid, std::uint64_t dataBid, std::uint64_t subnodeBid, std::uint32_t parent) {
    std::uint8_t entry[32] = {};
    Put(entry, nid, 8);
    Put(entry + 8, dataBid, 8);
    Put(entry + 16, subnodeBid, 8);
    Put(entry + 24, parent, 4);
    AddIndexEntry(nodeIndex, 0, nid, entry);
  });
  // The order from here matters: index pages take space, so the maps come after both trees, and
  // the header needs the roots, counters and free space that result.
  const PageRef nbt = FinishIndex(nodeIndex);
  IndexBlocks();
  const PageRef bbt = FinishIndex(blockIndex_);

  // Allocation maps: the file ends at a section boundary.
  const std::size_t sections = static_cast<std::size_t>((end_ - kFirstMapOffset + kMapSpan - 1) / kMapSpan);
  EnsureSection(sections - 1);
  const std::uint64_t fileEnd = SectionStart(sections);
  FinishSections();
  const std::uint64_t freeBytes = finalFreeBytes_;
  Resize(fileEnd);

  Bytes header(kHeaderSize, 0);
  header[0] = '!';
  header[1] = 'B';
  header[2] = 'D';
  header[3] = 'N';
  header[8] = 'S';
  header[9] = 'M';
  Put(header, 10, 23, 2);  // Unicode
  Put(header, 12, 19, 2);
  header[14] = 1;
  header[15] = 1;
  // Read after both indexes are written, since their pages use up ids.
  Put(header, 32, nextPageId_, 8);
  Put(header, 40, 1, 4);  // dwUnique
  for (std::size_t t = 0; t < 32; ++t) Put(header, 44 + 4 * t, lastNidIndex_[t].load(), 4);
  Put(header, 184, fileEnd, 8);
  Put(header, 192, SectionStart(sections - 1), 8);
  Put(header, 200, freeBytes, 8);
  Put(header, 208, 0, 8);
  Put(header, 216, nbt.bid, 8);
  Put(header, 224, nbt.offset, 8);
  Put(header, 232, bbt.bid, 8);
  Put(header, 240, bbt.offset, 8);
  header[248] = 0x02;  // allocation maps valid
  std::fill(header.begin() + 256, header.begin() + 512, 0xFF);
  header[512] = 0x80;
  header[513] = static_cast<std::uint8_t>(encoding_);
  Put(header, 516, nextBlockId_, 8);
  // The first checksum covers bytes 8 to 478 and the second 8 to 523, so every field in those
  // ranges must be set before. Neither range includes the checksums themselves.
  Put(header, 4, Crc32(ByteView(header.data() + 8, 471)), 4);
  Put(header, 524, Crc32(ByteView(header.data() + 8, 516)), 4);
  std::copy(header.begin(), header.end(), Stage(0, header.size()));
  Drain();

  // Synced and named: complete, or complete with what came before a failure.
  const std::string name = failure_ ? IncompletePath(path_) : path_;
  try {
    file_->Commit(name);
  } catch (const PstFileError& e) {
    if (!failure_) failure_ = e.what(), failureError_ = e.error();
    throw PstFileError(std::string(e.what()) + "; the file is left as " + file_->path(), e.error());
  }
  // Set before the throw below, so after an earlier failure the caller gets an exception although
  // the file is closed and named.
  finished_ = true;
  fileSize_ = fileEnd;
  if (failure_) throw PstFileError(*failure_ + "; what was saved before it is in " + name, failureError_);
}

// Holds at most one block's worth of data. A full buffer is written at once, so there is room at
// the start of each round and the loop always advances.
void StreamWriter::Append(ByteView data) {
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kMaxBlockData - buffer_.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + take);
    data = data.subspan(take);
    size_ += take;
    if (size_ > kMaxStreamSize) throw PstWriteError("a value larger than 4 GiB cannot be stored");
    if (buffer_.size() == kMaxBlockData) {
      AddLeaf({db_.WriteDataBlock(buffer_), static_cast<std::uint32_t>(buffer_.size())});
      buffer_.clear();
    }
  }
}

// Waiting for one more leaf lets a stream of exactly kMaxTreeEntries blocks end as a single
// level-1 tree with no level above it.
void StreamWriter::AddLeaf(LeafRef leaf) {
  // An XBLOCK is written once a block beyond its last comes (as WriteTree
  // groups the leaves).
  if (leaves_.size() == kMaxTreeEntries) {
    if (middle_.size() == kMaxTreeEntries) throw PstWriteError("a value too large for one data tree");
    std::uint64_t total = 0;
    const std::uint64_t bid = db_.WriteTreeLevel(leaves_, 1, &total);
    middle_.push_back({bid, static_cast<std::uint32_t>(total)});
    leaves_.clear();
  }
  leaves_.push_back(leaf);
}

std::uint64_t StreamWriter::Finish() {
  if (!buffer_.empty()) {
    AddLeaf({db_.WriteDataBlock(buffer_), static_cast<std::uint32_t>(buffer_.size())});
    buffer_.clear();
  }
  // Without a finished group at most kMaxTreeEntries leaves remain, and WriteTree handles none,
  // one or many. Otherwise leaves_ holds at least one leaf, because AddLeaf adds one right after
  // emptying it, so the last group is not empty.
  if (middle_.empty()) return db_.WriteTree(leaves_);
  std::uint64_t total = 0;
  const std::uint64_t bid = db_.WriteTreeLevel(leaves_, 1, &total);
  middle_.push_back({bid, static_cast<std::uint32_t>(total)});
  leaves_.clear();
  return db_.WriteTreeLevel(middle_, 2, &total);
}

}  // namespace kestrova::pstwriter
