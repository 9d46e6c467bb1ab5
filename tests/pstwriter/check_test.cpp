// The strict checker: silent on what the writer makes, and each kind of
// damage reported at the offset where it lies.
#include "check/pst_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "pstwriter/checksum.h"
#include "pstwriter/store.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Reads width bytes as a number, lowest byte first: 34 12 with width 2 gives 0x1234. Put writes
// the same order, so a value goes through both unchanged.
std::uint64_t Get(const Bytes& b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
void Put(Bytes& b, std::size_t at, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// A page keeps the CRC of its first 496 bytes at byte 500. Renewing it after an edit hides the
// edit from the CRC check, so that the checker has to find the fault in the contents.
void Reseal(Bytes& file, std::size_t page) { Put(file, page + 500, Crc32({file.data() + page, 496}), 4); }

// Places in the sound file that the damage cases aim at. SetUp fills them from the finished file,
// since they depend on what the writer laid out.
struct Layout {
  std::uint64_t nbtRoot = 0;
  std::uint64_t storeBlock = 0;  // the message store's data block
  std::uint16_t storeBlockSize = 0;
};

// Writes a fresh sound file before each test and keeps its bytes in sound_. Tests damage a copy of
// those bytes and pass it to CheckBytes, so one case cannot affect the next.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "sound.pst";
    // At 20000 bytes the attachment is larger than one PST block, which holds at most 8 KiB, so
    // its data is spread over several blocks.
    std::ofstream(dir_ / "big.bin", std::ios::binary) << std::string(20000, 'z');
    auto store = PstStore::Create(path_.string(), "Checked");
    Folder& inbox = store->topFolder().AddSubfolder("Inbox", folder_type::kInbox);
    for (int i = 0; i < 120; ++i) {
      Item mail = inbox.AddItem(item_type::kMail);
      mail.SetSubject("Mail " + std::to_string(i));
      // The body lengths run from 0 to 119 * 50 = 5950 characters, so the file holds an empty body
      // as well as blocks of many sizes.
      mail.SetBody(std::string(static_cast<std::size_t>(i) * 50, 'b'));
      if (i == 7) mail.AddAttachmentFromFile((dir_ / "big.bin").string());
      mail.Save();
    }
    store->Close();
    sound_ = testing::ReadFileBytes(path_);
    testing::OpenedFile f;
    testing::OpenWithReader(path_, f);
    ASSERT_TRUE(f.ok);
    layout_.nbtRoot = Get(sound_, 224, 8);
    // Node 0x21 is the message store. Its block is found through the project's reader, and the
    // assertion below stops the setup before a missing node or block is dereferenced.
    const NodeEntry* node = FindNode(f.source, 0x21);
    ASSERT_TRUE(node && node->dataBlock);
    layout_.storeBlock = node->dataBlock->offset;
    layout_.storeBlockSize = static_cast<std::uint16_t>(node->dataBlock->size);
  }

  check::CheckReport CheckBytes(const Bytes& file) {
    const auto damaged = dir_ / "damaged.pst";
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the checker opens it.
    std::ofstream(damaged, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return check::CheckPstFile(damaged.string());
  }

  ScratchDir dir_;
  std::filesystem::path path_;
  Bytes sound_;
  Layout layout_;
};

TEST_F(Check, TheWritersFileIsSpotless) {
  const auto report = check::CheckPstFile(path_.string());
  EXPECT_TRUE(report.spotless()) << (report.problems.empty() ? "" : check::FormatProblem(report.problems[0]));
  EXPECT_GT(report.pages, 1u);
  // The 120 mails have a heap each, and the store and folders add more.
  EXPECT_GT(report.heaps, 120u);
}

// Applies one kind of damage at a time to a copy of the sound file and looks for a problem with
// the expected text, severity and offset. Cases that test a deeper rule renew the checksums they
// disturb; the others leave them stale because the CRC error is the point.
TEST_F(Check, EachDamageIsReportedWhereItLies) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, const Layout&)> damage;
    std::function<std::uint64_t(const Layout&)> offset;  // where the first matching problem must point
    const char* what;                                    // a part of its text
    check::Severity severity = check::Severity::kError;
  };
  const std::size_t amap = 0x4400;
  const Case cases[] = {
      {"header byte", [](Bytes& f, const Layout&) { f[40] ^= 1; }, [](const Layout&) { return 4u; }, "partial header CRC"},
      {"index page byte", [](Bytes& f, const Layout& l) { f[l.nbtRoot + 3] ^= 0x10; },
       [](const Layout& l) { return l.nbtRoot + 500; }, "page CRC"},
      {"index keys swapped",
       [](Bytes& f, const Layout& l) {
         // Index entries here are 24 bytes long and begin with an 8-byte key. Swapping just the
         // first two keys makes the second entry the one out of order.
         for (std::size_t i = 0; i < 8; ++i) std::swap(f[l.nbtRoot + i], f[l.nbtRoot + 24 + i]);
         Reseal(f, l.nbtRoot);
       },
       [](const Layout& l) { return l.nbtRoot + 24; }, "out of order"},
      {"data block byte", [](Bytes& f, const Layout& l) { f[l.storeBlock + 5] ^= 0x40; },
       [](const Layout& l) { return l.storeBlock + ((l.storeBlockSize + 16 + 63) / 64 * 64) - 12; }, "block CRC"},
      {"heap signature",
       [](Bytes& f, const Layout& l) {
         // Decode, break the heap's signature byte, encode and seal again.
         std::uint8_t* data = f.data() + l.storeBlock;
         // The block's data is stored encoded and its CRC covers the encoded bytes. The change
         // therefore needs decoding first, and the new CRC has to be taken after encoding again.
         PermuteDecode(data, l.storeBlockSize);
         data[2] = 0x00;
         PermuteEncode(data, l.storeBlockSize);
         // A block is its data plus a 16-byte trailer, rounded up to 64 bytes, with the trailer at
         // the very end. For 100 bytes of data the block takes 128, the trailer starts at 112, and
         // its CRC is at 116.
         const std::size_t trailer = l.storeBlock + (l.storeBlockSize + 16 + 63) / 64 * 64 - 16;
         Put(f, trailer + 4, Crc32({data, l.storeBlockSize}), 4);
       },
       [](const Layout& l) { return l.storeBlock; }, "not a heap"},
      {"used space marked free",
       [&](Bytes& f, const Layout& l) {
         // One map page covers 496 * 8 units of 64 bytes, which is 0x3E000 bytes, so the division
         // picks the map responsible for the block.
         const std::size_t section = (l.storeBlock - amap) / 0x3E000;
         const std::size_t map = amap + section * 0x3E000;
         const std::size_t slot = (l.storeBlock - map) / 64;
         // The highest bit of a map byte stands for the lowest unit: slot 10 is byte 1, mask 0x20.
         // Clearing this bit frees just the first 64 bytes of the block, which is enough for the
         // report.
         f[map + slot / 8] &= static_cast<std::uint8_t>(~(0x80 >> (slot % 8)));
         Reseal(f, map);
       },
       [](const Layout& l) { return l.storeBlock; }, "marked free"},
      {"free space marked used",
       [&](Bytes& f, const Layout&) {
         f[amap + 495] = 0xFF;  // the last 512 bytes of the first section
         Reseal(f, amap);
       },
       [&](const Layout&) { return amap + 495 * 8 * 64; }, "allocated but unused", check::Severity::kWarning},
      {"map page byte", [&](Bytes& f, const Layout&) { f[amap + 100] ^= 1; }, [&](const Layout&) { return amap + 500; },
       "map page CRC"},
      // A cached total Outlook works out anew: a sound file whose figure drifted passes.
      {"header's free total",
       [](Bytes& f, const Layout&) {
         Put(f, 200, 0x1234, 8);  // the root's free total (Unicode: the root at 180)
         // The header has two CRCs, and both start at byte 8: one covers 471 bytes and is kept at
         // byte 4, the other covers 516 and is kept at byte 524. The changed total lies under
         // both, so both are renewed.
         Put(f, 4, Crc32({f.data() + 8, 471}), 4);
         Put(f, 524, Crc32({f.data() + 8, 516}), 4);
       },
       [](const Layout&) { return 200u; }, "the maps leave", check::Severity::kWarning},
      {"truncated", [](Bytes& f, const Layout&) { f.resize(f.size() - 0x20000); }, [](const Layout&) { return 184u; },
       "end of file"},
  };
  for (const Case& c : cases) {
    Bytes file = sound_;
    c.damage(file, layout_);
    const auto report = CheckBytes(file);
    EXPECT_FALSE(report.spotless()) << c.name;
    EXPECT_EQ(report.clean(), c.severity == check::Severity::kWarning && report.errors == 0) << c.name;
    const check::Problem* found = nullptr;
    // One change can cause several problems, so the first with the right text and severity is
    // taken, not simply the first in the report.
    for (const auto& p : report.problems)
      if (p.what.find(c.what) != std::string::npos && p.severity == c.severity) {
        found = &p;
        break;
      }
    ASSERT_NE(found, nullptr) << c.name << ": first problem "
                              << (report.problems.empty() ? "none" : check::FormatProblem(report.problems[0]));
    EXPECT_EQ(found->offset, c.offset(layout_)) << c.name << ": " << check::FormatProblem(*found);
  }
}

TEST_F(Check, FilesThatAreNoPstGiveOneClearError) {
  // An empty file, one too short for a header, one with the wrong signature, and the right
  // signature with nothing after it.
  const Bytes cases[] = {{}, Bytes(100, 0), Bytes(4096, 0xAB), Bytes{'!', 'B', 'D', 'N'}};
  for (const Bytes& file : cases) {
    const auto report = CheckBytes(file);
    ASSERT_EQ(report.problems.size(), 1u) << file.size();
    EXPECT_EQ(report.problems[0].where, "header");
  }
  EXPECT_FALSE(check::CheckPstFile((dir_ / "missing.pst").string()).clean());
}

// A version no format has, or data encoded with a key of another system:
// the check says it could not judge the file, and calls nothing damaged.
TEST_F(Check, WhatIsBeyondTheCheckIsNotCheckedNotDamaged) {
  const std::pair<std::size_t, std::uint8_t> cases[] = {{10, 99}, {513, 0x10}};
  for (const auto& [at, value] : cases) {
    Bytes file = sound_;
    file[at] = value;
    // Both header CRCs are renewed so that the strange value is all the checker meets; a stale CRC
    // would be reported as damage and the report would not be clean.
    Put(file, 4, Crc32({file.data() + 8, 471}), 4);
    Put(file, 524, Crc32({file.data() + 8, 516}), 4);
    const auto report = CheckBytes(file);
    EXPECT_FALSE(report.notChecked.empty()) << at;
    EXPECT_TRUE(report.clean()) << at << ": " << (report.problems.empty() ? "" : check::FormatProblem(report.problems[0]));
    // Clean but not passed is a result of its own: no error was found, yet the file was not fully
    // judged.
    EXPECT_FALSE(report.passed()) << at;
  }
}

// Every 64-byte unit of used space holds checked bytes (data, a trailer or
// a page under its CRC), so inverting any one of them is noticed.
TEST_F(Check, DamageToAnyUsedSpaceIsNoticed) {
  std::vector<std::size_t> used;
  // Collects the used units of the first section from its map, highest bit first. A set bit for
  // slot 3 gives offset 0x4400 + 192.
  for (std::size_t slot = 0; slot < 496 * 8; ++slot)
    if (sound_[0x4400 + slot / 8] & (0x80 >> (slot % 8))) used.push_back(0x4400 + 64 * slot);
  ASSERT_GT(used.size(), 100u);
  std::uint32_t x = 99;
  for (int round = 0; round < 60; ++round) {
    // A fixed starting value makes the 60 places the same on every run, so a failure can be
    // repeated. The unsigned product wraps at 32 bits, and the lowest eight bits are dropped below
    // because they vary least in such a generator.
    x = x * 1103515245 + 12345;
    const std::size_t at = used[(x >> 8) % used.size()];
    Bytes file = sound_;
    // Inverting changes every byte whatever its value, while writing zeros could leave a unit as
    // it was.
    for (std::size_t i = at; i < at + 64; ++i) file[i] = static_cast<std::uint8_t>(~file[i]);
    EXPECT_FALSE(CheckBytes(file).clean()) << "damage at " << at;
  }
}

}  // namespace
}  // namespace kestrova::pstwriter
