// Pieces shared between the reader's own files.
#pragma once

#include <memory>
#include <memory_resource>
#include <type_traits>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reader/crc.h"
#include "reader/pst.h"

namespace kestrova {

// A data block's stored bytes decoded with the given method (and inflated).
Bytes DecodeBlockWith(const PstSource& source, const BlockRef& ref, int method);

// Up to `length` bytes of the file at `offset` into `out` (fewer at its
// end or when it cannot be read); the bytes read.
std::size_t ReadFully(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset);

// Stored bytes of an internal block (data tree or subnode block): never
// encoded, but compressed like any block in 4 KiB-page files. `scattered`:
// read without ReadAt's window (many reads far from each other).
Bytes ReadInternalBlock(const PstSource& source, const BlockRef* ref, bool scattered = false);

// Chooses the encoding of data blocks: the header's method when the data
// agrees, else the method under which the most sampled blocks show valid
// heap headers.
void DetectEncoding(PstSource& source);

// State of one index walk that the block list and node tree do not hold.
struct IndexWalkState {
  std::unordered_set<std::uint64_t> acceptedBlockPages;
  std::unordered_set<std::uint64_t> acceptedNodePages;
  // Parents recently looked up, most recent last.
  std::vector<NodeEntry*> parentCache;
  // Nodes waiting for their parent, by the parent id they named.
  std::unordered_map<std::uint32_t, std::vector<NodeEntry*>> pendingByParent;
};

// One walk over the index B-trees into the source's block list and node
// tree. Installs its state for the walk functions while it lives.
class IndexWalk {
 public:
  explicit IndexWalk(PstSource& source);
  ~IndexWalk();
  IndexWalk(const IndexWalk&) = delete;
  IndexWalk& operator=(const IndexWalk&) = delete;

  // Walks the tree whose root page lies at `rootOffset` (learning the leaf
  // depth); 0, or 2 when the root page cannot be accepted.
  int WalkBlocks(std::uint64_t rootOffset);
  int WalkNodes(std::uint64_t rootOffset);
  // Places one node-index entry as the walk does (pending until its parent is seen).
  void Place(std::uint32_t id, std::uint64_t dataId, std::uint64_t subId, std::uint32_t parentId);
  // Nodes still waiting for a parent join the top level.
  void JoinPendingToTop();

  bool NodePageReached(std::uint64_t offset) const;
  bool BlockPageReached(std::uint64_t offset) const;

 private:
  PstSource& source_;
  IndexWalkState state_;
  IndexWalkState* previous_;
};

// Moves a node under `parent` (the top level when null); a link that would
// close a cycle puts it at the top level instead.
void LinkUnder(PstSource& source, NodeEntry* node, NodeEntry* parent);
// Makes a top-level node the first one.
void MoveToFrontOfTop(PstSource& source, NodeEntry* node);

// True once the run that owns the source has asked it to stop.
bool StopRequested(const PstSource& source);

// A list of scan findings whose room is left as it is when it grows (its
// elements are written before they are read): the scan's threads fill the
// lists' fresh pages in parallel. Its room comes from a memory resource (the
// source's memory for the lists that grow with the file).
template <typename T>
struct LeftAsIs {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  LeftAsIs() noexcept = default;
  explicit LeftAsIs(std::pmr::memory_resource* from) noexcept : memory(from) {}
  template <typename U>
  LeftAsIs(const LeftAsIs<U>& other) noexcept : memory(other.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { memory->deallocate(p, n * sizeof(T), alignof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const LeftAsIs<U>& other) const noexcept {
    return memory == other.memory;
  }
  std::pmr::memory_resource* memory = std::pmr::get_default_resource();
};
template <typename T>
using ScanList = std::vector<T, LeftAsIs<T>>;

// A block found by its own trailer: signature and CRC agree. (No member
// initializers: a ScanList of them is made without writing them.)
struct ScannedBlock {
  std::uint64_t id;
  std::uint64_t offset;
  std::uint32_t size;      // data bytes as stored
  std::uint32_t inflated;  // 4 KiB-page files: size after inflating; else == size
};

// An index page (block or node B-tree) whose trailer and CRC agree.
struct ScannedPage {
  std::uint64_t offset;
  std::uint64_t id;
  std::uint8_t type;   // 0x80 block index, 0x81 node index
  std::uint8_t level;  // 0 for a leaf
};

// One entry of an intact index leaf page, with the page's id.
struct PageEntry {
  std::uint64_t key;  // node id, or block id with bit 0 cleared
  std::uint64_t a;    // node: data block id; block: offset
  std::uint64_t b;    // node: subnode block id; block: stored size
  std::uint32_t c;    // node: parent id; block: inflated size
  std::uint64_t pageId;
};

// An internal block found intact and stored uncompressed, with the blocks
// it names: FileScan::children[firstChild, firstChild + count).
struct ScannedTree {
  std::uint64_t offset;
  std::uint64_t firstChild;
  std::uint32_t size;
  std::uint32_t count;
};

// The blocks an internal block's bytes name, low bit cleared, added to
// `out`: a data tree's blocks; a subnode tree's data and subnode blocks, or
// its lower subnode blocks. `ansi`: 4-byte ids.
template <typename List>
void AddChildren(ByteView raw, bool ansi, List& out) {
  LeReader r(raw);
  const unsigned w = ansi ? 4 : 8;
  if (raw.size() < 8) return;
  const unsigned count = r.U16(2);
  if (r.U8(0) == 1) {
    for (unsigned i = 0; i < count && r.Has(8 + std::uint64_t{i} * w, w); ++i)
      out.push_back(r.Get(8 + std::uint64_t{i} * w, w) & ~std::uint64_t{1});
  } else if (r.U8(0) == 2) {
    const unsigned first = ansi ? 4 : 8;
    const unsigned level = r.U8(1);
    const unsigned entry = level == 0 ? 3 * w : 2 * w;
    for (unsigned i = 0; i < count && r.Has(first + std::uint64_t{i} * entry, entry); ++i) {
      const std::uint64_t at = first + std::uint64_t{i} * entry;
      out.push_back(r.Get(at + w, w) & ~std::uint64_t{1});
      if (level == 0) out.push_back(r.Get(at + 2 * w, w) & ~std::uint64_t{1});
    }
  }
}

struct FileScan {
  FileScan() = default;
  // The lists' room from `memory`.
  explicit FileScan(std::pmr::memory_resource* memory)
      : blocks(LeftAsIs<ScannedBlock>(memory)), pages(LeftAsIs<ScannedPage>(memory)),
        nodeEntries(LeftAsIs<PageEntry>(memory)), blockEntries(LeftAsIs<PageEntry>(memory)),
        trees(LeftAsIs<ScannedTree>(memory)), children(LeftAsIs<std::uint64_t>(memory)) {}
  PstFormat format = PstFormat::Unknown;
  std::uint64_t bytes = 0;
  ScanList<ScannedBlock> blocks;  // in file order
  ScanList<ScannedPage> pages;    // in file order
  // The entries of the intact leaf pages, in file order.
  ScanList<PageEntry> nodeEntries;
  ScanList<PageEntry> blockEntries;
  // The internal blocks, in file order, and what they name.
  ScanList<ScannedTree> trees;
  ScanList<std::uint64_t> children;
  std::uint64_t pagesIntact[7] = {};
  std::uint64_t pagesBadCrc[7] = {};
  std::uint64_t blocksBadCrc = 0;
};

// Reads the file once, in order, up to `limit` bytes, and finds every page
// and block whose trailer holds for the given format.
FileScan ScanFile(const PstSource& source, PstFormat format, std::uint64_t limit = ~std::uint64_t{0});

// The format whose trailers the file's first bytes hold most of; Unknown
// when none holds.
PstFormat ProbeFormat(const PstSource& source);

}  // namespace kestrova
