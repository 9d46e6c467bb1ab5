// The on-disk vocabulary of PST and OST files, in one place for the reader,
// the writer and the check: the formats and where their structures lie, the
// types of nodes, pages and blocks, the nodes every store has, and the
// signature of a page or block. Definitions only: reading, writing and
// checking stay with each of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova {

// ANSI (version 14/15, 32-bit ids and offsets), Unicode (version 23, 64-bit),
// and Unicode with 4 KiB pages (version 36, compressed blocks).
enum class PstFormat { Unknown, Ansi, Unicode, Unicode4K };

namespace format {

// Node types: the low five bits of a node id.
namespace nid_type {
inline constexpr std::uint8_t kHid = 0x00;
inline constexpr std::uint8_t kInternal = 0x01;
inline constexpr std::uint8_t kNormalFolder = 0x02;
inline constexpr std::uint8_t kSearchFolder = 0x03;
inline constexpr std::uint8_t kNormalMessage = 0x04;
inline constexpr std::uint8_t kAttachment = 0x05;
inline constexpr std::uint8_t kSearchUpdateQueue = 0x06;
inline constexpr std::uint8_t kSearchCriteria = 0x07;
inline constexpr std::uint8_t kAssocMessage = 0x08;
inline constexpr std::uint8_t kHierarchyTable = 0x0D;
inline constexpr std::uint8_t kContentsTable = 0x0E;
inline constexpr std::uint8_t kAssocContentsTable = 0x0F;
inline constexpr std::uint8_t kSearchContentsTable = 0x10;
inline constexpr std::uint8_t kAttachmentTable = 0x11;
inline constexpr std::uint8_t kRecipientTable = 0x12;
inline constexpr std::uint8_t kLtp = 0x1F;
}  // namespace nid_type

constexpr std::uint32_t MakeNid(std::uint8_t type, std::uint32_t index) { return (index << 5) | type; }
constexpr std::uint8_t NidType(std::uint32_t nid) { return nid & 0x1F; }
constexpr std::uint32_t NidIndex(std::uint32_t nid) { return nid >> 5; }
constexpr bool IsFolderNid(std::uint32_t nid) {
  return NidType(nid) == nid_type::kNormalFolder || NidType(nid) == nid_type::kSearchFolder;
}
constexpr bool IsMessageNid(std::uint32_t nid) { return NidType(nid) == nid_type::kNormalMessage; }
constexpr bool IsAssociatedNid(std::uint32_t nid) { return NidType(nid) == nid_type::kAssocMessage; }

// Nodes every store has, and the subnodes of a message.
namespace nid {
inline constexpr std::uint32_t kMessageStore = 0x21;
inline constexpr std::uint32_t kNameToIdMap = 0x61;
inline constexpr std::uint32_t kRootFolder = 0x122;
inline constexpr std::uint32_t kSearchManagementQueue = 0x1E1;
inline constexpr std::uint32_t kSearchActivityList = 0x201;
inline constexpr std::uint32_t kIpmSubtree = 0x8022;  // the usual top of the folder hierarchy
inline constexpr std::uint32_t kAttachmentTable = 0x671;
inline constexpr std::uint32_t kRecipientTable = 0x692;
}  // namespace nid

// Page types (ptype of a page trailer).
namespace page_type {
inline constexpr std::uint8_t kBlockIndex = 0x80;
inline constexpr std::uint8_t kNodeIndex = 0x81;
inline constexpr std::uint8_t kFreeMap = 0x82;
inline constexpr std::uint8_t kAllocationPageMap = 0x83;
inline constexpr std::uint8_t kAllocationMap = 0x84;
inline constexpr std::uint8_t kFreePageMap = 0x85;
inline constexpr std::uint8_t kDensityList = 0x86;
}  // namespace page_type

// Internal blocks (the block id's second bit set): their first byte.
namespace block_type {
inline constexpr std::uint8_t kDataTree = 0x01;  // XBLOCK, XXBLOCK
inline constexpr std::uint8_t kSubnodeTree = 0x02;  // SLBLOCK, SIBLOCK
}  // namespace block_type

// Where the structures of one format lie (byte offsets and sizes).
struct Layout {
  PstFormat kind;
  const char* name;
  std::size_t headerSize;
  unsigned idWidth;  // block ids and file offsets in index entries and data trees
  // Header fields.
  std::size_t nextPageIdAt, nextBlockIdAt, nidCountersAt, rootAt, sentinelAt, cryptAt;
  // Index pages.
  std::size_t page;
  std::size_t entryArea;  // bytes of a page that hold entries
  unsigned countWidth;    // cEnt and cEntMax: one byte, or two in 4 KiB pages
  std::size_t countAt, maxAt, entrySizeAt, levelAt, padAt, padSize;
  std::size_t trailerAt, pageSigAt, pageCrcAt, pageIdAt;  // the page trailer (CRC over the bytes before trailerAt)
  unsigned btEntry, nodeLeafEntry, blockLeafEntry;
  std::size_t refCountAt;  // in a block index leaf entry
  bool inflatedSizes;      // block index entries and trailers carry the size before compression
  // Blocks.
  std::size_t blockTrailer, blockCrcAt, blockIdAt;
  std::uint64_t blockAlign, maxBlock;
  std::size_t maxBlockData;  // data bytes of a full block
  // Allocation maps.
  std::uint64_t firstMap, sectionSize, slot;
  std::size_t mapBitsAt, mapBytes;
  bool pageMaps;  // a page map after every eighth allocation map, free maps further on
  // Lists, tables and properties.
  unsigned hidIndexBits;  // 11, or 14 in 4 KiB pages
  unsigned rowIndexData;  // bytes of a row number in a table's row index
  std::size_t subnodeHeader, subnodeLeafEntry, subnodeIndexEntry;
};

inline constexpr Layout kAnsiLayout{PstFormat::Ansi, "ANSI", 512, 4, 28, 24, 36, 164, 460, 461,
                                    512, 496, 1, 496, 497, 498, 499, 0, 0, 500, 502, 508, 504, 12, 16, 12, 10, false,
                                    12, 8, 4, 64, 8192, 8180,
                                    0x4400, 0x3E000, 64, 4, 496, true,
                                    11, 2, 4, 12, 8};
inline constexpr Layout kUnicodeLayout{PstFormat::Unicode, "Unicode", 564, 8, 32, 516, 44, 180, 512, 513,
                                       512, 488, 1, 488, 489, 490, 491, 492, 4, 496, 498, 500, 504, 24, 32, 24, 18, false,
                                       16, 4, 8, 64, 8192, 8176,
                                       0x4400, 0x3E000, 64, 0, 496, true,
                                       11, 4, 8, 24, 16};
inline constexpr Layout kUnicode4KLayout{PstFormat::Unicode4K, "Unicode 4 KiB-page", 564, 8, 32, 516, 44, 180, 512, 513,
                                         4096, 4056, 2, 4056, 4058, 4060, 4061, 4062, 10, 4072, 4074, 4076, 4080, 24, 32, 24,
                                         20, true,
                                         24, 4, 8, 512, 65536, 65512,
                                         0x22000, 0xFE8000, 512, 0, 4072, false,
                                         14, 4, 8, 24, 16};

// The layout of a format (Unicode's for an unknown one).
constexpr const Layout& LayoutOf(PstFormat format) {
  return format == PstFormat::Ansi ? kAnsiLayout : format == PstFormat::Unicode4K ? kUnicode4KLayout : kUnicodeLayout;
}

// The signature of a page or block: from its file offset and its id.
constexpr std::uint16_t Signature(std::uint64_t offset, std::uint64_t id) {
  const std::uint64_t x = offset ^ id;
  return static_cast<std::uint16_t>(((x >> 16) ^ x) & 0xFFFF);
}

// The largest item of a heap (a larger value goes into a subnode).
inline constexpr std::size_t kMaxHeapItem = 3580;

}  // namespace format
}  // namespace kestrova
