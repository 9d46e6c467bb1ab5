// Blocks: encodings and their detection, data trees, streaming to a sink,
// compressed blocks of 4 KiB-page files, and subnode trees.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture/file_on_disk.h"
#include "fixture/pst_builder.h"
#include "reader/pst.h"

namespace kestrova {
namespace {

using fixture::PstBuilder;
using fixture::SubnodeEntry;

using fixture::FileOnDisk;

// Tests loop over these three layouts unless what they check belongs to one of them.
constexpr PstFormat kFormats[] = {PstFormat::Ansi, PstFormat::Unicode, PstFormat::Unicode4K};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A builder whose node index holds the message store, so that the file loads.
Bytes Finish(PstBuilder& b) {
  // The node is given no data block. A test that needs the store's properties adds node 0x21
  // itself and calls Build directly.
  b.AddNode(0x21, 0, 0, 0);
  return b.Build();
}

// Keeps the length of each write apart from the joined bytes, so a test can check how the data was
// cut up as well as what arrived. It accepts every write and so never ends a stream early.
class RecordingSink : public ByteSink {
 public:
  bool Write(const std::uint8_t* data, std::size_t length) override {
    writes.push_back(length);
    bytes.insert(bytes.end(), data, data + length);
    return true;
  }
  std::vector<std::size_t> writes;
  Bytes bytes;
};

// The returned count and the collected bytes are separate results: a damaged tree can report 0 and
// still leave the bytes read before the damage.
Bytes NodeData(const PstSource& s, std::uint64_t bid, std::uint64_t* returned = nullptr) {
  Bytes out;
  ReadTarget target;
  target.output = &out;
  const std::uint64_t n = ReadNodeData(s, FindBlock(s, bid), target);
  if (returned) *returned = n;
  return out;
}

// ---- Encodings -------------------------------------------------------------

TEST(Encoding, KnownAnswers) {
  struct Case {
    const char* name;
    int method;
    std::uint64_t blockId;
    std::string plain;
    Bytes encoded;
  };
  const Case cases[] = {
      {"permutation", 1, 0, "Hello", {0x07, 0xEA, 0xFD, 0xFD, 0x86}},
      {"cyclic",
       2,
       0x12345678,
       "Hello, PST world! 0123456789",
       {0xFB, 0xEA, 0xDC, 0x70, 0x6B, 0xC5, 0x23, 0x1D, 0xD8, 0x36, 0x42, 0xC2, 0x50, 0x31,
        0xA2, 0x60, 0xBA, 0xB9, 0xB4, 0x70, 0x20, 0xE6, 0x03, 0x13, 0x1F, 0x9C, 0x80, 0xF8}},
      {"none", 0, 0x12345678, "Hello", Text("Hello")},
  };
  // Checks the encoded bytes against fixed answers as well as the way back, since a round trip
  // alone would also pass with two tables that are wrong in matching ways. Both calls work in
  // place on the buffer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = Text(c.plain);
    ASSERT_EQ(EncodeBlock(buffer.data(), buffer.size(), c.method, c.blockId), 0);
    EXPECT_EQ(buffer, c.encoded);
    ASSERT_EQ(DecodeBlock(buffer.data(), buffer.size(), c.method, c.blockId), 0);
    EXPECT_EQ(buffer, Text(c.plain));
  }
  // The cyclic key is the block id's low 32 bits.
  Bytes high = Text("Hello, PST world! 0123456789");
  // Shares its low half, 0x12345678, with the cyclic case and differs only above it, so the output
  // must be the same. That case is picked by its position, cases[1], which ties this check to the
  // table's order.
  EncodeBlock(high.data(), high.size(), 2, 0xABCD000012345678ull);
  EXPECT_EQ(high, cases[1].encoded);
}

TEST(Encoding, UnknownMethodOrEmptyBufferIsRefused) {
  // A refused method must leave the buffer as it was, not half decoded.
  for (int method : {3, -1, 0x10}) {
    SCOPED_TRACE(method);
    Bytes buffer = Text("Hello");
    EXPECT_EQ(DecodeBlock(buffer.data(), buffer.size(), method, 4), -1);
    EXPECT_EQ(buffer, Text("Hello"));
  }
  std::uint8_t byte = 0x41;
  // A valid pointer with length 0 and a null pointer with a length are each refused, even with a
  // known method.
  EXPECT_EQ(DecodeBlock(&byte, 0, 1, 4), -1);
  EXPECT_EQ(DecodeBlock(nullptr, 4, 1, 4), -1);
}

// The header's encoding byte is checked against the heaps of the data blocks.
TEST(Encoding, DetectedFromTheBlocksWhenTheHeaderDisagrees) {
  struct Case {
    int builtWith;
    int headerSays;
  };
  // Where the pair differs, the blocks must win: a file built with 2 whose header says 1 loads
  // with encodingMethod 2, while headerCryptMethod keeps the 1. The pair {1, 1} covers a header
  // that is right.
  const Case cases[] = {{1, 1}, {1, 0}, {1, 2}, {1, 7}, {2, 1}, {2, 0}, {2, 7}, {0, 1}, {0, 2}};
  for (PstFormat format : kFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << FormatName(format) << " built with " << c.builtWith << ", header says "
                                      << c.headerSays);
      Bytes bytes = fixture::MakeSampleFile(format, c.builtWith);
      // Patched in the finished image, so the blocks keep the encoding they were built with. The
      // ANSI header has this byte at another offset than the two Unicode layouts.
      bytes[format == PstFormat::Ansi ? 461 : 513] = static_cast<std::uint8_t>(c.headerSays);
      FileOnDisk disk(bytes);
      ASSERT_EQ(disk.Load(), 0);
      EXPECT_EQ(disk.source.headerCryptMethod, c.headerSays);
      EXPECT_EQ(disk.source.encodingMethod, c.builtWith);
      const NodeEntry* store = FindNode(disk.source, 0x21);
      ASSERT_NE(store, nullptr);
      // Reading the store's properties shows that the detected method really decodes the heap,
      // beyond the number being right.
      const auto rows = ReadProperties(disk.source, store->dataBlockId, nullptr);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_FALSE(rows[0].values.empty());
    }
  }
}

// ---- Data trees ------------------------------------------------------------

TEST(DataTree, BlocksAreJoinedInOrder) {
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstBuilder b(format);
    Bytes stream(100);
    // The bytes run from 1 to 100, all different, so a leaf lost, repeated or out of place changes
    // the result.
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i + 1);
    const std::uint64_t xblock = b.AddStream(stream, 30);  // 30, 30, 30, 10
    // Level 2: two level-1 trees.
    std::vector<std::uint64_t> first, second;
    for (int i = 0; i < 3; ++i) first.push_back(b.AddData(Text("a" + std::to_string(i))));
    for (int i = 0; i < 2; ++i) second.push_back(b.AddData(Text("b" + std::to_string(i))));
    // The top tree names two trees, not data, so the reader has to go down twice; the leaves a0 to
    // a2 and then b0, b1 join into ten bytes.
    const std::uint64_t xxblock = b.AddDataTree({b.AddDataTree(first, 1), b.AddDataTree(second, 1)}, 2);
    const std::uint64_t single = b.AddData(Text("single"));
    FileOnDisk disk(Finish(b));
    ASSERT_EQ(disk.Load(), 0);

    std::uint64_t n = 0;
    EXPECT_EQ(NodeData(disk.source, xblock, &n), stream);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(NodeData(disk.source, xxblock, &n), Text("a0a1a2b0b1"));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(NodeData(disk.source, single, &n), Text("single"));
    EXPECT_EQ(n, 6u);

    // Both levels are flattened into one entry per leaf, with the leaf borders that the joined
    // read loses.
    const std::vector<Bytes> leaves = ReadNodeBlocks(disk.source, FindBlock(disk.source, xxblock));
    EXPECT_EQ(leaves, (std::vector<Bytes>{Text("a0"), Text("a1"), Text("a2"), Text("b0"), Text("b1")}));
  }
}

// Each tree here is broken in one way: a missing child, a child named twice, or a loop. The joined
// read reports each as 0, while the block-by-block read keeps what it can.
TEST(DataTree, DamagedTreesEndWithoutHanging) {
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstBuilder b(format);
    const std::uint64_t a = b.AddData(Text("aaaa"));
    const std::uint64_t c = b.AddData(Text("cccc"));
    const std::uint64_t missingLeaf = 0x7FF0;   // never written nor listed
    const std::uint64_t missingTree = 0x7FF2;
    const std::uint64_t tree1 = b.AddDataTree({a}, 1);
    const std::uint64_t secondTreeMissing = b.AddDataTree({tree1, missingTree}, 2);
    const std::uint64_t leafMissing = b.AddDataTree({a, missingLeaf, c}, 1);
    const std::uint64_t sameBlockTwice = b.AddDataTree({a, a}, 1);
    // A tree that names itself: its id is the one after the next.
    const std::uint64_t probe = b.NextBlockId(true);
    // NextBlockId uses up the id it returns, and ids of this kind go up by 4, so the next tree
    // gets probe + 4. That lets a tree name its own id before it exists; the assertion below
    // confirms the forecast.
    const std::uint64_t selfId = probe + 4;
    ASSERT_EQ(b.AddDataTree({selfId}, 2), selfId);
    // Two trees that name each other.
    const std::uint64_t probe2 = b.NextBlockId(true);
    // Both ids are worked out before either tree is added, so the trees must be added in just this
    // order: ping first, then pong.
    const std::uint64_t pingId = probe2 + 4, pongId = probe2 + 8;
    ASSERT_EQ(b.AddDataTree({pongId}, 2), pingId);
    ASSERT_EQ(b.AddDataTree({pingId}, 2), pongId);
    FileOnDisk disk(Finish(b));
    ASSERT_EQ(disk.Load(), 0);
    const PstSource& s = disk.source;

    for (std::uint64_t bid : {secondTreeMissing, leafMissing, sameBlockTwice, selfId, pingId}) {
      SCOPED_TRACE(bid);
      // Starts at 99 so that the 0 expected below has to come from the read.
      std::uint64_t n = 99;
      NodeData(s, bid, &n);
      EXPECT_EQ(n, 0u);
    }
    // Whatever came before the missing child stays in the output.
    EXPECT_EQ(NodeData(s, secondTreeMissing), Text("aaaa"));
    // Block by block, a missing leaf keeps its slot so later blocks keep their numbers.
    EXPECT_EQ(ReadNodeBlocks(s, FindBlock(s, leafMissing)), (std::vector<Bytes>{Text("aaaa"), {}, Text("cccc")}));
    // A block is read once per tree, so its second mention gets an empty slot, like a missing
    // leaf.
    EXPECT_EQ(ReadNodeBlocks(s, FindBlock(s, sameBlockTwice)), (std::vector<Bytes>{Text("aaaa"), {}}));
    // The loop never reaches a data block, so there are no slots at all.
    EXPECT_TRUE(ReadNodeBlocks(s, FindBlock(s, pingId)).empty());
  }
}

TEST(DataTree, StreamAttachmentDeliversEveryByteOnce) {
  const Bytes ten = Text("0123456789");
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstBuilder b(format);
    // The ten bytes are cut into 4 and 6, so the leaf border does not fall on a multiple of three.
    const std::uint64_t split = b.AddDataTree({b.AddData(Text("0123")), b.AddData(Text("456789"))}, 1, 10);
    const std::uint64_t single = b.AddData(ten);
    FileOnDisk disk(Finish(b));
    ASSERT_EQ(disk.Load(), 0);

    for (std::uint64_t bid : {split, single}) {
      SCOPED_TRACE(bid);
      RecordingSink sink;
      EXPECT_EQ(StreamAttachment(disk.source, bid, sink), 10u);
      EXPECT_EQ(sink.bytes, ten);
      // Whole groups of three go out until the last write.
      for (std::size_t i = 0; i + 1 < sink.writes.size(); ++i) EXPECT_EQ(sink.writes[i] % 3, 0u) << i;
    }
    // For an unknown block the sink must not be called at all, not even with an empty write.
    RecordingSink none;
    EXPECT_EQ(StreamAttachment(disk.source, 0x7FF0, none), 0u);
    EXPECT_TRUE(none.writes.empty());
  }
}

TEST(DataTree, SingleBlockToSinkStopsAtZeroUnlessExact) {
  PstBuilder b(PstFormat::Unicode);
  // The zero at index 3 cuts the default read to "abc", a count of 3; with exactLength all 7 bytes
  // come through.
  const Bytes data = {'a', 'b', 'c', 0, 'd', 'e', 'f'};
  const std::uint64_t bid = b.AddData(data);
  FileOnDisk disk(Finish(b));
  ASSERT_EQ(disk.Load(), 0);
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact);
    RecordingSink sink;
    ReadTarget target;
    target.sink = &sink;
    target.exactLength = exact;
    const Bytes expected = exact ? data : Text("abc");
    EXPECT_EQ(ReadNodeData(disk.source, FindBlock(disk.source, bid), target), expected.size());
    EXPECT_EQ(sink.bytes, expected);
  }
}

// A 4 KiB-page block compressed first and encoded afterwards (the builder's
// AddData encodes first): the reader tries both orders.
std::uint64_t AddCompressedThenEncoded(PstBuilder& b, const Bytes& plain) {
  // compressBound gives the largest size the result can have. compress2 then puts the real size
  // into `size`, and the buffer is cut to it so that no unused bytes are encoded or stored.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes packed(size);
  EXPECT_EQ(compress2(packed.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  packed.resize(size);
  // The id is needed before encoding, because the cyclic method uses it as its key; the block must
  // then be stored under the same id or it will not decode.
  const std::uint64_t bid = b.NextBlockId(false);
  EncodeBlock(packed.data(), packed.size(), b.file().cryptMethod(), bid);
  const std::uint64_t ib = b.file().AddBlock(packed, bid);
  // Records the stored size first and the inflated size last. Both are 16-bit, so the plain data
  // must stay below 64 KiB; the text used here has 6200 bytes.
  b.AddBlockEntry({bid, ib, static_cast<std::uint16_t>(packed.size()), 2, static_cast<std::uint16_t>(plain.size())});
  return bid;
}

TEST(DataTree, CompressedBlocksOfFourKPagesAreInflated) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i % 7) + " of a compressible block\n";
  const Bytes plain = Text(text);
  const Bytes heapValue = fixture::Utf16Value("packed folder");
  // The order of the two steps matters only when there is an encoding, so method 0 appears once.
  const struct {
    int crypt;
    bool encodedAfterCompressing;
  } cases[] = {{0, false}, {1, false}, {1, true}, {2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "crypt " << c.crypt << (c.encodedAfterCompressing ? ", encoded last" : ""));
    PstBuilder b(PstFormat::Unicode4K, c.crypt);
    auto add = [&](const Bytes& data) {
      return c.encodedAfterCompressing ? AddCompressedThenEncoded(b, data) : b.AddData(data, true);
    };
    const std::uint64_t packed = add(plain);
    // The same bytes stored uncompressed in the same file: the reader must tell the two apart
    // block by block.
    const std::uint64_t stored = b.AddData(plain, false);
    // A property context kept in a compressed block.
    const fixture::LtpNode pc = fixture::BuildPropertyContext(
        {{0x3001, 0x001F, heapValue}, {0x3602, 0x0003, fixture::U32Value(7)}}, PstFormat::Unicode4K);
    const std::uint64_t pcBlock = add(pc.heapBlocks[0]);
    // The store's own properties sit in the block made by `add`, so to detect the encoding from
    // this heap the reader must first undo the compression, in whichever order it was applied.
    b.AddNode(0x21, pcBlock, 0, 0);
    FileOnDisk disk(b.Build());
    ASSERT_EQ(disk.Load(), 0);
    EXPECT_EQ(disk.source.encodingMethod, c.crypt);

    const BlockRef* ref = FindBlock(disk.source, packed);
    ASSERT_NE(ref, nullptr);
    // Shows that the block really was stored compressed; without this the reads below could pass
    // on plain data.
    EXPECT_LT(ref->size, plain.size());
    EXPECT_EQ(ref->inflatedSize, plain.size());
    EXPECT_EQ(ReadBlock(disk.source, packed), plain);
    EXPECT_EQ(ReadBlock(disk.source, stored), plain);
    EXPECT_EQ(NodeData(disk.source, packed), plain);

    const auto rows = ReadProperties(disk.source, pcBlock, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    // Two properties went in, and the text of 0x3001, the lower id, comes first.
    ASSERT_EQ(rows[0].count(), 2);
    EXPECT_EQ(rows[0].values[0].data, heapValue);
  }
}

// ---- Subnodes --------------------------------------------------------------

std::vector<std::uint32_t> Ids(const SubnodeList& list) {
  std::vector<std::uint32_t> out;
  for (const SubnodeRef& s : list) out.push_back(s.id);
  return out;
}

// Subnode ids are unique only among the subnodes of one node: a subnode's own
// subnodes may reuse an id of its owner's, and a look-up must never cross
// levels (a body read from a recipient table's own subnode, say).
TEST(Subnodes, EachNodeHasItsOwnListAndIdsAtTwoLevelsDoNotMeet) {
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstBuilder b(format);
    const std::uint64_t d1 = b.AddData(Text("owner")), d2 = b.AddData(Text("sub one")),
                        d3 = b.AddData(Text("the table's own 0x102")), d4 = b.AddData(Text("sibling")),
                        d5 = b.AddData(Text("second leaf"));
    // Id 0x102 is used twice on purpose: here for the table's own data, and in the leaf below for
    // "sibling". Each look-up must find the one in the list it was given.
    const std::uint64_t inner = b.AddSubnodeLeaf({{0x201, d2, 0}, {0x102, d3, 0}});
    const std::uint64_t leaf = b.AddSubnodeLeaf({{0x101, d1, inner}, {0x102, d4, 0}});
    const std::uint64_t leaf2 = b.AddSubnodeLeaf({{0x301, d5, 0}});
    // Each index entry pairs a leaf with the first id it holds, so 0x101 also leads to 0x102.
    const std::uint64_t index = b.AddSubnodeIndex({{0x101, leaf}, {0x301, leaf2}});
    // An entry whose data block is unknown is left out.
    const std::uint64_t withMissing = b.AddSubnodeLeaf({{0x101, 0x7FF0, inner}, {0x102, d4, 0}});
    FileOnDisk disk(Finish(b));
    ASSERT_EQ(disk.Load(), 0);
    const PstSource& s = disk.source;
    using IdList = std::vector<std::uint32_t>;

    SubnodeList list;
    ASSERT_TRUE(ReadSubnodes(s, FindBlock(s, leaf), list));
    ASSERT_EQ(Ids(list), (IdList{0x101, 0x102}));
    // The entry only points to the nested subnode block; the ids in there do not join this list,
    // which is why 0x201 is not found below.
    EXPECT_EQ(list[0].subnodeBlock, FindBlock(s, inner));
    EXPECT_EQ(ReadSubnodeData(s, 0x102, list), Text("sibling"));
    EXPECT_TRUE(ReadSubnodeData(s, 0x201, list).empty());  // not the node's own
    EXPECT_TRUE(ReadSubnodeData(s, 0x999, list).empty());

    // Goes down one level, where 0x102 now means the table's own data.
    const SubnodeList own = SubnodesOf(s, list[0]);
    ASSERT_EQ(Ids(own), (IdList{0x201, 0x102}));
    EXPECT_EQ(ReadSubnodeData(s, 0x102, own), Text("the table's own 0x102"));
    // The 0 in this entry's last field means it has no subnodes, which gives an empty list.
    EXPECT_TRUE(SubnodesOf(s, list[1]).empty());

    list.clear();
    ASSERT_TRUE(ReadSubnodes(s, FindBlock(s, index), list));
    EXPECT_EQ(Ids(list), (IdList{0x101, 0x102, 0x301}));
    EXPECT_EQ(ReadSubnodeData(s, 0x301, list), Text("second leaf"));

    list.clear();
    ASSERT_TRUE(ReadSubnodes(s, FindBlock(s, withMissing), list));
    // Leaving out 0x101 takes its nested list along, but the entry after it is still read.
    EXPECT_EQ(Ids(list), (IdList{0x102}));
  }
}

TEST(Subnodes, BlocksThatAreNotSubnodeBlocksAreRefused) {
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstBuilder b(format);
    const std::uint64_t data = b.AddData(Text("plain data"));
    const std::uint64_t dataTree = b.AddDataTree({data}, 1);
    Bytes levelTwo(16, 0);
    // A block of the subnode type, 2, but at level 2, above the leaf (0) and index (1) levels. The
    // right type alone must not be enough.
    levelTwo[0] = 2;
    levelTwo[1] = 2;
    const std::uint64_t badLevel = b.AddRawBlock(levelTwo, true);
    FileOnDisk disk(Finish(b));
    ASSERT_EQ(disk.Load(), 0);
    // The last id is in no index, so an unknown block is refused in the same way as one of the
    // wrong kind.
    for (std::uint64_t bid : {dataTree, badLevel, std::uint64_t{0x7FF2}}) {
      SCOPED_TRACE(bid);
      SubnodeList list;
      EXPECT_FALSE(ReadSubnodes(disk.source, FindBlock(disk.source, bid), list));
      EXPECT_TRUE(list.empty());
    }
  }
}

TEST(Subnodes, SubnodeBlockNamingItselfIsReadOnce) {
  for (PstFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    PstBuilder b(format);
    const std::uint64_t data = b.AddData(Text("x"));
    const std::uint64_t probe = b.NextBlockId(true);
    const std::uint64_t selfId = probe + 4;
    // The leaf's only entry names the leaf itself as its subnode block, using the id worked out
    // from the probe.
    ASSERT_EQ(b.AddSubnodeLeaf({{0x101, data, selfId}}), selfId);
    // Names the same leaf twice, so reading it on each mention would list 0x101 twice.
    const std::uint64_t index = b.AddSubnodeIndex({{0x101, selfId}, {0x101, selfId}});
    FileOnDisk disk(Finish(b));
    ASSERT_EQ(disk.Load(), 0);
    for (std::uint64_t bid : {selfId, index}) {
      SubnodeList list;
      // Unlike a data tree, a repeated block is no failure here: the read succeeds and the entry
      // appears once.
      EXPECT_TRUE(ReadSubnodes(disk.source, FindBlock(disk.source, bid), list));
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].id, 0x101u);
    }
  }
}

}  // namespace
}  // namespace kestrova
