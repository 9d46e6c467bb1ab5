#include "pstwriter/ndb.h"

#include <algorithm>
#include <bit>

#include "pstwriter/checksum.h"
#include "pstwriter/error.h"
#include "pstwriter/output_file.h"

namespace kestrova::pstwriter {
namespace {

constexpr std::uint8_t kPageTypeBbt = 0x80;
constexpr std::uint8_t kPageTypeNbt = 0x81;
constexpr std::uint8_t kPageTypeFMap = 0x82;
constexpr std::uint8_t kPageTypePMap = 0x83;
constexpr std::uint8_t kPageTypeAMap = 0x84;
constexpr std::size_t kPageEntryArea = 488;
constexpr std::size_t kHeaderSize = 564;
constexpr std::uint64_t kMaxStreamSize = 0xFFFFFFFFull;

void Put(std::uint8_t* p, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Put(Bytes& out, std::size_t offset, std::uint64_t value, unsigned width) { Put(out.data() + offset, value, width); }

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

std::uint64_t SectionStart(std::size_t section) { return kFirstMapOffset + section * kMapSpan; }
bool HasPMap(std::size_t section) { return section % 8 == 0; }
// Free-space maps of sections beyond what the header's own map covers.
bool HasFMap(std::size_t section) { return section >= 128 && (section - 128) % 496 == 0; }
std::uint64_t MapPagesSize(std::size_t section) {
  return kPageSize * (1 + (HasPMap(section) ? 1 : 0) + (HasFMap(section) ? 1 : 0));
}

void SealMapPage(Bytes& page, std::uint8_t ptype, std::uint64_t offset) {
  page[496] = ptype;
  page[497] = ptype;
  Put(page, 498, 0, 2);
  Put(page, 500, Crc32(ByteView(page.data(), 496)), 4);
  Put(page, 504, offset, 8);
}

}  // namespace

NodeDatabase::NodeDatabase(const std::string& path, Encoding encoding)
    : path_(path), file_(OpenOutputFile(path)), encoding_(encoding) {
  lastNidIndex_.fill(0x400);
  lastNidIndex_[nid_type::kSearchFolder] = 0x4000;
  lastNidIndex_[nid_type::kNormalMessage] = 0x10000;
  lastNidIndex_[nid_type::kAssocMessage] = 0x8000;
}

NodeDatabase::~NodeDatabase() = default;

void NodeDatabase::CheckOpen() const {
  if (finished_) throw PstWriteError("the PST file is already complete");
}

void NodeDatabase::Failed(const PstWriteError& error, int errorNumber) {
  if (!failure_) {
    failure_ = error.what();
    failureError_ = errorNumber;
  }
  // While closing, a failure is the end of the file.
  if (closing_) throw PstFileError(*failure_ + "; " + file_->path() + " is left incomplete, no valid PST file", failureError_);
  throw PstFileError(*failure_, failureError_);
}

void NodeDatabase::WriteNow(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  if (failure_ && !closing_) throw PstFileError(*failure_, failureError_);
  try {
    file_->WriteAt(offset, data, length);
  } catch (const PstFileError& e) {
    Failed(e, e.error());
  }
}

void NodeDatabase::WritePending() {
  if (pending_.empty()) return;
  struct Clear {
    Bytes& bytes;
    ~Clear() { bytes.clear(); }
  } clear{pending_};
  WriteNow(pendingAt_, pending_.data(), pending_.size());
}

void NodeDatabase::Write(std::uint64_t offset, const Bytes& data) {
  WritePending();
  WriteNow(offset, data.data(), data.size());
}

void NodeDatabase::Resize(std::uint64_t size) {
  WritePending();
  try {
    file_->Resize(size);
  } catch (const PstFileError& e) {
    Failed(e, e.error());
  }
}

void NodeDatabase::RollBack() {
  // Blocks written after the last node belong to no node: they are dropped,
  // with their space in the maps and on the disk.
  pending_.clear();
  blocks_.resize(committedBlocks_);
  const std::size_t keep = static_cast<std::size_t>((committedEnd_ - kFirstMapOffset + kMapSpan - 1) / kMapSpan);
  if (amaps_.size() > keep) amaps_.resize(keep);
  if (keep > 0 && committedEnd_ < SectionStart(keep)) {
    const std::size_t section = keep - 1;
    const std::uint64_t first = (committedEnd_ - SectionStart(section)) / 64;
    for (std::uint64_t s = first; s < 496 * 8; ++s)
      amaps_[section][s / 8] &= static_cast<std::uint8_t>(~(0x80 >> (s % 8)));
  }
  end_ = committedEnd_;
  Resize(end_);
}

void NodeDatabase::BeginClosing() {
  if (closing_) return;
  closing_ = true;
  if (failure_) RollBack();
}

std::uint32_t NodeDatabase::NewNid(std::uint8_t type) {
  if (type >= 32) throw PstWriteError("invalid node type");
  if (lastNidIndex_[type] >= (1u << 27) - 1) throw PstWriteError("no node ids left for this node type");
  return MakeNid(type, ++lastNidIndex_[type]);
}

void NodeDatabase::ReserveNid(std::uint32_t nid) {
  auto& last = lastNidIndex_[NidType(nid)];
  last = std::max(last, NidIndex(nid));
}

void NodeDatabase::EnsureSection(std::size_t section) {
  while (amaps_.size() <= section) {
    const std::size_t n = amaps_.size();
    amaps_.emplace_back();
    amaps_.back().fill(0);
    // The map pages at the head of the section are in use.
    const std::uint64_t slots = MapPagesSize(n) / 64;
    for (std::uint64_t s = 0; s < slots; ++s) amaps_.back()[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
  }
}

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

void NodeDatabase::MarkAllocated(std::uint64_t offset, std::uint64_t size) {
  const std::size_t section = static_cast<std::size_t>((offset - kFirstMapOffset) / kMapSpan);
  auto& bits = amaps_[section];
  const std::uint64_t first = (offset - SectionStart(section)) / 64;
  const std::uint64_t count = RoundUp(size, 64) / 64;
  for (std::uint64_t s = first; s < first + count; ++s) bits[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
}

std::uint64_t NodeDatabase::WriteBlock(ByteView data, bool internal) {
  CheckOpen();
  if (data.size() > kMaxBlockData) throw PstWriteError("block data larger than a block");
  const std::uint64_t total = RoundUp(data.size() + kBlockTrailerSize, 64);
  const std::uint64_t offset = Allocate(total, 64);
  const std::uint64_t bid = nextBlockId_ | (internal ? 2 : 0);
  nextBlockId_ += 4;

  // The block goes after those gathered so far, when it follows them.
  if (failure_ && !closing_) throw PstFileError(*failure_, failureError_);
  if (!pending_.empty() && offset != pendingAt_ + pending_.size()) WritePending();
  if (pending_.empty()) pendingAt_ = offset;
  const std::size_t at = pending_.size();
  pending_.resize(at + total);
  std::uint8_t* block = pending_.data() + at;
  std::copy(data.begin(), data.end(), block);
  std::fill(block + data.size(), block + total, std::uint8_t{0});
  if (!internal && encoding_ == Encoding::Permute) PermuteEncode(block, data.size());
  std::uint8_t* trailer = block + total - kBlockTrailerSize;
  Put(trailer, data.size(), 2);
  Put(trailer + 2, BlockSignature(offset, bid), 2);
  Put(trailer + 4, Crc32(ByteView(block, data.size())), 4);
  Put(trailer + 8, bid, 8);
  blocks_.push_back({bid, offset, static_cast<std::uint16_t>(data.size())});
  if (pending_.size() >= kPendingLimit) WritePending();
  return bid;
}

std::uint64_t NodeDatabase::WriteDataBlock(ByteView data) { return WriteBlock(data, false); }

std::uint64_t NodeDatabase::WriteStream(ByteView data) {
  StreamWriter writer(*this);
  writer.Append(data);
  return writer.Finish();
}

std::uint64_t NodeDatabase::WriteBlocks(const std::vector<Bytes>& payloads) {
  std::vector<LeafRef> leaves;
  leaves.reserve(payloads.size());
  for (const Bytes& payload : payloads)
    leaves.push_back({WriteDataBlock(payload), static_cast<std::uint32_t>(payload.size())});
  return WriteTree(leaves);
}

std::uint64_t NodeDatabase::WriteTreeLevel(const std::vector<LeafRef>& children, std::uint8_t level,
                                           std::uint64_t* total) {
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
  return WriteBlock(block, true);
}

std::uint64_t NodeDatabase::WriteTree(const std::vector<LeafRef>& leaves) {
  if (leaves.empty()) return 0;
  if (leaves.size() == 1) return leaves.front().bid;
  std::uint64_t total = 0;
  if (leaves.size() <= kMaxTreeEntries) return WriteTreeLevel(leaves, 1, &total);
  if (leaves.size() > kMaxTreeEntries * kMaxTreeEntries) throw PstWriteError("a value too large for one data tree");
  std::vector<LeafRef> middle;
  for (std::size_t first = 0; first < leaves.size(); first += kMaxTreeEntries) {
    const std::size_t count = std::min(kMaxTreeEntries, leaves.size() - first);
    std::vector<LeafRef> part(leaves.begin() + first, leaves.begin() + first + count);
    const std::uint64_t bid = WriteTreeLevel(part, 1, &total);
    middle.push_back({bid, static_cast<std::uint32_t>(total)});
  }
  return WriteTreeLevel(middle, 2, &total);
}

std::uint64_t NodeDatabase::WriteSubnodes(std::vector<SubnodeEntry> entries) {
  if (entries.empty()) return 0;
  std::sort(entries.begin(), entries.end(), [](const SubnodeEntry& a, const SubnodeEntry& b) { return a.nid < b.nid; });
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].nid == entries[i - 1].nid) throw PstWriteError("duplicate subnode id");

  struct Leaf {
    std::uint32_t firstNid;
    std::uint64_t bid;
  };
  std::vector<Leaf> leaves;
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
    leaves.push_back({entries[first].nid, WriteBlock(block, true)});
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
  return WriteBlock(block, true);
}

void NodeDatabase::AddNode(std::uint32_t nid, std::uint64_t dataBid, std::uint64_t subnodeBid, std::uint32_t parentNid) {
  CheckOpen();
  if (nodes_.count(nid)) throw PstWriteError("node written twice");
  WritePending();  // a node counts once what it is made of is written
  nodes_.emplace(nid, NodeRecord{dataBid, subnodeBid, parentNid});
  ReserveNid(nid);
  committedEnd_ = end_;
  committedBlocks_ = blocks_.size();
}

NodeDatabase::PageRef NodeDatabase::WritePage(std::uint8_t ptype, std::uint8_t level, std::uint8_t cbEnt,
                                              const std::vector<Bytes>& entries, std::size_t first,
                                              std::size_t count) {
  Bytes page(kPageSize, 0);
  for (std::size_t i = 0; i < count; ++i)
    std::copy(entries[first + i].begin(), entries[first + i].end(), page.begin() + i * cbEnt);
  page[488] = static_cast<std::uint8_t>(count);
  page[489] = static_cast<std::uint8_t>(kPageEntryArea / cbEnt);
  page[490] = cbEnt;
  page[491] = level;
  const std::uint64_t offset = Allocate(kPageSize, kPageSize);
  const std::uint64_t bid = nextPageId_++;
  page[496] = ptype;
  page[497] = ptype;
  Put(page, 498, BlockSignature(offset, bid), 2);
  Put(page, 500, Crc32(ByteView(page.data(), 496)), 4);
  Put(page, 504, bid, 8);
  Write(offset, page);
  return {0, bid, offset};
}

NodeDatabase::PageRef NodeDatabase::WriteBTree(std::uint8_t ptype, std::uint8_t cbEnt, const std::vector<Bytes>& entries,
                                               const std::vector<std::uint64_t>& keys) {
  std::vector<Bytes> level = entries;
  std::vector<std::uint64_t> levelKeys = keys;
  std::uint8_t depth = 0;
  std::uint8_t entrySize = cbEnt;
  for (;;) {
    const std::size_t perPage = kPageEntryArea / entrySize;
    std::vector<PageRef> pages;
    if (level.empty()) {
      pages.push_back(WritePage(ptype, depth, entrySize, level, 0, 0));
    }
    for (std::size_t first = 0; first < level.size(); first += perPage) {
      const std::size_t count = std::min(perPage, level.size() - first);
      PageRef ref = WritePage(ptype, depth, entrySize, level, first, count);
      ref.key = levelKeys[first];
      pages.push_back(ref);
    }
    if (pages.size() == 1) return pages.front();
    if (++depth > 8) throw PstWriteError("index too deep");
    level.clear();
    levelKeys.clear();
    for (const PageRef& p : pages) {
      Bytes e(24, 0);
      Put(e, 0, p.key, 8);
      Put(e, 8, p.bid, 8);
      Put(e, 16, p.offset, 8);
      level.push_back(std::move(e));
      levelKeys.push_back(p.key);
    }
    entrySize = 24;
  }
}

void NodeDatabase::Finish() {
  CheckOpen();
  BeginClosing();
  // Node index.
  std::vector<Bytes> nodeEntries;
  std::vector<std::uint64_t> nodeKeys;
  nodeEntries.reserve(nodes_.size());
  for (const auto& [nid, node] : nodes_) {
    Bytes e(32, 0);
    Put(e, 0, nid, 8);
    Put(e, 8, node.dataBid, 8);
    Put(e, 16, node.subnodeBid, 8);
    Put(e, 24, node.parentNid, 4);
    nodeEntries.push_back(std::move(e));
    nodeKeys.push_back(nid);
  }
  const PageRef nbt = WriteBTree(kPageTypeNbt, 32, nodeEntries, nodeKeys);
  nodeEntries.clear();

  // Block index (blocks were numbered in the order written, so it is sorted).
  std::vector<Bytes> blockEntries;
  std::vector<std::uint64_t> blockKeys;
  blockEntries.reserve(blocks_.size());
  for (const BlockEntry& b : blocks_) {
    Bytes e(24, 0);
    Put(e, 0, b.bid, 8);
    Put(e, 8, b.offset, 8);
    Put(e, 16, b.size, 2);
    Put(e, 18, 2, 2);  // the index entry and the one reference to the block
    blockEntries.push_back(std::move(e));
    blockKeys.push_back(b.bid);
  }
  const PageRef bbt = WriteBTree(kPageTypeBbt, 24, blockEntries, blockKeys);
  blockEntries.clear();

  // Allocation maps: the file ends at a section boundary.
  const std::size_t sections = static_cast<std::size_t>((end_ - kFirstMapOffset + kMapSpan - 1) / kMapSpan);
  EnsureSection(sections - 1);
  std::uint64_t freeBytes = 0;
  for (std::size_t n = 0; n < sections; ++n) {
    Bytes page(kPageSize, 0);
    std::copy(amaps_[n].begin(), amaps_[n].end(), page.begin());
    for (std::uint8_t byte : amaps_[n]) freeBytes += 64 * (8 - static_cast<unsigned>(std::popcount(byte)));
    SealMapPage(page, kPageTypeAMap, SectionStart(n));
    Write(SectionStart(n), page);
    std::uint64_t next = SectionStart(n) + kPageSize;
    if (HasPMap(n)) {
      Bytes pmap(kPageSize, 0);
      std::fill(pmap.begin(), pmap.begin() + 496, 0xFF);
      SealMapPage(pmap, kPageTypePMap, next);
      Write(next, pmap);
      next += kPageSize;
    }
    if (HasFMap(n)) {
      Bytes fmap(kPageSize, 0);
      SealMapPage(fmap, kPageTypeFMap, next);
      Write(next, fmap);
    }
  }
  const std::uint64_t fileEnd = SectionStart(sections);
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
  Put(header, 32, nextPageId_, 8);
  Put(header, 40, 1, 4);  // dwUnique
  for (std::size_t t = 0; t < 32; ++t) Put(header, 44 + 4 * t, lastNidIndex_[t], 4);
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
  Put(header, 4, Crc32(ByteView(header.data() + 8, 471)), 4);
  Put(header, 524, Crc32(ByteView(header.data() + 8, 516)), 4);
  Write(0, header);

  // Synced and named: complete, or complete with what came before a failure.
  const std::string name = failure_ ? IncompletePath(path_) : path_;
  try {
    file_->Commit(name);
  } catch (const PstFileError& e) {
    if (!failure_) failure_ = e.what(), failureError_ = e.error();
    throw PstFileError(std::string(e.what()) + "; the file is left as " + file_->path(), e.error());
  }
  finished_ = true;
  fileSize_ = fileEnd;
  if (failure_) throw PstFileError(*failure_ + "; what was saved before it is in " + name, failureError_);
}

void StreamWriter::Append(ByteView data) {
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kMaxBlockData - buffer_.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + take);
    data = data.subspan(take);
    size_ += take;
    if (size_ > kMaxStreamSize) throw PstWriteError("a value larger than 4 GiB cannot be stored");
    if (buffer_.size() == kMaxBlockData) {
      leaves_.push_back({db_.WriteDataBlock(buffer_), static_cast<std::uint32_t>(buffer_.size())});
      buffer_.clear();
    }
  }
}

std::uint64_t StreamWriter::Finish() {
  if (!buffer_.empty()) {
    leaves_.push_back({db_.WriteDataBlock(buffer_), static_cast<std::uint32_t>(buffer_.size())});
    buffer_.clear();
  }
  return db_.WriteTree(leaves_);
}

}  // namespace kestrova::pstwriter
