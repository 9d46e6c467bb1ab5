// The two index walks: leaf depth learned by trial, entry limits, key checks,
// damaged and cyclic page trees, and the node tree built from the entries.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture/file_on_disk.h"
#include "fixture/pst_builder.h"
#include "reader/pst.h"

namespace kestrova {
namespace {

using fixture::BbtEntry;
using fixture::BtEntry;
using fixture::NbtEntry;
using fixture::PageMeta;
using fixture::PstBuilder;
using fixture::PstFile;

using fixture::FileOnDisk;

// Most tests loop over all three on-disk formats, so an expected value in a shared table must hold
// for each of them. Where formats differ, the check picks the value by format.
constexpr PstFormat kFormats[] = {PstFormat::Ansi, PstFormat::Unicode, PstFormat::Unicode4K};

// Upper case without prefix or padding, so 0x8022 becomes "8022". The expected tree strings depend
// on this form. The buffer has room for the 16 digits of a full 64-bit value and the terminator.
std::string Hex(std::uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(v));
  return buffer;
}

// The node tree in pre-order, one "id " per node with a dot per level.
// Walks the links itself with a step budget, so a linking fault shows up as
// a wrong string (or "!" where a back link disagrees) instead of a hang.
void RenderLevel(const PstSource& s, const NodeEntry* first, const NodeEntry* parent, int depth, std::string& out,
                 int& budget) {
  const NodeEntry* previous = nullptr;
  for (const NodeEntry* n = first; n; n = n->nextSibling) {
    // The budget is passed by reference, so it is spent across the whole tree and not per level.
    // Once it runs out, each enclosing level also stops at its next sibling, which bounds the
    // output even when the links form a ring.
    if (--budget < 0) {
      out += "<loop>";
      return;
    }
    // A top-level node must have a null parent, and the first node of a level a null previous
    // sibling. Both fall out of the starting values, so no level needs a special case.
    if (n->parent != parent || n->prevSibling != previous) out += "!";
    out += std::string(static_cast<std::size_t>(depth), '.') + Hex(n->id) + " ";
    RenderLevel(s, n->firstChild, n, depth + 1, out, budget);
    previous = n;
  }
  // Checked after the loop, when `previous` is the last node reached or null. A childless node
  // must therefore have a null lastChild, and the top level is held against lastTopNode.
  const NodeEntry* last = parent ? parent->lastChild : s.lastTopNode;
  if (last != previous) out += "!last ";
}

std::string Tree(const PstSource& s) {
  std::string out;
  // One step more than there are nodes: a sound tree visits each node once and never uses up the
  // budget, while a loop soon does.
  int budget = static_cast<int>(s.nodes.size()) + 1;
  RenderLevel(s, s.firstTopNode, nullptr, 0, out, budget);
  return out;
}

// Ids in the order the walk accepted them, with bit 0 as stored, so a comparison checks order and
// repeats as well as presence.
std::vector<std::uint64_t> BlockIds(const PstSource& s) {
  std::vector<std::uint64_t> ids;
  for (const BlockRef& b : s.blocks) ids.push_back(b.id);
  return ids;
}

// List order, not tree order; use Tree where the links matter.
std::vector<std::uint32_t> NodeIds(const PstSource& s) {
  std::vector<std::uint32_t> ids;
  for (const NodeEntry& n : s.nodes) ids.push_back(n.id);
  return ids;
}

// Page offset that the next Append of a page will get.
std::uint64_t NextPageOffset(PstFile& file) {
  const std::uint64_t size = file.layout().pageSize;
  // Rounds the file size up to a whole page. With 512-byte pages, 1300 bytes give (1300 + 511) /
  // 512 = 3 pages, so offset 1536; a size already on a boundary stays as it is. This lets a page
  // hold its own offset before it is written.
  return (file.bytes().size() + size - 1) / size * size;
}

// A block index of one leaf page with blocks 4, 8 and 12.
std::uint64_t SoundBlockLeaf(PstFile& file) {
  // Tests rely on these exact ids: RootMustStartWithTheMessageStore expects three blocks, and
  // LinksFollowParentIds resolves data id 8 against this page.
  return file.AddBlockLeafPage({{4, 0x4400, 16}, {8, 0x4440, 16}, {12, 0x4480, 16}});
}

// A node index of one leaf page holding only the message store.
std::uint64_t StoreOnlyNodeLeaf(PstFile& file) { return file.AddNodeLeafPage({{0x21, 0, 0, 0}}); }

// ---- Block index -------------------------------------------------------------

TEST(BlockIndex, RootLeafIsLearnedAndMustStartWithTheFirstBlockId) {
  struct Case {
    std::vector<std::uint64_t> keys;
    int result;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {{4, 8, 12}, 0, {4, 8, 12}},
      {{8, 12}, 2, {}},  // a lone leaf root is only taken when it starts at block 4
  };
  for (PstFormat format : kFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FormatName(format)) + " first key " + Hex(c.keys[0]));
      PstFile file(format);
      std::vector<BbtEntry> entries;
      // Offset and size are the same for each entry because only the keys decide the outcome here.
      for (std::uint64_t k : c.keys) entries.push_back({k, 0x4400, 16});
      const std::uint64_t bbt = file.AddBlockLeafPage(entries);
      // The node root comes first and the block root second. Both are plain offsets, so swapping
      // them would still compile.
      file.SetRoots(StoreOnlyNodeLeaf(file), bbt);
      FileOnDisk disk(file.Finish());
      EXPECT_EQ(disk.Load(), c.result);
      EXPECT_EQ(BlockIds(disk.source), c.ids);
      // Depth 0 means that the root page is itself the leaf. It is checked only where the load
      // succeeded, as a refused root has no learned depth to compare.
      if (c.result == 0) {
        EXPECT_EQ(disk.source.blockLeafDepth, 0);
      }
    }
  }
}

TEST(BlockIndex, LeafEntriesEndAtZeroOrDecreasingKey) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> taken;
  };
  // Equal neighbours are kept, so 8, 8 passes. After the stop nothing is picked up again: in 4,
  // 12, 8, 16 the drop from 12 to 8 ends the page, and 16 is left out although it is above 12.
  const Case cases[] = {
      {"zero key ends the page", {4, 8, 8, 12, 0, 16}, {4, 8, 8, 12}},
      {"decreasing key ends the page", {4, 12, 8, 16}, {4, 12}},
      {"bit 0 set stays in order", {4, 9, 12}, {4, 9, 12}},
  };
  for (PstFormat format : kFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FormatName(format)) + ": " + c.name);
      PstFile file(format);
      std::vector<BbtEntry> entries;
      for (std::size_t i = 0; i < c.keys.size(); ++i)
        entries.push_back({c.keys[i], 0x10000 + 0x40 * i, static_cast<std::uint16_t>(10 + i)});
      const std::uint64_t bbt = file.AddBlockLeafPage(entries);
      file.SetRoots(StoreOnlyNodeLeaf(file), bbt);
      FileOnDisk disk(file.Finish());
      ASSERT_EQ(disk.Load(), 0);
      EXPECT_EQ(BlockIds(disk.source), c.taken);
      // The report counts accepted entries, not slots seen, so it must match the list even with
      // the repeated id 8.
      EXPECT_EQ(disk.source.report.blockEntries, c.taken.size());
    }
  }
  // Of two entries with one id, the first is found; its fields are taken whole.
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstFile file(format);
    const std::uint64_t bbt = file.AddBlockLeafPage(
        {{4, 0x4400, 100, 2, 300}, {8, 0x12345640, 200, 3, 400}, {8, 0x5000, 300, 4, 500}, {12, 0x5400, 50}});
    file.SetRoots(StoreOnlyNodeLeaf(file), bbt);
    FileOnDisk disk(file.Finish());
    ASSERT_EQ(disk.Load(), 0);
    // Offset, size and reference count differ between the two entries for id 8, so a mix of their
    // fields, or the second entry, would fail one of the checks below.
    const BlockRef* b = FindBlock(disk.source, 8);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->offset, 0x12345640u);
    EXPECT_EQ(b->size, 200u);
    EXPECT_EQ(b->references, 3);
    // Only the 4K format yields a separate inflated size, here 400. In the others the value given
    // to the builder has no effect and the inflated size equals the stored size, 200.
    EXPECT_EQ(b->inflatedSize, format == PstFormat::Unicode4K ? 400u : 200u);
  }
}

TEST(BlockIndex, FindBlockIgnoresBitZero) {
  PstFile file(PstFormat::Unicode);
  // The last id is stored as 13, with bit 0 set, so the lookup is tested with the bit on the
  // stored side as well as on the query side.
  const std::uint64_t bbt = file.AddBlockLeafPage({{4, 0x100, 16}, {8, 0x200, 16}, {13, 0x300, 16}});
  file.SetRoots(StoreOnlyNodeLeaf(file), bbt);
  FileOnDisk disk(file.Finish());
  ASSERT_EQ(disk.Load(), 0);
  const struct {
    std::uint64_t query;
    std::uint64_t offset;  // 0: not found
  } cases[] = {{0, 0}, {4, 0x100}, {5, 0x100}, {8, 0x200}, {9, 0x200}, {12, 0x300}, {13, 0x300}, {16, 0}, {6, 0}};
  // Queries 12 and 13 both reach the block stored as 13, and 4 and 5 both reach block 4. Query 6
  // differs from its neighbours in more than bit 0, so it must find nothing and not the nearest
  // block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const BlockRef* b = FindBlock(disk.source, c.query);
    if (c.offset == 0) {
      EXPECT_EQ(b, nullptr);
    } else {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->offset, c.offset);
    }
  }
}

// The page's own entry count is used when its metadata is plausible; the
// stale slots after it are not read. Damaged metadata: every slot is tried.
struct MetaCase {
  const char* name;
  // Overrides for the page's metadata, in the order entry count, entry size, level, as the case
  // names below show.
  PageMeta meta;
  // Entries expected from a page into which three were written.
  std::size_t taken;
};
// A count of 2 is obeyed only when the other fields agree: with a wrong entry size or level it is
// dropped and all three entries are read. A count of 0 is plausible too and gives an empty index,
// not a fallback to trying the slots.
const MetaCase kMetaCases[] = {
    {"sound", {}, 3},
    {"count 2 of 3 written", {2, std::nullopt, std::nullopt}, 2},
    {"count 0", {0, std::nullopt, std::nullopt}, 0},
    {"count 2, entry size wrong", {2, 7, std::nullopt}, 3},
    {"count 2, level says intermediate", {2, std::nullopt, 1}, 3},
    {"count beyond the page", {250, std::nullopt, std::nullopt}, 3},
};

TEST(BlockIndex, EntryCountHonouredOnlyWithPlausibleMetadata) {
  for (PstFormat format : kFormats) {
    for (const MetaCase& c : kMetaCases) {
      SCOPED_TRACE(std::string(FormatName(format)) + ": " + c.name);
      PstFile file(format);
      const std::uint64_t bbt = file.AddBlockLeafPage({{4, 0x4400, 16}, {8, 0x4440, 16}, {12, 0x4480, 16}}, c.meta);
      file.SetRoots(StoreOnlyNodeLeaf(file), bbt);
      FileOnDisk disk(file.Finish());
      // The load succeeds in every case, including count 0: an empty block index is not an error.
      ASSERT_EQ(disk.Load(), 0);
      EXPECT_EQ(disk.source.blocks.size(), c.taken);
    }
  }
}

// The same cases for node pages. With count 0 even the message store is not read, yet the load
// must still return 0.
TEST(NodeIndex, EntryCountHonouredOnlyWithPlausibleMetadata) {
  for (PstFormat format : kFormats) {
    for (const MetaCase& c : kMetaCases) {
      SCOPED_TRACE(std::string(FormatName(format)) + ": " + c.name);
      PstFile file(format);
      const std::uint64_t bbt = SoundBlockLeaf(file);
      const std::uint64_t nbt = file.AddNodeLeafPage({{0x21, 4, 0, 0}, {0x61, 8, 0, 0}, {0x122, 12, 0, 0x122}}, c.meta);
      file.SetRoots(nbt, bbt);
      FileOnDisk disk(file.Finish());
      ASSERT_EQ(disk.Load(), 0);
      EXPECT_EQ(disk.source.nodes.size(), c.taken);
    }
  }
}

TEST(BlockIndex, ChildPageWithWrongFirstKeyIsSkipped) {
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstFile file(format);
    const std::uint64_t a = file.AddBlockLeafPage({{4, 0x4400, 16}, {8, 0x4400, 16}});
    // The root names this page by key 100 but it starts at 104, so the whole page is dropped and
    // 104 and 108 go missing. The pages on either side must still be read.
    const std::uint64_t b = file.AddBlockLeafPage({{104, 0x4400, 16}, {108, 0x4400, 16}});
    const std::uint64_t c = file.AddBlockLeafPage({{200, 0x4400, 16}, {204, 0x4400, 16}});
    // Each entry is a key, an unused zero and the child's offset. The level is 1 as the children
    // are leaves, and the last argument is false for a block index and true for a node index.
    const std::uint64_t root = file.AddIntermediatePage({{4, 0, a}, {100, 0, b}, {200, 0, c}}, 1, false);
    file.SetRoots(StoreOnlyNodeLeaf(file), root);
    FileOnDisk disk(file.Finish());
    ASSERT_EQ(disk.Load(), 0);
    EXPECT_EQ(BlockIds(disk.source), (std::vector<std::uint64_t>{4, 8, 200, 204}));
    EXPECT_EQ(disk.source.blockLeafDepth, 1);
    // A lower bound, so that the test does not depend on how many other pages are turned down
    // while the leaf depth is being learned.
    EXPECT_GE(disk.source.report.pagesRejected, 1u);
  }
}

TEST(NodeIndex, ChildPageWithWrongFirstKeyIsSkipped) {
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstFile file(format);
    const std::uint64_t bbt = SoundBlockLeaf(file);
    const std::uint64_t a = file.AddNodeLeafPage({{0x21, 0, 0, 0}, {0x61, 0, 0, 0}});
    // Named by 0x8000 in the root but starting at 0x8042, so both of its nodes must be missing
    // from the result.
    const std::uint64_t b = file.AddNodeLeafPage({{0x8042, 0, 0, 0}, {0x8062, 0, 0, 0}});
    const std::uint64_t c = file.AddNodeLeafPage({{0x9000, 0, 0, 0}, {0x9001, 0, 0, 0}});
    const std::uint64_t root = file.AddIntermediatePage({{0x21, 0, a}, {0x8000, 0, b}, {0x9000, 0, c}}, 1, true);
    file.SetRoots(root, bbt);
    FileOnDisk disk(file.Finish());
    ASSERT_EQ(disk.Load(), 0);
    EXPECT_EQ(NodeIds(disk.source), (std::vector<std::uint32_t>{0x21, 0x61, 0x9000, 0x9001}));
    EXPECT_EQ(disk.source.nodeLeafDepth, 1);
  }
}

TEST(NodeIndex, RootMustStartWithTheMessageStore) {
  struct Case {
    const char* name;
    bool intermediateRoot;
    std::uint32_t firstId;
    int result;
  };
  const Case cases[] = {
      {"leaf root at 0x21", false, 0x21, 0},
      {"intermediate root at 0x21", true, 0x21, 0},
      {"leaf root at 0x22", false, 0x22, 2},
      {"intermediate root at 0x122", true, 0x122, 2},
  };
  for (PstFormat format : kFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FormatName(format)) + ": " + c.name);
      PstFile file(format);
      const std::uint64_t bbt = SoundBlockLeaf(file);
      std::uint64_t nbt = file.AddNodeLeafPage({{c.firstId, 0, 0, 0}, {0x8022, 0, 0, 0}});
      // The parent entry repeats the child's first id, so the key check between the two pages
      // passes and only the first id itself can make the load fail.
      if (c.intermediateRoot) nbt = file.AddIntermediatePage({{c.firstId, 0, nbt}}, 1, true);
      file.SetRoots(nbt, bbt);
      FileOnDisk disk(file.Finish());
      EXPECT_EQ(disk.Load(), c.result);
      // The code is both returned and kept in the report; the two must agree on failure as well as
      // on success.
      EXPECT_EQ(disk.source.report.result, c.result);
      EXPECT_EQ(disk.source.blocks.size(), 3u);  // the block walk is kept either way
      EXPECT_EQ(disk.source.nodes.size(), c.result == 0 ? 2u : 0u);
    }
  }
}

// Page trees that loop or share pages: each page is read once.
TEST(IndexCycles, PagesReachedTwiceAreReadOnce) {
  for (PstFormat format : kFormats) {
    for (bool selfLoop : {true, false}) {
      SCOPED_TRACE(std::string(FormatName(format)) + (selfLoop ? " page naming itself" : " two parents, one child"));
      PstFile file(format);
      const std::uint64_t bbtLeaf = file.AddBlockLeafPage({{4, 0x4400, 16}, {8, 0x4400, 16}});
      const std::uint64_t nbtLeaf = file.AddNodeLeafPage({{0x21, 4, 0, 0}, {0x122, 8, 0, 0x122}});
      std::uint64_t bbtRoot, nbtRoot;
      if (selfLoop) {
        // Equal keys, so that the looping entry passes the key check.
        bbtRoot = NextPageOffset(file);
        // Confirms the predicted offset. If the page landed elsewhere, its second entry would not
        // point back at itself and the test would prove nothing about loops.
        ASSERT_EQ(file.AddIntermediatePage({{4, 0, bbtLeaf}, {4, 0, bbtRoot}}, 1, false), bbtRoot);
        nbtRoot = NextPageOffset(file);
        ASSERT_EQ(file.AddIntermediatePage({{0x21, 0, nbtLeaf}, {0x21, 0, nbtRoot}}, 1, true), nbtRoot);
      } else {
        const std::uint64_t bx = file.AddIntermediatePage({{4, 0, bbtLeaf}}, 1, false);
        const std::uint64_t by = file.AddIntermediatePage({{4, 0, bbtLeaf}}, 1, false);
        // A diamond: the level 2 root leads to two level 1 pages which both name the same leaf.
        // There is no loop here, only a second path to a page already read.
        bbtRoot = file.AddIntermediatePage({{4, 0, bx}, {4, 0, by}}, 2, false);
        const std::uint64_t nx = file.AddIntermediatePage({{0x21, 0, nbtLeaf}}, 1, true);
        const std::uint64_t ny = file.AddIntermediatePage({{0x21, 0, nbtLeaf}}, 1, true);
        nbtRoot = file.AddIntermediatePage({{0x21, 0, nx}, {0x21, 0, ny}}, 2, true);
      }
      file.SetRoots(nbtRoot, bbtRoot);
      FileOnDisk disk(file.Finish());
      ASSERT_EQ(disk.Load(), 0);
      EXPECT_EQ(BlockIds(disk.source), (std::vector<std::uint64_t>{4, 8}));
      EXPECT_EQ(disk.source.report.blockEntries, 2u);
      EXPECT_EQ(disk.source.report.nodeEntries, 2u);
      // Reading the leaf again would add its entries to the counts and report ids 0x21 and 0x122
      // as duplicates. Zero shows that the page was skipped, not that repeats were merged
      // afterwards.
      EXPECT_EQ(disk.source.report.duplicateNodes, 0u);
      EXPECT_EQ(Tree(disk.source), "21 122 ");
    }
  }
}

TEST(IndexWalk, MultiLevelTreesAreReadWhole) {
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstBuilder b(format);
    // Tiny pages force depth from few entries: 12 entries fill 6 leaves, which need 3, then 2,
    // then 1 intermediate page, so the root is three levels above the leaves.
    b.leafBlockEntries = 2;
    b.leafNodeEntries = 2;
    b.intermediateEntries = 2;
    // Pairs of node id and parent id, in increasing id order. 0x122 names itself and so becomes a
    // top-level node.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes = {
        {0x21, 0},         {0x61, 0},         {0x122, 0x122},   {0x8022, 0x122},   {0x8042, 0x122},
        {0x8062, 0x8022},  {0x8082, 0x8022},  {0x80A2, 0x8082}, {0x200024, 0x8082}, {0x200044, 0x80A2},
        {0x200064, 0x8062}, {0x200084, 0x8082}};
    std::vector<std::uint64_t> bids;
    for (auto [nid, parent] : nodes) {
      // The data is the low byte of the node id, which the read at the end of the test compares.
      // The block ids are kept in order of creation, the order the index walk must return them in.
      bids.push_back(b.AddData(Bytes{static_cast<std::uint8_t>(nid)}));
      b.AddNode(nid, bids.back(), 0, parent);
    }
    FileOnDisk disk(b.Build());
    ASSERT_EQ(disk.Load(), 0);
    // 12 entries, 2 per leaf, 2 per intermediate page: leaves three levels down.
    EXPECT_EQ(disk.source.blockLeafDepth, 3);
    EXPECT_EQ(disk.source.nodeLeafDepth, 3);
    EXPECT_EQ(BlockIds(disk.source), bids);
    EXPECT_EQ(Tree(disk.source),
              "21 61 122 .8022 ..8062 ...200064 ..8082 ...80A2 ....200044 ...200024 ...200084 .8042 ");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const NodeEntry* n = FindNode(disk.source, nodes[i].first);
      ASSERT_NE(n, nullptr);
      // Compares addresses: the node must link to the very entry in the block list that a lookup
      // by id returns.
      EXPECT_EQ(n->dataBlock, FindBlock(disk.source, bids[i]));
      EXPECT_EQ(ReadBlock(disk.source, bids[i]), Bytes{static_cast<std::uint8_t>(nodes[i].first)});
    }
  }
}

// ---- Node tree -------------------------------------------------------------

struct TreeCase {
  const char* name;
  // Leaf pages with the key the root names them by (one page: it is the root).
  std::vector<std::pair<std::uint32_t, std::vector<NbtEntry>>> pages;
  std::string tree;
  // Entries whose id had already been read from the index.
  std::uint64_t duplicates = 0;
  // Nodes placed at the top level because their parent never turned up.
  std::uint64_t joinedTop = 0;
  // Rings of parents broken by moving one node to the top level.
  std::uint64_t cyclesCut = 0;
};

// Takes the parent before the data id, unlike the entry itself, so that cases that do not care
// about data can leave it out.
NbtEntry N(std::uint32_t nid, std::uint32_t parent, std::uint64_t data = 0) { return {nid, data, 0, parent}; }

// In the waiting chain, 0x101 waits for 0x201, which waits for 0x301; once 0x301 is placed under
// 0x21 the others follow, giving ".301 ..201 ...101". In the ring of three, 0x100 is the node
// moved to the top, and 0x200 and 0x300 stay linked below it.
const TreeCase kTreeCases[] = {
    {"parent zero or itself: top level",
     {{0x21, {N(0x21, 0), N(0x122, 0x122), N(0x8022, 0x122)}}},
     "21 122 .8022 "},
    {"child before its folder in one page",
     {{0x21, {N(0x21, 0), N(0x122, 0x122), N(0x8042, 0x8062), N(0x8062, 0x122)}}},
     "21 122 .8062 ..8042 "},
    {"child in an earlier page than its parent",
     {{0x21, {N(0x21, 0), N(0x8042, 0x8062)}}, {0x8062, {N(0x8062, 0x21)}}},
     "21 .8062 ..8042 "},
    {"every waiting child attached",
     {{0x21, {N(0x21, 0), N(0x101, 0x400), N(0x102, 0x400), N(0x103, 0x400), N(0x400, 0x21)}}},
     "21 .400 ..101 ..102 ..103 "},
    {"waiting chain over two pages",
     {{0x21, {N(0x21, 0), N(0x101, 0x201)}}, {0x201, {N(0x201, 0x301), N(0x301, 0x21)}}},
     "21 .301 ..201 ...101 "},
    {"parent never appears: top level",
     {{0x21, {N(0x21, 0), N(0x8042, 0x9999), N(0x8062, 0x9999)}}},
     "21 8042 8062 ",
     0,
     2},
    {"orphan keeps its own children",
     {{0x21, {N(0x21, 0), N(0x100, 0x200), N(0x200, 0x999)}}},
     "21 200 .100 ",
     0,
     1},
    // The second root entry's key is lower than the first, so both pages are
    // read to the end and one id can turn up in each.
    {"same id twice, new parent placed later",
     {{0x21, {N(0x21, 0), N(0x122, 0x122), N(0x8042, 0x122, 4)}}, {0x10, {N(0x10, 0), N(0x8042, 0x8062, 8), N(0x8062, 0x122)}}},
     "21 122 .8062 ..8042 10 ",
     1},
    {"same id twice, new parent already placed",
     {{0x21, {N(0x21, 0), N(0x122, 0x122), N(0x8042, 0x122, 4)}}, {0x10, {N(0x10, 0), N(0x8042, 0x21, 8)}}},
     "21 .8042 122 10 ",
     1},
    {"same id twice, same parent",
     {{0x21, {N(0x21, 0), N(0x122, 0x122), N(0x8042, 0x122, 4)}}, {0x10, {N(0x10, 0), N(0x8042, 0x122, 8)}}},
     "21 122 .8042 10 ",
     1},
    // A node placed at the top level stays there when a later entry names a parent.
    {"same id twice, first at the top level",
     {{0x21, {N(0x21, 0), N(0x8042, 0, 4)}}, {0x10, {N(0x10, 0), N(0x8042, 0x21, 8)}}},
     "21 8042 10 ",
     1},
    {"same id twice, moved to the top level",
     {{0x21, {N(0x21, 0), N(0x8042, 0x21, 4)}}, {0x10, {N(0x10, 0), N(0x8042, 0, 8)}}},
     "21 10 8042 ",
     1},
    {"same id twice, first still waiting",
     {{0x21, {N(0x21, 0), N(0x8042, 0x9000, 4)}}, {0x10, {N(0x10, 0), N(0x8042, 0x21, 8)}}},
     "21 .8042 10 ",
     1},
    {"re-parented under its own descendant",
     {{0x21, {N(0x21, 0), N(0x122, 0x122), N(0x8022, 0x122), N(0x8042, 0x8022)}},
      {0x10, {N(0x10, 0), N(0x8022, 0x8042, 8)}}},
     "21 122 10 8022 .8042 ",
     1,
     0,
     1},
    {"two nodes naming each other",
     {{0x21, {N(0x21, 0), N(0x100, 0x200), N(0x200, 0x100)}}},
     "21 100 .200 ",
     0,
     0,
     1},
    {"ring of three",
     {{0x21, {N(0x21, 0), N(0x100, 0x300), N(0x200, 0x100), N(0x300, 0x200)}}},
     "21 100 .200 ..300 ",
     0,
     0,
     1},
};

TEST(NodeTree, LinksFollowParentIds) {
  for (PstFormat format : kFormats) {
    for (const TreeCase& c : kTreeCases) {
      SCOPED_TRACE(std::string(FormatName(format)) + ": " + c.name);
      PstFile file(format);
      const std::uint64_t bbt = SoundBlockLeaf(file);
      std::vector<BtEntry> root;
      std::uint64_t entries = 0;
      for (const auto& [key, page] : c.pages) {
        root.push_back({key, 0, file.AddNodeLeafPage(page)});
        entries += page.size();
      }
      // A lone page serves as the root itself, so its key in the table is not used. Several pages
      // get an intermediate root that names them in table order.
      const std::uint64_t nbt = root.size() == 1 ? root[0].ib : file.AddIntermediatePage(root, 1, true);
      file.SetRoots(nbt, bbt);
      FileOnDisk disk(file.Finish());
      ASSERT_EQ(disk.Load(), 0);
      const PstSource& s = disk.source;
      EXPECT_EQ(Tree(s), c.tree);
      // An id read twice still has a single node. For "same id twice, same parent" that is 5
      // entries, 4 nodes and 1 duplicate.
      EXPECT_EQ(s.nodes.size(), s.nodeById.size());
      EXPECT_EQ(s.report.nodeEntries, entries);
      EXPECT_EQ(s.report.duplicateNodes, c.duplicates);
      EXPECT_EQ(s.report.pendingJoinedTop, c.joinedTop);
      EXPECT_EQ(s.report.cyclesCut, c.cyclesCut);
      for (const NodeEntry& n : s.nodes) {
        // No node may still be marked as waiting after the load, whether its parent came, never
        // came or was part of a ring.
        EXPECT_FALSE(n.pending);
        EXPECT_EQ(FindNode(s, n.id), &n);
      }
      // A node named twice carries what the later entry said.
      if (c.duplicates) {
        // Relies on the layout of the table: in each case with a duplicate, the repeated id is the
        // second entry of the second page and carries data id 8. A new duplicate case must keep to
        // this.
        const NodeEntry* moved = FindNode(s, c.pages[1].second[1].nid);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(moved->dataBlockId, 8u);
        EXPECT_EQ(moved->dataBlock, FindBlock(s, 8));
        // The stored parent id follows the later entry even where the position does not: in "first
        // at the top level", 0x8042 stays at the top while its parentId becomes 0x21.
        EXPECT_EQ(moved->parentId, c.pages[1].second[1].parent);
      }
    }
  }
}

TEST(NodeTree, StopFlagEndsTheNodeWalk) {
  const Bytes bytes = fixture::MakeSampleFile(PstFormat::Unicode, 1);
  std::size_t allNodes = 0, allBlocks = 0;
  {
    FileOnDisk disk(bytes);
    ASSERT_EQ(disk.Load(), 0);
    allNodes = disk.source.nodes.size();
    allBlocks = disk.source.blocks.size();
  }
  ASSERT_GT(allNodes, 0u);
  // stopAnalysis counts only outside the saving phase, so setting both lets the walk finish.
  // stopSaving ends the walk in either phase.
  const struct {
    int stopAnalysis, savingPhase, stopSaving;
    bool stops;
  } cases[] = {{0, 0, 0, false}, {1, 0, 0, true}, {1, 1, 0, false}, {0, 1, 1, true}, {0, 0, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stopAnalysis " << c.stopAnalysis << " savingPhase " << c.savingPhase
                                    << " stopSaving " << c.stopSaving);
    FileOnDisk disk(bytes);
    // Opening and loading are separate calls here, because the flags must be in place before
    // LoadIndexes starts.
    ASSERT_EQ(OpenSource(disk.source, disk.path), 0);
    ControlFlags flags;
    flags.stopAnalysis = c.stopAnalysis;
    flags.savingPhase = c.savingPhase;
    flags.stopSaving = c.stopSaving;
    disk.source.flags = &flags;
    // A stopped walk still returns 0, so the result code alone does not tell a caller that the
    // node list is incomplete. The block list is complete in either case.
    EXPECT_EQ(LoadIndexes(disk.source), 0);
    EXPECT_EQ(disk.source.blocks.size(), allBlocks);
    if (c.stops) {
      EXPECT_LT(disk.source.nodes.size(), allNodes);
    } else {
      EXPECT_EQ(disk.source.nodes.size(), allNodes);
    }
    // `flags` is declared after `disk` and so is destroyed first; clearing the pointer keeps the
    // source from holding the address of a dead object.
    disk.source.flags = nullptr;
  }
}

TEST(BlockLookup, FindsEveryBlockWhateverOrderAndSpreadTheIdsCameIn) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ids;  // in the order accepted
  };
  const Case cases[] = {
      {"counted up by four", {4, 8, 12, 16, 20, 24, 28, 32}},
      {"uneven gaps", {4, 8, 1000, 1004, 90000, 90004, 1u << 30, (1ull << 40) + 2}},
      {"low bit set", {5, 9, 14, 17}},
      {"out of order", {40, 8, 12, 4, 100, 60}},
      {"repeated: the first wins", {8, 12, 12, 16, 8, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockList blocks;
    BlockLookup lookup(blocks);
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      BlockRef ref;
      ref.id = c.ids[i];
      ref.offset = i;  // which one was accepted
      blocks.push_back(ref);
      // The caller clears bit 0 of the key, so id 5 is entered under 4 and id 9 under 8. The block
      // itself keeps the id as read.
      lookup.emplace(ref.id & ~std::uint64_t{1}, &blocks.back());
    }
    for (std::uint64_t id : c.ids) {
      const BlockRef* found = lookup.find(id & ~std::uint64_t{1});
      ASSERT_NE(found, nullptr) << id;
      // Finds the position of the first accepted block with the same id, bit 0 aside. For 8, 12,
      // 12, 16, 8, 20 the second 8 is at index 4, but the lookup must return the block with offset
      // 0.
      std::size_t first = 0;
      while ((c.ids[first] & ~std::uint64_t{1}) != (id & ~std::uint64_t{1})) ++first;
      EXPECT_EQ(found->offset, first) << id;
    }
    // Probes below, between and far above the stored ids. A value that a case does contain, if
    // any, is passed over.
    for (std::uint64_t missing : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{10}, std::uint64_t{999}, ~std::uint64_t{1}})
      if (std::find(c.ids.begin(), c.ids.end(), missing) == c.ids.end()) EXPECT_EQ(lookup.find(missing), nullptr) << missing;
    lookup.clear();
    // The block list still holds the id, so a null answer shows that the lookup itself was
    // emptied.
    EXPECT_EQ(lookup.find(c.ids.front() & ~std::uint64_t{1}), nullptr);
  }
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// The nodes by id against a standard map, through its growth: the first
// half come as a sound index gives them (the list's nodes in increasing id
// order), the rest as a damaged one does; ids that share their low bits
// (node types), id 0, the largest id, a second entry of an id, and reads of
// ids it does not hold.
TEST(NodeIdMap, AnswersAsAMapThroughGrowth) {
  NodeList nodes;
  for (int i = 0; i < 5000; ++i) nodes.Add(static_cast<std::uint32_t>(i % 3));  // runs of three parents
  NodeIdMap map(nodes);
  std::map<std::uint32_t, NodeEntry*> expected;
  EXPECT_EQ(map.find(7), map.end());
  // The result of [] can be read as a pointer or assigned to. The cast makes this a read, which
  // must give null for an absent id without adding it.
  EXPECT_EQ(static_cast<NodeEntry*>(map[7]), nullptr);
  for (std::uint32_t i = 0; i < 4998; ++i) {
    // Neighbouring ids are 32 apart and share their low five bits: i = 1 gives 0x24 and i = 2
    // gives 0x44, the two ids used again below.
    const std::uint32_t id = i << 5 | 0x04;  // every id the same type
    // Only the first 2500 nodes get their id in the list as well. For the rest it is passed to
    // emplace alone, so the map must answer without help from the list's own ids.
    if (i < 2500) nodes[i].id = id;
    EXPECT_TRUE(map.emplace(id, &nodes[i]).second);
    expected[id] = &nodes[i];
  }
  EXPECT_TRUE(map.emplace(0, &nodes[4998]).second);
  expected[0] = &nodes[4998];
  // Assigning through [] inserts an id that is not there yet. The largest id and 0 are both
  // ordinary keys, so neither may double as a mark for an empty slot.
  map[0xFFFFFFFF] = &nodes[4999];
  expected[0xFFFFFFFF] = &nodes[4999];
  // A second entry of an id: emplace keeps the first, [] replaces it.
  EXPECT_FALSE(map.emplace(0x24, &nodes[4999]).second);
  EXPECT_EQ(map.find(0x24)->second, &nodes[1]);
  // 0x44 belonged to node 2. Replacing it leaves the size unchanged, and node 4999 is now held
  // under two ids, which the map must allow.
  map[0x44] = &nodes[4999];
  expected[0x44] = &nodes[4999];
  ASSERT_EQ(map.size(), expected.size());
  for (const auto& [id, node] : expected) {
    ASSERT_NE(map.find(id), map.end()) << id;
    EXPECT_EQ(map.find(id)->first, id);
    EXPECT_EQ(map.find(id)->second, node);
    EXPECT_EQ(static_cast<NodeEntry*>(map[id]), node);
  }
  // Near misses: 0x05 and 0x25 are one above stored ids, the third would be next in the series,
  // and the last is one below the largest id.
  for (std::uint32_t id : {0x05u, 0x25u, 4998u << 5 | 0x04, 0xFFFFFFFEu}) {
    EXPECT_EQ(map.count(id), 0u) << id;
    EXPECT_EQ(static_cast<NodeEntry*>(map[id]), nullptr);  // a read adds nothing
  }
  // The size is compared again because the reads through [] above, of present and absent ids
  // alike, must not have added entries.
  EXPECT_EQ(map.size(), expected.size());
  map.clear();
  EXPECT_TRUE(map.empty());
  // Id 0 was stored before the clear, so finding it now would mean that an emptied slot is taken
  // for an entry with key 0.
  EXPECT_EQ(map.find(0), map.end());
}

}  // namespace
}  // namespace kestrova
