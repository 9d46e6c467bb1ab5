/*
 * Checks the structure of a PST file, on disk or in memory, against the format's rules and
 * collects a list of problems without changing the input. The header comes first because it picks
 * the layout and names the roots of the two index trees, whose walks then fill the block and node
 * maps. Blocks are verified next and marked sound or not, since their data is handed out only when
 * sound. The node pass follows data streams, subnodes and heaps, counting references and saving
 * facts about the store and its folders. The last passes compare those counts with the index, the
 * space in use with the allocation maps, and the saved facts with the folder tree. A broken part
 * is usually reported and skipped, so the rest is still checked.
 */
#include "check/pst_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "format/format.h"
#include "reader/pst.h"

namespace kestrova::check {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxHeapItem = format::kMaxHeapItem;
// Le reads the two signature bytes in little-endian order, so the letter stored first, 'S' (0x53),
// is the low byte of the number.
constexpr std::uint64_t kPersonalClient = 0x4D53;  // "SM"
constexpr std::uint64_t kOfflineClient = 0x4F53;   // "SO"
// Bounds the recursion in both index trees and in B-trees on the heap, so damaged level bytes or
// links cannot drive it arbitrarily deep.
constexpr int kMaxTreeLevels = 8;
constexpr int kMaxSubnodeDepth = 32;  // attachments of embedded messages nest two levels each

using Format = format::Layout;
constexpr const Format& kAnsi = format::kAnsiLayout;
constexpr const Format& kUnicode = format::kUnicodeLayout;
constexpr const Format& kUnicode4K = format::kUnicode4KLayout;

// The file's CRC-32 (reflected polynomial 0xEDB88320, no inversion), worked
// out here bit by bit from its definition: the check shares no checksum code
// with the writer it checks.
class CrcTable {
 public:
  // Entry n is the checksum of the single byte n, after eight shift steps. For n = 128 the set bit
  // moves down seven times to 1, and the eighth step turns it into 0xEDB88320.
  CrcTable() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table_[n] = c;
    }
  }
  // The register starts at 0 and is not inverted at the end, so an empty range has checksum 0 and
  // leading zero bytes leave the register at 0.
  std::uint32_t operator()(const std::uint8_t* data, std::size_t length) const {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) crc = table_[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
  }

 private:
  std::uint32_t table_[256];
};

// Reads a little-endian number, so the bytes 21 42 44 4E give 0x4E444221. Bytes past the end of
// the buffer count as zero instead of being read, so callers that must tell a short buffer from a
// real zero check the size themselves.
std::uint64_t Le(const Bytes& b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width && at + i < b.size(); ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// The longest result is "0x" with 16 digits and the terminating null, 19 characters, which fits
// the buffer.
std::string Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// The table is built at the first call and shared afterwards. Unlike Le, this does not test the
// range: the caller must already know that `at + length` lies inside the buffer.
std::uint32_t Crc(const Bytes& b, std::size_t at, std::size_t length) {
  static const CrcTable crc;
  return crc(b.data() + at, length);
}

// Rounds up to a multiple of `unit`, which must not be zero. With a unit of 64, 116 becomes 128
// and 128 stays 128.
std::uint64_t RoundUp(std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Width of a fixed-size property type; 0 for variable-size types, -1 for
// types a stored property never has.
int FixedWidth(std::uint16_t type) {
  switch (type) {
    case 0x0002: return 2;
    case 0x0003: case 0x0004: case 0x000A: return 4;
    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040: return 8;
    case 0x000B: return 1;
    case 0x0048: return 16;
    case 0x000D: case 0x001E: case 0x001F: case 0x00FB: case 0x00FD: case 0x00FE: case 0x0102:
    case 0x1002: case 0x1003: case 0x1004: case 0x1005: case 0x1006: case 0x1007: case 0x1014:
    case 0x101E: case 0x101F: case 0x1040: case 0x1048: case 0x1102: return 0;
    default: return -1;
  }
}
// Element size of the multi-valued types whose elements have a fixed size. The multi-valued texts
// and binaries give 0, because they start with a count and a table of offsets, which CheckValue
// tests separately.
int MultiElementWidth(std::uint16_t type) {
  switch (type) {
    case 0x1002: return 2;
    case 0x1003: case 0x1004: return 4;
    case 0x1005: case 0x1006: case 0x1007: case 0x1014: case 0x1040: return 8;
    case 0x1048: return 16;
    default: return 0;
  }
}

// One entry of the block index, plus what later passes find out. `sound` stays false until
// CheckBlocks has run, and `refs` is complete only after CheckNodes, so the order of the calls in
// Run matters.
struct BlockInfo {
  std::uint64_t bid = 0;
  std::uint64_t ib = 0;
  std::uint16_t cb = 0;
  std::uint32_t inflated = 0;    // data bytes once inflated (== cb unless compressed)
  std::uint16_t cRef = 0;
  std::uint64_t entryOffset = 0;  // where the index entry lies
  std::uint32_t refs = 0;        // references found in nodes, subnodes and trees
  bool sound = false;            // placement, trailer and CRC are right
};

// One leaf entry of the node index. The entry's offset is kept so that a later problem can point
// at the exact field: data id, subnode id and parent follow one, two and three id widths after it.
struct NodeInfo {
  std::uint32_t nid = 0;
  std::uint64_t bidData = 0;
  std::uint64_t bidSub = 0;
  std::uint32_t parent = 0;
  std::uint64_t entryOffset = 0;
};

// One leaf entry of a subnode tree. It has the same data and subnode ids as a node but no parent,
// as it belongs to the node whose tree lists it.
struct SubEntry {
  std::uint32_t nid = 0;
  std::uint64_t bidData = 0;
  std::uint64_t bidSub = 0;
};

// One heap block and its allocations.
struct HeapBlock {
  Bytes data;
  std::uint64_t offset = 0;  // file offset of the block
  // Holds one bound more than there are allocations: allocation k, counted from 1, runs from
  // starts[k - 1] up to, but not including, starts[k].
  std::vector<std::uint16_t> starts;  // rgibAlloc
};

// What the checks of a property or table context learn for the semantic checks.
struct ContextFacts {
  // A tag is present even when its value was not loaded, as for values in subnodes. The key alone
  // shows that the property exists; an empty value does not mean that it is missing.
  std::map<std::uint32_t, Bytes> props;  // tag -> value (inline or from the heap)
  // Row ids in order of row number. Stays empty for a table without a row matrix and when the
  // table check stops early.
  std::vector<std::uint32_t> rowIds;
  bool isTable = false;
};

// Holds the state of one check. Run moves the report out and the maps keep what they gathered, so
// an object serves one run. Bytes in memory are viewed, not copied, and must outlive that run.
class Checker {
 public:
  Checker(const std::string& path, const CheckOptions& options) : options_(options) { report_.path = path; }
  // A file held in memory.
  Checker(std::span<const std::uint8_t> bytes, const CheckOptions& options) : options_(options), memory_(bytes) {
    inMemory_ = true;
  }

  // Each pass uses what the ones before it stored, so their order cannot be changed freely. The
  // report is a member, and returning it without std::move would copy it.
  CheckReport Run() {
    if (inMemory_) {
      size_ = memory_.size();
    } else {
      // A folder, a pipe or a device is named, not read (a pipe would be waited on).
      std::error_code ec;
      // The overload with an error code does not throw. A path that does not exist passes this
      // test and is reported by the failed open below, with the system's reason.
      const auto status = std::filesystem::status(report_.path, ec);
      if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        Add(0, "file", std::filesystem::is_directory(status) ? "cannot open the file: it is a folder"
                                                            : "cannot open the file: it is not a regular file");
        return std::move(report_);
      }
      // Cleared first so that an error left by some earlier call is not given as the reason this
      // open failed.
      errno = 0;
      in_.open(report_.path, std::ios::binary);
      if (!in_) {
        Add(0, "file", std::string("cannot open the file: ") + (errno ? std::strerror(errno) : "unknown error"));
        return std::move(report_);
      }
      in_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(in_.tellg());
    }
    report_.fileSize = size_;
    // Without a recognised header there is no layout and no tree root, so nothing further can be
    // located.
    if (!CheckHeader()) return std::move(report_);
    // The root may have any level (-1) and has no key range. Pages below it must fit the level and
    // the range their parent gives them.
    WalkTree(format::page_type::kNodeIndex, nbtRoot_, nbtRootBid_, -1, 0, std::nullopt, 0, 0);
    WalkTree(format::page_type::kBlockIndex, bbtRoot_, bbtRootBid_, -1, 0, std::nullopt, 0, 0);
    report_.blocks = blocks_.size();
    report_.nodes = nodes_.size();
    CheckBlocks();
    CheckNodes();
    CheckCounters();
    CheckMaps();
    // The semantic checks read facts gathered from heaps. When contents were not read, those facts
    // are absent, so this pass is left out.
    if (!options_.nodeDatabaseOnly && contentsChecked_) CheckMandatory();
    return std::move(report_);
  }

 private:
  // ---- reporting and reading -----------------------------------------------------
  void Add(std::uint64_t offset, const std::string& where, const std::string& what,
           Severity severity = Severity::kError) {
    (severity == Severity::kError ? report_.errors : report_.warnings)++;
    // The totals go up before this limit is tested. With a limit of 100 and 250 errors, the list
    // holds 100 entries while the error count still says 250.
    if (report_.problems.size() >= options_.maxProblems) return;
    report_.problems.push_back({severity, offset, where, what});
  }

  // Returns the whole range or nothing. The length is compared with the space left rather than
  // added to the offset, as that sum could wrap around: in a file of 1000 bytes, 20 bytes at 990
  // fail because only 10 are left.
  Bytes Read(std::uint64_t offset, std::uint64_t length) {
    if (offset > size_ || length > size_ - offset) return {};
    if (inMemory_) return Bytes(memory_.begin() + static_cast<std::ptrdiff_t>(offset),
                                memory_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    Bytes out(length);
    // A short read leaves the stream in a failed state, in which the next seek and read would do
    // nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    if (static_cast<std::uint64_t>(in_.gcount()) != length) return {};
    return out;
  }

  // An id or offset as the format stores it in index entries and trees.
  std::uint64_t Id(const Bytes& b, std::size_t at) const { return Le(b, at, f_->idWidth); }

  // ---- header --------------------------------------------------------------------
  bool CheckHeader() {
    // The version at offset 10 decides how large the header is, so these twelve bytes are read
    // before the size of the rest is known.
    const Bytes start = Read(0, 12);
    if (start.empty()) {
      Add(0, "header", "the file is shorter than a header (" + std::to_string(size_) + " bytes)");
      return false;
    }
    if (Le(start, 0, 4) != 0x4E444221) {
      Add(0, "header", "no PST signature (!BDN)");
      return false;
    }
    const std::uint64_t version = Le(start, 10, 2);
    if (version == 14 || version == 15) {
      f_ = &kAnsi;
    } else if (version == 23) {
      f_ = &kUnicode;
    } else if (version == 36 || version == 37) {
      f_ = &kUnicode4K;
    } else if (version >= 16 && version <= 35) {
      // Third-party writers put other values on the Unicode layout.
      f_ = &kUnicode;
      // Only a warning is added, and the check goes on with the Unicode layout chosen just before.
      Add(10, "header", "version " + std::to_string(version) + " is not one Outlook writes; checked as a Unicode file",
          Severity::kWarning);
    } else {
      // An unknown version is recorded as not checked, not as an error: the file may be intact,
      // but there is no layout to read it with.
      report_.notChecked = "version " + std::to_string(version) + " is no known PST format";
      return false;
    }
    report_.format = f_->name;
    const Bytes h = Read(0, f_->headerSize);
    if (h.empty()) {
      Add(0, "header", "the file is shorter than a header (" + std::to_string(size_) + " bytes)");
      return false;
    }
    client_ = Le(h, 8, 2);
    if (client_ != kPersonalClient && client_ != kOfflineClient) Add(8, "header", "unknown client signature " + Hex(client_));
    // Covers the 471 bytes at offsets 8 to 478. The longer checksum below covers 8 to 523 and sits
    // right behind them at 524; it is tested only for layouts other than ANSI.
    if (Le(h, 4, 4) != Crc(h, 8, 471)) Add(4, "header", "partial header CRC does not match");
    if (f_->kind != PstFormat::Ansi && Le(h, 524, 4) != Crc(h, 8, 516)) Add(524, "header", "full header CRC does not match");
    if (h[f_->sentinelAt] != 0x80)
      Add(f_->sentinelAt, "header", "sentinel byte is " + Hex(h[f_->sentinelAt]) + ", not 0x80");
    crypt_ = h[f_->cryptAt];
    if (crypt_ > 2) {
      // Blocks encoded with a key of the system that wrote them: only the
      // node database can be checked.
      report_.notChecked = "data encoded with method " + Hex(crypt_) + ", which cannot be decoded";
      // Internal blocks are not encoded, so streams, subnodes and reference counts are still
      // followed. CheckNodeTree stops before it would need the contents of data blocks.
      contentsChecked_ = false;
    }
    nextPageId_ = Id(h, f_->nextPageIdAt);
    nextBlockId_ = Id(h, f_->nextBlockIdAt);
    // One counter for each value of the low five bits of a node id, which are its type. CheckNodes
    // compares the rest of the id with it.
    for (int t = 0; t < 32; ++t) nidCounters_[t] = static_cast<std::uint32_t>(Le(h, f_->nidCountersAt + 4 * t, 4));
    // The root record is a row of ids after its first four bytes. With 8-byte ids, the end of file
    // lies at root + 4, the last map at + 12, the free space at + 20, the node tree at + 36 and +
    // 44, the block tree at + 52 and + 60, and the validity byte at + 68. The id at + 28 is not
    // used here.
    const std::size_t w = f_->idWidth, root = f_->rootAt;
    eof_ = Id(h, root + 4);
    amapLast_ = Id(h, root + 4 + w);
    amapFree_ = Id(h, root + 4 + 2 * w);
    nbtRootBid_ = Id(h, root + 4 + 4 * w);
    nbtRoot_ = Id(h, root + 4 + 5 * w);
    bbtRootBid_ = Id(h, root + 4 + 6 * w);
    bbtRoot_ = Id(h, root + 4 + 7 * w);
    const std::size_t validAt = root + 4 + 8 * w;
    amapValid_ = h[validAt];
    // The check continues with the real size for reading, but CheckMaps gives up on such a file,
    // because its sections are counted from the header's figure.
    if (eof_ != size_) Add(root + 4, "header", "end of file " + Hex(eof_) + " but the file has " + Hex(size_) + " bytes");
    const std::uint64_t sections = Sections();
    if (eof_ <= f_->firstMap) {
      Add(root + 4, "header", "end of file " + Hex(eof_) + " before the first allocation map");
    } else if ((eof_ - f_->firstMap) % f_->sectionSize != 0) {
      // Small ANSI files written by Outlook end inside their only section.
      Add(root + 4, "header", "end of file " + Hex(eof_) + " is not on an allocation-map section boundary",
          Severity::kWarning);
    }
    // Each section starts with its allocation map, so in a file of three sections the last map
    // lies two section sizes after the first.
    if (sections > 0 && amapLast_ != f_->firstMap + (sections - 1) * f_->sectionSize)
      Add(root + 4 + w, "header",
          "last allocation map at " + Hex(amapLast_) + ", expected " + Hex(f_->firstMap + (sections - 1) * f_->sectionSize));
    if (amapValid_ == 0) Add(validAt, "header", "allocation maps are marked invalid", Severity::kWarning);
    else if (amapValid_ > 2) Add(validAt, "header", "unknown allocation-map validity " + Hex(amapValid_));
    return true;
  }

  // Allocation-map sections up to the end of file the header names.
  std::uint64_t Sections() const {
    // Returning early keeps the unsigned subtraction below from wrapping. The division rounds up,
    // so a file that ends half way through its second section has two.
    if (eof_ <= f_->firstMap) return 0;
    return (eof_ - f_->firstMap + f_->sectionSize - 1) / f_->sectionSize;
  }

  // ---- index B-trees -------------------------------------------------------------
  void WalkTree(std::uint8_t ptype, std::uint64_t ib, std::uint64_t bid, int expectLevel, std::uint64_t lowKey,
                std::optional<std::uint64_t> highKey, int depth, std::uint64_t refOffset) {
    // Checks one page and, below it, its whole subtree. `lowKey` is the key the parent holds for
    // this page and `highKey` the first key that belongs to the next one, absent when there is no
    // upper limit. `refOffset` is where the reference to the page lies, so a bad page offset is
    // reported at the entry that holds it.
    const std::string where = ptype == format::page_type::kNodeIndex ? "NBT page" : "BBT page";
    const Format& f = *f_;
    if (depth > kMaxTreeLevels) {
      Add(ib, where, "index deeper than " + std::to_string(kMaxTreeLevels) + " levels");
      return;
    }
    // Past this test a whole page can be read at `ib`, and the fixed offsets below are used
    // without testing the size again. Comparing `ib` with the size first keeps the subtraction
    // from wrapping.
    if (ib % f.page != 0 || ib < f.firstMap || ib > size_ || size_ - ib < f.page) {
      Add(refOffset, where, "page offset " + Hex(ib) + " is not a page inside the file");
      return;
    }
    // One set serves both trees. It ends a loop of pages that refer to each other, and it catches
    // a page that two parents share.
    if (!pagesSeen_.insert(ib).second) {
      Add(ib, where, "page reached twice");
      return;
    }
    const Bytes p = Read(ib, f.page);
    // The type is stored twice, and both copies must match the tree being walked. A page of
    // another type is not read further, since its entries would have another form.
    if (p[f.trailerAt] != ptype || p[f.trailerAt + 1] != ptype) {
      Add(ib + f.trailerAt, where,
          "page type " + Hex(p[f.trailerAt]) + "/" + Hex(p[f.trailerAt + 1]) + ", expected " + Hex(ptype));
      return;
    }
    report_.pages++;
    // Recorded for CheckMaps, which later marks this space as used. Pages rejected above are not
    // recorded.
    used_.push_back({ib, f.page, bid, true});
    const std::uint64_t pageId = Id(p, f.pageIdAt);
    if (Le(p, f.pageCrcAt, 4) != Crc(p, 0, f.trailerAt)) Add(ib + f.pageCrcAt, where, "page CRC does not match");
    // The signature is worked out from the page's real offset and the id in its own trailer. The
    // comparison with the parent's id is separate, so a page can pass one and fail the other.
    if (Le(p, f.pageSigAt, 2) != format::Signature(ib, pageId))
      Add(ib + f.pageSigAt, where, "page signature does not match");
    if (pageId != bid) Add(ib + f.pageIdAt, where, "page id " + Hex(pageId) + ", the index names " + Hex(bid));
    if (bid >= nextPageId_) Add(ib + f.pageIdAt, where, "page id " + Hex(bid) + " not below the header's next page id");
    const unsigned cEnt = static_cast<unsigned>(Le(p, f.countAt, f.countWidth));
    const unsigned cEntMax = static_cast<unsigned>(Le(p, f.maxAt, f.countWidth));
    const unsigned cbEnt = p[f.entrySizeAt], level = p[f.levelAt];
    if (level > kMaxTreeLevels) {
      Add(ib + f.levelAt, where, "level " + std::to_string(level) + " is too deep");
      return;
    }
    // A wrong level is reported but the walk continues with the level the page itself states. The
    // depth limit still ends the recursion.
    if (expectLevel >= 0 && static_cast<int>(level) != expectLevel)
      Add(ib + f.levelAt, where, "level " + std::to_string(level) + " below a page of level " + std::to_string(expectLevel + 1));
    // Three entry forms exist: index entries, which both trees share, node leaves and block
    // leaves. The capacity follows from dividing the entry area by the size, with any rest unused.
    const unsigned wantEnt = level > 0 ? f.btEntry : (ptype == format::page_type::kNodeIndex ? f.nodeLeafEntry : f.blockLeafEntry);
    const unsigned wantMax = static_cast<unsigned>(f.entryArea / wantEnt);
    if (cbEnt != wantEnt || cEntMax != wantMax) {
      Add(ib + f.maxAt, where, "entry size " + std::to_string(cbEnt) + " / capacity " + std::to_string(cEntMax) +
                                   ", expected " + std::to_string(wantEnt) + " / " + std::to_string(wantMax));
      return;
    }
    // Keeps the loop below inside the entry area of the page.
    if (cEnt > wantMax) {
      Add(ib + f.countAt, where, std::to_string(cEnt) + " entries, more than fit");
      return;
    }
    // An empty root is accepted, as a tree may have no entries at all, but a parent entry must
    // lead to at least one key.
    if (cEnt == 0 && depth > 0) Add(ib + f.countAt, where, "empty page below the root");
    for (std::size_t i = 0; i < f.padSize; ++i)
      if (p[f.padAt + i] != 0) {
        Add(ib + f.padAt, where, "padding is not zero", Severity::kWarning);
        break;
      }

    const std::size_t w = f.idWidth;
    // The lowest bit of a block id is reserved and ignored in comparisons, so 0x24 and 0x25 are
    // the same key. Node ids are compared in full.
    const std::uint64_t keyMask = ptype == format::page_type::kBlockIndex ? ~std::uint64_t{1} : ~std::uint64_t{0};
    std::uint64_t previous = 0;
    for (unsigned i = 0; i < cEnt; ++i) {
      const std::size_t at = i * cbEnt;
      const std::uint64_t key = Id(p, at) & keyMask;
      if (ptype == format::page_type::kNodeIndex && level == 0 && (key >> 32) != 0)
        Add(ib + at, where, "node id with high bits set", Severity::kWarning);
      if (i == 0 && depth > 0 && key != lowKey)
        Add(ib + at, where, "first key " + Hex(key) + " differs from the parent's key " + Hex(lowKey));
      // Equal keys count as out of order too, so a duplicate inside one page is reported here.
      if (i > 0 && key <= previous) Add(ib + at, where, "keys out of order: " + Hex(key) + " after " + Hex(previous));
      if (key < lowKey && depth > 0) Add(ib + at, where, "key " + Hex(key) + " below the parent's range");
      if (highKey && key >= *highKey) Add(ib + at, where, "key " + Hex(key) + " beyond the parent's range");
      previous = key;
      if (level > 0) {
        // A child's range ends where the next entry begins, and the last child inherits the limit
        // of this page. With keys 10, 20, 30 and an upper limit of 40, the child of 10 may hold 10
        // to 19 and the child of 30 may hold 30 to 39.
        std::optional<std::uint64_t> next = highKey;
        if (i + 1 < cEnt) next = Id(p, at + cbEnt) & keyMask;
        // An index entry holds key, page id and page offset, each one id wide. The entry's own
        // offset goes along for problems found with the reference.
        WalkTree(ptype, Id(p, at + 2 * w), Id(p, at + w), static_cast<int>(level) - 1, key, next, depth + 1, ib + at);
      } else if (ptype == format::page_type::kBlockIndex) {
        BlockInfo b;
        b.bid = Id(p, at);
        b.ib = Id(p, at + w);
        b.cb = static_cast<std::uint16_t>(Le(p, at + 2 * w, 2));
        // Only some layouts store a second size. In the others both sizes are made equal, so
        // BlockData treats the block as not compressed.
        b.inflated = f.inflatedSizes ? static_cast<std::uint32_t>(Le(p, at + 2 * w + 2, 2)) : b.cb;
        b.cRef = static_cast<std::uint16_t>(Le(p, at + f.refCountAt, 2));
        b.entryOffset = ib + at;
        // The first entry for a block is kept when an id appears twice. The reserved bit is left
        // out of the key, as in the lookup by Block.
        if (!blocks_.emplace(b.bid & ~std::uint64_t{1}, b).second) Add(ib + at, where, "block " + Hex(b.bid) + " indexed twice");
      } else {
        NodeInfo n;
        n.nid = static_cast<std::uint32_t>(key);
        n.bidData = Id(p, at + w);
        n.bidSub = Id(p, at + 2 * w);
        n.parent = static_cast<std::uint32_t>(Le(p, at + 3 * w, 4));
        n.entryOffset = ib + at;
        if (!nodes_.emplace(n.nid, n).second) Add(ib + at, where, "node " + Hex(n.nid) + " indexed twice");
      }
    }
  }

  // ---- blocks --------------------------------------------------------------------
  void CheckBlocks() {
    // Decides for each indexed block whether its bytes can be relied on. This has to run before
    // the node pass, because BlockData returns nothing for a block not yet marked sound.
    const Format& f = *f_;
    for (auto& [key, b] : blocks_) {
      const std::string where = "block " + Hex(b.bid);
      if (b.bid & 1) Add(b.entryOffset, where, "reserved bit of the block id is set");
      if (b.bid >= nextBlockId_) Add(b.entryOffset, where, "block id not below the header's next block id");
      // Data, padding and trailer together fill whole units, with the trailer at the very end.
      // With a 16-byte trailer and units of 64, a block of 100 data bytes takes 128, and its
      // trailer starts at 112.
      const std::uint64_t total = RoundUp(b.cb + f.blockTrailer, f.blockAlign);
      if (b.ib % f.blockAlign != 0 || b.ib < f.firstMap || total > f.maxBlock || b.ib > size_ || size_ - b.ib < total) {
        // A block outside the file stays unsound and is not added to the used space, since there
        // is no valid range to mark for it.
        Add(b.entryOffset, where, "placement " + Hex(b.ib) + " size " + std::to_string(b.cb) + " is not a block inside the file");
        continue;
      }
      used_.push_back({b.ib, total, b.bid, false});
      const Bytes raw = Read(b.ib, total);
      const std::size_t t = total - f.blockTrailer;
      bool sound = true;
      if (Le(raw, t, 2) != b.cb) {
        Add(b.ib + t, where, "trailer size " + std::to_string(Le(raw, t, 2)) + ", the index says " + std::to_string(b.cb));
        sound = false;
      }
      if (Le(raw, t + 2, 2) != format::Signature(b.ib, b.bid)) {
        Add(b.ib + t + 2, where, "block signature does not match");
        sound = false;
      }
      // The checksum covers the stored bytes, before any decoding or inflating, and leaves out the
      // padding between data and trailer.
      if (Le(raw, t + f.blockCrcAt, 4) != Crc(raw, 0, b.cb)) {
        Add(b.ib + t + f.blockCrcAt, where, "block CRC does not match");
        sound = false;
      }
      if (Id(raw, t + f.blockIdAt) != b.bid) {
        Add(b.ib + t + f.blockIdAt, where, "trailer names block " + Hex(Id(raw, t + f.blockIdAt)));
        sound = false;
      }
      if (f.inflatedSizes && Le(raw, t + 18, 2) != b.inflated) {
        Add(b.ib + t + 18, where, "trailer's inflated size " + std::to_string(Le(raw, t + 18, 2)) + ", the index says " +
                                      std::to_string(b.inflated));
        sound = false;
      }
      // Set after all the trailer tests, so one pass can list several problems of the same block.
      b.sound = sound;
    }
  }

  // The reserved bit is ignored in the lookup. The pointer stays valid for the whole check,
  // because a std::map does not move its elements and none are removed.
  BlockInfo* Block(std::uint64_t bid) {
    auto it = blocks_.find(bid & ~std::uint64_t{1});
    return it == blocks_.end() ? nullptr : &it->second;
  }

  // The data of a sound block: inflated when it is stored compressed, and
  // decoded when it is a data block. Nothing when it cannot be had (its
  // problem is listed).
  std::optional<Bytes> BlockData(BlockInfo& b) {
    if (!b.sound) return std::nullopt;
    Bytes data = Read(b.ib, b.cb);
    // Bit 1 of a block id marks an internal block, a data tree or subnode tree, and those are
    // stored without encoding. Method 0 means that data blocks are plain too.
    const bool encoded = !(b.bid & 2) && crypt_ != 0 && !data.empty();
    if (b.inflated > b.cb) {
      // Compressed, and for data blocks encoded before or after compressing.
      Bytes out;
      // The block does not say which came first, encoding or compressing. Inflating the stored
      // bytes is tried first; when it fails, the bytes are decoded and inflated once more.
      if (InflateBlock(data, b.inflated, out)) {
        if (encoded) DecodeBlock(out.data(), out.size(), crypt_, b.bid);
        return out;
      }
      if (encoded) {
        DecodeBlock(data.data(), data.size(), crypt_, b.bid);
        if (InflateBlock(data, b.inflated, out)) return out;
      }
      // Marking the block unsound makes later calls return nothing at once, so this problem is
      // listed a single time however often the block is used.
      b.sound = false;
      Add(b.ib, "block " + Hex(b.bid), "compressed data does not inflate to " + std::to_string(b.inflated) + " bytes");
      return std::nullopt;
    }
    if (encoded) DecodeBlock(data.data(), data.size(), crypt_, b.bid);
    return data;
  }

  // Leaves of a node's data stream, after checking its data tree.
  // A block reached again through a shared tree counts one more reference
  // to itself only: what it names was counted at its first visit.
  bool CollectStream(std::uint64_t bid, std::uint64_t refOffset, const std::string& where, std::vector<BlockInfo*>& leaves,
                     bool count, int expectTreeLevel = -1) {
    // Appends the data blocks of the stream in order, so their positions are the block numbers
    // used by heap ids and row numbers. When the result is false the list may be incomplete and
    // must not be used as the whole stream.
    BlockInfo* b = Block(bid);
    if (!b) {
      Add(refOffset, where, "names block " + Hex(bid) + ", which is not in the block index");
      return false;
    }
    // The reference itself is counted even when the block has been expanded before. Only the
    // entries inside it are left out the second time.
    if (count) b->refs++;
    if (!(bid & 2)) {
      // A level of -1 accepts a data block or a tree, as at the top of a stream. Entries of a
      // level 2 tree must be level 1 trees, and entries of a level 1 tree, passed as 0, must be
      // data blocks.
      if (expectTreeLevel > 0) {
        Add(refOffset, where, "data tree level " + std::to_string(expectTreeLevel) + " names the data block " + Hex(bid));
        return false;
      }
      leaves.push_back(b);
      return true;
    }
    const auto data = BlockData(*b);
    if (!data) return false;
    const Bytes& d = *data;
    const std::size_t w = f_->idWidth;
    if (d.size() < 8 || d[0] != 0x01 || (d[1] != 1 && d[1] != 2)) {
      Add(b->ib, where, "block " + Hex(bid) + " is neither a data block nor a data tree");
      return false;
    }
    if (expectTreeLevel >= 0 && d[1] != expectTreeLevel) {
      Add(b->ib + 1, where, "data tree level " + std::to_string(d[1]) + ", expected " + std::to_string(expectTreeLevel));
      return false;
    }
    const std::size_t entries = static_cast<std::size_t>(Le(d, 2, 2));
    // The entries must fill the block exactly after its 8-byte header. With 8-byte ids, three
    // entries make 32 bytes.
    if (8 + w * entries != d.size() || entries == 0) {
      Add(b->ib + 2, where, "data tree of " + std::to_string(entries) + " entries in " + std::to_string(d.size()) + " bytes");
      return false;
    }
    // If two nodes share a tree with leaves A and B, the tree ends with two references, while A
    // and B have one each. Inserting into the set succeeds only at the first counted visit.
    const bool countChildren = count && expanded_.insert(bid & ~std::uint64_t{1}).second;
    // The list may already hold leaves of earlier siblings. Remembering where this tree's own
    // begin keeps them out of its total.
    const std::size_t first = leaves.size();
    for (std::size_t i = 0; i < entries; ++i)
      if (!CollectStream(Id(d, 8 + w * i), b->ib + 8 + w * i, where, leaves, countChildren, d[1] - 1)) return false;
    std::uint64_t total = 0;
    // The total counts bytes after inflating, so compressed blocks add their full size, not the
    // smaller one on disk.
    for (std::size_t i = first; i < leaves.size(); ++i) total += leaves[i]->inflated;
    if (total != Le(d, 4, 4))
      Add(b->ib + 4, where, "data tree total " + std::to_string(Le(d, 4, 4)) + ", its leaves hold " + std::to_string(total));
    return true;
  }

  // `count` says whether the entries found are counted as references
  // (false for a tree already visited through another node).
  bool CollectSubnodes(std::uint64_t bid, std::uint64_t refOffset, const std::string& where, std::vector<SubEntry>& out,
                       bool& count, int expectLevel = -1) {
    // Flattens a subnode tree of one or two levels into `out`, in order of id. A false result
    // means that the list may be incomplete, and later lookups in it then stay silent instead of
    // reporting missing subnodes.
    BlockInfo* b = Block(bid);
    if (!b) {
      Add(refOffset, where, "names subnode block " + Hex(bid) + ", which is not in the block index");
      return false;
    }
    if (count) b->refs++;
    // The parameter is also a result: it turns false when this tree was expanded before.
    // CheckNodeTree passes it on to the subnodes' own blocks, which were counted at that first
    // visit too.
    count = count && expanded_.insert(bid & ~std::uint64_t{1}).second;
    if (!(bid & 2)) {
      Add(refOffset, where, "subnode tree " + Hex(bid) + " is a data block");
      return false;
    }
    const auto data = BlockData(*b);
    if (!data) return false;
    const Bytes& d = *data;
    const Format& f = *f_;
    // Level 0 holds the subnodes and level 1 points to level 0 blocks. Below an index block the
    // expected level is 0, so the nesting ends there.
    if (d.size() < f.subnodeHeader || d[0] != 0x02 || d[1] > 1 || (expectLevel >= 0 && d[1] != expectLevel)) {
      Add(b->ib, where, "block " + Hex(bid) + " is not a subnode block of the expected level");
      return false;
    }
    const std::size_t entries = static_cast<std::size_t>(Le(d, 2, 2));
    const std::size_t width = d[1] == 0 ? f.subnodeLeafEntry : f.subnodeIndexEntry;
    if (entries == 0 || f.subnodeHeader + width * entries != d.size()) {
      Add(b->ib + 2, where, "subnode block of " + std::to_string(entries) + " entries in " + std::to_string(d.size()) + " bytes");
      return false;
    }
    // Only layouts with a header longer than four bytes have this padding.
    if (f.subnodeHeader > 4 && Le(d, 4, 4) != 0) Add(b->ib + 4, where, "subnode block padding is not zero", Severity::kWarning);
    const std::size_t w = f.idWidth;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < entries; ++i) {
      const std::size_t at = f.subnodeHeader + width * i;
      const std::uint64_t nid = Le(d, at, 4);  // the upper half of a 64-bit field is not used
      if (i > 0 && nid <= previous) Add(b->ib + at, where, "subnode ids out of order");
      previous = nid;
      if (d[1] == 0) {
        out.push_back({static_cast<std::uint32_t>(nid), Id(d, at + w), Id(d, at + 2 * w)});
      } else {
        const std::size_t before = out.size();
        // Each child gets its own copy, since the call may clear it. Sharing the variable would
        // stop the counting for the children that follow.
        bool countChild = count;
        if (!CollectSubnodes(Id(d, at + w), b->ib + at + w, where, out, countChild, 0)) return false;
        // An index key must equal the first id in its leaf. The position taken before the call
        // finds that id in the flattened list.
        if (out.size() > before && out[before].nid != nid)
          Add(b->ib + at, where, "subnode index key " + Hex(nid) + " differs from its leaf's first id");
      }
    }
    return true;
  }

  // ---- nodes, heaps and contexts -------------------------------------------------
  void CheckNodes() {
    for (auto& [nid, n] : nodes_) {
      const std::string where = "node " + Hex(nid);
      const std::uint8_t type = nid & 0x1F;
      // A node id is an index above five bits of type: 0x8022 is type 0x02 with index 0x401. Type
      // 0x01 is left out of the comparison with the header's counters.
      if ((nid >> 5) > nidCounters_[type] && type != 0x01)
        Add(n.entryOffset, where, "node index above the header's counter for its type", Severity::kWarning);
      CheckNodeTree(n.nid, n.bidData, n.bidSub, n.entryOffset, where, 0, true);
      if (!options_.nodeDatabaseOnly && (type == 0x02 || type == 0x03 || type == 0x04 || type == 0x08)) {
        // Types 0x02 and 0x03 are folders, 0x04 and 0x08 items; each must name an existing folder
        // as its parent.
        auto parent = nodes_.find(n.parent);
        const std::uint64_t parentAt = n.entryOffset + 3 * f_->idWidth;
        if (parent == nodes_.end()) Add(parentAt, where, "parent " + Hex(n.parent) + " is not a node");
        else if (!format::IsFolderNid(n.parent))
          Add(parentAt, where, "parent " + Hex(n.parent) + " is not a folder");
        // Collects what really lies under each parent, for the comparison with the folder's tables
        // in CheckMandatory. Items of type 0x08 are not collected.
        if (type == 0x02 || type == 0x03) children_[n.parent].insert(nid);
        else if (type == 0x04) messages_[n.parent].insert(nid);
      }
    }
  }

  // Node types whose data must be a heap, so that data of another form is an error. For other
  // types a heap is either recognised by its signature byte or not looked for.
  static bool MustBeHeap(std::uint32_t nid) {
    const std::uint8_t type = nid & 0x1F;
    if (nid == 0x21 || nid == 0x61) return true;
    return (type >= 0x02 && type <= 0x05) || type == 0x08 || (type >= 0x0D && type <= 0x12);
  }

  void CheckNodeTree(std::uint32_t nid, std::uint64_t bidData, std::uint64_t bidSub, std::uint64_t refOffset,
                     const std::string& where, int depth, bool count) {
    // Checks one node, or one subnode by calling itself, from its data stream through its subnodes
    // to the heap inside. For a subnode `refOffset` is still the entry of the outer node, so the
    // text in `where` tells which subnode is meant.
    std::vector<BlockInfo*> leaves;
    bool streamOk = true;
    const std::size_t w = f_->idWidth;
    if (bidData != 0) streamOk = CollectStream(bidData, refOffset + w, where, leaves, count);
    std::vector<SubEntry> subnodes;
    bool subOk = true;
    bool countEntries = count;
    if (bidSub != 0) subOk = CollectSubnodes(bidSub, refOffset + 2 * w, where, subnodes, countEntries);
    if (depth > kMaxSubnodeDepth) {
      Add(refOffset, where, "subnodes nested too deeply");
      return;
    }
    // The pointers refer to elements of `subnodes`, which is not changed from here on. Both live
    // until this call ends, which covers the heap check below.
    std::unordered_map<std::uint32_t, const SubEntry*> subById;
    for (const SubEntry& s : subnodes) subById[s.nid] = &s;
    for (const SubEntry& s : subnodes) {
      const std::string subWhere = where + " subnode " + Hex(s.nid);
      if (s.bidData == 0) Add(refOffset, subWhere, "subnode without data");
      // Subnodes that are values (type 0x1F) are raw streams; the others hold heaps.
      CheckNodeTree(s.nid, s.bidData, s.bidSub, refOffset, subWhere, depth + 1, countEntries);
    }
    // Without a complete list of leaves the heap's block numbers would be wrong, so its contents
    // are not examined.
    if (!streamOk || leaves.empty()) {
      if (!options_.nodeDatabaseOnly && MustBeHeap(nid) && bidData == 0 && depth == 0 && nid != 0x1E1 && nid != 0x201)
        Add(refOffset + w, where, "node has no data");
      return;
    }
    // Value subnodes and queues are raw streams; internal nodes and search
    // criteria hold a heap when their data looks like one.
    const std::uint8_t type = nid & 0x1F;
    if (options_.nodeDatabaseOnly || !contentsChecked_ || (!MustBeHeap(nid) && type != 0x01 && type != 0x07)) return;
    std::vector<HeapBlock> heap;
    // Each data block becomes one heap block, in stream order, because heap ids name blocks by
    // that position.
    for (BlockInfo* leaf : leaves) {
      auto data = BlockData(*leaf);
      if (!data) return;  // the block's own problem is listed already
      heap.push_back({std::move(*data), leaf->ib, {}});
    }
    // A heap starts with a 12-byte header whose third byte is 0xEC. For types that need not hold a
    // heap, data without this byte is accepted as it is.
    const bool looksHeap = heap[0].data.size() >= 12 && heap[0].data[2] == 0xEC;
    if (!looksHeap) {
      if (MustBeHeap(nid)) Add(heap[0].offset, where, "data is not a heap");
      return;
    }
    ContextFacts facts;
    CheckHeap(heap, where, subById, subOk, facts);
    // Only what the store and folder checks use is kept.
    if (depth == 0 && (nid == 0x21 || nid == 0x61 || type == 0x02 || type == 0x0D || type == 0x0E))
      facts_[nid] = std::move(facts);
  }

  // The first block has the full heap header. Block 8 and each 128th after it (136, 264 and so on)
  // carry a 64-byte fill map after the two-byte page map offset, which makes 66; other blocks have
  // just those two bytes.
  static std::size_t HeapHeaderSize(std::size_t index) {
    if (index == 0) return 12;
    if (index >= 8 && (index - 8) % 128 == 0) return 66;
    return 2;
  }

  // The bytes of a heap item, or null with a problem listed.
  const Bytes* Item(std::vector<HeapBlock>& heap, std::uint32_t hid, const std::string& where, Bytes& scratch,
                    std::uint64_t refOffset) {
    // From the lowest bit up, a heap id holds five zero bits, the allocation index and the block
    // number. With 11 index bits, 0x10040 means block 1, allocation 2. Indexes count from 1, so 0
    // names nothing.
    const unsigned bits = f_->hidIndexBits;
    const std::size_t block = hid >> (5 + bits);
    const std::size_t index = (hid >> 5) & ((1u << bits) - 1);
    if ((hid & 0x1F) != 0 || index == 0 || block >= heap.size() || index >= heap[block].starts.size()) {
      Add(refOffset, where, "heap id " + Hex(hid) + " names no allocation");
      return nullptr;
    }
    const HeapBlock& b = heap[block];
    // The result points into the caller's `scratch`, so it is valid until that buffer is changed
    // or goes away. The bounds were put in order by CheckHeap before any item is asked for.
    scratch.assign(b.data.begin() + b.starts[index - 1], b.data.begin() + b.starts[index]);
    return &scratch;
  }

  void CheckHeap(std::vector<HeapBlock>& heap, const std::string& where,
                 const std::unordered_map<std::uint32_t, const SubEntry*>& subnodes, bool subOk, ContextFacts& facts) {
    // Goes through the page maps of all blocks first and reads the contents only when each has
    // passed, because an item in one block may refer to another.
    report_.heaps++;
    for (std::size_t i = 0; i < heap.size(); ++i) {
      HeapBlock& b = heap[i];
      const Bytes& d = b.data;
      const std::size_t header = HeapHeaderSize(i);
      // Each heap block begins with the offset of its page map, which lies behind the allocations.
      // It must leave room for the block's own header and for the map's four fixed bytes.
      const std::size_t ibHnpm = static_cast<std::size_t>(Le(d, 0, 2));
      if (d.size() < header || ibHnpm < header || ibHnpm + 4 > d.size()) {
        Add(b.offset, where, "heap block " + std::to_string(i) + ": page map offset " + std::to_string(ibHnpm) + " outside the block");
        return;
      }
      const std::size_t cAlloc = static_cast<std::size_t>(Le(d, ibHnpm, 2));
      // After those four bytes come the bounds, one more than there are allocations. Three
      // allocations need 4 + 2 * 4 = 12 bytes.
      if (ibHnpm + 4 + 2 * (cAlloc + 1) > d.size()) {
        Add(b.offset + ibHnpm, where, "heap block " + std::to_string(i) + ": page map runs past the block");
        return;
      }
      b.starts.resize(cAlloc + 1);
      for (std::size_t k = 0; k <= cAlloc; ++k) b.starts[k] = static_cast<std::uint16_t>(Le(d, ibHnpm + 4 + 2 * k, 2));
      if (b.starts[0] != header) Add(b.offset + ibHnpm + 4, where, "first allocation does not follow the block header");
      for (std::size_t k = 1; k <= cAlloc; ++k) {
        // Equal neighbours are allowed and mean an empty item. Rising bounds that end before the
        // page map let Item copy a range without testing it again.
        if (b.starts[k] < b.starts[k - 1] || b.starts[k] > ibHnpm) {
          Add(b.offset + ibHnpm + 4 + 2 * k, where, "heap block " + std::to_string(i) + ": allocation bounds out of order");
          b.starts.clear();
          return;
        }
        if (static_cast<std::size_t>(b.starts[k] - b.starts[k - 1]) > kMaxHeapItem) Add(b.offset + b.starts[k - 1], where, "heap item larger than 3580 bytes");
      }
    }
    const Bytes& first = heap[0].data;
    const std::uint8_t client = first[3];
    const std::uint32_t root = static_cast<std::uint32_t>(Le(first, 4, 4));
    // Tells whether the node has the named subnode. When the subnode tree could not be read whole,
    // the answer is false without a problem, as a missing id might just be one that was not
    // reached.
    auto subnodeValue = [&](std::uint32_t hnid, std::uint64_t at) -> bool {
      if (!subOk) return false;
      auto it = subnodes.find(hnid);
      if (it == subnodes.end()) {
        Add(at, where, "value names subnode " + Hex(hnid) + ", which the node does not have");
        return false;
      }
      return true;
    };
    // The client byte in the heap's header says what the heap holds. Property and table contexts
    // are examined further, starting from the item the root id names.
    if (client == 0xBC) {
      CheckPropertyContext(heap, root, where, subnodeValue, facts);
    } else if (client == 0x7C) {
      facts.isTable = true;
      CheckTableContext(heap, root, where, subnodes, subOk, subnodeValue, facts);
    } else if (client == 0xB5 || client == 0x6C || client == 0x8C || client == 0x9C || client == 0xA5 ||
               client == 0xAC || client == 0xCC) {
      // A bare B-tree on the heap, or a client kind Outlook keeps for itself: nothing more to check.
    } else {
      Add(heap[0].offset + 3, where, "heap of unknown client " + Hex(client));
    }
  }

  // Walks a B-tree on the heap; calls `record` for each leaf record in order.
  bool WalkHeapBTree(std::vector<HeapBlock>& heap, std::uint32_t headerHid, std::size_t keySize, std::size_t dataSize,
                     const std::string& where, const std::function<void(const Bytes&, std::size_t)>& record) {
    // The header item has 8 bytes: 0xB5, key size, data size, number of index levels and the id of
    // the root. Both sizes are fixed by the kind of context, so the caller passes the ones it
    // needs.
    Bytes scratch;
    const Bytes* h = Item(heap, headerHid, where, scratch, heap[0].offset);
    if (!h) return false;
    if (h->size() != 8 || (*h)[0] != 0xB5 || (*h)[1] != keySize || (*h)[2] != dataSize) {
      Add(heap[0].offset, where, "B-tree header is not 0xB5 with keys of " + std::to_string(keySize) + " and data of " +
                                     std::to_string(dataSize) + " bytes");
      return false;
    }
    const int levels = (*h)[3];
    const std::uint32_t rootHid = static_cast<std::uint32_t>(Le(*h, 4, 4));
    // No root means an empty tree, which is valid: a table without rows has one.
    if (rootHid == 0) return true;
    // Kept outside the recursion so that the order is checked across leaves and not just inside
    // each one.
    std::optional<std::uint64_t> previous;
    std::function<bool(std::uint32_t, int, std::optional<std::uint64_t>)> walk =
        [&](std::uint32_t hid, int level, std::optional<std::uint64_t> firstKey) -> bool {
      Bytes s;
      const Bytes* items = Item(heap, hid, where, s, heap[0].offset);
      if (!items) return false;
      // An index record is a key and a 4-byte heap id, a leaf record a key and its data. In a
      // property context a leaf record takes 2 + 6 = 8 bytes, so an item of 40 bytes holds five.
      const std::size_t width = keySize + (level > 0 ? 4 : dataSize);
      if (items->empty() || items->size() % width != 0) {
        Add(heap[0].offset, where, "B-tree record array of " + std::to_string(items->size()) + " bytes");
        return false;
      }
      const Bytes copy = *items;
      for (std::size_t at = 0; at < copy.size(); at += width) {
        const std::uint64_t key = Le(copy, at, static_cast<unsigned>(std::min<std::size_t>(keySize, 8)));
        if (at == 0 && firstKey && key != *firstKey) Add(heap[0].offset, where, "B-tree index key differs from its child's first key");
        if (level > 0) {
          if (!walk(static_cast<std::uint32_t>(Le(copy, at + keySize, 4)), level - 1, key)) return false;
        } else {
          if (previous && key <= *previous) Add(heap[0].offset, where, "B-tree keys out of order at " + Hex(key));
          previous = key;
          record(copy, at);
        }
      }
      return true;
    };
    // Tested before the walk starts. The level drops by one at each step, so this also bounds the
    // recursion through items that point back at each other.
    if (levels > kMaxTreeLevels) {
      Add(heap[0].offset, where, "B-tree on the heap with " + std::to_string(levels) + " levels");
      return false;
    }
    return walk(rootHid, levels, std::nullopt);
  }

  void CheckValue(std::vector<HeapBlock>& heap, std::uint16_t type, std::uint32_t hnid, const std::string& where,
                  const std::function<bool(std::uint32_t, std::uint64_t)>& subnodeValue, Bytes* value) {
    // Checks the place and form of one value. `hnid` is the 4-byte cell, which holds either a
    // small value itself, a heap id or a subnode id. `value`, when given, receives the bytes of a
    // heap item.
    const int fixed = FixedWidth(type);
    if (fixed < 0) {
      Add(heap[0].offset, where, "property of unknown type " + Hex(type));
      return;
    }
    // Values of up to four bytes lie in the cell itself and any bits are valid. Property contexts
    // copy them out before this call.
    if (fixed > 0 && fixed <= 4) return;
    // Zero stands for an empty value, which suits types of variable size. A fixed size above four
    // bytes always needs an allocation.
    if (hnid == 0) {
      if (fixed > 4) Add(heap[0].offset, where, "fixed-size value of type " + Hex(type) + " without data");
      return;
    }
    // Heap ids have five zero bits at the bottom, so anything set there marks a subnode id. Just
    // the existence of the subnode is tested; its bytes are not loaded, and `value` stays as it
    // was.
    if ((hnid & 0x1F) != 0) {
      if (fixed > 0) Add(heap[0].offset, where, "fixed-size value of type " + Hex(type) + " in a subnode");
      subnodeValue(hnid, heap[0].offset);
      return;
    }
    Bytes scratch;
    const Bytes* item = Item(heap, hnid, where, scratch, heap[0].offset);
    if (!item) return;
    if (fixed > 4 && item->size() != static_cast<std::size_t>(fixed))
      Add(heap[0].offset, where, "value of type " + Hex(type) + " has " + std::to_string(item->size()) + " bytes");
    if (const int element = MultiElementWidth(type); element > 0 && item->size() % element != 0)
      Add(heap[0].offset, where, "multi-valued " + Hex(type) + " of " + std::to_string(item->size()) + " bytes");
    if (type == 0x101E || type == 0x101F || type == 0x1102) {
      const std::uint64_t count = Le(*item, 0, 4);
      // The count is compared by division, so a huge one cannot overflow. An item of 20 bytes has
      // room for at most (20 - 4) / 4 = 4 offsets.
      if (item->size() < 4 || count > (item->size() - 4) / 4) {
        Add(heap[0].offset, where, "multi-valued " + Hex(type) + " with a count past its data");
      } else {
        // The first element cannot start before the end of the offset table: with two elements
        // that is 4 + 8 = 12. Each offset must be at least the one before it, and equal ones mean
        // an empty element.
        std::uint64_t last = 4 + 4 * count;
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::uint64_t offset = Le(*item, 4 + 4 * i, 4);
          if (offset < last || offset > item->size()) {
            Add(heap[0].offset, where, "multi-valued " + Hex(type) + " with offsets out of order");
            break;
          }
          last = offset;
        }
      }
    }
    // An object value is an 8-byte record whose first four bytes name the subnode with the
    // object's data.
    if (type == 0x000D) {
      if (item->size() != 8) Add(heap[0].offset, where, "object value is not 8 bytes");
      else subnodeValue(static_cast<std::uint32_t>(Le(*item, 0, 4)), heap[0].offset);
    }
    if (value) *value = *item;
  }

  void CheckPropertyContext(std::vector<HeapBlock>& heap, std::uint32_t root, const std::string& where,
                            const std::function<bool(std::uint32_t, std::uint64_t)>& subnodeValue, ContextFacts& facts) {
    // A record is keyed by the 2-byte property id; its data are the type and the 4-byte cell. Id
    // 0x3001 with type 0x001F is stored under the tag 0x3001001F.
    WalkHeapBTree(heap, root, 2, 6, where, [&](const Bytes& r, std::size_t at) {
      const std::uint16_t id = static_cast<std::uint16_t>(Le(r, at, 2));
      const std::uint16_t type = static_cast<std::uint16_t>(Le(r, at + 2, 2));
      const std::uint32_t hnid = static_cast<std::uint32_t>(Le(r, at + 4, 4));
      Bytes value;
      const int fixed = FixedWidth(type);
      if (fixed > 0 && fixed <= 4) value.assign(r.begin() + static_cast<std::ptrdiff_t>(at + 4), r.begin() + static_cast<std::ptrdiff_t>(at + 4 + fixed));
      CheckValue(heap, type, hnid, where + " property " + Hex(std::uint32_t{id} << 16 | type), subnodeValue, &value);
      // Stored even when the value could not be loaded, since some later tests ask only whether
      // the property exists.
      facts.props[std::uint32_t{id} << 16 | type] = std::move(value);
    });
  }

  void CheckTableContext(std::vector<HeapBlock>& heap, std::uint32_t root, const std::string& where,
                         const std::unordered_map<std::uint32_t, const SubEntry*>& subnodes, bool subOk,
                         const std::function<bool(std::uint32_t, std::uint64_t)>& subnodeValue, ContextFacts& facts) {
    // Checks the table from its description inwards: the columns, then the row index, then the row
    // matrix against both. An early return leaves no row ids for the folder checks.
    Bytes scratch;
    const Bytes* infoItem = Item(heap, root, where, scratch, heap[0].offset);
    if (!infoItem) return;
    const Bytes info = *infoItem;
    const std::uint64_t at0 = heap[0].offset;
    if (info.size() < 22 || info[0] != 0x7C) {
      Add(at0, where, "table info is not a 0x7C record");
      return;
    }
    const std::size_t cols = info[1];
    // The description is 22 fixed bytes and 8 for each column, so a table of ten columns needs
    // exactly 102.
    if (info.size() != 22 + 8 * cols) {
      Add(at0, where, "table info of " + std::to_string(info.size()) + " bytes for " + std::to_string(cols) + " columns");
      return;
    }
    // A row has four parts in this order: cells of four bytes or more, cells of two, cells of one,
    // and a bitmap of the cells that exist. Each number is the end of a part. The first holds at
    // least 8 bytes for row id and version, and ten columns need a bitmap of two bytes.
    const std::size_t end4 = Le(info, 2, 2), end2 = Le(info, 4, 2), end1 = Le(info, 6, 2), rowSize = Le(info, 8, 2);
    if (!(8 <= end4 && end4 <= end2 && end2 <= end1 && end1 <= rowSize) || rowSize - end1 != (cols + 7) / 8) {
      Add(at0, where, "row layout bounds out of order");
      return;
    }
    struct Column {
      std::uint32_t tag;
      std::size_t offset, width, bit;
    };
    std::vector<Column> columns;
    std::set<std::size_t> bits;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t at = 22 + 8 * c;
      Column col{static_cast<std::uint32_t>(Le(info, at, 4)), Le(info, at + 4, 2), info[at + 6], info[at + 7]};
      const std::string cw = where + " column " + Hex(col.tag);
      const std::uint16_t type = col.tag & 0xFFFF;
      const int fixed = FixedWidth(type);
      // Types of variable size and the 16-byte type take a 4-byte heap or subnode id in the row.
      // The other fixed types lie in the row at full width, 8-byte values included.
      const std::size_t want = fixed < 0 ? 0 : (fixed == 0 || fixed == 16) ? 4 : static_cast<std::size_t>(fixed);
      if (fixed < 0) Add(at0, cw, "column of unknown type");
      else if (col.width != want) Add(at0, cw, "cell width " + std::to_string(col.width) + ", the type needs " + std::to_string(want));
      // Picks the part of the row that belongs to the cell's width. A 2-byte cell, for example,
      // must lie between end4 and end2.
      const std::size_t lo = col.width >= 4 ? 0 : col.width == 2 ? end4 : end2;
      const std::size_t hi = col.width >= 4 ? end4 : col.width == 2 ? end2 : end1;
      if (col.offset < lo || col.offset + col.width > hi) Add(at0, cw, "cell outside its width's part of the row");
      if (col.bit >= cols || !bits.insert(col.bit).second) Add(at0, cw, "cell-existence bit reused or out of range");
      if (c > 0 && col.tag <= columns.back().tag) Add(at0, cw, "columns out of order");
      spans.push_back({col.offset, col.offset + col.width});
      columns.push_back(col);
    }
    // Sorted by start, the cells need comparing only with the one before them: if no neighbours
    // overlap, no two cells do.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
      if (spans[i].first < spans[i - 1].second) Add(at0, where, "cells overlap in the row");
    // Looks at the first column with the tag and demands the exact place, so a column that is
    // there but lies elsewhere fails as well.
    auto hasColumn = [&](std::uint32_t tag, std::size_t offset, std::size_t bit) {
      for (const Column& c : columns)
        if (c.tag == tag) return c.offset == offset && c.bit == bit && c.width == 4;
      return false;
    };
    if (!hasColumn(0x67F20003, 0, 0) || !hasColumn(0x67F30003, 4, 1))
      Add(at0, where, "row id and row version columns are not at their fixed places");

    // Filled from the index tree and used below in place of the order of the rows in the matrix,
    // which need not follow the ids.
    std::map<std::uint32_t, std::uint32_t> rowIndex;  // row id -> row number
    std::set<std::uint32_t> rowNumbers;
    const unsigned numberWidth = f_->rowIndexData;
    WalkHeapBTree(heap, static_cast<std::uint32_t>(Le(info, 10, 4)), 4, numberWidth, where + " row index",
                  [&](const Bytes& r, std::size_t at) {
                    const auto id = static_cast<std::uint32_t>(Le(r, at, 4));
                    const auto number = static_cast<std::uint32_t>(Le(r, at + 4, numberWidth));
                    rowIndex[id] = number;
                    if (!rowNumbers.insert(number).second) Add(at0, where, "two rows share row number " + std::to_string(number));
                  });
    const std::size_t rows = rowIndex.size();
    // If no number is shared and none reaches the number of rows, the numbers are exactly 0 up to
    // that count less one, and each row of the matrix has one owner.
    for (std::uint32_t n : rowNumbers)
      if (n >= rows) Add(at0, where, "row number " + std::to_string(n) + " beyond the " + std::to_string(rows) + " rows");
    const std::uint32_t hnidRows = static_cast<std::uint32_t>(Le(info, 14, 4));
    if (Le(info, 18, 4) != 0) Add(at0, where, "deprecated index id is not zero", Severity::kWarning);

    // The row matrix: in the heap, or in a subnode with whole rows per block.
    std::vector<Bytes> matrixBlocks;
    // A matrix in the heap is a single block, so all rows count as one block's worth, and the
    // division further down gives block 0.
    std::size_t rowsPerBlock = rows;
    if (hnidRows == 0) {
      if (rows != 0) Add(at0, where, std::to_string(rows) + " rows indexed but no row matrix");
      return;
    }
    // The id follows the same rule as other values: five zero bits mean a heap item, anything else
    // a subnode.
    if ((hnidRows & 0x1F) == 0) {
      Bytes s;
      const Bytes* m = Item(heap, hnidRows, where, s, at0);
      if (!m) return;
      if (m->size() != rows * rowSize) {
        Add(at0, where, "row matrix of " + std::to_string(m->size()) + " bytes for " + std::to_string(rows) + " rows");
        return;
      }
      matrixBlocks.push_back(*m);
    } else {
      if (!subnodeValue(hnidRows, at0) || !subOk) return;
      // The lookup cannot fail, because subnodeValue has just found this id.
      const SubEntry* sub = subnodes.at(hnidRows);
      std::vector<BlockInfo*> leaves;
      // The subnode's stream was collected (and counted) with the node's subnodes; read it without counting again.
      if (!LeavesOf(sub->bidData, leaves)) return;
      // A row never continues in the next block. With 8176 data bytes to a block and rows of 100,
      // each block holds 81 rows and its last 76 bytes are unused.
      rowsPerBlock = f_->maxBlockData / rowSize;
      if (rowsPerBlock == 0) {
        Add(at0, where, "rows larger than a block");
        return;
      }
      std::size_t left = rows;
      for (std::size_t i = 0; i < leaves.size(); ++i) {
        auto data = BlockData(*leaves[i]);
        if (!data) return;
        // The last block may hold fewer rows than fit, so just the rows still missing are required
        // of it.
        const std::size_t here = std::min(left, rowsPerBlock);
        if (data->size() < here * rowSize) {
          Add(leaves[i]->ib, where, "row matrix block too short for its rows");
          return;
        }
        if (i + 1 < leaves.size() && data->size() != f_->maxBlockData)
          Add(leaves[i]->ib, where, "row matrix block before the last is not full", Severity::kWarning);
        left -= here;
        matrixBlocks.push_back(std::move(*data));
      }
      if (left != 0) {
        Add(at0, where, "row matrix holds fewer rows than the row index");
        return;
      }
    }
    std::vector<std::uint32_t> idsInOrder(rows);
    for (const auto& [id, number] : rowIndex) {
      if (number >= rows) continue;
      // With 81 rows to a block, row 200 lies in block 2 as its row 38. The test for zero guards
      // the division when a heap matrix has no rows.
      const Bytes& block = matrixBlocks[rowsPerBlock ? number / rowsPerBlock : 0];
      const std::size_t at = (rowsPerBlock ? number % rowsPerBlock : number) * rowSize;
      const std::string rw = where + " row " + std::to_string(number);
      if (Le(block, at, 4) != id) Add(at0, rw, "row id cell " + Hex(Le(block, at, 4)) + ", the index says " + Hex(id));
      idsInOrder[number] = id;
      for (const Column& c : columns) {
        // Bits count from the highest of each byte, so bit 10 is the mask 0x20 in the second byte
        // of the bitmap. Cells whose bit is clear are not examined, as their bytes mean nothing.
        const bool exists = (block[at + end1 + c.bit / 8] & (0x80 >> (c.bit % 8))) != 0;
        const std::uint16_t type = c.tag & 0xFFFF;
        const int fixed = FixedWidth(type);
        const std::uint64_t cell = Le(block, at + c.offset, static_cast<unsigned>(c.width));
        if (!exists) continue;
        // Only cells that hold an id lead anywhere. The value is not needed, so none is asked for.
        if (fixed == 0 || fixed == 16) CheckValue(heap, type, static_cast<std::uint32_t>(cell), rw + " cell " + Hex(c.tag), subnodeValue, nullptr);
      }
    }
    // Handed over only here, after each row was compared, so that a table left half way gives no
    // partial list.
    facts.rowIds = std::move(idsInOrder);
  }

  // Leaves of a data stream already checked (no counting, no new problems).
  bool LeavesOf(std::uint64_t bid, std::vector<BlockInfo*>& leaves, int depth = 0) {
    // The same walk as CollectStream, for a stream that has already passed it. The deepest valid
    // case is a level 2 tree, a level 1 tree and a data block, which are depths 0, 1 and 2.
    BlockInfo* b = Block(bid);
    if (!b || depth > 2) return false;
    if (!(bid & 2)) {
      leaves.push_back(b);
      return true;
    }
    const auto d = BlockData(*b);
    if (!d || d->size() < 8 || (*d)[0] != 1) return false;
    const std::size_t w = f_->idWidth;
    const std::size_t count = static_cast<std::size_t>(Le(*d, 2, 2));
    if (8 + w * count != d->size()) return false;
    for (std::size_t i = 0; i < count; ++i)
      if (!LeavesOf(Id(*d, 8 + w * i), leaves, depth + 1)) return false;
    return true;
  }

  // ---- counters, maps, mandatory nodes -------------------------------------------
  void CheckCounters() {
    // The stored count is one higher than the references in use, so a block named twice must say
    // 3. A lower count is an error and a higher one a warning. Trees that could not be followed
    // leave the blocks below them uncounted, so one broken block can bring further lines here.
    for (auto& [key, b] : blocks_) {
      const std::string where = "block " + Hex(b.bid);
      if (b.refs == 0) {
        Add(b.ib, where, "block is used by no node", Severity::kWarning);
      } else if (b.cRef < b.refs + 1) {
        Add(b.entryOffset + 18, where, "reference count " + std::to_string(b.cRef) + " below the " +
                                           std::to_string(b.refs + 1) + " references found");
      } else if (b.cRef > b.refs + 1) {
        Add(b.entryOffset + 18, where, "reference count " + std::to_string(b.cRef) + " above the " +
                                           std::to_string(b.refs + 1) + " references found", Severity::kWarning);
      }
    }
  }

  void CheckMaps() {
    const Format& f = *f_;
    // The sections are laid out from the header's end of file. If that is wrong, the comparison
    // would report differences that come from it alone.
    if (eof_ != size_) return;
    const std::size_t sections = static_cast<std::size_t>(Sections());
    if (sections == 0) return;
    const std::size_t bytes = f.mapBytes;
    // One bit for each allocation unit of the file, laid out as in the maps themselves, so that
    // both can be compared bit by bit later.
    std::vector<std::uint8_t> in(sections * bytes, 0);  // space in use, as bits like the maps
    // Marks a range as used and reports the first unit that already was, once for each range. With
    // units of 64 bytes, a block of 128 sets two bits. The offset must not lie before the first
    // map; the earlier passes admit no page or block that does.
    auto mark = [&](std::uint64_t offset, std::uint64_t length, const std::string& what) {
      bool overlapReported = false;
      for (std::uint64_t o = offset; o < offset + length; o += f.slot) {
        const std::uint64_t rel = o - f.firstMap;
        const std::size_t section = static_cast<std::size_t>(rel / f.sectionSize);
        const std::size_t slot = static_cast<std::size_t>((rel % f.sectionSize) / f.slot);
        if (section >= sections) return;
        std::uint8_t& byte = in[section * bytes + slot / 8];
        const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (slot % 8));
        if ((byte & bit) && !overlapReported) {
          Add(o, what, "overlaps other data or a map page");
          overlapReported = true;
        }
        byte |= bit;
      }
    };
    // Maps marked invalid are rebuilt by the next writer: their pages are
    // checked, not what they say.
    const bool compare = amapValid_ != 0;
    std::uint64_t freeSlots = 0;
    std::vector<Bytes> maps(sections);
    // Map pages are marked before anything else, so a block or index page that lies on one is the
    // side named in the overlap.
    for (std::size_t n = 0; n < sections; ++n) {
      const std::uint64_t at = f.firstMap + n * f.sectionSize;
      maps[n] = Read(at, f.page);
      CheckMapPage(maps[n], at, format::page_type::kAllocationMap, "AMap");
      mark(at, f.page, "AMap");
      if (!f.pageMaps) continue;
      std::uint64_t next = at + f.page;
      // Where the layout has them, a page map follows the allocation map in sections 0, 8, 16 and
      // so on.
      if (n % 8 == 0) {
        CheckMapPage(Read(next, f.page), next, format::page_type::kAllocationPageMap, "PMap");
        mark(next, f.page, "PMap");
        next += f.page;
      }
      // The first such page is in section 128, and the next ones are 496 sections apart: 624, 1120
      // and so on. In a section that also has a page map it comes after it, which is why `next`
      // was moved on.
      if (n >= 128 && (n - 128) % 496 == 0) {
        CheckMapPage(Read(next, f.page), next, format::page_type::kFreeMap, "FMap");
        mark(next, f.page, "FMap");
      }
    }
    // In order of offset, an overlap is reported for the range that starts later, whatever tree or
    // map it came from.
    std::sort(used_.begin(), used_.end(), [](const Used& a, const Used& b) { return a.offset < b.offset; });
    for (const Used& u : used_) mark(u.offset, u.length, (u.page ? "index page " : "block ") + Hex(u.id));
    if (!compare) return;
    for (std::size_t n = 0; n < sections; ++n) {
      const std::uint64_t at = f.firstMap + n * f.sectionSize;
      const Bytes& map = maps[n];
      if (map.size() != f.page) continue;
      // Neighbouring units with the same kind of difference are joined into one run, so a large
      // area gives one problem instead of one for each unit.
      std::optional<std::pair<std::uint64_t, bool>> run;  // start, kind (true: used but free)
      auto flush = [&](std::uint64_t end) {
        if (!run) return;
        if (run->second)
          Add(run->first, "AMap " + Hex(at), "space in use from " + Hex(run->first) + " to " + Hex(end) + " is marked free");
        else
          Add(run->first, "AMap " + Hex(at), "space from " + Hex(run->first) + " to " + Hex(end) + " is marked allocated but unused",
              Severity::kWarning);
        run.reset();
      };
      for (std::size_t slot = 0; slot < bytes * 8; ++slot) {
        const bool mapped = (map[f.mapBitsAt + slot / 8] & (0x80 >> (slot % 8))) != 0;
        const bool inUse = (in[n * bytes + slot / 8] & (0x80 >> (slot % 8))) != 0;
        // Counts what the map itself says, whether right or wrong, because the header's total is
        // compared with the maps and not with the space really used.
        if (!mapped) freeSlots++;
        const std::uint64_t o = at + f.slot * slot;
        // Space past the end of a file that ends inside its last section is
        // not compared (Outlook marks it allocated).
        if (mapped == inUse || o >= eof_) {
          flush(std::min(o, eof_));
          continue;
        }
        const bool kind = inUse;
        // A difference of the other kind ends the current run at this unit, and a new one starts
        // here.
        if (run && run->second != kind) flush(o);
        if (!run) run = std::make_pair(o, kind);
      }
      // A run does not continue into the next section, since its text names the map it belongs to.
      flush(std::min(at + f.sectionSize, eof_));
    }
    // A cached total that Outlook works out anew from the maps: a figure that
    // disagrees with them misleads no reader.
    if (freeSlots * f.slot != amapFree_)
      Add(f.rootAt + 4 + 2 * f.idWidth, "header",
          "free space " + Hex(amapFree_) + ", the maps leave " + Hex(freeSlots * f.slot) + " free", Severity::kWarning);
  }

  void CheckMapPage(const Bytes& page, std::uint64_t at, std::uint8_t ptype, const std::string& name) {
    const Format& f = *f_;
    if (page.size() != f.page) {
      Add(at, name, "map page outside the file");
      return;
    }
    if (page[f.trailerAt] != ptype || page[f.trailerAt + 1] != ptype)
      Add(at + f.trailerAt, name, "page type " + Hex(page[f.trailerAt]) + ", expected " + Hex(ptype));
    // Map pages follow other rules than index pages: their signature is zero, and their id is
    // their own offset in the file.
    if (Le(page, f.pageSigAt, 2) != 0) Add(at + f.pageSigAt, name, "map page signature is not zero");
    if (Le(page, f.pageCrcAt, 4) != Crc(page, 0, f.trailerAt)) Add(at + f.pageCrcAt, name, "map page CRC does not match");
    if (Id(page, f.pageIdAt) != at) Add(at + f.pageIdAt, name, "map page id is not its offset");
  }

  void CheckMandatory() {
    const std::pair<std::uint32_t, const char*> required[] = {
        {0x21, "message store"},           {0x61, "named-property map"},      {0x122, "root folder"},
        {0x12D, "root hierarchy table"},   {0x12E, "root contents table"},    {0x12F, "root associated contents table"},
        {0x1E1, "search management queue"}, {0x201, "search activity list"}, {0x60D, "hierarchy table template"},
        {0x60E, "contents table template"}, {0x60F, "associated contents table template"},
        {0x610, "search contents table template"}, {0x671, "attachment table template"},
        {0x692, "recipient table template"},
    };
    // These nodes have fixed ids, so their presence can be tested without following the folder
    // tree.
    for (const auto& [nid, name] : required)
      if (!nodes_.count(nid)) Add(nbtRoot_, "node " + Hex(nid), std::string("mandatory node missing: the ") + name);
    // The root folder closes the tree by naming itself as parent. The folder comparison below
    // removes it from its own children for that reason.
    if (auto root = nodes_.find(0x122); root != nodes_.end() && root->second.parent != 0x122)
      Add(root->second.entryOffset + 3 * f_->idWidth, "node 0x122", "the root folder's parent is not itself");

    // Null when the node's heap could not be read or is a table, so that checks on its properties
    // are skipped instead of reporting each property as missing.
    auto props = [&](std::uint32_t nid) -> const std::map<std::uint32_t, Bytes>* {
      auto it = facts_.find(nid);
      return it == facts_.end() || it->second.isTable ? nullptr : &it->second.props;
    };
    // A text property in either of its two forms (ANSI files store 8-bit texts).
    auto hasText = [](const std::map<std::uint32_t, Bytes>& p, std::uint32_t id) {
      return p.count(id << 16 | 0x001F) || p.count(id << 16 | 0x001E);
    };
    if (const auto* store = props(0x21)) {
      const std::pair<std::uint32_t, const char*> entries[] = {
          {0x35E00102, "top of the personal folders"}, {0x35E30102, "deleted items"}, {0x35E70102, "search root"}};
      if (!hasText(*store, 0x3001)) Add(StoreOffset(), "node 0x21", "the store has no display name");
      if (!store->count(0x0FF90102)) Add(StoreOffset(), "node 0x21", "the store has no record key");
      for (const auto& [tag, name] : entries) {
        auto it = store->find(tag);
        // The store of an offline folder file need not name its folders.
        if (it == store->end() && client_ == kOfflineClient) {
          Add(StoreOffset(), "node 0x21", std::string("no entry id of the ") + name, Severity::kWarning);
          continue;
        }
        // A folder's entry id has 24 bytes, and the last four are its node id. A value that was
        // not loaded is empty and fails here too.
        if (it == store->end() || it->second.size() != 24) {
          Add(StoreOffset(), "node 0x21", std::string("no entry id of the ") + name);
          continue;
        }
        const auto nid = static_cast<std::uint32_t>(Le(it->second, 20, 4));
        if (!nodes_.count(nid) || format::NidType(nid) != format::nid_type::kNormalFolder)
          Add(StoreOffset(), "node 0x21", std::string("the entry id of the ") + name + " names no folder (" + Hex(nid) + ")");
      }
    }
    if (const auto* map = props(0x61)) {
      auto it = map->find(0x00010003);
      // Facts are saved only for nodes found in the index, so this lookup finds its node.
      if (it == map->end()) Add(nodes_.at(0x61).entryOffset, "node 0x61", "the named-property map has no bucket count");
    }

    // Folders: their tables exist, and counts and rows agree with the nodes below them.
    for (const auto& [nid, n] : nodes_) {
      if (format::NidType(nid) != format::nid_type::kNormalFolder) continue;
      const std::string where = "folder " + Hex(nid);
      // A folder's tables share its index and differ in type: folder 0x122 has 0x12D, 0x12E and
      // 0x12F.
      const std::uint32_t hierarchy = (nid & ~0x1Fu) | 0x0D, contents = (nid & ~0x1Fu) | 0x0E, assoc = (nid & ~0x1Fu) | 0x0F;
      for (std::uint32_t t : {hierarchy, contents, assoc})
        if (!nodes_.count(t)) Add(n.entryOffset, where, "table node " + Hex(t) + " missing");
      const auto* p = props(nid);
      if (!p) continue;
      // Some writers leave these out; readers do without them.
      if (!hasText(*p, 0x3001)) Add(n.entryOffset, where, "folder has no display name", Severity::kWarning);
      for (std::uint32_t tag : {0x36020003u, 0x36030003u, 0x360A000Bu})
        if (!p->count(tag)) Add(n.entryOffset, where, "folder property " + Hex(tag) + " missing", Severity::kWarning);
      auto rowsOf = [&](std::uint32_t table) -> const std::vector<std::uint32_t>* {
        auto it = facts_.find(table);
        return it == facts_.end() || !it->second.isTable ? nullptr : &it->second.rowIds;
      };
      // An empty set for folders without children. The references below may bind to it, so it must
      // live as long as they do.
      const std::set<std::uint32_t> noneSet;
      const auto& kids = children_.count(nid) ? children_.at(nid) : noneSet;
      const auto& mails = messages_.count(nid) ? messages_.at(nid) : noneSet;
      if (const auto* rows = rowsOf(hierarchy)) {
        // Compared as sets, so the order of the rows does not matter, and equal totals with
        // different ids still count as a difference.
        std::set<std::uint32_t> listed(rows->begin(), rows->end());
        std::set<std::uint32_t> expected(kids.begin(), kids.end());
        expected.erase(nid);  // the root is its own parent
        if (listed != expected)
          Add(n.entryOffset, where, "hierarchy table lists " + std::to_string(listed.size()) + " folders, " +
                                        std::to_string(expected.size()) + " have this parent");
      }
      if (const auto* rows = rowsOf(contents)) {
        std::set<std::uint32_t> listed(rows->begin(), rows->end());
        if (listed != mails)
          Add(n.entryOffset, where, "contents table lists " + std::to_string(listed.size()) + " items, " +
                                        std::to_string(mails.size()) + " have this parent");
        // The stored count is compared with the number of rows, not with the items found, so a
        // wrong table and a wrong count are reported separately.
        auto count = p->find(0x36020003);
        if (count != p->end() && Le(count->second, 0, 4) != rows->size())
          Add(n.entryOffset, where, "content count " + std::to_string(Le(count->second, 0, 4)) + " but " +
                                        std::to_string(rows->size()) + " rows", Severity::kWarning);
      }
      auto sub = p->find(0x360A000B);
      std::set<std::uint32_t> realKids = kids;
      realKids.erase(nid);
      // Compares two yes-or-no answers: whether the flag is set and whether a folder other than
      // this one names it as parent. An empty value is left out.
      if (sub != p->end() && !sub->second.empty() && (sub->second[0] != 0) != !realKids.empty())
        Add(n.entryOffset, where, "subfolder flag does not match the folders below", Severity::kWarning);
    }
  }

  // The place named for problems of the store; 0 when the store's node is missing from the index.
  std::uint64_t StoreOffset() const {
    auto it = nodes_.find(0x21);
    return it == nodes_.end() ? 0 : it->second.entryOffset;
  }

  // A range of the file taken by an index page or a block, gathered while those are checked.
  // CheckMaps compares these ranges with each other and with the maps.
  struct Used {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t id;   // page or block id
    bool page;          // an index page (else a block)
  };

  CheckOptions options_;
  CheckReport report_;
  std::span<const std::uint8_t> memory_;
  bool inMemory_ = false;
  // Points at one of the constant layouts and is set by CheckHeader. Offsets and widths are taken
  // through it, so the same code reads the three layouts.
  const Format* f_ = &kUnicode;
  bool contentsChecked_ = true;  // false when the data blocks cannot be decoded
  std::uint64_t client_ = 0;
  std::ifstream in_;
  std::uint64_t size_ = 0;
  int crypt_ = 0;
  std::uint64_t nextPageId_ = 0, nextBlockId_ = 0, eof_ = 0, amapLast_ = 0, amapFree_ = 0;
  std::uint64_t nbtRoot_ = 0, nbtRootBid_ = 0, bbtRoot_ = 0, bbtRootBid_ = 0;
  std::uint8_t amapValid_ = 0;
  std::uint32_t nidCounters_[32] = {};
  // File offsets of the pages reached so far, in both index trees.
  std::set<std::uint64_t> pagesSeen_;
  std::set<std::uint64_t> expanded_;  // internal blocks whose entries were counted
  // Keyed by block id without the reserved bit. Lists of leaves hold pointers to these elements,
  // so nothing may be erased while the check runs.
  std::map<std::uint64_t, BlockInfo> blocks_;
  std::map<std::uint32_t, NodeInfo> nodes_;
  std::vector<Used> used_;
  // Filled by the node pass for the store, the named-property map, folders and their hierarchy and
  // contents tables. Keeping no more limits the memory a large file needs.
  std::unordered_map<std::uint32_t, ContextFacts> facts_;
  // Keyed by parent id as the nodes state it, even when that parent is missing or is no folder.
  std::map<std::uint32_t, std::set<std::uint32_t>> children_;
  std::map<std::uint32_t, std::set<std::uint32_t>> messages_;
};

}  // namespace

CheckReport CheckPstFile(const std::string& path, const CheckOptions& options) { return Checker(path, options).Run(); }

// The bytes are not copied and must stay unchanged until the call returns. The report then has no
// path, as there is no file to name.
CheckReport CheckPstBytes(std::span<const std::uint8_t> bytes, const CheckOptions& options) {
  return Checker(bytes, options).Run();
}

// Gives one line of text, such as "error at 0x20C (header): full header CRC does not match".
std::string FormatProblem(const Problem& problem) {
  return std::string(problem.severity == Severity::kError ? "error" : "warning") + " at " + Hex(problem.offset) + " (" +
         problem.where + "): " + problem.what;
}

}  // namespace kestrova::check
