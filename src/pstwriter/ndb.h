// Node database of a new Unicode PST file: blocks, data trees, subnode trees,
// the two index B-trees, the allocation maps and the header.
//
// Space is handed out front to back, and what is final goes to the disk at
// once, so memory stays bounded whatever the file's size:
//  - blocks as soon as they are made;
//  - the block index page by page as the blocks go out (block ids only
//    increase, so its entries arrive sorted), a batch of pages whenever a
//    node is added over kIndexBatch entries or more: those entries and one
//    page per tree level stay in memory (a small file's index is written
//    whole at the end);
//  - a section's allocation map once a node is added past the section's end;
//  - the node index at Finish(), from compact records (a few bytes a node).
// Finish() writes what is left: the node index, the open sections' maps and
// the header.
//
// The bytes are written on a thread of their own (write_behind.h) while the
// next ones are made. A node counts at once; should one of its writes fail,
// the failure shows within WriteLag() more nodes (kWriteLag in a small file,
// up to kMaxWriteLag in a large one), and the writes of nodes that count are
// kept to be tried again when the file is completed.
//
// The file is PATH.part until Finish() has written, synced and renamed it to
// PATH (see output_file.h). The first write that fails is kept: every later
// write fails with it, and Finish() then completes the file with the nodes
// added before the failure showed, named IncompletePath(PATH), when it can,
// and reports the failure either way.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/format.h"
#include "pstwriter/error.h"

namespace kestrova::pstwriter {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The writer writes Unicode files: the format's layout, and what follows from it.
inline constexpr const format::Layout& kLayout = format::kUnicodeLayout;
inline constexpr std::size_t kMaxBlockData = kLayout.maxBlockData;  // data bytes of one block
inline constexpr std::size_t kBlockTrailerSize = kLayout.blockTrailer;
inline constexpr std::size_t kPageSize = kLayout.page;
inline constexpr std::uint64_t kFirstMapOffset = kLayout.firstMap;  // AMap 0
inline constexpr std::uint64_t kMapSpan = kLayout.sectionSize;      // bytes mapped by one AMap
inline constexpr std::size_t kMaxTreeEntries = (kMaxBlockData - 8) / 8;  // block ids in one XBLOCK/XXBLOCK
inline constexpr std::size_t kSubnodeLeafEntries = (kMaxBlockData - kLayout.subnodeHeader) / kLayout.subnodeLeafEntry;
inline constexpr std::size_t kSubnodeIndexEntries = (kMaxBlockData - kLayout.subnodeHeader) / kLayout.subnodeIndexEntry;

namespace nid_type = format::nid_type;
using format::MakeNid;
using format::NidIndex;
using format::NidType;

enum class Encoding : std::uint8_t { None = 0, Permute = 1 };

struct SubnodeEntry {
  std::uint32_t nid = 0;
  std::uint64_t dataBid = 0;
  std::uint64_t subnodeBid = 0;
};

// A data block already on disk, as a leaf of a data tree.
struct LeafRef {
  std::uint64_t bid = 0;
  std::uint32_t size = 0;
};

class OutputFile;
class WriteBehind;
class NodeBlocks;

// Where the blocks of a node go as they are made: straight into the file
// (NodeDatabase), or into a NodeBlocks, to be placed in the file later by the
// thread that writes it. The ids returned name the blocks in the trees and
// subnode lists made over them, and for the node itself.
class BlockSink {
 public:
  virtual ~BlockSink() = default;

  // One external data block of at most kMaxBlockData bytes (encoded and
  // summed as it is taken).
  virtual std::uint64_t WriteDataBlock(ByteView data) = 0;
  // A node id of the type (a subnode's).
  virtual std::uint32_t NewNid(std::uint8_t type) = 0;

  // A node's data stream: one block, or a data tree over full blocks.
  // An empty stream gives 0 (no block).
  std::uint64_t WriteStream(ByteView data);
  // A data stream made of the given block payloads in order (each at most
  // kMaxBlockData bytes); used where the block boundaries matter (heaps,
  // table rows).
  std::uint64_t WriteBlocks(const std::vector<Bytes>& payloads);
  // The root of a data tree over leaves already written.
  std::uint64_t WriteTree(const std::vector<LeafRef>& leaves);
  // One level of a data tree (an XBLOCK over data blocks at level 1, an
  // XXBLOCK over XBLOCKs at level 2); `total` receives the bytes below it.
  std::uint64_t WriteTreeLevel(std::span<const LeafRef> children, std::uint8_t level, std::uint64_t* total);
  // A subnode tree (SLBLOCK, or SIBLOCK over SLBLOCKs); 0 when empty.
  std::uint64_t WriteSubnodes(std::vector<SubnodeEntry> entries);

 protected:
  // A block of a data tree or a subnode tree, over blocks written before.
  virtual std::uint64_t WriteInternalBlock(ByteView data) = 0;
};

class NodeDatabase : public BlockSink {
 public:
  // Creates the file (PATH.part; neither PATH nor PATH.part may exist).
  // Throws PstFileError when it cannot.
  explicit NodeDatabase(const std::string& path, Encoding encoding = Encoding::Permute);
  ~NodeDatabase() override;
  NodeDatabase(const NodeDatabase&) = delete;
  NodeDatabase& operator=(const NodeDatabase&) = delete;

  // Node ids: the next index of the type, and keeping the counter above ids
  // chosen by the caller. Both may be called from any thread.
  std::uint32_t NewNid(std::uint8_t type) override;
  void ReserveNid(std::uint32_t nid);
  Encoding encoding() const { return encoding_; }

  std::uint64_t WriteDataBlock(ByteView data) override;

  // Registers a node of the node index.
  void AddNode(std::uint32_t nid, std::uint64_t dataBid, std::uint64_t subnodeBid, std::uint32_t parentNid);
  // Places the blocks made into `blocks` in the file, giving them their ids,
  // then registers the node over them (`dataBid` and `subnodeBid` as
  // `blocks` named them). `blocks` is empty after.
  void AddNode(std::uint32_t nid, NodeBlocks& blocks, std::uint64_t dataBid, std::uint64_t subnodeBid,
               std::uint32_t parentNid);
  // Places what `blocks` holds so far (a node being made of much data).
  void Place(NodeBlocks& blocks);
  bool HasNode(std::uint32_t nid) const;

  // The nodes still to come complete the file (a store's folders and its
  // own nodes): after a failed write, what was written since the last node
  // was added is dropped and its space given back, and writing goes on.
  void BeginClosing();
  // Writes the indexes, the maps and the header, syncs the file and names
  // it. After a failed write the file, if it can be completed, is named
  // IncompletePath(PATH) and the failure is thrown all the same.
  void Finish();
  // The file will not hold all it was meant to (its writer gave up for a
  // reason of its own): it takes nothing more, and Finish() completes it as
  // after a failed write, named IncompletePath(PATH), throwing the reason.
  void LeaveIncomplete(const std::string& reason);
  bool finished() const { return finished_; }
  bool failed() const { return failure_.has_value(); }

  std::uint64_t blockCount() const { return blockCount_; }
  std::uint64_t nodeCount() const { return nodes_.size(); }
  std::uint64_t fileSize() const { return fileSize_; }

 private:
  struct PageRef {
    std::uint64_t key;
    std::uint64_t bid;
    std::uint64_t offset;
  };

  // A B-tree written bottom-up while its entries arrive in key order. A
  // level's page goes to the file when the entry after its last one comes
  // (its entry then goes up a level), so memory holds one page per level.
  struct TreeLevel {
    std::array<std::uint8_t, 488> entries{};
    std::uint8_t count = 0;
    std::uint64_t firstKey = 0;
  };
  struct IndexTree {
    std::uint8_t ptype = 0;
    std::uint8_t cbEnt = 0;  // of the leaves; 24 above them
    std::vector<TreeLevel> levels;
  };
  void AddIndexEntry(IndexTree& tree, std::size_t level, std::uint64_t key, const std::uint8_t* entry);
  PageRef WriteIndexPage(IndexTree& tree, std::size_t level);
  PageRef FinishIndex(IndexTree& tree);

  // Node records, compact: runs of increasing node ids of one type, each
  // record coded as differences from the one before (about 4 bytes a
  // message), read back merged in id order at Finish. A bitmap per 4096
  // indexes of a type tells the ids already added.
  class NodeList {
   public:
    void Add(std::uint32_t nid, std::uint64_t dataBid, std::uint64_t subnodeBid, std::uint32_t parentNid);
    bool Has(std::uint32_t nid) const;
    std::uint64_t size() const { return count_; }
    // Every record in node id order.
    template <typename Visit>
    void ForEachSorted(Visit visit) const;

   private:
    struct Run {
      Bytes data;
      std::uint32_t lastNid = 0;
      std::uint64_t lastData = 0;
      std::uint32_t lastParent = 0;
    };
    std::vector<Run> runs_;
    std::array<std::int64_t, 32> openRun_{};  // per type: index of its current run + 1
    std::unordered_map<std::uint32_t, std::unique_ptr<std::array<std::uint64_t, 64>>> present_;
    std::uint64_t count_ = 0;
  };

  std::uint64_t WriteInternalBlock(ByteView data) override;
  std::uint64_t Allocate(std::uint64_t size, std::uint64_t alignment);
  void MarkAllocated(std::uint64_t offset, std::uint64_t size);
  std::uint64_t WriteBlock(ByteView data, bool internal);
  void AddBlockEntry(std::uint64_t bid, std::uint64_t offset, std::size_t size);
  // Every write and resize of the file goes through these. Bytes are
  // gathered while they follow each other (across alignment gaps), and
  // handed to the writing thread together: at kPendingLimit, and every
  // WriteLag() / 2 nodes, or once a quarter of kPendingLimit is gathered.
  std::uint8_t* Stage(std::uint64_t offset, std::size_t length);
  void WritePending();
  void Drain();  // every write done, or the failure thrown
  // Throws the failure, once a write has failed.
  void CheckWrites();
  static constexpr std::size_t kPendingLimit = std::size_t{1} << 20;
  static constexpr std::size_t kWriteLag = 8;
  // The lag grows with the nodes added (one in kLagGrowth of them), so that
  // a large file wakes the writing thread and waits for it a few times per
  // hundred nodes rather than every few nodes.
  static constexpr std::size_t kMaxWriteLag = 256;
  static constexpr std::size_t kLagGrowth = 16;
  std::size_t WriteLag() const;
  void Resize(std::uint64_t size);
  [[noreturn]] void Failed(const PstWriteError& error, int errorNumber);
  void RollBack();
  // A node was added: what the file holds now counts.
  void Commit();
  // The block entries gathered go into the block index's pages.
  void IndexBlocks();
  static constexpr std::size_t kIndexBatch = 1024;
  PageRef WritePage(std::uint8_t ptype, std::uint8_t level, std::uint8_t cbEnt, const std::uint8_t* entries,
                    std::size_t count);
  // Allocation maps: one bitmap per section still open; a section's map
  // pages are written, and its bitmap dropped, once it is final.
  std::array<std::uint8_t, 496>& SectionBits(std::size_t section);
  void EnsureSection(std::size_t section);
  void WriteMapPages(std::size_t section);
  void FinishSections();  // every open one, at the end
  void CheckOpen() const;

  std::string path_;
  std::unique_ptr<OutputFile> file_;
  std::unique_ptr<WriteBehind> writer_;  // ends before the file
  Encoding encoding_;
  std::optional<std::string> failure_;  // the first failed write
  int failureError_ = 0;
  bool closing_ = false;
  // What the file held when the last node was added.
  std::uint64_t committedEnd_ = kFirstMapOffset;
  std::size_t committedEntries_ = 0;
  std::uint64_t end_ = kFirstMapOffset;  // first byte not yet handed out
  std::uint64_t nextBlockId_ = 4;
  std::uint64_t nextPageId_ = 0x100;
  std::array<std::atomic<std::uint32_t>, 32> lastNidIndex_{};
  std::vector<std::array<std::uint8_t, 496>> amaps_;  // sections firstOpenSection_ on
  std::size_t firstOpenSection_ = 0;
  std::uint64_t finalFreeBytes_ = 0;  // free space of the sections already final
  IndexTree blockIndex_;
  Bytes blockEntries_;  // of the blocks not in the index yet, 24 bytes each
  std::uint64_t blockCount_ = 0;
  NodeList nodes_;
  std::uint64_t fileSize_ = 0;
  bool finished_ = false;
  Bytes pending_;                 // bytes not handed over yet, from pendingAt_ on
  std::uint64_t pendingAt_ = 0;
  // The writes each of the last kMaxWriteLag nodes waits for (by the count of
  // nodes added), and the nodes gathered.
  std::array<std::uint64_t, kMaxWriteLag> lagWrites_{};
  std::uint64_t nodesAdded_ = 0;
  std::size_t nodesGathered_ = 0;
};

// Writes a data stream of unknown length block by block, so that a large
// value (an attachment file) never sits in memory as a whole: each XBLOCK
// goes out once its 1021 blocks are written.
class StreamWriter {
 public:
  explicit StreamWriter(BlockSink& sink) : db_(sink) {}
  void Append(ByteView data);
  // Root of the stream's data; 0 for an empty stream.
  std::uint64_t Finish();
  std::uint64_t size() const { return size_; }

 private:
  void AddLeaf(LeafRef leaf);

  BlockSink& db_;
  Bytes buffer_;
  std::vector<LeafRef> leaves_;  // of the XBLOCK being filled
  std::vector<LeafRef> middle_;  // XBLOCKs written, below the XXBLOCK
  std::uint64_t size_ = 0;
};

// The blocks of one node made before they have ids and places in the file,
// so that a node can be made on one thread and written by another: data
// blocks are encoded and summed as they come, with their trailers but for
// the id and signature; the blocks of data trees and subnode trees name the
// others by their place here until NodeDatabase places them (it fills in
// the ids and sums those). Made from the database's encoding and node ids
// (which may be taken from any thread).
class NodeBlocks : public BlockSink {
 public:
  // `placeAsItGrows`: made on the thread that writes the database, the
  // blocks are placed whenever kHeld bytes are held (a large attachment
  // never sits in memory whole).
  explicit NodeBlocks(NodeDatabase& db, bool placeAsItGrows = false) : db_(db), placeAsItGrows_(placeAsItGrows) {}
  static constexpr std::size_t kHeld = std::size_t{8} << 20;

  std::uint64_t WriteDataBlock(ByteView data) override;
  std::uint32_t NewNid(std::uint8_t type) override { return db_.NewNid(type); }
  std::size_t heldBytes() const { return arena().size(); }
  // Forgets every block (their memory is kept for the next node).
  void Clear();

  // The blocks as bytes, for a node made on one side of an interface and
  // placed on the other: AppendTo adds them to `out`; Take reads them from
  // the front of `in` (into a NodeBlocks of the same database, before any
  // block of its own) and moves `in` past them. Take refuses bytes that do
  // not hold what AppendTo writes: blocks that do not fit, tree blocks that
  // name blocks not before them.
  void AppendTo(std::string& out) const;
  bool Take(std::string_view& in);
  // The same, the blocks kept where they are rather than copied: `in` ends
  // the bytes of `owner`, which are taken (left empty) once the blocks are
  // read. Refuses bytes after the blocks too, and then leaves `owner` as it
  // was.
  bool Take(std::string_view& in, std::string& owner);

 private:
  friend class NodeDatabase;
  // Ids handed out before placing: this bit, and the block's number.
  static constexpr std::uint64_t kUnplaced = std::uint64_t{1} << 62;
  struct Block {
    std::size_t at;      // in arena_: data, padding, trailer
    std::uint16_t size;  // data bytes
    bool internal;
  };
  std::uint64_t WriteInternalBlock(ByteView data) override;
  std::uint64_t Add(ByteView data, bool internal);
  bool Take(std::string_view& in, std::string* owner);
  // The blocks' bytes: the arena's, or those of the bytes taken.
  ByteView arena() const;
  void Forget();
  // The id of a block named by this object, once placed.
  std::uint64_t Resolve(std::uint64_t id) const;

  NodeDatabase& db_;
  bool placeAsItGrows_;
  Bytes arena_;
  std::string taken_;  // bytes taken (Take with an owner): the blocks lie at takenAt_
  std::size_t takenAt_ = 0, takenSize_ = 0;
  std::vector<Block> blocks_;
  std::vector<std::uint64_t> placed_;  // the ids of blocks_ placed so far, by number
};

}  // namespace kestrova::pstwriter
