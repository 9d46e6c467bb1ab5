// The deep scan: the block list and the node tree rebuilt from what a scan of
// the whole file finds, when the header or the index B-trees can no longer be
// trusted.
//
// - Blocks: an intact block (trailer and CRC agree) is trusted by itself;
//   entries of intact block-index leaf pages add blocks whose own trailer is
//   damaged.
// - Nodes: the entries reached from the header's root win; then every intact
//   node-index leaf page adds what that root did not reach, the newest copy of
//   each node. Index
//   pages are written anew on every change with ever higher page ids, and the
//   leaves of one version of the tree split the key space between them: a
//   node that a newer page's key range covers without holding it has been
//   deleted since.
// - Property contexts that no index entry names become messages again.
// - What lost its folder goes under "Recovered Items".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "reader/internal.h"
#include "reader/text.h"

namespace kestrova {

namespace {

constexpr std::uint32_t kStoreNode = 0x21;
constexpr std::uint32_t kRootFolder = format::nid::kRootFolder;
constexpr std::uint32_t kDefaultTopFolder = 0x8022;
constexpr std::uint32_t kFallbackTopFolder = 0x2142;  // taken when a store record names none
constexpr std::uint64_t kClearLow = ~std::uint64_t{1};

using format::NidType;
bool IsFolderId(std::uint32_t nid) { return format::IsFolderNid(nid); }
bool LosesFolder(std::uint32_t nid) { return format::IsFolderNid(nid) || format::IsMessageNid(nid); }

// A union of closed key ranges.
class RangeUnion {
 public:
  bool Covers(std::uint64_t key) const {
    auto it = ranges_.upper_bound(key);
    if (it == ranges_.begin()) return false;
    return key <= std::prev(it)->second;
  }
  void Add(std::uint64_t lo, std::uint64_t hi) {
    auto it = ranges_.upper_bound(lo);
    if (it != ranges_.begin() && std::prev(it)->second >= lo) {
      --it;
      lo = it->first;
      hi = std::max(hi, it->second);
      it = ranges_.erase(it);
    }
    while (it != ranges_.end() && it->first <= hi) {
      hi = std::max(hi, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(lo, hi);
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

// Calls `take(entry, superseded)` for the newest copy of every key (the one
// on the page with the highest id; among pages of one id, the first in the
// file), newest pages first; a copy is superseded when a strictly newer
// page's key range covers it. The entries of one page lie together, so whole
// pages are ordered, and the copies by key only as (key, rank) pairs.
template <typename Take>
void ForNewestCopies(const ScanList<PageEntry>& entries, Take take) {
  struct Run {
    std::uint64_t pageId;
    std::size_t begin, end;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (runs.empty() || runs.back().pageId != entries[i].pageId) runs.push_back({entries[i].pageId, i, i});
    runs.back().end = i + 1;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.pageId > y.pageId; });

  // The rank of every copy in that order; the lowest of each key is its newest.
  std::vector<bool> newest(entries.size(), false);
  {
    struct Copy {
      std::uint64_t key;
      std::size_t rank;
    };
    std::vector<Copy> copies;
    copies.reserve(entries.size());
    for (const Run& run : runs)
      for (std::size_t k = run.begin; k < run.end; ++k) copies.push_back({entries[k].key, copies.size()});
    std::sort(copies.begin(), copies.end(),
              [](const Copy& x, const Copy& y) { return x.key != y.key ? x.key < y.key : x.rank < y.rank; });
    for (std::size_t i = 0; i < copies.size(); ++i)
      if (i == 0 || copies[i].key != copies[i - 1].key) newest[copies[i].rank] = true;
  }

  RangeUnion newer;
  std::size_t rank = 0;
  for (std::size_t i = 0; i < runs.size();) {
    std::size_t j = i;
    while (j < runs.size() && runs[j].pageId == runs[i].pageId) ++j;
    // One page (or several with the same id) at a time: its own range joins
    // the union only after its entries were judged.
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    for (std::size_t r = i; r < j; ++r) {
      for (std::size_t k = runs[r].begin; k < runs[r].end; ++k, ++rank) {
        const PageEntry& e = entries[k];
        lo = std::min(lo, e.key);
        hi = std::max(hi, e.key);
        if (newest[rank]) take(e, newer.Covers(e.key));
      }
    }
    newer.Add(lo, hi);
    i = j;
  }
}

// The intact blocks by offset: the scan's own list when it comes in that
// order (it does unless trailers overlap), else pointers into it sorted.
class BlocksByOffset {
 public:
  explicit BlocksByOffset(const ScanList<ScannedBlock>& blocks) : blocks_(blocks), sorted_(blocks.get_allocator().memory) {
    const auto before = [](const ScannedBlock& x, const ScannedBlock& y) { return x.offset < y.offset; };
    if (std::is_sorted(blocks.begin(), blocks.end(), before)) return;
    sorted_.reserve(blocks.size());
    for (const ScannedBlock& b : blocks) sorted_.push_back(&b);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const ScannedBlock* x, const ScannedBlock* y) { return x->offset < y->offset; });
  }

  std::size_t size() const { return blocks_.size(); }
  const ScannedBlock& operator[](std::size_t i) const { return sorted_.empty() ? blocks_[i] : *sorted_[i]; }

  // The first block at or after `offset`.
  std::size_t LowerBound(std::uint64_t offset) const {
    std::size_t lo = 0, hi = size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid].offset < offset) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

 private:
  const ScanList<ScannedBlock>& blocks_;
  std::pmr::vector<const ScannedBlock*> sorted_;
};

// Marks on the blocks of a block list, by key: a sorted array of the keys and
// one bit each.
class BlockMarks {
 public:
  explicit BlockMarks(const BlockList& blocks)
      : keys_(blocks.get_allocator().resource()), marked_(blocks.get_allocator().resource()) {
    keys_.reserve(blocks.size());
    for (const BlockRef& b : blocks) keys_.push_back(b.id & kClearLow);
    if (!std::is_sorted(keys_.begin(), keys_.end())) std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    keys_.shrink_to_fit();
    marked_.assign(keys_.size(), false);
  }

  // Marks the block of `key`; false when it was marked already or the list
  // has no such block.
  bool Mark(std::uint64_t key) {
    const std::size_t at = Find(key);
    if (at == keys_.size() || marked_[at]) return false;
    marked_[at] = true;
    return true;
  }
  bool Marked(std::uint64_t key) const {
    const std::size_t at = Find(key);
    return at != keys_.size() && marked_[at];
  }

 private:
  // Where `key` is; keys_.size() when it is not. Ids a writer counts up are
  // spread evenly: a few guesses from their spread, then halving.
  std::size_t Find(std::uint64_t key) const {
    std::size_t lo = 0, hi = keys_.size();
    for (int guess = 0; guess < 3 && hi - lo > 16; ++guess) {
      const std::uint64_t low = keys_[lo], high = keys_[hi - 1];
      if (key < low || key > high) return keys_.size();
      const std::size_t at =
          lo + static_cast<std::size_t>(static_cast<unsigned __int128>(key - low) * (hi - 1 - lo) / (high - low));
      if (keys_[at] == key) return at;
      if (keys_[at] < key) lo = at + 1;
      else hi = at;
    }
    const auto it = std::lower_bound(keys_.begin() + static_cast<std::ptrdiff_t>(lo),
                                     keys_.begin() + static_cast<std::ptrdiff_t>(hi), key);
    return it != keys_.begin() + static_cast<std::ptrdiff_t>(hi) && *it == key ? static_cast<std::size_t>(it - keys_.begin())
                                                                               : keys_.size();
  }

  std::pmr::vector<std::uint64_t> keys_;
  std::pmr::vector<bool> marked_;
};

// The top folder a readable store record names (its IPM subtree entry id, or
// the fallback node when it has none); 0 when the record cannot be read.
std::uint32_t StoreTopFolder(const PstSource& source, const NodeEntry* store) {
  if (!store || !store->dataBlock) return 0;
  const std::vector<PropRow> rows = ReadProperties(source, store->dataBlock->id, nullptr);
  if (rows.empty()) return 0;
  for (const PropValue& v : rows.front().values)
    if (v.storedId == 0x35E0 && v.data) return v.data->size() >= 24 ? LeReader(*v.data).U32(20) : 0;
  return kFallbackTopFolder;
}

class Rebuild {
 public:
  Rebuild(PstSource& source, const DeepScanOptions& options, FileScan scan, bool headerRootsUsable)
      : source_(source), options_(options), report_(source.scan), scan_(std::move(scan)), walk_(source),
        headerRootsUsable_(headerRootsUsable) {}

  void Run() {
    scan_.pages = {};  // counted already
    const auto byOffset = [](const ScannedTree& x, const ScannedTree& y) { return x.offset < y.offset; };
    if (!std::is_sorted(scan_.trees.begin(), scan_.trees.end(), byOffset))
      std::stable_sort(scan_.trees.begin(), scan_.trees.end(), byOffset);
    RebuildBlocks();
    RebuildNodes();
    // Blocks found since a node was placed: the block an id was found as
    // before stays its block (the first found of an id is kept, mended in
    // place), so only what was not found is looked for again.
    bool losesFolder = false;
    source_.nodes.ForEachInPlace([&](NodeEntry& node) {
      if (!node.dataBlock) node.dataBlock = FindBlock(source_, node.dataBlockId);
      if (!node.subnodeBlock) node.subnodeBlock = FindBlock(source_, node.subnodeBlockId);
      losesFolder = losesFolder || (LosesFolder(node.id) && !node.deleted);
    });
    DetectEncoding(source_);
    if (StopRequested(source_)) return;
    if (losesFolder) EnsureTop();
    NameUnreadableFolders();
    RecoverOrphans();
    PlaceLostNodes();
    PlaceDeletedNodes();
  }

 private:
  // ---- Blocks ----------------------------------------------------------------

  BlockRef* MutableBlock(std::uint64_t key) {
    return const_cast<BlockRef*>(source_.blockById.find(key));
  }

  void AddBlock(std::uint64_t id, std::uint64_t offset, std::uint32_t size, std::uint32_t inflated) {
    BlockRef ref;
    ref.id = id;
    ref.offset = offset;
    ref.size = size;
    ref.inflatedSize = inflated;
    ref.fromScan = true;
    source_.blocks.push_back(ref);
    source_.blockById.emplace(id & kClearLow, &source_.blocks.back());
  }

  // True when [offset, offset + size) overlaps an intact block of another id.
  static bool OverlapsOtherIntact(const BlocksByOffset& intact, std::uint64_t offset, std::uint64_t size,
                                  std::uint64_t key) {
    const std::uint64_t end = offset + std::max<std::uint64_t>(size, 1);
    for (std::size_t i = intact.LowerBound(end); i > 0;) {
      const ScannedBlock& b = intact[--i];
      if (b.offset + 66048 < offset) break;  // no block is larger
      if (b.offset + b.size > offset && (b.id & kClearLow) != key) return true;
    }
    return false;
  }

  // True when an intact block of `key` lies at `offset`.
  static bool IntactAt(const BlocksByOffset& intact, std::uint64_t key, std::uint64_t offset) {
    for (std::size_t i = intact.LowerBound(offset); i < intact.size() && intact[i].offset == offset; ++i)
      if ((intact[i].id & kClearLow) == key) return true;
    return false;
  }

  void RebuildBlocks() {
    const LoadReport& load = source_.report;
    // Without a root that holds, the index is the newest copies on the pages
    // (an older root found by the scan would bring back older copies).
    report_.blockRootFromScan = !source_.blockLeafReached;
    const bool walkSound = headerRootsUsable_ && source_.blockLeafReached && load.blockPagesDamaged == 0;

    // Intact blocks: an index entry that does not lead to an intact copy of
    // its block is mended from the copy found.
    const BlocksByOffset intact(scan_.blocks);
    for (const ScannedBlock& b : scan_.blocks) {
      const std::uint64_t key = b.id & kClearLow;
      BlockRef* ref = MutableBlock(key);
      if (!ref) {
        AddBlock(b.id, b.offset, b.size, b.inflated);
        report_.blocksAdded++;
        continue;
      }
      if (ref->offset == b.offset && ref->size == b.size) continue;
      if (IntactAt(intact, key, ref->offset)) continue;
      ref->offset = b.offset;
      ref->size = b.size;
      ref->inflatedSize = b.inflated;
      report_.blocksAdded++;
    }

    // Entries of intact leaf pages that no walk reached: blocks whose own
    // trailer did not hold are still read as the index named them; the keys
    // a newer page dropped are kept. After a sound walk that holds every
    // block the pages name, they add nothing and judge nothing.
    std::vector<std::uint64_t> superseded;
    const bool pagesHeld = walkSound && std::all_of(scan_.blockEntries.begin(), scan_.blockEntries.end(),
                                                    [&](const PageEntry& e) { return MutableBlock(e.key) != nullptr; });
    if (!pagesHeld) ForNewestCopies(scan_.blockEntries, [&](const PageEntry& e, bool dropped) {
      if (dropped) {
        superseded.push_back(e.key);
        return;
      }
      if (MutableBlock(e.key) || OverlapsOtherIntact(intact, e.a, e.b, e.key)) return;
      AddBlock(e.key, e.a, static_cast<std::uint32_t>(e.b), std::max(static_cast<std::uint32_t>(e.b), e.c));
      report_.blocksFromPages++;
    });
    scan_.blockEntries = {};
    std::sort(superseded.begin(), superseded.end());
    superseded.shrink_to_fit();

    // Which blocks the current index holds: a freed block is an old copy or
    // part of a deleted item.
    liveBlock_ = [this, walkSound, superseded = std::move(superseded)](std::uint64_t key) {
      const BlockRef* ref = FindBlock(source_, key);
      if (ref && !ref->fromScan) return true;  // the walk from the header's root named it
      if (walkSound) return false;
      return !std::binary_search(superseded.begin(), superseded.end(), key);
    };
  }

  // ---- Nodes -----------------------------------------------------------------

  void RebuildNodes() {
    const LoadReport& load = source_.report;
    if (!source_.nodeLeafReached && headerRootsUsable_ && source_.nodes.empty() && load.result != 0) {
      // The load gave up before the node index: its root may still hold.
      walk_.WalkNodes(source_.nodeIndexRootOffset);
    }
    report_.nodeRootFromScan = !source_.nodeLeafReached;
    const bool walkSound = headerRootsUsable_ && source_.nodeLeafReached && load.nodePagesDamaged == 0;

    // The entry a root reached wins: when it holds every node the pages
    // name, they add nothing.
    const bool pagesHeld = std::all_of(scan_.nodeEntries.begin(), scan_.nodeEntries.end(), [&](const PageEntry& e) {
      return source_.nodeById.count(static_cast<std::uint32_t>(e.key)) != 0;
    });
    if (!pagesHeld) ForNewestCopies(scan_.nodeEntries, [&](const PageEntry& e, bool superseded) {
      const auto nid = static_cast<std::uint32_t>(e.key);
      if (source_.nodeById.count(nid)) return;
      const bool deleted = walkSound || superseded;
      if (deleted) {
        report_.deletedFound++;
        if (!options_.keepDeleted) return;
      }
      walk_.Place(nid, e.a, e.b, e.c);
      NodeEntry* node = source_.nodeById[nid];
      node->origin = NodeOrigin::IndexPage;
      node->deleted = deleted;
      (deleted ? report_.deletedKept : report_.nodesFromPages)++;
    });
    walk_.JoinPendingToTop();
  }

  // ---- Folder tables -----------------------------------------------------------

  // Rows of a table node: each row's id, and its display name when it has one.
  void ReadTable(std::uint32_t tableId, std::uint32_t folderId, bool names) {
    const NodeEntry* table = FindNode(source_, tableId);
    if (!table || !table->dataBlock) return;
    SubnodeList subnodes;
    if (table->subnodeBlock) ReadSubnodes(source_, table->subnodeBlock, subnodes);
    for (const PropRow& row : ReadProperties(source_, table->dataBlock->id, &subnodes)) {
      std::uint32_t rowId = 0;
      const PropValue* name = nullptr;
      for (const PropValue& v : row.values) {
        if (v.storedId == 0x67F2 && v.data && v.data->size() >= 4) rowId = LeReader(*v.data).U32(0);
        if (v.storedId == 0x3001 && v.data) name = &v;
      }
      if (rowId == 0 || rowId == folderId) continue;
      tableParent_.emplace(rowId, folderId);
      if (names && name) {
        std::string text = name->type == 0x001E ? Text8ToUtf8(*name->data, source_.storeCodePage) : Utf16ToUtf8(*name->data);
        if (!text.empty()) folderName_.emplace(rowId, std::move(text));
      }
    }
  }

  // The folders' hierarchy and contents tables, read once and only when
  // something lost its place (a big mailbox's contents tables are large).
  void ReadFolderTables() {
    if (tablesRead_) return;
    tablesRead_ = true;
    std::vector<std::uint32_t> folders;
    for (const NodeEntry& node : source_.nodes)
      if (IsFolderId(node.id) && !node.deleted) folders.push_back(node.id);
    for (std::uint32_t f : folders) {
      if (StopRequested(source_)) return;
      const std::uint32_t index = f & ~0x1Fu;
      ReadTable(index | 0x0D, f, true);
      ReadTable(index | 0x0E, f, false);
    }
  }

  // ---- Made nodes --------------------------------------------------------------

  std::uint32_t FreeId(std::uint32_t type) {
    for (;;) {
      const std::uint32_t id = (nextMadeIndex_-- << 5) | type;
      if (!source_.nodeById.count(id)) return id;
    }
  }

  NodeEntry* MakeNode(std::uint32_t id, NodeEntry* parent) {
    NodeEntry* node = &source_.nodes.Add(parent ? parent->id : 0);
    node->id = id;
    node->parentId = parent ? parent->id : 0;
    node->origin = NodeOrigin::Made;
    source_.nodeById[id] = node;
    LinkUnder(source_, node, parent);
    return node;
  }

  NodeEntry* MakeFolder(std::uint32_t id, const std::string& name, NodeEntry* parent) {
    NodeEntry* node = MakeNode(id, parent);
    source_.madeFolderNames[id] = name;
    report_.madeFolders++;
    return node;
  }

  bool Readable(const NodeEntry& node) {
    if (!node.dataBlock) return false;
    return !ReadProperties(source_, node.dataBlock->id, nullptr).empty();
  }

  // The message store and the top folder, made when they are lost, once
  // there is something to hang under them.
  void EnsureTop() {
    if (top_) return;
    SetUpStoreAndTop();
  }

  void SetUpStoreAndTop() {
    NodeEntry* store = source_.nodeById[kStoreNode];  // null when there is none
    std::uint32_t topId = StoreTopFolder(source_, store);
    if (!topId) {
      // No readable store record: a made one names the usual top folder.
      topId = source_.nodeById.count(kDefaultTopFolder) || !source_.nodeById.count(kFallbackTopFolder)
                  ? kDefaultTopFolder
                  : kFallbackTopFolder;
      if (!store) store = MakeNode(kStoreNode, nullptr);
      store->origin = NodeOrigin::Made;
      store->deleted = false;
      source_.madeStoreTop = topId;
    }
    LinkUnder(source_, store, nullptr);
    MoveToFrontOfTop(source_, store);

    auto found = source_.nodeById.find(topId);
    if (found != source_.nodeById.end() && !found->second->deleted) {
      top_ = found->second;
    } else {
      auto root = source_.nodeById.find(kRootFolder);
      NodeEntry* parent = root != source_.nodeById.end() && !root->second->deleted ? root->second : nullptr;
      top_ = MakeFolder(found == source_.nodeById.end() ? topId : FreeId(0x02), "Top of Personal Folders", parent);
      // Whatever named the lost top folder as its parent finds it again.
      if (top_->id != topId) source_.madeStoreTop = top_->id, store->origin = NodeOrigin::Made;
    }
  }

  // Folders whose own property context cannot be read keep their children
  // under a made name.
  void NameUnreadableFolders() {
    for (NodeEntry& node : source_.nodes) {
      if (!IsFolderId(node.id) || node.origin == NodeOrigin::Made || !node.firstChild) continue;
      if (Readable(node)) continue;
      source_.madeFolderNames[node.id] = LostFolderName(node.id);
    }
  }

  std::string LostFolderName(std::uint32_t id) {
    ReadFolderTables();
    auto it = folderName_.find(id);
    if (it != folderName_.end()) return it->second;
    char text[48];
    std::snprintf(text, sizeof text, "Recovered folder 0x%X", id);
    return text;
  }

  NodeEntry* RecoveredItems() {
    EnsureTop();
    if (!recovered_) recovered_ = MakeFolder(FreeId(0x02), kRecoveredItemsName, top_);
    return recovered_;
  }

  NodeEntry* DeletedFolder() {
    if (!deletedFolder_) deletedFolder_ = MakeFolder(FreeId(0x02), kDeletedItemsName, RecoveredItems());
    return deletedFolder_;
  }

  void Relocate(NodeEntry* node, NodeEntry* parent) {
    LinkUnder(source_, node, parent);
    node->relocated = true;
    report_.relocated++;
  }

  // ---- Nodes that lost their folder ---------------------------------------------

  void PlaceLostNodes() {
    std::vector<NodeEntry*> top;
    for (NodeEntry* n = source_.firstTopNode; n; n = n->nextSibling) top.push_back(n);
    std::map<std::uint32_t, std::vector<NodeEntry*>> lost;
    for (NodeEntry* node : top) {
      if (node->deleted || node->origin == NodeOrigin::Made) continue;
      const std::uint32_t parentId = node->parentId;
      if (parentId == 0 || parentId == node->id || !LosesFolder(node->id)) continue;
      ReadFolderTables();
      auto named = tableParent_.find(node->id);
      if (named != tableParent_.end()) {
        auto parent = source_.nodeById.find(named->second);
        if (parent != source_.nodeById.end() && !parent->second->deleted && parent->second != node) {
          Relocate(node, parent->second);
          if (node->parent == parent->second) report_.placedByTables++;
          continue;
        }
      }
      lost[parentId].push_back(node);
    }
    std::unordered_set<std::string> taken;
    for (auto& [parentId, nodes] : lost) {
      NodeEntry* folder = nullptr;
      auto existing = source_.nodeById.find(parentId);
      if (existing != source_.nodeById.end() && !existing->second->deleted) {
        folder = existing->second;  // present, but linking under it would close a cycle
      } else {
        std::string name = LostFolderName(parentId);
        if (!taken.insert(name).second) {
          char suffix[24];
          std::snprintf(suffix, sizeof suffix, " (0x%X)", parentId);
          name += suffix;
          taken.insert(name);
        }
        const std::uint32_t id = existing == source_.nodeById.end() ? parentId : FreeId(0x02);
        folder = MakeFolder(id, name, RecoveredItems());
      }
      for (NodeEntry* node : nodes) Relocate(node, folder);
    }
  }

  void PlaceDeletedNodes() {
    if (!options_.keepDeleted) return;
    std::vector<NodeEntry*> deleted;
    for (NodeEntry& node : source_.nodes)
      if (node.deleted) deleted.push_back(&node);
    for (NodeEntry* node : deleted) {
      auto parent = source_.nodeById.find(node->parentId);
      // A deleted folder keeps its deleted contents.
      if (parent != source_.nodeById.end() && parent->second->deleted && parent->second != node &&
          node->parent == parent->second)
        continue;
      if (!LosesFolder(node->id)) continue;
      Relocate(node, DeletedFolder());
    }
  }

  // ---- Property contexts no index entry names --------------------------------------

  // Marks a block as used; an internal block newly marked joins `internal`,
  // whose children MarkBelow marks.
  void MarkUsed(std::uint64_t key, std::vector<const BlockRef*>& internal) {
    key &= kClearLow;
    if (!key || !used_->Mark(key) || !(key & 2)) return;
    if (const BlockRef* ref = FindBlock(source_, key)) internal.push_back(ref);
  }

  // Marks everything below the given internal blocks, a level at a time.
  void MarkBelow(std::vector<const BlockRef*> internal) {
    std::vector<std::uint64_t> children;
    while (!internal.empty()) {
      ReadChildren(internal, children);
      internal.clear();
      for (std::uint64_t key : children) MarkUsed(key, internal);
    }
  }

  // The children the internal blocks name. They are read in file order, on
  // several threads when there are many, each a stretch of the file (blocks
  // near each other share a read).
  void ReadChildren(std::vector<const BlockRef*>& internal, std::vector<std::uint64_t>& children) {
    constexpr std::size_t kPerThread = 4096;
    constexpr unsigned kMaxThreads = 4;
    children.clear();
    // Most were read by the scan already.
    internal.erase(std::remove_if(internal.begin(), internal.end(),
                                  [&](const BlockRef* ref) { return ChildrenFromScan(ref, children); }),
                   internal.end());
    std::sort(internal.begin(), internal.end(),
              [](const BlockRef* x, const BlockRef* y) { return x->offset < y->offset; });
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>(std::min(DefaultReadingThreads(), kMaxThreads), internal.size() / kPerThread));
    // A block with the next one close behind is read with the bytes around
    // it (which the next read takes), else alone.
    auto read = [&](std::size_t i, std::size_t end, std::vector<std::uint64_t>& out) {
      constexpr std::uint64_t kNear = 16 << 10;
      const bool alone = i + 1 >= end || internal[i + 1]->offset - internal[i]->offset > kNear;
      PushChildren(internal[i], alone, out);
    };
    if (threads <= 1) {
      for (std::size_t i = 0; i < internal.size(); ++i) read(i, internal.size(), children);
      return;
    }
    std::vector<std::vector<std::uint64_t>> found(threads);
    auto work = [&](unsigned t) {
      const std::size_t begin = internal.size() * t / threads, end = internal.size() * (t + 1) / threads;
      for (std::size_t i = begin; i < end; ++i) read(i, end, found[t]);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
    work(0);
    for (std::thread& t : helpers) t.join();
    for (std::vector<std::uint64_t>& f : found) children.insert(children.end(), f.begin(), f.end());
  }

  void PushChildren(const BlockRef* ref, bool alone, std::vector<std::uint64_t>& stack) {
    AddChildren(ReadInternalBlock(source_, ref, alone), source_.IsAnsi(), stack);
  }

  // What the scan found in the internal block of `ref` (when it read those
  // very bytes), added to `out`; false when it has not.
  bool ChildrenFromScan(const BlockRef* ref, std::vector<std::uint64_t>& out) const {
    if (ref->inflatedSize > ref->size) return false;
    auto it = std::lower_bound(scan_.trees.begin(), scan_.trees.end(), ref->offset,
                               [](const ScannedTree& t, std::uint64_t offset) { return t.offset < offset; });
    for (; it != scan_.trees.end() && it->offset == ref->offset; ++it) {
      if (it->size != ref->size) continue;
      const auto first = scan_.children.begin() + static_cast<std::ptrdiff_t>(it->firstChild);
      out.insert(out.end(), first, first + it->count);
      return true;
    }
    return false;
  }

  bool IsPropertyContext(const BlockRef& ref) {
    Bytes first;
    if (ref.id & 2) {
      const Bytes raw = ReadInternalBlock(source_, &ref);
      LeReader r(raw);
      if (raw.size() < 16 || r.U8(0) != 1 || r.U8(1) != 1) return false;
      first = ReadBlock(source_, r.Get(8, source_.IsAnsi() ? 4 : 8));
    } else {
      first = ReadBlock(source_, ref.id);
    }
    return first.size() >= 12 && first[2] == 0xEC && first[3] == 0xBC && LooksLikeHeap(first);
  }

  struct Orphan {
    const BlockRef* block = nullptr;
    Bytes searchKey;
    std::vector<std::uint32_t> subnodeIds;  // subnodes its values name
    bool live = true;
  };

  static Bytes SearchKeyOf(const std::vector<PropRow>& rows) {
    for (const PropRow& row : rows)
      for (const PropValue& v : row.values)
        if (v.storedId == 0x300B && v.data) return *v.data;
    return {};
  }

  void RecoverOrphans() {
    // Everything some index entry names, any copy of it, with what lies
    // below. Every block the scan found is in the block list by now.
    used_.emplace(source_.blocks);
    std::vector<const BlockRef*> internal;
    for (const NodeEntry& node : source_.nodes) {
      MarkUsed(node.dataBlockId, internal);
      MarkUsed(node.subnodeBlockId, internal);
    }
    for (const PageEntry& e : scan_.nodeEntries) {
      MarkUsed(e.a, internal);
      MarkUsed(e.b, internal);
    }
    scan_.nodeEntries = {};
    MarkBelow(std::move(internal));
    std::vector<const ScannedBlock*> unused;
    for (const ScannedBlock& b : scan_.blocks)
      if (!used_->Marked(b.id & kClearLow)) unused.push_back(&b);
    // Trees nobody names: what lies below their roots is theirs.
    internal.clear();
    for (const ScannedBlock* b : unused)
      if (b->id & 2)
        if (const BlockRef* ref = FindBlock(source_, b->id)) internal.push_back(ref);
    MarkBelow(std::move(internal));
    scan_.trees = {};
    scan_.children = {};

    std::vector<Orphan> orphans;
    std::vector<std::pair<const BlockRef*, SubnodeList>> subtrees;
    for (const ScannedBlock* b : unused) {
      if (StopRequested(source_)) return;
      const std::uint64_t key = b->id & kClearLow;
      if (used_->Marked(key)) continue;
      const BlockRef* ref = FindBlock(source_, key);
      if (!ref || ref->offset != b->offset) continue;
      if (key & 2) {
        SubnodeList list;
        if (ReadSubnodes(source_, ref, list) && !list.empty()) subtrees.emplace_back(ref, std::move(list));
        if (!IsPropertyContext(*ref)) continue;
      } else if (!IsPropertyContext(*ref)) {
        continue;
      }
      const std::vector<PropRow> rows = ReadProperties(source_, key, nullptr);
      if (rows.size() != 1) continue;
      bool message = false;
      Orphan orphan;
      orphan.block = ref;
      for (const PropValue& v : rows.front().values) {
        if (v.storedId == 0x001A && v.data && !v.data->empty()) message = true;
        const auto t = static_cast<std::uint32_t>(v.type);
        if (!v.data && NidType(t) == format::nid_type::kLtp && t > 0x1F && t != 0x101F && orphan.subnodeIds.size() < 32)
          orphan.subnodeIds.push_back(t);
      }
      if (!message) continue;
      orphan.searchKey = SearchKeyOf(rows);
      orphan.live = liveBlock_(key);
      orphans.push_back(std::move(orphan));
    }
    if (orphans.empty()) return;

    // Older copies of one message: the newest block wins; a message the tree
    // already holds is not recovered twice.
    std::sort(orphans.begin(), orphans.end(),
              [](const Orphan& x, const Orphan& y) { return x.block->id > y.block->id; });
    std::unordered_set<std::string> keys;
    for (const NodeEntry& node : source_.nodes) {
      if (NidType(node.id) != 0x04 || !node.dataBlock || node.origin == NodeOrigin::Block) continue;
      Bytes key = SearchKeyOf(ReadProperties(source_, node.dataBlock->id, nullptr));
      if (!key.empty()) keys.emplace(key.begin(), key.end());
    }
    std::vector<bool> subtreeTaken(subtrees.size(), false);
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> subtreesHolding;  // subnode id -> subtrees
    for (std::size_t i = 0; i < subtrees.size(); ++i)
      for (const SubnodeRef& s : subtrees[i].second)
        subtreesHolding[s.id].push_back(i);
    for (Orphan& orphan : orphans) {
      if (!orphan.searchKey.empty() && !keys.emplace(orphan.searchKey.begin(), orphan.searchKey.end()).second) {
        report_.orphanDuplicates++;
        continue;
      }
      if (!orphan.live) {
        report_.orphanDeleted++;
        if (!options_.keepDeleted) continue;
      }
      NodeEntry* node = MakeNode(FreeId(0x04), nullptr);
      node->origin = NodeOrigin::Block;
      node->deleted = !orphan.live;
      node->dataBlockId = orphan.block->id;
      node->dataBlock = orphan.block;
      // Its subnode tree, when one nobody else names holds the subnodes its
      // values refer to.
      if (!orphan.subnodeIds.empty()) {
        constexpr std::size_t kCandidates = 64;  // a crafted file may repeat one id everywhere
        const auto held = subtreesHolding.find(orphan.subnodeIds.front());
        const std::vector<std::size_t> none;
        const std::vector<std::size_t>& candidates = held == subtreesHolding.end() ? none : held->second;
        for (std::size_t c = 0; c < candidates.size() && c < kCandidates; ++c) {
          const std::size_t i = candidates[c];
          if (subtreeTaken[i]) continue;
          const SubnodeList& list = subtrees[i].second;
          const bool holds = std::all_of(orphan.subnodeIds.begin(), orphan.subnodeIds.end(), [&](std::uint32_t id) {
            return std::any_of(list.begin(), list.end(), [&](const SubnodeRef& s) { return s.id == id; });
          });
          if (!holds) continue;
          subtreeTaken[i] = true;
          node->subnodeBlockId = subtrees[i].first->id;
          node->subnodeBlock = subtrees[i].first;
          report_.subnodesTied++;
          break;
        }
      }
      Relocate(node, orphan.live ? RecoveredItems() : DeletedFolder());
      (orphan.live ? report_.orphanMessages : report_.deletedKept)++;
    }
  }

  PstSource& source_;
  const DeepScanOptions& options_;
  DeepScanReport& report_;
  FileScan scan_;
  IndexWalk walk_;
  bool headerRootsUsable_;
  std::function<bool(std::uint64_t)> liveBlock_ = [](std::uint64_t) { return true; };
  std::optional<BlockMarks> used_;
  std::unordered_map<std::uint32_t, std::uint32_t> tableParent_;  // row id -> folder whose table names it
  std::unordered_map<std::uint32_t, std::string> folderName_;    // folder id -> name in its parent's table
  bool tablesRead_ = false;
  NodeEntry* top_ = nullptr;
  NodeEntry* recovered_ = nullptr;
  NodeEntry* deletedFolder_ = nullptr;
  std::uint32_t nextMadeIndex_ = 0x7FFFFFE;
};

}  // namespace

bool NeedsDeepScan(const PstSource& source) {
  if (source.fd < 0) return false;
  if (source.format == PstFormat::Unknown) return source.fileSize > 0;
  const LoadReport& load = source.report;
  if (load.result != 0 || !source.blockLeafReached || !source.nodeLeafReached) return true;
  if (load.blockPagesDamaged || load.nodePagesDamaged) return true;
  if (source.endOfFile > source.fileSize) return true;  // cut short
  for (const NodeEntry& node : source.nodes) {
    if ((node.dataBlockId && !node.dataBlock) || (node.subnodeBlockId && !node.subnodeBlock)) return true;
  }
  for (const NodeEntry* n = source.firstTopNode; n; n = n->nextSibling)
    if (n->parentId != 0 && n->parentId != n->id && LosesFolder(n->id)) return true;
  const std::uint32_t top = StoreTopFolder(source, FindNode(source, kStoreNode));
  return top == 0 || FindNode(source, top) == nullptr;
}

namespace {

// The deep scan, with the scan of the file under the header's format made
// already (`scanned`, begun at `started`) or not.
void DeepScanWith(PstSource& source, const DeepScanOptions& options, std::optional<FileScan> scanned,
                  std::chrono::steady_clock::time_point started) {
  source.scan = DeepScanReport{};
  DeepScanReport& report = source.scan;
  report.ran = true;
  report.forced = options.mode == DeepScanMode::Force;

  PstFormat format = source.format;
  FileScan scan;
  if (scanned) scan = std::move(*scanned);
  else if (format != PstFormat::Unknown) scan = ScanFile(source, format);
  if (format == PstFormat::Unknown || (scan.blocks.empty() && scan.pages.empty())) {
    const PstFormat probed = ProbeFormat(source);
    if (probed != PstFormat::Unknown && probed != format) {
      format = probed;
      scan = ScanFile(source, format);
      report.formatLearned = true;
    }
  }
  report.format = format;
  report.bytesScanned = scan.bytes;
  std::copy(std::begin(scan.pagesIntact), std::end(scan.pagesIntact), report.pagesIntact);
  std::copy(std::begin(scan.pagesBadCrc), std::end(scan.pagesBadCrc), report.pagesBadCrc);
  report.blocksIntact = scan.blocks.size();
  report.blocksBadCrc = scan.blocksBadCrc;

  if (format != PstFormat::Unknown && (!scan.blocks.empty() || !scan.pages.empty())) {
    const bool headerRootsUsable = format == source.format;
    if (!headerRootsUsable) {
      // What the load made of the file under the wrong format means nothing.
      source.blockById.clear();
      source.blocks.clear();
      source.nodeById.clear();
      source.nodes.clear();
      source.firstTopNode = source.lastTopNode = nullptr;
      source.blockLeafReached = source.nodeLeafReached = false;
      source.format = format;
    }
    Rebuild(source, options, std::move(scan), headerRootsUsable).Run();
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

void DeepScan(PstSource& source, const DeepScanOptions& options) {
  DeepScanWith(source, options, std::nullopt, std::chrono::steady_clock::now());
}

int LoadIndexesOrScan(PstSource& source, const DeepScanOptions& options) {
  // Deleted items are only found by the scan: asking for them runs it.
  const bool asked = options.mode == DeepScanMode::Force || options.keepDeleted;
  if (options.mode != DeepScanMode::Never && asked && source.format != PstFormat::Unknown) {
    // The scan of the file needs nothing of the indexes: it reads the file
    // while they load.
    const auto started = std::chrono::steady_clock::now();
    FileScan scan;
    std::thread scanning([&] { scan = ScanFile(source, source.format); });
    int result = LoadIndexes(source);
    scanning.join();
    DeepScanWith(source, options, std::move(scan), started);
    if (FindNode(source, kStoreNode)) result = 0;
    return result;
  }
  int result = LoadIndexes(source);
  if (options.mode == DeepScanMode::Never) return result;
  if (asked || NeedsDeepScan(source)) {
    DeepScan(source, options);
    if (FindNode(source, kStoreNode)) result = 0;
  }
  return result;
}

}  // namespace kestrova
