/*
 * Builds whole PST files in memory by handing blocks and nodes to a PstBuilder and asking it for
 * the finished bytes. MakeDeepFile sets small page limits first, then adds the store, the
 * named-property map, the folders and the messages. Blocks go in before the entry that names them,
 * because each add returns the id that entry needs. SeedFiles pairs these files with the fixture's
 * sample files over several formats and crypt methods.
 */
#include "fuzz/seed_files.h"

#include <algorithm>

#include "fixture/pst_builder.h"

namespace kestrova::fuzzing {

using namespace kestrova::fixture;

namespace {

// Repeatable filler. The product alone would repeat every 256 bytes; the shifted index breaks that
// up. With salt 3, index 0 gives 3, while index 256 gives 3 ^ 2 = 1.
Bytes Pattern(std::size_t size, std::uint8_t salt) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + salt) ^ (i >> 7));
  return out;
}

void AddFolder(PstBuilder& b, std::uint32_t nid, std::uint32_t parent, const std::string& name) {
  const PstFormat f = b.format();
  auto blocks = AddLtpNode(b, BuildPropertyContext({TextProp(f, 0x3001, name), {0x3602, 0x0003, U32Value(1)},
                                                    {0x360A, 0x000B, U32Value(1)}, TextProp(f, 0x3613, "IPF.Note")},
                                                   f));
  b.AddNode(nid, blocks.data, blocks.subnodes, parent);
}

void AddNamedMap(PstBuilder& b) {
  // The length word counts bytes, not letters: six UTF-16 letters take 12.
  Bytes strings = U32Value(12);
  Bytes name = Utf16Value("Colour");
  strings.insert(strings.end(), name.begin(), name.end());
  Bytes entries;
  auto record = [&](std::uint32_t idOrOffset, std::uint16_t kindWord, std::uint16_t index) {
    const Bytes r = NameIdRecord(idOrOffset, kindWord, index);
    entries.insert(entries.end(), r.begin(), r.end());
  };
  // The low bit of the kind word tells a string name (1) from a numeric one (0), and the bits
  // above it choose the property set. The last argument is the offset from 0x8000, so these three
  // records name 0x8000, 0x8001 and 0x8002; the nested message in MakeDeepFile uses the first two.
  record(0x8233, (3 << 1) | 0, 0);
  // For a string name the first argument is an offset into the strings stream, here 0, where the
  // length word of the only name stands.
  record(0, (2 << 1) | 1, 1);
  record(0x8234, (4 << 1) | 0, 2);
  auto blocks = AddLtpNode(b, BuildPropertyContext({{0x0001, 0x0003, U32Value(251)},
                                                    {0x0002, 0x0102, Bytes(32, 0x11)},
                                                    {0x0003, 0x0102, entries},
                                                    {0x0004, 0x0102, strings}},
                                                   b.format()));
  b.AddNode(0x61, blocks.data, blocks.subnodes, 0);
}

}  // namespace

Bytes MakeDeepFile(PstFormat format, int cryptMethod) {
  PstBuilder b(format, cryptMethod);
  // Must be set before the file is built. The twelve nodes added below need at least six leaf
  // pages at two entries each, and with two entries per page above them at least three further
  // levels.
  b.leafBlockEntries = 3;
  b.leafNodeEntries = 2;
  b.intermediateEntries = 2;
  const PstFormat f = format;

  {
    // The entry id names node 0x8022, the top folder added below; the two numbers must stay equal
    // for the reader to find the folder hierarchy from the store.
    auto blocks = AddLtpNode(b, BuildPropertyContext({TextProp(f, 0x3001, "Deep store"),
                                                      {0x35E0, 0x0102, EntryIdOf(0x8022)}},
                                                     f));
    b.AddNode(0x21, blocks.data, blocks.subnodes, 0);
  }
  AddNamedMap(b);
  // The root folder is its own parent.
  AddFolder(b, 0x122, 0x122, "");
  AddFolder(b, 0x8022, 0x122, "Top of Personal Folders");
  AddFolder(b, 0x8082, 0x8022, "Inbox");
  AddFolder(b, 0x80A2, 0x8082, "Archive");

  // A message with everything nested: a large body as a data tree, an
  // attachment table with its rows in a subnode, an attachment whose data
  // is a subnode of its own, and a subnode index over two subnode leaves.
  {
    std::vector<Prop> props{TextProp(f, 0x001A, "IPM.Note"), TextProp(f, 0x0037, "Nested"), {0x8001, 0x0003, U32Value(7)},
                            {0x8000, 0x0003, U32Value(9)},  TextProp(f, 0x1000, std::string(20000, 'b')),
                            {0x0E07, 0x0003, U32Value(0x11)}, {0x0E06, 0x0040, U64Value(0x01DB5A3C2E7F8000ull)}};
    PcOptions pcOptions;
    // Seven properties at two records per leaf need at least four leaves, which forces an index
    // level above them.
    pcOptions.recordsPerLeaf = 2;
    LtpNode pc = BuildPropertyContext(props, f, pcOptions);
    std::vector<SubnodeEntry> subs;
    // Values kept outside the heap come back as subnodes of the property context. They are stored
    // here by hand so that they can join the table and the attachment in one list.
    for (const auto& [snid, data] : pc.subnodes) subs.push_back({snid, b.AddStream(data, 4000), 0});

    const std::uint32_t attachNid = 0x8045;
    TcOptions tcOptions;
    tcOptions.rowsInSubnode = true;
    // Each column gives its tag, its offset in the row, its width and its presence bit. The first
    // cell of a row is the attachment's subnode id: row one matches the attachment added below,
    // while row two (0x8065) has no subnode behind it, and its missing cell leaves a presence bit
    // unset.
    LtpNode table = BuildTableContext({{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x3704001F, 8, 4, 2},
                                       {0x0E200003, 12, 4, 3}},
                                      {{U32Value(attachNid), U32Value(0), Utf16Value("data.bin"), U32Value(9000)},
                                       {U32Value(attachNid + 0x20), std::nullopt, Utf16Value("gone.txt"), U32Value(0)}},
                                      f, tcOptions);
    auto tableBlocks = AddLtpNode(b, table);
    subs.push_back({0x671, tableBlocks.data, tableBlocks.subnodes});

    LtpNode attach = BuildPropertyContext({{0x3705, 0x0003, U32Value(1)}, TextProp(f, 0x3704, "data.bin"),
                                           {0x3701, 0x0102, Pattern(9000, 3)}, {0x0E20, 0x0003, U32Value(9000)}},
                                          f);
    auto attachBlocks = AddLtpNode(b, attach);
    subs.push_back({attachNid, attachBlocks.data, attachBlocks.subnodes});
    // Subnode entries are looked up by id, so they must be in ascending order. Sorting before the
    // split also makes the first id of each half the lowest key of its leaf, as the index entries
    // need.
    std::sort(subs.begin(), subs.end(), [](const SubnodeEntry& x, const SubnodeEntry& y) { return x.nid < y.nid; });

    // The table and the attachment are always in the list, so both halves hold at least one entry
    // and front() is valid. Three entries split into one and two.
    const std::size_t half = subs.size() / 2;
    std::vector<SubnodeEntry> first(subs.begin(), subs.begin() + static_cast<std::ptrdiff_t>(half));
    std::vector<SubnodeEntry> second(subs.begin() + static_cast<std::ptrdiff_t>(half), subs.end());
    const std::uint64_t leafA = b.AddSubnodeLeaf(first);
    const std::uint64_t leafB = b.AddSubnodeLeaf(second);
    const std::uint64_t index = b.AddSubnodeIndex({{first.front().nid, leafA}, {second.front().nid, leafB}});
    auto data = AddLtpNode(b, pc);
    // The node takes the index built above, which already lists the body's subnodes, in place of
    // the subnodes AddLtpNode returned.
    b.AddNode(0x200024, data.data, index, 0x8082);
  }

  // A message whose heap spans several blocks (a data tree of heap pages).
  {
    std::vector<Prop> props{TextProp(f, 0x001A, "IPM.Note"), TextProp(f, 0x0037, "Spread out")};
    // Forty values of 60 bytes are 2400 bytes, so blocks of 512 bytes need at least five. The salt
    // makes each value different, so a mix-up between blocks would show.
    for (std::uint16_t i = 0; i < 40; ++i) props.push_back({static_cast<std::uint16_t>(0x6600 + i), 0x0102, Pattern(60, static_cast<std::uint8_t>(i))});
    PcOptions options;
    options.blockCapacity = 512;
    auto blocks = AddLtpNode(b, BuildPropertyContext(props, f, options));
    b.AddNode(0x200044, blocks.data, blocks.subnodes, 0x80A2);
  }

  // Plain messages; in 4 KiB-page files one keeps its data compressed.
  for (std::uint32_t i = 0; i < 4; ++i) {
    LtpNode pc = BuildPropertyContext({TextProp(f, 0x001A, "IPM.Note"), TextProp(f, 0x0037, "Message " + std::to_string(i)),
                                       TextProp(f, 0x1000, std::string(300 + 50 * i, static_cast<char>('k' + i)))},
                                      f);
    // Messages 0 and 2 ask for compression, one in each folder, so both folders also hold an
    // uncompressed message.
    const bool compress = f == PstFormat::Unicode4K && i % 2 == 0;
    // These bodies are short, at most 450 letters, so the first heap block is stored as the whole
    // node and no subnodes are given.
    b.AddNode(0x200064 + 0x20 * i, b.AddData(pc.heapBlocks[0], compress), 0, i < 2 ? 0x8082 : 0x80A2);
  }
  return b.Build();
}

std::vector<std::pair<std::string, Bytes>> SeedFiles() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  const std::pair<const char*, PstFormat> formats[] = {
      {"ansi", PstFormat::Ansi}, {"unicode", PstFormat::Unicode}, {"unicode-4k", PstFormat::Unicode4K}};
  for (const auto& [name, format] : formats) {
    // Crypt method 1 is used for the plain names and 2 for the cyclic ones; the two seeds after
    // the loop use 0, which leaves the data unencoded.
    seeds.emplace_back(std::string("sample-") + name, MakeSampleFile(format, 1));
    seeds.emplace_back(std::string("deep-") + name, MakeDeepFile(format, 1));
    seeds.emplace_back(std::string("sample-") + name + "-cyclic", MakeSampleFile(format, 2));
  }
  seeds.emplace_back("sample-unicode-plain", MakeSampleFile(PstFormat::Unicode, 0));
  seeds.emplace_back("deep-ansi-plain", MakeDeepFile(PstFormat::Ansi, 0));
  return seeds;
}

}  // namespace kestrova::fuzzing
