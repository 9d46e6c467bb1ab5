// The tolerant PST/OST reader: one source file, its two indexes, its blocks,
// subnodes, heaps and property structures. Nothing read from the file is
// trusted; damaged input gives partial results, never a crash.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "format/format.h"
#include "reader/bytes.h"
#include "reader/spill_memory.h"

namespace kestrova {

const char* FormatName(PstFormat format);

// Process-wide version values: the ANSI version value (14 at start-up, set
// to 14 or 15 by the last ANSI file opened) and the version of the file
// opened last.
int AnsiVersionValue();
int CurrentVersionValue();

// One accepted entry of the block index.
// There is one per block of the file: 24 bytes (sizes are 16-bit wherever the
// file stores them: in the index and in the block trailers).
struct BlockRef {
  std::uint64_t id = 0;             // as stored in the index
  std::uint64_t offset = 0;         // file offset of the block
  std::uint16_t size = 0;           // bytes stored in the file
  std::uint16_t inflatedSize = 0;   // 4 KiB-page files: size after inflating; else == size
  std::int16_t references = 0;      // kept, not used
  bool fromScan = false;            // added by the deep scan, not by the index walk
};
static_assert(sizeof(BlockRef) == 24);

using BlockList = std::pmr::deque<BlockRef>;

// The blocks of a block list by id (the low bit cleared), the first
// accepted of an id winning. A sound index gives its blocks in increasing id
// order: as long as they come so, the list itself is the look-up (found by
// interpolation, then halving), and costs no memory of its own; what comes
// out of order (a damaged index, the deep scan) is kept in a table beside it.
class BlockLookup {
 public:
  explicit BlockLookup(const BlockList& blocks)
      : blocks_(blocks), others_(blocks.get_allocator().resource()) {}
  BlockLookup(const BlockLookup&) = delete;
  BlockLookup& operator=(const BlockLookup&) = delete;

  // Null when no block has the id.
  const BlockRef* find(std::uint64_t key) const;
  // `block` is one of the list's; nothing changes when the id has one already.
  void emplace(std::uint64_t key, const BlockRef* block);
  void clear();
  std::size_t size() const { return inOrder_ + others_.size(); }

 private:
  static std::uint64_t KeyOf(const BlockRef& b) { return b.id & ~std::uint64_t{1}; }
  const BlockList& blocks_;
  std::size_t inOrder_ = 0;  // blocks_[0, inOrder_) have increasing ids
  std::pmr::unordered_map<std::uint64_t, const BlockRef*> others_;
};

// Where a node of the tree came from.
enum class NodeOrigin : std::uint8_t {
  Index,      // the node index reached from its root
  IndexPage,  // an intact node-index page the deep scan found
  Block,      // a property context found in a block that no index entry names
  Made,       // a folder the deep scan made to hold what lost its own
};

// One node of the node tree (88 bytes: the narrow fields first).
struct NodeEntry {
  std::uint32_t id = 0;
  std::uint32_t parentId = 0;              // parent as the index entry named it
  std::int32_t childCount = 0;             // children ever linked (not lowered on a move)
  bool pending = false;                    // parent not seen yet (during the load only)
  NodeOrigin origin = NodeOrigin::Index;
  bool deleted = false;                    // found only on stale index pages or in a freed block
  bool relocated = false;                  // placed by the deep scan, not by its parent id
  const BlockRef* dataBlock = nullptr;     // null when the id is not in the block list
  const BlockRef* subnodeBlock = nullptr;
  std::uint64_t dataBlockId = 0;           // ids as the index entry named them
  std::uint64_t subnodeBlockId = 0;
  NodeEntry* prevSibling = nullptr;
  NodeEntry* nextSibling = nullptr;
  NodeEntry* parent = nullptr;
  NodeEntry* firstChild = nullptr;
  NodeEntry* lastChild = nullptr;
};
static_assert(sizeof(NodeEntry) == 88);

// Flags of the run that owns the source; the node walk returns at the next
// page once a stop is requested.
struct ControlFlags {
  std::atomic<int> stopAnalysis{0};
  std::atomic<int> savingPhase{0};
  std::atomic<int> stopSaving{0};
};

// One entry of the named-property map.
struct NamedPropEntry {
  std::uint32_t kindWord = 0;   // bit 0: string-named; bits 1-15: GUID index
  int kind = 0;                 // 1 numeric, 2 string
  std::uint32_t mappedId = 0;   // 0x8000 + property index
  std::uint32_t numericId = 0;  // kind 1: the record's property id (the numeric name)
  std::optional<std::string> name;  // kind 2: the name (UTF-8), when it could be read
  // The property set, in its stored byte order; absent when the record names
  // a set the GUID stream does not hold.
  std::optional<std::array<std::uint8_t, 16>> guid;
};

// What the index load met, for diagnostics.
struct LoadReport {
  std::uint64_t pagesRead = 0;
  std::uint64_t pagesRejected = 0;
  std::uint64_t blockEntries = 0;
  std::uint64_t nodeEntries = 0;
  std::uint64_t duplicateNodes = 0;
  std::uint64_t pendingJoinedTop = 0;  // nodes whose parent never appeared
  std::uint64_t cyclesCut = 0;
  std::uint64_t blockPagesDamaged = 0;  // pages refused once the walk knew its leaf depth
  std::uint64_t nodePagesDamaged = 0;
  int result = -1;                     // LoadIndexes result
};

// What the deep scan found and rebuilt.
struct DeepScanReport {
  bool ran = false;
  bool forced = false;            // asked for, not started by damage
  PstFormat format = PstFormat::Unknown;
  bool formatLearned = false;     // the header did not name a usable format
  std::uint64_t bytesScanned = 0;
  double seconds = 0;
  // Pages by type (0x80 block index ... 0x86 density list): intact, and with
  // a valid trailer but a wrong CRC.
  std::uint64_t pagesIntact[7] = {};
  std::uint64_t pagesBadCrc[7] = {};
  std::uint64_t blocksIntact = 0;
  std::uint64_t blocksBadCrc = 0;
  std::uint64_t blocksAdded = 0;        // index entries added or mended from intact blocks
  std::uint64_t blocksFromPages = 0;    // added from block-index pages no root reaches
  bool blockRootFromScan = false;       // no root held: the block index is the scan's pages and blocks alone
  bool nodeRootFromScan = false;        // ... the node index is the scan's pages alone
  std::uint64_t nodesFromPages = 0;     // live nodes found on pages no root reaches
  std::uint64_t deletedFound = 0;       // nodes found only on stale pages (newest copy each)
  std::uint64_t deletedKept = 0;        // ... and recovered, when asked
  std::uint64_t orphanMessages = 0;     // property contexts no index entry names, kept as messages
  std::uint64_t orphanDeleted = 0;      // such messages in freed blocks (kept when asked)
  std::uint64_t orphanDuplicates = 0;   // such messages dropped as older copies of known ones
  std::uint64_t subnodesTied = 0;       // orphan messages given their subnode tree
  std::uint64_t placedByTables = 0;     // nodes placed by a folder's hierarchy or contents table
  std::uint64_t madeFolders = 0;        // folders made for what lost its own
  std::uint64_t relocated = 0;          // nodes placed by the scan rather than by their parent id
};

// The nodes of a source. A node is kept beside the others its index entry
// names the same parent of: the walks take a folder's nodes one after the
// other, which the index gives in id order among those of every other
// folder. Iterated, it gives them in the order added.
class NodeList {
  static_assert(std::is_trivially_destructible_v<NodeEntry>, "runs of nodes are given back without destroying them");

 public:
  explicit NodeList(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : memory_(memory), order_(memory), streams_(memory), runs_(memory) {}
  ~NodeList() { clear(); }
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;

  // A new node, kept with the others of `parentId`.
  NodeEntry& Add(std::uint32_t parentId);

  template <typename Node>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = Node*;
    using reference = Node&;
    Iterator() = default;
    explicit Iterator(NodeEntry* const* at) : at_(at) {}
    Node& operator*() const { return **at_; }
    Node* operator->() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(at_++); }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    NodeEntry* const* at_ = nullptr;
  };
  using iterator = Iterator<NodeEntry>;
  using const_iterator = Iterator<const NodeEntry>;

  iterator begin() { return iterator(order_.data()); }
  iterator end() { return iterator(order_.data() + order_.size()); }
  const_iterator begin() const { return const_iterator(order_.data()); }
  const_iterator end() const { return const_iterator(order_.data() + order_.size()); }
  // In the order added.
  NodeEntry& operator[](std::size_t i) { return *order_[i]; }
  const NodeEntry& operator[](std::size_t i) const { return *order_[i]; }
  NodeEntry& back() { return *order_.back(); }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  void clear();
  std::pmr::memory_resource* resource() const { return memory_; }

  // Visits every node in the order they lie in memory, for a pass whose
  // order does not matter (the order added costs a jump between parents'
  // runs a node).
  template <typename Visit>
  void ForEachInPlace(Visit visit) {
    for (const Run& run : runs_)
      for (std::uint32_t i = 0; i < run.used; ++i) visit(run.room[i]);
  }

 private:
  struct Run {
    NodeEntry* room = nullptr;
    std::uint32_t size = 0;
    std::uint32_t used = 0;
  };
  // Where the next nodes of one parent go: a run of room that doubles each
  // time it is used up, up to kLargestRun nodes.
  struct Stream {
    std::size_t run = 0;  // in runs_
    std::uint32_t runSize = 0;
  };
  static constexpr std::uint32_t kLargestRun = 1024;
  // Parents that get runs of their own (a damaged index may name a parent
  // for every node); the nodes of any further one share a stream.
  static constexpr std::size_t kMostStreams = 65536;

  std::pmr::memory_resource* memory_;
  std::pmr::vector<NodeEntry*> order_;
  std::pmr::unordered_map<std::uint32_t, Stream> streams_;
  Stream shared_;
  std::pmr::vector<Run> runs_;
};

// The nodes of a node list by id. A sound node index gives its nodes in
// increasing id order, each added to the list as it comes: as long as they
// come so, the list itself is the look-up (found by interpolation, then
// halving) and costs no memory of its own. What comes otherwise (a damaged
// index, the deep scan's nodes, a node put in another's place) is kept in an
// open-addressed table beside it (12 bytes a slot, at most three quarters
// full). A node placed is never taken out; only the whole map is cleared.
// It answers as the standard maps do (find, end, count, emplace, []), except
// that [] does not add an entry when it is only read.
class NodeIdMap {
 public:
  explicit NodeIdMap(const NodeList& list)
      : list_(list), inOrderIds_(list.resource()), ids_(list.resource()), nodes_(list.resource()) {}
  struct Entry {
    std::uint32_t first = 0;
    NodeEntry* second = nullptr;
  };
  class iterator {
   public:
    iterator() = default;
    explicit iterator(Entry entry) : entry_(entry) {}
    const Entry* operator->() const { return &entry_; }
    const Entry& operator*() const { return entry_; }
    bool operator==(const iterator& other) const { return entry_.second == other.entry_.second; }

   private:
    Entry entry_;
  };
  // What [] gives: read as a node (null when the id has none), or assigned.
  class Slot {
   public:
    Slot(NodeIdMap& map, std::uint32_t id) : map_(map), id_(id) {}
    operator NodeEntry*() const { return map_.Find(id_); }
    Slot& operator=(NodeEntry* node) {
      map_.Put(id_, node, true);
      return *this;
    }

   private:
    NodeIdMap& map_;
    std::uint32_t id_;
  };

  iterator find(std::uint32_t id) const {
    NodeEntry* node = Find(id);
    return node ? iterator({id, node}) : iterator();
  }
  iterator end() const { return iterator(); }
  std::size_t count(std::uint32_t id) const { return Find(id) ? 1 : 0; }
  // Keeps the node an id has already (false then).
  std::pair<iterator, bool> emplace(std::uint32_t id, NodeEntry* node) {
    const bool added = Put(id, node, false);
    return {find(id), added};
  }
  Slot operator[](std::uint32_t id) { return Slot(*this, id); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

 private:
  NodeEntry* Find(std::uint32_t id) const;
  NodeEntry* FindInOrder(std::uint32_t id) const;
  bool Put(std::uint32_t id, NodeEntry* node, bool replace);
  // The table of what the list does not answer.
  NodeEntry* TableFind(std::uint32_t id) const;
  void TablePut(std::uint32_t id, NodeEntry* node);
  std::size_t Home(std::uint32_t id) const { return (id * std::uint64_t{0x9E3779B97F4A7C15}) >> shift_; }
  void Grow();

  const NodeList& list_;
  // The ids of list_'s first nodes, increasing, each its own entry: searched
  // without reading the nodes.
  std::pmr::vector<std::uint32_t> inOrderIds_;
  std::pmr::vector<std::uint32_t> ids_;
  std::pmr::vector<NodeEntry*> nodes_;  // null: a free slot
  std::size_t tableSize_ = 0;
  std::size_t size_ = 0;  // ids with an entry
  int shift_ = 64;
};

class PstSource {
 public:
  PstSource() = default;
  ~PstSource();
  PstSource(const PstSource&) = delete;
  PstSource& operator=(const PstSource&) = delete;

  // File
  int fd = -1;
  std::uint64_t opened = 0;  // a number no other opening of a file in the process has
  std::string path;
  std::uint64_t fileSize = 0;
  std::int64_t modified = 0;  // its modification time when opened, in ns
  // Reads that met the end of the file before the size it had when opened:
  // the file was cut short while it was read.
  mutable std::atomic<std::uint64_t> readsPastEnd{0};

  // Header facts
  int version = 0;
  PstFormat format = PstFormat::Unknown;
  std::uint16_t clientMagic = 0;           // "SM" PST, "SO" OST
  std::uint64_t blockIndexRootOffset = 0;
  std::uint64_t blockIndexRootId = 0;
  std::uint64_t nodeIndexRootOffset = 0;
  std::uint64_t nodeIndexRootId = 0;
  std::uint64_t endOfFile = 0;
  int headerCryptMethod = 0;               // bCryptMethod as stored
  int encodingMethod = 1;                  // 0 none, 1 permute, 2 cyclic: what data blocks are decoded with

  // Walk state
  std::uint8_t blockLeafDepth = 255;
  std::uint8_t nodeLeafDepth = 255;
  bool blockLeafReached = false;
  bool nodeLeafReached = false;
  const ControlFlags* flags = nullptr;

  // What the lists that grow with the file are kept in (see spill_memory.h);
  // readers of the source may keep lists of their own in it too.
  mutable SpillMemory memory;

  // Block list in the order accepted, and its first-found lookup.
  BlockList blocks{&memory};
  BlockLookup blockById{blocks};

  // Node tree.
  NodeList nodes{&memory};
  NodeIdMap nodeById{nodes};
  NodeEntry* firstTopNode = nullptr;
  NodeEntry* lastTopNode = nullptr;

  // Named-property map, by mapped id.
  std::map<std::uint32_t, NamedPropEntry> namedProps;
  // The code page the message store names for 8-bit texts (0: none): what
  // the 8-bit texts of folders and of items without one of their own are in.
  int storeCodePage = 0;

  LoadReport report;
  DeepScanReport scan;
  // Display names of the folders the deep scan made (or whose own record is
  // lost), by node id; and the top folder a made message store names.
  std::unordered_map<std::uint32_t, std::string> madeFolderNames;
  std::uint32_t madeStoreTop = 0;

  bool IsAnsi() const { return format == PstFormat::Ansi; }
  bool IsOpen() const { return fd >= 0; }
};

// Layout constants of the file's format.
struct PageLayout {
  unsigned pageSize;       // bytes per index page
  unsigned entryArea;      // bytes of a page that hold entries
  unsigned btEntry;        // intermediate entry
  unsigned blockLeafEntry;
  unsigned nodeLeafEntry;
  unsigned idWidth;        // block ids and offsets: 4 (ANSI) or 8
  unsigned blockTrailer;   // data block trailer
  unsigned maxBlockData;   // largest data block payload
};
PageLayout LayoutOf(PstFormat format);

// ---- File access ---------------------------------------------------------

// Opens the file read-only with a shared, non-blocking advisory lock (other
// readers may hold one too; a writer's exclusive lock refuses it) and reads
// its header. 0 on success, -1 when the file cannot be opened or another
// process holds an exclusive lock on it.
int OpenSource(PstSource& source, const std::string& path);

// Opens the file of a source closed by CloseSource again, keeping what was
// read of it (its indexes, its named-property map); 0 when it is open
// already. -1 when it cannot be opened, or is no longer the file that was
// read (its size or modification time changed): nothing changes then.
int ReopenSource(PstSource& source);
// Whether the open file is no longer the one that was read: its size or
// modification time differ from when it was opened, or a read met its end
// before the size it had then.
bool SourceChanged(const PstSource& source);

// Closes the file and returns the context to its empty state.
void CloseSource(PstSource& source);
void DiscardSources(PstSource& source);

// The threads a run may read the file on at once: the cores but the
// caller's own, at most eight. Reads take the context as const and may run
// on several threads together.
unsigned DefaultReadingThreads();

// Positional read of up to `length` bytes at `offset`; fewer (possibly none)
// at the end of the file.
Bytes ReadAt(const PstSource& source, std::uint64_t offset, std::uint64_t length);
// The same without the bytes around it (ReadAt keeps a window of them for
// the next read): for small reads scattered over the file.
Bytes ReadAtOnce(const PstSource& source, std::uint64_t offset, std::uint64_t length);

// ---- Indexes ---------------------------------------------------------------

constexpr std::uint64_t kAnyKey = ~std::uint64_t{0};

// 0 when both walks were made, 2 when a root page cannot be accepted even on
// the second try. Partial structures are kept either way.
int LoadIndexes(PstSource& source);

// -1 page not accepted, 2 leaf read, 3 intermediate read, 4 leaf depth learned.
int WalkBlockIndex(PstSource& source, std::uint64_t offset, int depth, std::uint64_t expected, std::uint64_t upper);
// -1 page not accepted, 0 leaf read (or stopped), 3 intermediate, 4 leaf depth learned.
int WalkNodeIndex(PstSource& source, std::uint64_t offset, int depth, std::uint64_t expected, std::uint64_t upper);

// First block whose id equals `blockId` with its lowest bit cleared; null for id 0.
const BlockRef* FindBlock(const PstSource& source, std::uint64_t blockId);
NodeEntry* FindNode(const PstSource& source, std::uint32_t nodeId);

// ---- Deep scan ---------------------------------------------------------------

enum class DeepScanMode { Auto, Force, Never };

struct DeepScanOptions {
  DeepScanMode mode = DeepScanMode::Auto;
  bool keepDeleted = false;  // recover deleted items into "Recovered Items\Deleted"
};

// Display names of the folders the deep scan makes.
inline constexpr const char* kRecoveredItemsName = "Recovered Items";
inline constexpr const char* kDeletedItemsName = "Deleted";

// True when the index load shows damage the deep scan can mend: no usable
// format or root, refused pages, nodes whose blocks or parents are missing,
// a file shorter than its header says, or a message store that cannot be read.
bool NeedsDeepScan(const PstSource& source);

// Scans the whole file for intact pages and blocks by their own trailers and
// rebuilds the block list and the node tree from them (see DeepScanReport).
// Afterwards the tree reads as a sound file's does: the message store first,
// the folders under the top of the hierarchy, what lost its folder under
// "Recovered Items".
void DeepScan(PstSource& source, const DeepScanOptions& options);

// LoadIndexes, then the deep scan when the options ask for it or the load
// shows damage. Returns LoadIndexes' result, or 0 when the scan rebuilt a
// tree that holds a message store.
int LoadIndexesOrScan(PstSource& source, const DeepScanOptions& options);

// Visits the node tree in pre-order (iteratively; any depth).
void ForEachNode(const PstSource& source, const std::function<void(const NodeEntry&, int depth)>& visit);

// ---- Blocks ----------------------------------------------------------------

// Decodes (or encodes, for the symmetric methods) a data block in place.
// 0, or -1 when the buffer is empty or the method unknown.
int DecodeBlock(std::uint8_t* buffer, std::size_t length, int method, std::uint64_t blockId);
// Encodes a data block in place with the given method (the writer's side).
int EncodeBlock(std::uint8_t* buffer, std::size_t length, int method, std::uint64_t blockId);

// Inflates the stored bytes of a compressed block (4 KiB-page files; zlib
// or raw deflate) into exactly `expected` bytes; false when they do not.
bool InflateBlock(ByteView stored, std::uint32_t expected, Bytes& out);

// Raw bytes of one block (no decoding); empty when the block is unknown.
Bytes ReadBlockRaw(const PstSource& source, std::uint64_t blockId);
// One data block, decoded (and inflated in 4 KiB-page files).
Bytes ReadBlock(const PstSource& source, std::uint64_t blockId);

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const std::uint8_t* data, std::size_t length) = 0;
};

// A sink that keeps what it is given.
class BufferSink : public ByteSink {
 public:
  bool Write(const std::uint8_t* data, std::size_t length) override {
    bytes.insert(bytes.end(), data, data + length);
    return true;
  }
  Bytes bytes;
};

// A sink that only counts what it is given.
class CountingSink : public ByteSink {
 public:
  bool Write(const std::uint8_t*, std::size_t length) override {
    count += length;
    return true;
  }
  std::uint64_t count = 0;
};

// Where the data of ReadNodeData goes.
struct ReadTarget {
  Bytes* output = nullptr;   // when set, the data is delivered here
  ByteSink* sink = nullptr;  // else written here
  bool exactLength = true;   // false: a single block is written up to its first zero byte
  std::uint8_t carry[3] = {0, 0, 0};
  int carryLength = 0;
};

// Reads a node's data (single block or data tree) into the target; returns
// the number of bytes delivered. A missing child of a data tree ends the read
// with 0 (bytes already delivered to an output stay there).
std::uint64_t ReadNodeData(const PstSource& source, const BlockRef* block, ReadTarget& target);

// The decoded leaf blocks of a node's data, in order. A child that cannot be
// read leaves an empty slot (heap pages keep their block numbers).
std::vector<Bytes> ReadNodeBlocks(const PstSource& source, const BlockRef* block);

struct SubnodeRef {
  std::uint32_t id = 0;
  const BlockRef* block = nullptr;         // the subnode's data
  const BlockRef* subnodeBlock = nullptr;  // its own subnodes, if any
};
// The subnodes of one node (or of one subnode): ids are unique only within
// such a list, so a value is always looked up among the subnodes of the node
// or attachment that owns it, never among those of a level above or below.
using SubnodeList = std::vector<SubnodeRef>;

// Appends the subnodes a subnode block names (a leaf, or an intermediate
// block and its leaves) to `list`: the node's own subnodes only, not theirs.
// False when the block cannot be read or is not a subnode block.
bool ReadSubnodes(const PstSource& source, const BlockRef* block, SubnodeList& list);
// The subnodes of a subnode (its own list, read from its subnode block).
SubnodeList SubnodesOf(const PstSource& source, const SubnodeRef& subnode);
const SubnodeRef* FindSubnode(const SubnodeList& list, std::uint32_t subnodeId);
// Data of a subnode; empty when the id is not in the list.
Bytes ReadSubnodeData(const PstSource& source, std::uint32_t subnodeId, const SubnodeList& list);

// Streams the data of an attachment kept in a data block or tree to a sink;
// returns the number of bytes written (0 when the block is unknown).
std::uint64_t StreamAttachment(const PstSource& source, std::uint64_t dataBlockId, ByteSink& sink);

// ---- Properties ------------------------------------------------------------

struct PropValue {
  std::int32_t id = 0;        // property id; numeric named id; or 2 for a string-named property
  std::uint16_t storedId = 0; // the id as stored in the node
  std::int32_t type = 0;      // property type; the subnode id when its subnode cannot be read
  std::optional<Bytes> data;  // the value bytes; empty optional when not present
  std::int32_t size = 0;
  std::optional<std::string> name;  // string-named property: its name
  std::uint32_t subnodeId = 0;      // the subnode that holds (or should hold) the value, if any
};

struct PropRow {
  std::int32_t rows = 0;      // rows of the whole context (1 for a property context)
  std::vector<PropValue> values;
  std::int32_t count() const { return static_cast<std::int32_t>(values.size()); }
};

// Rows come out in the reverse of their order in the row matrix (the row made
// last comes first). Empty when the block holds no readable property or
// table context.
std::vector<PropRow> ReadProperties(const PstSource& source, std::uint64_t dataBlockId, const SubnodeList* subnodes);
// The same; `readable` tells whether the block held a property or table
// context at all (a table without rows gives no row, but is readable).
std::vector<PropRow> ReadProperties(const PstSource& source, std::uint64_t dataBlockId, const SubnodeList* subnodes,
                                    bool& readable);

// 1 when the map was built, 0 when node 0x61, its data or its entry stream is
// missing. Also learns the store's code page (storeCodePage).
int LoadNamedPropertyMap(PstSource& source);

// Heap header check used by encoding detection and tests.
bool LooksLikeHeap(ByteView block);

}  // namespace kestrova
