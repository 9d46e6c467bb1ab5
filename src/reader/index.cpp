// The two index B-trees, walked once into the block list and the node tree.
// The walk reads every page as far as its entries look plausible, learns the
// leaf depth by trying, and skips subtrees whose pages do not fit.
#include <algorithm>
#include <unordered_set>

#include "reader/internal.h"

namespace kestrova {

namespace {

// Turns index pages read from the file into two linked structures: blocks with a lookup by id, and
// nodes joined by parent and sibling pointers. LoadIndexes drives it: an IndexWalk installs the
// thread's walk state, the block walk runs first, and the node walk then resolves each node's
// block ids against the result. Both walks recurse from a root page and first find the depth of
// the leaves by descending until a page is refused. Nodes that name a parent not yet read wait in
// the walk state until it is placed or the load ends.
constexpr int kMaxIndexDepth = 12;       // real trees have at most 9 levels
constexpr std::uint64_t kPageAlignment = 512;  // index pages start on 512-byte boundaries
constexpr std::size_t kParentCacheSize = 100;

// The walk state lives beside the source for the duration of one load.
thread_local IndexWalkState* gWalk = nullptr;

// A page refused once the leaf depth is known is damage, not the walk
// learning where its leaves are.
int Refuse(PstSource& source, bool leafReached, bool nodeTree) {
  // Every refusal counts here, including the one that ends the search for the leaf depth, so an
  // intact file can raise pagesRejected while both damage counters stay at zero.
  source.report.pagesRejected++;
  if (leafReached) (nodeTree ? source.report.nodePagesDamaged : source.report.blockPagesDamaged)++;
  return -1;
}

// How many entries of a page to read. A page's own count is used when the
// page's metadata is plausible (entry size as expected, count within the
// page, level matching how the page is being read): the space after the
// last entry may hold stale entries of an earlier version of the page. With
// damaged metadata every entry slot of the page is tried.
unsigned EntryLimit(const PstSource& source, const Bytes& page, unsigned entrySize, bool leaf) {
  const PageLayout L = LayoutOf(source.format);
  // Rounds down, so a partial slot at the end is never read: a 488-byte area with 24-byte entries
  // would give 20 slots.
  const unsigned slots = L.entryArea / entrySize;
  LeReader r(page);
  unsigned count, size, level;
  // The 4 KiB format has a 16-bit count, which is why its size and level bytes sit further along
  // than in the other formats.
  if (source.format == PstFormat::Unicode4K) {
    count = r.U16(L.entryArea);
    size = r.U8(L.entryArea + 4);
    level = r.U8(L.entryArea + 5);
  } else {
    count = r.U8(L.entryArea);
    size = r.U8(L.entryArea + 2);
    level = r.U8(L.entryArea + 3);
  }
  // A leaf read as an inner page while the depth is being learned fails the level test and gets
  // the full slot count.
  if (size == entrySize && count <= slots && (level == 0) == leaf) return count;
  return slots;
}

// The node must be in no list when this is called, because its old sibling links are overwritten.
// It goes last, so children keep the order in which they were linked.
void AppendChild(NodeEntry* parent, NodeEntry* node) {
  node->parent = parent;
  node->nextSibling = nullptr;
  node->prevSibling = parent->lastChild;
  if (parent->lastChild) parent->lastChild->nextSibling = node;
  else parent->firstChild = node;
  parent->lastChild = node;
  parent->childCount++;
}

// Top-level nodes form their own list, whose ends are held by the source. A null parent is what
// tells Unlink to use those ends.
void AppendTop(PstSource& source, NodeEntry* node) {
  node->parent = nullptr;
  node->nextSibling = nullptr;
  node->prevSibling = source.lastTopNode;
  if (source.lastTopNode) source.lastTopNode->nextSibling = node;
  else source.firstTopNode = node;
  source.lastTopNode = node;
}

// Takes the node out of its sibling list together with its whole subtree, since its child links
// stay. The two references are bound before the parent is cleared and so still name the right list
// ends. For a pending node, which is in no list, the comparisons with first and last leave the
// top-level list alone.
void Unlink(PstSource& source, NodeEntry* node) {
  NodeEntry*& first = node->parent ? node->parent->firstChild : source.firstTopNode;
  NodeEntry*& last = node->parent ? node->parent->lastChild : source.lastTopNode;
  if (node->prevSibling) node->prevSibling->nextSibling = node->nextSibling;
  else if (first == node) first = node->nextSibling;
  if (node->nextSibling) node->nextSibling->prevSibling = node->prevSibling;
  else if (last == node) last = node->prevSibling;
  node->prevSibling = node->nextSibling = nullptr;
  node->parent = nullptr;
}

// True when `node` is `candidate` or one of its ancestors, i.e. linking
// `node` under `candidate` would close a cycle. A node without children can
// only be its own ancestor, which spares the climb for nearly every node.
bool IsAncestorOrSelf(const NodeEntry* node, const NodeEntry* candidate) {
  if (!node->firstChild) return node == candidate;
  for (const NodeEntry* p = candidate; p; p = p->parent)
    if (p == node) return true;
  return false;
}

// Searches the cache from its newest entry, then the id map. A hit does not move its entry, so the
// oldest lookup is dropped first, and misses are not cached. Pending nodes are returned too, so a
// subtree can grow under a node that itself still waits. An IndexWalk must be alive on this
// thread.
NodeEntry* LookUpParent(PstSource& source, std::uint32_t parentId) {
  auto& cache = gWalk->parentCache;
  for (auto it = cache.rbegin(); it != cache.rend(); ++it)
    if ((*it)->id == parentId) return *it;
  auto found = source.nodeById.find(parentId);
  if (found == source.nodeById.end()) return nullptr;
  if (cache.size() == kParentCacheSize) cache.erase(cache.begin());
  cache.push_back(found->second);
  return found->second;
}

// Links `node` (currently unlinked) according to the parent id it names.
void LinkByParent(PstSource& source, NodeEntry* node, std::uint32_t parentId) {
  node->pending = false;
  // Parent id 0 or the node's own id means the top level. Without the second test a node would be
  // looked up as its own parent.
  if (parentId == 0 || parentId == node->id) {
    AppendTop(source, node);
    return;
  }
  NodeEntry* parent = LookUpParent(source, parentId);
  if (!parent) {
    node->pending = true;
    gWalk->pendingByParent[parentId].push_back(node);
    return;
  }
  if (IsAncestorOrSelf(node, parent)) {
    source.report.cyclesCut++;
    AppendTop(source, node);
    return;
  }
  AppendChild(parent, node);
}

// Attaches every node that waits for `placed` as its parent.
void AttachPending(PstSource& source, NodeEntry* placed) {
  auto it = gWalk->pendingByParent.find(placed->id);
  if (it == gWalk->pendingByParent.end()) return;
  // The list is moved out and its map entry erased before any linking, so each list of waiting
  // nodes is worked through once.
  std::vector<NodeEntry*> waiting = std::move(it->second);
  gWalk->pendingByParent.erase(it);
  for (NodeEntry* node : waiting) {
    if (!node->pending || node->parentId != placed->id) continue;  // moved meanwhile
    node->pending = false;
    // If node 10 names parent 20 and node 20 names parent 10, then 10 waits, 20 is linked under
    // 10, and here the climb from 20 reaches 10. So 10 goes to the top level and keeps 20 as its
    // child.
    if (IsAncestorOrSelf(node, placed)) {
      source.report.cyclesCut++;
      AppendTop(source, node);
    } else {
      AppendChild(placed, node);
    }
  }
}

void PlaceNode(PstSource& source, std::uint32_t id, std::uint64_t dataId, std::uint64_t subId, std::uint32_t parentId) {
  source.report.nodeEntries++;
  auto found = source.nodeById.find(id);
  if (found != source.nodeById.end()) {
    NodeEntry* node = found->second;
    source.report.duplicateNodes++;
    node->dataBlockId = dataId;
    node->subnodeBlockId = subId;
    node->dataBlock = FindBlock(source, dataId);
    node->subnodeBlock = FindBlock(source, subId);
    const bool differentParent = node->parentId != parentId;
    node->parentId = parentId;
    if (node->pending) {
      node->pending = false;  // its old waiting entry is skipped when met
      LinkByParent(source, node, parentId);
    } else if (node->parent && differentParent) {
      Unlink(source, node);
      LinkByParent(source, node, parentId);
    }
    AttachPending(source, node);
    return;
  }
  NodeEntry* node = &source.nodes.Add(parentId);
  node->id = id;
  node->dataBlockId = dataId;
  node->subnodeBlockId = subId;
  node->parentId = parentId;
  node->dataBlock = FindBlock(source, dataId);
  node->subnodeBlock = FindBlock(source, subId);
  source.nodeById.emplace(id, node);
  LinkByParent(source, node, parentId);
  AttachPending(source, node);
}

}  // namespace

bool StopRequested(const PstSource& source) {
  // Without flags nothing can ask for a stop. A request to stop the analysis is ignored during the
  // saving phase, while a request to stop saving counts at any time.
  if (!source.flags) return false;
  return (source.flags->stopAnalysis && !source.flags->savingPhase) || source.flags->stopSaving;
}

const BlockRef* BlockLookup::find(std::uint64_t key) const {
  // The first inOrder_ blocks have strictly rising keys and are searched in place; every other key
  // is in the map. Each round places the key in proportion to its distance from the ends: with
  // keys 4, 8, ... 40 at positions 0 to 9, key 20 gives 16 * 9 / 36 = 4, a direct hit. The 128-bit
  // product cannot overflow, and the stop at position 0 keeps hi from wrapping below zero.
  if (inOrder_ > 0 && key >= KeyOf(blocks_[0]) && key <= KeyOf(blocks_[inOrder_ - 1])) {
    std::size_t lo = 0, hi = inOrder_ - 1;
    // Ids spread evenly (a writer counts them up) are found at once; a few
    // guesses, then halving, whatever their spread.
    for (int guesses = 0; lo <= hi; ++guesses) {
      const std::uint64_t low = KeyOf(blocks_[lo]), high = KeyOf(blocks_[hi]);
      if (key < low || key > high) break;
      std::size_t at = lo + (hi - lo) / 2;
      if (guesses < 4 && high > low)
        at = lo + static_cast<std::size_t>(static_cast<unsigned __int128>(key - low) * (hi - lo) / (high - low));
      const std::uint64_t here = KeyOf(blocks_[at]);
      if (here == key) return &blocks_[at];
      if (here < key) lo = at + 1;
      else if (at == 0) break;
      else hi = at - 1;
    }
  }
  auto it = others_.find(key);
  return it == others_.end() ? nullptr : it->second;
}

void BlockLookup::emplace(std::uint64_t key, const BlockRef* block) {
  // The sorted run grows only while every block so far has joined it. With keys 4, 8, 8, 12 the
  // run ends at two: the second 8 is already found and is dropped, and 12 goes to the map because
  // the block count is now ahead of the run. The first block for a key wins.
  if (others_.empty() && inOrder_ + 1 == blocks_.size() && block == &blocks_.back() && KeyOf(*block) == key &&
      (inOrder_ == 0 || key > KeyOf(blocks_[inOrder_ - 1]))) {
    ++inOrder_;
    return;
  }
  if (!find(key)) others_.emplace(key, block);
}

void BlockLookup::clear() {
  // The blocks themselves are not touched. Unless they are emptied too, the run cannot start again
  // and later keys go to the map.
  inOrder_ = 0;
  others_.clear();
}

const BlockRef* FindBlock(const PstSource& source, std::uint64_t blockId) {
  if (blockId == 0) return nullptr;
  // Bit 0 is cleared as it was when the block was entered, so ids 0x24 and 0x25 find the same
  // block.
  return source.blockById.find(blockId & ~std::uint64_t{1});
}

NodeEntry* FindNode(const PstSource& source, std::uint32_t nodeId) {
  auto it = source.nodeById.find(nodeId);
  // A pending node is not yet part of the tree and is reported as absent until it is linked.
  if (it == source.nodeById.end() || it->second->pending) return nullptr;
  return it->second;
}

void ForEachNode(const PstSource& source, const std::function<void(const NodeEntry&, int)>& visit) {
  // Visits each node before its children, without recursion: down to the first child, else up
  // through the parents until one has a next sibling. Climbing past the top level gives null and
  // ends the walk.
  const NodeEntry* node = source.firstTopNode;
  int depth = 0;
  while (node) {
    visit(*node, depth);
    if (node->firstChild) {
      node = node->firstChild;
      ++depth;
      continue;
    }
    while (node && !node->nextSibling) {
      node = node->parent;
      --depth;
    }
    if (node) node = node->nextSibling;
  }
}

int WalkBlockIndex(PstSource& source, std::uint64_t offset, int depth, std::uint64_t expected, std::uint64_t upper) {
  // Returns -1 for a refused page, 2 for a leaf that was read, 3 for a finished inner page, and 4
  // when this page has just been found to be at leaf depth and must be walked again.
  if (!gWalk) return -1;
  if (depth > kMaxIndexDepth || offset % kPageAlignment || gWalk->acceptedBlockPages.count(offset))
    return Refuse(source, source.blockLeafReached, false);
  const PageLayout L = LayoutOf(source.format);
  Bytes page = ReadAt(source, offset, L.pageSize);
  source.report.pagesRead++;
  if (page.size() < L.pageSize) return Refuse(source, source.blockLeafReached, false);
  LeReader r(page);
  const unsigned w = L.idWidth;

  if (depth == source.blockLeafDepth) {
    const unsigned maxEntries = EntryLimit(source, page, L.blockLeafEntry, true);
    std::uint64_t previous = 0;
    bool havePrevious = false;
    for (unsigned i = 0; i < maxEntries; ++i) {
      const std::uint64_t at = std::uint64_t{i} * L.blockLeafEntry;
      const std::uint64_t key = r.Get(at, w);
      if (key == 0) break;
      // Only the first key is compared with the one the parent entry gave; expected is then
      // released. A refusal therefore comes before any record of the page is stored.
      if (expected != kAnyKey && key != expected) return Refuse(source, source.blockLeafReached, false);
      source.blockLeafReached = true;
      expected = kAnyKey;
      if (havePrevious && previous > key) break;  // keys must not decrease
      previous = key;
      havePrevious = true;
      BlockRef ref;
      ref.id = key;
      ref.offset = r.Get(at + w, w);
      ref.size = r.U16(at + 2 * w);
      // Only this format stores an inflated size, which pushes the reference count two bytes
      // along. For the others the stored size stands in for it.
      if (source.format == PstFormat::Unicode4K) {
        ref.inflatedSize = r.U16(at + 2 * w + 2);
        ref.references = static_cast<std::int16_t>(r.U16(at + 2 * w + 4));
      } else {
        ref.inflatedSize = ref.size;
        ref.references = static_cast<std::int16_t>(r.U16(at + 2 * w + 2));
      }
      source.blocks.push_back(ref);
      // The block must already be the last in the list, because the lookup extends its sorted run
      // only with that element.
      source.blockById.emplace(key & ~std::uint64_t{1}, &source.blocks.back());
      source.report.blockEntries++;
    }
    gWalk->acceptedBlockPages.insert(offset);
    return 2;
  }

  const unsigned maxEntries = EntryLimit(source, page, L.btEntry, false);
  std::uint64_t key = r.Get(0, w);
  if (expected != kAnyKey && key != expected) return Refuse(source, source.blockLeafReached, false);
  // Entered before descending, so that a child entry pointing back to this page is refused instead
  // of recursing.
  gWalk->acceptedBlockPages.insert(offset);
  for (unsigned i = 0; i < maxEntries && key != 0 && key < upper; ++i) {
    const std::uint64_t at = std::uint64_t{i} * L.btEntry;
    const std::uint64_t nextKey = (i + 1 < maxEntries) ? r.Get(at + L.btEntry, w) : 0;
    // A child may hold keys only up to the next entry's key: with keys 4, 100 and 300 the child of
    // 4 is bounded by 100. The last entry, or one followed by a key that does not rise, passes on
    // the bound of its own page.
    const std::uint64_t childUpper = nextKey > key ? nextKey : upper;
    const std::uint64_t childOffset = r.Get(at + 2 * w, w);
    int result = WalkBlockIndex(source, childOffset, depth + 1, key, childUpper);
    // With a root above one level of leaves, a leaf at depth 1 is first read as an inner page and
    // its supposed child is refused. Depth 1 becomes the leaf depth, and 4 tells the root to walk
    // the same child again, now as a leaf. Erasing the offset is needed, or that second walk would
    // be refused as a repeat. Once a leaf record has been read, a refused child is simply skipped.
    if (result == -1 && !source.blockLeafReached) {
      gWalk->acceptedBlockPages.erase(offset);
      source.blockLeafDepth = static_cast<std::uint8_t>(depth);
      return 4;
    }
    if (result == 4) WalkBlockIndex(source, childOffset, depth + 1, key, childUpper);
    key = nextKey;
  }
  return 3;
}

int WalkNodeIndex(PstSource& source, std::uint64_t offset, int depth, std::uint64_t expected, std::uint64_t upper) {
  // A stop returns 0, as a finished leaf does, so the callers neither learn a depth from it nor
  // count damage.
  if (!gWalk || StopRequested(source)) return 0;
  if (depth > kMaxIndexDepth || offset % kPageAlignment || gWalk->acceptedNodePages.count(offset))
    return Refuse(source, source.nodeLeafReached, true);
  const PageLayout L = LayoutOf(source.format);
  Bytes page = ReadAt(source, offset, L.pageSize);
  source.report.pagesRead++;
  if (page.size() < L.pageSize) return Refuse(source, source.nodeLeafReached, true);
  LeReader r(page);
  const unsigned w = L.idWidth;

  if (depth == source.nodeLeafDepth) {
    const unsigned maxEntries = EntryLimit(source, page, L.nodeLeafEntry, true);
    gWalk->parentCache.clear();
    std::uint32_t previous = 0;
    bool havePrevious = false;
    for (unsigned i = 0; i < maxEntries; ++i) {
      const std::uint64_t at = std::uint64_t{i} * L.nodeLeafEntry;
      const auto id = static_cast<std::uint32_t>(r.Get(at, w));
      // Ids at or above the bound belong to a later subtree. They end the page without refusing
      // it, and what was read before them is kept.
      if (id >= upper || (havePrevious && id <= previous)) break;  // ids must increase
      if (expected != kAnyKey && id != expected) return Refuse(source, source.nodeLeafReached, true);
      expected = kAnyKey;
      source.nodeLeafReached = true;
      if (id != 0) {
        previous = id;
        havePrevious = true;
        PlaceNode(source, id, r.Get(at + w, w), r.Get(at + 2 * w, w), r.U32(at + 3 * w));
      }
    }
    gWalk->acceptedNodePages.insert(offset);
    return 0;
  }

  const unsigned maxEntries = EntryLimit(source, page, L.btEntry, false);
  // Node keys are 32-bit node ids, zero-extended in the wide formats.
  std::uint64_t key = r.Get(0, w) & 0xFFFFFFFFull;
  if (expected != kAnyKey && key != expected) return Refuse(source, source.nodeLeafReached, true);
  gWalk->acceptedNodePages.insert(offset);
  for (unsigned i = 0; i < maxEntries && key != 0; ++i) {
    if (StopRequested(source)) return 0;
    const std::uint64_t at = std::uint64_t{i} * L.btEntry;
    const std::uint64_t nextKey = (i + 1 < maxEntries) ? (r.Get(at + L.btEntry, w) & 0xFFFFFFFFull) : 0;
    const std::uint64_t childUpper = nextKey > key ? nextKey : upper;
    const std::uint64_t childOffset = r.Get(at + 2 * w, w);
    int result = WalkNodeIndex(source, childOffset, depth + 1, key, childUpper);
    // Learns the depth as the block walk does, with the node tree's own depth and page set.
    if (result == -1 && !source.nodeLeafReached) {
      gWalk->acceptedNodePages.erase(offset);
      source.nodeLeafDepth = static_cast<std::uint8_t>(depth);
      return 4;
    }
    if (result == 4) WalkNodeIndex(source, childOffset, depth + 1, key, childUpper);
    key = nextKey;
  }
  return 3;
}

// Remembers the state installed before, so walks may nest on one thread provided they are
// destroyed in reverse order.
IndexWalk::IndexWalk(PstSource& source) : source_(source), previous_(gWalk) { gWalk = &state_; }

IndexWalk::~IndexWalk() { gWalk = previous_; }

int IndexWalk::WalkBlocks(std::uint64_t rootOffset) {
  constexpr std::uint64_t kNoUpper = ~std::uint64_t{0} - 1;
  // 255 lies beyond kMaxIndexDepth, so no page counts as a leaf on the first descent. If the root
  // is refused or turns out to be a leaf itself, the walk is repeated with leaf depth 0 and must
  // then start at key 4. Only a refused root gives 2; damage further down shows in the report
  // alone.
  source_.blockLeafDepth = 255;
  source_.blockLeafReached = false;
  int r = WalkBlockIndex(source_, rootOffset, 0, kAnyKey, kNoUpper);
  if (r == -1) source_.blockLeafDepth = 0;
  if (r == -1 || r == 4) {
    if (WalkBlockIndex(source_, rootOffset, 0, 4, kNoUpper) == -1) return 2;
  }
  return 0;
}

int IndexWalk::WalkNodes(std::uint64_t rootOffset) {
  // One past the largest 32-bit id, so the root sets no limit of its own. Both attempts require
  // the first key to be 0x21.
  constexpr std::uint64_t kNodeUpper = std::uint64_t{1} << 32;
  source_.nodeLeafDepth = 255;
  source_.nodeLeafReached = false;
  int r = WalkNodeIndex(source_, rootOffset, 0, 0x21, kNodeUpper);
  if (r == -1) source_.nodeLeafDepth = 0;
  if (r == -1 || r == 4) {
    if (WalkNodeIndex(source_, rootOffset, 0, 0x21, kNodeUpper) == -1) return 2;
  }
  return 0;
}

void IndexWalk::Place(std::uint32_t id, std::uint64_t dataId, std::uint64_t subId, std::uint32_t parentId) {
  // The waiting list and parent cache come from the walk installed last on this thread, so call
  // this only while that is this object.
  PlaceNode(source_, id, dataId, subId, parentId);
}

void IndexWalk::JoinPendingToTop() {
  // A node waiting for its parent waits under the parent id it names now:
  // with none waiting, no node is pending (a sound index).
  if (state_.pendingByParent.empty()) return;
  // Nodes whose parent never appeared join the top level, in the order read.
  for (NodeEntry& node : source_.nodes) {
    if (!node.pending) continue;
    node.pending = false;
    source_.report.pendingJoinedTop++;
    AppendTop(source_, &node);
  }
  state_.pendingByParent.clear();
}

bool IndexWalk::NodePageReached(std::uint64_t offset) const { return state_.acceptedNodePages.count(offset) != 0; }
bool IndexWalk::BlockPageReached(std::uint64_t offset) const { return state_.acceptedBlockPages.count(offset) != 0; }

void LinkUnder(PstSource& source, NodeEntry* node, NodeEntry* parent) {
  // Unlinking first is harmless to the cycle check, which climbs from the new parent and still
  // meets the node if that parent lies in its subtree. The parent id the node was read with is
  // left unchanged.
  Unlink(source, node);
  if (!parent) {
    AppendTop(source, node);
  } else if (IsAncestorOrSelf(node, parent)) {
    source.report.cyclesCut++;
    AppendTop(source, node);
  } else {
    AppendChild(parent, node);
  }
}

void MoveToFrontOfTop(PstSource& source, NodeEntry* node) {
  // Leaves prevSibling null, as the first node needs. It also covers a node that was alone in the
  // list: the list is then empty and both ends are set again.
  Unlink(source, node);
  node->nextSibling = source.firstTopNode;
  if (source.firstTopNode) source.firstTopNode->prevSibling = node;
  else source.lastTopNode = node;
  source.firstTopNode = node;
}

int LoadIndexes(PstSource& source) {
  IndexWalk walk(source);
  int result = 0;
  if (source.format != PstFormat::Unknown) {
    // no root fields were taken for an unknown format: nothing is read
    result = walk.WalkBlocks(source.blockIndexRootOffset);
    // Nodes are read only after the block walk succeeds, since they look up their blocks as they
    // are placed.
    if (result == 0) result = walk.WalkNodes(source.nodeIndexRootOffset);
  }
  // Also runs after a failed or stopped walk, so the nodes read until then are reachable from the
  // top level.
  walk.JoinPendingToTop();
  DetectEncoding(source);
  source.report.result = result;
  return result;
}

}  // namespace kestrova
