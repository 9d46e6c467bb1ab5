// Opening a source file: header fields per format, short and unknown files,
// the process-wide version values, locking, and that the file stays untouched.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fixture/file_on_disk.h"
#include "fixture/pst_builder.h"
#include "reader/pst.h"

namespace kestrova {
namespace {

using fixture::FileOnDisk;

using fixture::PstFile;

// Reads the raw bytes through stream buffer iterators, which do not skip white space as formatted
// input would. A path that cannot be opened gives an empty result, not an error.
Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct HeaderCase {
  const char* name;
  PstFormat format;
  int version;
  int crypt;
  // Same order as the arguments of SetRoots: both offsets first, then both ids, the node index
  // before the block index each time.
  std::uint64_t nbtOffset, bbtOffset, nbtBid, bbtBid;
  PstFormat expectedFormat;
};

// The large root values have a different digit pattern in every byte, so a field read from the
// wrong place, at the wrong width or in the wrong byte order gives a visibly different number.
TEST(Header, RootsVersionAndEncodingComeFromEachLayout) {
  const HeaderCase cases[] = {
      {"ansi-14", PstFormat::Ansi, 14, 2, 0x11223344, 0x55667788, 0x01020304, 0x0A0B0C0D, PstFormat::Ansi},
      {"ansi-15", PstFormat::Ansi, 15, 0, 0x00004600, 0x00004400, 0x21, 0x25, PstFormat::Ansi},
      {"unicode-23", PstFormat::Unicode, 23, 2, 0x1122334455667788ull, 0x0102030405060708ull, 0xA1A2A3A4A5A6A7A8ull,
       0xB1B2B3B4B5B6B7B8ull, PstFormat::Unicode},
      // Roots beyond 4 GiB: the high half of the offset must be kept.
      {"unicode-above-4g", PstFormat::Unicode, 23, 1, 0x0000000123456600ull, 0x0000000200004400ull, 0x77, 0x99,
       PstFormat::Unicode},
      {"unicode-4k-36", PstFormat::Unicode4K, 36, 1, 0x0000000300001000ull, 0x5000, 8, 12, PstFormat::Unicode4K},
      {"unicode-4k-37", PstFormat::Unicode4K, 37, 0, 0x6000, 0x7000, 8, 12, PstFormat::Unicode4K},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    PstFile file(c.format, c.crypt, c.version);
    file.SetRoots(c.nbtOffset, c.bbtOffset, c.nbtBid, c.bbtBid);
    // Kept in a variable because both size fields are compared with the length of what was
    // written.
    const Bytes bytes = file.Finish();
    FileOnDisk disk(bytes);
    ASSERT_EQ(disk.Open(), 0);
    const PstSource& s = disk.source;
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.format, c.expectedFormat);
    EXPECT_EQ(s.clientMagic, 0x4D53);  // "SM"
    EXPECT_EQ(s.fileSize, bytes.size());
    EXPECT_EQ(s.endOfFile, bytes.size());
    EXPECT_EQ(s.nodeIndexRootOffset, c.nbtOffset);
    EXPECT_EQ(s.blockIndexRootOffset, c.bbtOffset);
    EXPECT_EQ(s.nodeIndexRootId, c.nbtBid);
    EXPECT_EQ(s.blockIndexRootId, c.bbtBid);
    // headerCryptMethod is the byte as stored and encodingMethod the one in effect. They agree for
    // the values 0, 1 and 2 used here; the next test covers bytes where they part.
    EXPECT_EQ(s.headerCryptMethod, c.crypt);
    EXPECT_EQ(s.encodingMethod, c.crypt);
    EXPECT_EQ(CurrentVersionValue(), c.version);

    // Roots that point past the end: nothing is found and nothing breaks.
    EXPECT_EQ(LoadIndexes(disk.source), 2);
    EXPECT_TRUE(disk.source.blocks.empty());
    EXPECT_TRUE(disk.source.nodes.empty());
  }
}

TEST(Header, UnknownEncodingByteFallsBackToPermutation) {
  for (int crypt : {7, 0x10, 0xFF}) {
    SCOPED_TRACE(crypt);
    FileOnDisk disk(PstFile(PstFormat::Unicode, crypt).Finish());
    ASSERT_EQ(disk.Open(), 0);
    // The stored byte is reported unchanged even though decoding goes on as method 1, so the two
    // fields must not be merged.
    EXPECT_EQ(disk.source.headerCryptMethod, crypt);
    EXPECT_EQ(disk.source.encodingMethod, 1);
  }
}

TEST(Header, ShortFileCountsMissingBytesAsZero) {
  // ANSI root fields: node root id at 184, node root offset at 188.
  PstFile ansi(PstFormat::Ansi, 1, 14);
  // The ids come last in the argument list but the node root id comes first in the ANSI header, so
  // the cut below leaves 0x0A0B0C0D whole.
  ansi.SetRoots(0x11223344, 0x55667788, 0x0A0B0C0D, 0x01020304);
  Bytes cut = ansi.Finish();
  cut.resize(190);  // ends inside the node root offset
  FileOnDisk disk(cut);
  ASSERT_EQ(disk.Open(), 0);
  EXPECT_EQ(disk.source.format, PstFormat::Ansi);
  EXPECT_EQ(disk.source.nodeIndexRootId, 0x0A0B0C0Du);
  // The offset 0x11223344 is stored low byte first from 188. Bytes 188 and 189 survive as 44 33,
  // and the two lost ones count as zero, which gives 0x3344.
  EXPECT_EQ(disk.source.nodeIndexRootOffset, 0x3344u);
  EXPECT_EQ(disk.source.blockIndexRootOffset, 0u);
  // The builder was given method 1, but that byte lies beyond the cut and so reads as 0.
  EXPECT_EQ(disk.source.headerCryptMethod, 0);
  EXPECT_EQ(LoadIndexes(disk.source), 2);
  EXPECT_TRUE(disk.source.blocks.empty());
  EXPECT_TRUE(disk.source.nodes.empty());

  const Bytes whole = fixture::MakeSampleFile(PstFormat::Unicode, 1);
  // The version takes two bytes from offset 10, so a length of 11 keeps only its low byte. Length
  // 0 leaves no header at all, and opening must still succeed.
  for (std::size_t length : {std::size_t{0}, std::size_t{11}, std::size_t{100}, std::size_t{563}}) {
    SCOPED_TRACE(length);
    FileOnDisk shortFile(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
    ASSERT_EQ(shortFile.Open(), 0);
    LoadIndexes(shortFile.source);
    EXPECT_TRUE(shortFile.source.blocks.empty());
    EXPECT_TRUE(shortFile.source.nodes.empty());
    EXPECT_EQ(shortFile.source.firstTopNode, nullptr);
  }
}

TEST(Header, UnknownVersionOpensButReadsNoPage) {
  // Version 23 is the control: the same pages are read under it.
  for (int version : {23, 0, 13, 38, 0xFFFF}) {
    SCOPED_TRACE(version);
    PstFile file(PstFormat::Unicode, 1);
    const std::uint64_t bbt = file.AddBlockLeafPage({{4, 0x4400, 16}});
    const std::uint64_t nbt = file.AddNodeLeafPage({{0x21, 4, 0, 0}});
    file.SetRoots(nbt, bbt);
    Bytes bytes = file.Finish();
    // Overwrites only the version in a finished Unicode file, so its pages and roots stay sound
    // and the version alone decides whether they are read.
    PutLe(bytes, 10, static_cast<std::uint64_t>(version), 2);
    FileOnDisk disk(bytes);
    ASSERT_EQ(disk.Open(), 0);
    // An unknown version gives 0, not the 2 that unusable roots give. A result of 0 therefore does
    // not prove that anything was loaded.
    EXPECT_EQ(LoadIndexes(disk.source), 0);
    if (version == 23) {
      EXPECT_EQ(disk.source.nodes.size(), 1u);
      continue;
    }
    EXPECT_EQ(disk.source.format, PstFormat::Unknown);
    EXPECT_EQ(disk.source.report.pagesRead, 0u);
    EXPECT_TRUE(disk.source.blocks.empty());
    EXPECT_TRUE(disk.source.nodes.empty());
  }
}

// The version values belong to the process and not to a source, so the order of the three opens is
// the point of the test. Nothing is checked before the first open, as earlier tests may have left
// other values behind.
TEST(Header, AnsiVersionValueFollowsTheLastAnsiFile) {
  FileOnDisk v15(PstFile(PstFormat::Ansi, 1, 15).Finish());
  FileOnDisk unicode(PstFile(PstFormat::Unicode, 1).Finish());
  FileOnDisk v14(PstFile(PstFormat::Ansi, 1, 14).Finish());

  ASSERT_EQ(v15.Open(), 0);
  EXPECT_EQ(AnsiVersionValue(), 15);
  EXPECT_EQ(CurrentVersionValue(), 15);
  ASSERT_EQ(unicode.Open(), 0);
  // Opening a Unicode file moves the current version to 23 but leaves the ANSI value at 15.
  EXPECT_EQ(AnsiVersionValue(), 15);
  EXPECT_EQ(CurrentVersionValue(), 23);
  ASSERT_EQ(v14.Open(), 0);
  EXPECT_EQ(AnsiVersionValue(), 14);
  EXPECT_EQ(CurrentVersionValue(), 14);
}

TEST(Header, ReadersShareTheFileAndAWritersLockRefusesThem) {
  FileOnDisk disk(fixture::MakeSampleFile(PstFormat::Unicode, 1));
  // flock locks belong to the open file description, so this separate descriptor conflicts with
  // the reader's even though both are in one process.
  const int holder = ::open(disk.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(disk.Open(), -1);
  EXPECT_FALSE(disk.source.IsOpen());

  ::flock(holder, LOCK_UN);
  ASSERT_EQ(disk.Open(), 0);
  // Readers share the file: a second one opens it too, and a writer's
  // exclusive lock waits for both.
  PstSource second;
  EXPECT_EQ(OpenSource(second, disk.path), 0);
  // LOCK_NB makes the call fail at once while a reader holds its lock; without it the test would
  // block here forever.
  EXPECT_NE(::flock(holder, LOCK_EX | LOCK_NB), 0);
  CloseSource(second);
  CloseSource(disk.source);
  // Closing releases the locks.
  EXPECT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ::close(holder);
}

TEST(Header, OpenFailsOnMissingPathOrDirectory) {
  PstSource source;
  EXPECT_EQ(OpenSource(source, ::testing::TempDir() + "kestrova_no_such_file.pst"), -1);
  // open() with O_RDONLY succeeds on a directory, so the refusal has to come from a later step
  // than the open itself.
  EXPECT_EQ(OpenSource(source, ::testing::TempDir()), -1);
  EXPECT_FALSE(source.IsOpen());
}

TEST(Header, SourceFileIsNeverWritten) {
  for (PstFormat format : {PstFormat::Ansi, PstFormat::Unicode, PstFormat::Unicode4K}) {
    SCOPED_TRACE(FormatName(format));
    const Bytes bytes = fixture::MakeSampleFile(format, 2);
    FileOnDisk disk(bytes);
    struct stat before {};
    ASSERT_EQ(::stat(disk.path.c_str(), &before), 0);

    ASSERT_EQ(disk.Open(), 0);
    // The access mode is a field of two bits and O_RDONLY is 0 on Linux, so it must be masked and
    // compared, not tested as a flag.
    EXPECT_EQ(::fcntl(disk.source.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    ASSERT_EQ(LoadIndexes(disk.source), 0);
    EXPECT_EQ(LoadNamedPropertyMap(disk.source), 1);
    // Counts the nodes that give properties. Requiring all of them makes sure that the check for
    // writes follows real reads of the indexes, subnodes and data.
    std::size_t readable = 0;
    for (const NodeEntry& node : disk.source.nodes) {
      SubnodeList subnodes;
      ReadSubnodes(disk.source, node.subnodeBlock, subnodes);
      if (!ReadProperties(disk.source, node.dataBlockId, &subnodes).empty()) ++readable;
    }
    EXPECT_EQ(readable, disk.source.nodes.size());
    // Closed before the second stat, so that a write made on closing would show as well.
    CloseSource(disk.source);

    struct stat after {};
    ASSERT_EQ(::stat(disk.path.c_str(), &after), 0);
    // The bytes reveal a changed content of equal size, and the times below reveal a rewrite with
    // the same bytes.
    EXPECT_EQ(ReadWholeFile(disk.path), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

TEST(Header, ReadsOfTwoFilesOnOneThreadNeverMix) {
  // The same offsets of two files, read in turns (a thread keeps the bytes
  // around its last read): each read gives its own file's bytes.
  const Bytes a = fixture::MakeSampleFile(PstFormat::Unicode, 2);
  Bytes b = a;
  // XOR with a nonzero value changes every byte from 600 on, so a single byte from the wrong file
  // fails the comparison. The start of the file stays equal, and both files open.
  for (std::size_t i = 600; i < b.size(); ++i) b[i] ^= 0x5A;
  FileOnDisk first(a), second(b);
  ASSERT_EQ(first.Open(), 0);
  ASSERT_EQ(second.Open(), 0);
  // 700 continues right after the first read, 4096 moves away, and 610 comes back into the range
  // 600 to 699 that was read first.
  for (std::uint64_t offset : {std::uint64_t{600}, std::uint64_t{700}, std::uint64_t{4096}, std::uint64_t{610}}) {
    for (FileOnDisk* disk : {&first, &second}) {
      const Bytes& whole = disk == &first ? a : b;
      const Bytes got = ReadAt(disk->source, offset, 100);
      EXPECT_EQ(got, Bytes(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                           whole.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset + 100, whole.size()))));
    }
  }
  // Past the end: as much as there is.
  EXPECT_EQ(ReadAt(first.source, a.size() - 10, 100).size(), 10u);
}

TEST(Header, AClosedSourceOpensAgainWithWhatWasReadOnlyWhileItIsTheSameFile) {
  const Bytes bytes = fixture::MakeSampleFile(PstFormat::Unicode, 2);
  FileOnDisk disk(bytes);
  ASSERT_EQ(disk.Open(), 0);
  ASSERT_EQ(LoadIndexes(disk.source), 0);
  const std::size_t nodes = disk.source.nodes.size();
  // This reference is used again after closing and reopening, so CloseSource must leave the loaded
  // nodes in place.
  const NodeEntry& node = disk.source.nodes.back();
  const std::size_t values = ReadProperties(disk.source, node.dataBlockId, nullptr).size();
  CloseSource(disk.source);
  EXPECT_TRUE(ReadProperties(disk.source, node.dataBlockId, nullptr).empty());  // closed: nothing is read

  ASSERT_EQ(ReopenSource(disk.source), 0);
  EXPECT_EQ(disk.source.nodes.size(), nodes);  // nothing was loaded again
  EXPECT_EQ(ReadProperties(disk.source, node.dataBlockId, nullptr).size(), values);
  EXPECT_EQ(ReopenSource(disk.source), 0);  // open already
  CloseSource(disk.source);

  // Changed since it was read: refused, and it stays closed.
  std::ofstream(disk.path, std::ios::binary | std::ios::app).put('x');
  // The temporary stream was destroyed at the end of its statement, so the added byte has reached
  // the file before this call.
  EXPECT_EQ(ReopenSource(disk.source), -1);
  EXPECT_FALSE(disk.source.IsOpen());
}

}  // namespace
}  // namespace kestrova
