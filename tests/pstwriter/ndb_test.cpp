#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "pstwriter/error.h"
#include "pstwriter/ndb.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::CheckFileStructure;
using testing::NodeData;
using testing::NodeSubnodes;
using testing::OpenedFile;
using testing::OpenWithReader;
using testing::ScratchDir;

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Streams of every shape (one block, an XBLOCK, an XXBLOCK, one byte short of
// and just over a block), many nodes (a three-level node index), a subnode
// tree with an index block: all read back by the reader, and the file's maps
// and trailers checked byte by byte.
TEST(NodeDatabase, WritesStreamsNodesAndSubnodesThatReadBack) {
  ScratchDir dir;
  const auto path = dir / "ndb.pst";
  const std::vector<std::size_t> sizes = {1, 8175, 8176, 8177, 20000, kMaxBlockData * kMaxTreeEntries + 5000};
  std::vector<std::uint32_t> streamNodes;
  std::vector<std::uint32_t> smallNodes;
  std::uint32_t subnodeOwner = 0;
  std::vector<SubnodeEntry> subnodes;
  {
    NodeDatabase db(path.string());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::uint32_t nid = db.NewNid(nid_type::kNormalMessage);
      db.AddNode(nid, db.WriteStream(RandomBytes(sizes[i], static_cast<unsigned>(i))), 0, 0x8022);
      streamNodes.push_back(nid);
    }
    for (unsigned i = 0; i < 400; ++i) {
      const std::uint32_t nid = db.NewNid(nid_type::kInternal);
      db.AddNode(nid, db.WriteStream(RandomBytes(10 + i % 50, 1000 + i)), 0, 0);
      smallNodes.push_back(nid);
    }
    for (unsigned i = 0; i < 700; ++i) {
      const std::uint32_t nid = db.NewNid(nid_type::kLtp);
      subnodes.push_back({nid, db.WriteStream(RandomBytes(30, 5000 + i)), 0});
    }
    subnodeOwner = db.NewNid(nid_type::kNormalMessage);
    db.AddNode(subnodeOwner, db.WriteStream(RandomBytes(64, 7)), db.WriteSubnodes(subnodes), 0x8022);
    db.AddNode(0x21, db.WriteStream(RandomBytes(40, 9)), 0, 0);  // every file starts its node index here
    db.AddNode(0x1E1, 0, 0, 0);                                   // an empty node
    EXPECT_THROW(db.AddNode(0x1E1, 0, 0, 0), PstWriteError);
    db.Finish();
    EXPECT_THROW(db.WriteStream(RandomBytes(5, 1)), PstWriteError);
  }
  EXPECT_EQ(CheckFileStructure(path, /*wholeStore=*/false), "");

  OpenedFile f;
  OpenWithReader(path, f);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.source.encodingMethod, 1);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(NodeData(f.source, streamNodes[i]), RandomBytes(sizes[i], static_cast<unsigned>(i))) << sizes[i];
  for (unsigned i = 0; i < 400; ++i) ASSERT_EQ(NodeData(f.source, smallNodes[i]), RandomBytes(10 + i % 50, 1000 + i));
  EXPECT_EQ(FindNode(f.source, streamNodes[0])->parentId, 0x8022u);
  ASSERT_NE(FindNode(f.source, 0x1E1), nullptr);
  EXPECT_EQ(FindNode(f.source, 0x1E1)->dataBlockId, 0u);

  const SubnodeList list = NodeSubnodes(f.source, subnodeOwner);
  ASSERT_EQ(list.size(), subnodes.size());
  for (unsigned i = 0; i < 700; i += 97)
    EXPECT_EQ(ReadSubnodeData(f.source, subnodes[i].nid, list), RandomBytes(30, 5000 + i));
}

// A node's blocks made into NodeBlocks (on another thread, or placed as they
// grow past what is held) and placed with the node give the very file that
// writing them straight into the database gives.
TEST(NodeDatabase, BlocksMadeAheadGiveTheFileWrittenStraight) {
  ScratchDir dir;
  // Two nodes: a stream of a two-level data tree and a subnode tree with an
  // index block, then a small one.
  auto make = [](BlockSink& sink, std::uint64_t* data, std::uint64_t* subnodes) {
    *data = sink.WriteStream(RandomBytes(kMaxBlockData * kMaxTreeEntries + 5000, 3));
    std::vector<SubnodeEntry> entries;
    for (unsigned i = 0; i < 700; ++i) {
      const std::uint32_t nid = sink.NewNid(nid_type::kLtp);
      const std::uint64_t own = i % 3 ? 0 : sink.WriteSubnodes({{0x3F, sink.WriteStream(RandomBytes(9, i)), 0}});
      entries.push_back({nid, sink.WriteStream(RandomBytes(30 + i % 9000, 100 + i)), own});
    }
    *subnodes = sink.WriteSubnodes(entries);
  };
  enum class Way { kStraight, kOtherThread, kPlacedAsTheyGrow };
  auto write = [&](const std::filesystem::path& path, Way way) {
    NodeDatabase db(path.string());
    std::uint64_t data = 0, subnodes = 0;
    if (way == Way::kStraight) {
      make(db, &data, &subnodes);
      db.AddNode(0x21, data, subnodes, 0);
      db.AddNode(0x61, db.WriteStream(RandomBytes(100, 5)), 0, 0);
    } else {
      NodeBlocks blocks(db, way == Way::kPlacedAsTheyGrow);
      if (way == Way::kOtherThread) std::thread([&] { make(blocks, &data, &subnodes); }).join();
      else make(blocks, &data, &subnodes);
      db.AddNode(0x21, blocks, data, subnodes, 0);
      EXPECT_EQ(blocks.heldBytes(), 0u);
      db.AddNode(0x61, blocks, blocks.WriteStream(RandomBytes(100, 5)), 0, 0);
    }
    db.Finish();
    return testing::ReadFileBytes(path);
  };
  const auto straight = write(dir / "straight.pst", Way::kStraight);
  EXPECT_TRUE(write(dir / "thread.pst", Way::kOtherThread) == straight);
  EXPECT_TRUE(write(dir / "grown.pst", Way::kPlacedAsTheyGrow) == straight);
  EXPECT_EQ(CheckFileStructure(dir / "grown.pst", /*wholeStore=*/false), "");
  OpenedFile f;
  OpenWithReader(dir / "grown.pst", f);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(NodeData(f.source, 0x21), RandomBytes(kMaxBlockData * kMaxTreeEntries + 5000, 3));
  const SubnodeList list = NodeSubnodes(f.source, 0x21);
  ASSERT_EQ(list.size(), 700u);
}

TEST(NodeDatabase, NodeIdsStartAtTheBlankFileCountersAndStayAboveReservedOnes) {
  ScratchDir dir;
  NodeDatabase db((dir / "ids.pst").string());
  EXPECT_EQ(db.NewNid(nid_type::kNormalFolder), 0x8022u);
  EXPECT_EQ(db.NewNid(nid_type::kNormalMessage), 0x200024u);
  EXPECT_EQ(db.NewNid(nid_type::kAssocMessage), 0x100028u);
  EXPECT_EQ(db.NewNid(nid_type::kAttachment), 0x8025u);
  db.ReserveNid(MakeNid(nid_type::kAttachment, 0x500));
  EXPECT_EQ(db.NewNid(nid_type::kAttachment), MakeNid(nid_type::kAttachment, 0x501));
}

TEST(NodeDatabase, RefusesOversizedBlocksAndUnwritablePaths) {
  ScratchDir dir;
  NodeDatabase db((dir / "x.pst").string());
  EXPECT_THROW(db.WriteDataBlock(Bytes(kMaxBlockData + 1)), PstWriteError);
  EXPECT_THROW(NodeDatabase((dir / "no-such-dir" / "x.pst").string()), PstWriteError);
  EXPECT_EQ(db.WriteStream({}), 0u);
}

}  // namespace
}  // namespace kestrova::pstwriter
