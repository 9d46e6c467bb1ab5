// Damage sweep: sound files of each format are truncated, have pages zeroed
// or swapped and bytes flipped, and every damaged copy is read in full. The
// read must finish without a fault (the sanitizer build catches undefined
// behaviour), walk every node exactly once and never load more index entries
// than the file could hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixture/pst_builder.h"
#include "fuzz/read_everything.h"
#include "fuzz/seed_files.h"
#include "platform/temp_folder.h"

namespace fs = std::filesystem;
using namespace kestrova;
using kestrova::fuzzing::ReadEverything;
using kestrova::fuzzing::ReadSummary;

namespace {

constexpr std::size_t kPage = 512;
constexpr std::size_t kHeaderBytes = 564;
constexpr std::size_t kFirstContent = 0x4400;  // the builder's first page or block

struct BaseFile {
  std::string name;
  Bytes bytes;
};

const std::vector<BaseFile>& BaseFiles() {
  static const std::vector<BaseFile> files = [] {
    std::vector<BaseFile> out;
    const std::pair<const char*, PstFormat> formats[] = {
        {"Ansi", PstFormat::Ansi}, {"Unicode", PstFormat::Unicode}, {"Unicode4K", PstFormat::Unicode4K}};
    for (const auto& [name, format] : formats) {
      out.push_back({std::string("Sample") + name, fixture::MakeSampleFile(format, 1)});
      out.push_back({std::string("Deep") + name, fuzzing::MakeDeepFile(format, 1)});
    }
    return out;
  }();
  return files;
}

struct Variant {
  std::string label;
  Bytes bytes;
};

enum class Damage { Truncate, ZeroPage, FlipBytes, SwapPages };

const char* DamageName(Damage d) {
  switch (d) {
    case Damage::Truncate: return "Truncate";
    case Damage::ZeroPage: return "ZeroPage";
    case Damage::FlipBytes: return "FlipBytes";
    case Damage::SwapPages: return "SwapPages";
  }
  return "?";
}

void PrintTo(Damage d, std::ostream* os) { *os << DamageName(d); }

std::size_t PageCount(const Bytes& b) { return (b.size() + kPage - 1) / kPage; }

bool AllZero(const Bytes& b, std::size_t at, std::size_t n) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + n)),
                     [](std::uint8_t c) { return c == 0; });
}

// Deterministic per file and kind of damage, so that a failure's label names
// a reproducible variant.
std::mt19937_64 Rng(const std::string& name, Damage d) {
  return std::mt19937_64(std::hash<std::string>{}(name) ^ (0x9E3779B97F4A7C15ull * (static_cast<unsigned>(d) + 1)));
}

void ForEachVariant(const BaseFile& base, Damage damage, const std::function<void(const Variant&)>& check) {
  const Bytes& b = base.bytes;
  const std::size_t size = b.size();
  const std::size_t content = std::min(kFirstContent, size);
  auto rng = Rng(base.name, damage);
  auto uniform = [&](std::size_t lo, std::size_t hi) {  // [lo, hi)
    return std::uniform_int_distribution<std::size_t>(lo, hi - 1)(rng);
  };

  switch (damage) {
    case Damage::Truncate: {
      std::vector<std::size_t> lengths{0, 1, 7, 100, kHeaderBytes - 1, kHeaderBytes, kHeaderBytes + 1, size - 1};
      for (std::size_t at = kPage; at < size; at += kPage) lengths.push_back(at);
      for (std::size_t at = content + 333; at < size; at += 7 * kPage) lengths.push_back(at);
      for (std::size_t n : lengths) {
        if (n >= size) continue;
        check({"truncated to " + std::to_string(n), Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n))});
      }
      break;
    }
    case Damage::ZeroPage:
      for (std::size_t page = 0; page < PageCount(b); ++page) {
        if (AllZero(b, page * kPage, kPage)) continue;
        Bytes v = b;
        std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(page * kPage), std::min(kPage, size - page * kPage), 0);
        check({"page " + std::to_string(page) + " zeroed", std::move(v)});
      }
      break;
    case Damage::FlipBytes: {
      // Single flips: some in the header, most in the pages and blocks;
      // then a hundred copies with eight flips each.
      for (int i = 0; i < 400; ++i) {
        const std::size_t at = i < 100 ? uniform(0, kHeaderBytes) : uniform(content, size);
        const auto mask = static_cast<std::uint8_t>(uniform(1, 256));
        Bytes v = b;
        v[at] ^= mask;
        check({"byte " + std::to_string(at) + " ^= " + std::to_string(mask), std::move(v)});
      }
      for (int i = 0; i < 100; ++i) {
        Bytes v = b;
        std::string label = "bytes";
        for (int k = 0; k < 8; ++k) {
          const std::size_t at = uniform(content, size);
          const auto mask = static_cast<std::uint8_t>(uniform(1, 256));
          v[at] ^= mask;
          label += " " + std::to_string(at) + "^=" + std::to_string(mask);
        }
        check({label, std::move(v)});
      }
      break;
    }
    case Damage::SwapPages: {
      const std::size_t first = content / kPage, pages = size / kPage;  // whole pages only
      std::vector<std::pair<std::size_t, std::size_t>> pairs{{0, first}};
      for (std::size_t p = first; p + 1 < pages; ++p) pairs.emplace_back(p, p + 1);
      for (int i = 0; i < 150 && pages > first + 1; ++i) {
        const std::size_t x = uniform(first, pages), y = uniform(first, pages);
        if (x != y) pairs.emplace_back(std::min(x, y), std::max(x, y));
      }
      for (auto [x, y] : pairs) {
        Bytes v = b;
        std::swap_ranges(v.begin() + static_cast<std::ptrdiff_t>(x * kPage),
                         v.begin() + static_cast<std::ptrdiff_t>((x + 1) * kPage),
                         v.begin() + static_cast<std::ptrdiff_t>(y * kPage));
        check({"pages " + std::to_string(x) + " and " + std::to_string(y) + " swapped", std::move(v)});
      }
      break;
    }
  }
}

// The invariants every read must keep, whatever the damage.
void ExpectSoundRead(const ReadSummary& s, std::uint64_t fileSize, const std::string& label) {
  ASSERT_TRUE(s.opened) << label;
  EXPECT_FALSE(s.walkOverrun) << label << ": the node walk went round a cycle";
  EXPECT_EQ(s.nodesVisited, s.nodes) << label << ": the node walk missed nodes";
  EXPECT_GE(s.minDepth, 0) << label;
  // A node leaf entry takes at least 16 bytes and a block leaf entry 12.
  EXPECT_LE(s.nodes, fileSize / 16) << label;
  EXPECT_LE(s.report.nodeEntries, fileSize / 16) << label;
  EXPECT_LE(s.blocks, fileSize / 12) << label;
}

ReadSummary ReadBytes(const Bytes& bytes, DeepScanMode mode = DeepScanMode::Auto) {
  fuzzing::ReadLimits limits;
  limits.scan.mode = mode;
  return fuzzing::ReadEverythingInMemory(bytes.data(), bytes.size(), limits);
}

class DamageSweep : public ::testing::TestWithParam<std::tuple<std::size_t, Damage>> {};

TEST_P(DamageSweep, EveryDamagedCopyReadsToTheEnd) {
  const auto [index, damage] = GetParam();
  const BaseFile& base = BaseFiles()[index];

  // The sound file reads in full first, so that the sweep starts from a
  // reader that finds everything.
  const ReadSummary sound = ReadBytes(base.bytes);
  ExpectSoundRead(sound, base.bytes.size(), "sound file");
  EXPECT_EQ(sound.loadResult, 0);
  EXPECT_EQ(sound.namedMapResult, 1);
  EXPECT_GE(sound.nodes, 12u);
  EXPECT_GT(sound.propertyValues, 50u);
  EXPECT_GT(sound.subnodes, 0u);
  EXPECT_GT(sound.dataBytes, 0u);

  std::size_t variants = 0;
  ForEachVariant(base, damage, [&](const Variant& v) {
    if (HasFailure()) return;  // report the first damaged copy that fails, not a flood
    ++variants;
    ExpectSoundRead(ReadBytes(v.bytes), v.bytes.size(), base.name + ", " + v.label);
    ExpectSoundRead(ReadBytes(v.bytes, DeepScanMode::Force), v.bytes.size(), base.name + ", " + v.label + ", deep scan");
  });
  EXPECT_GT(variants, 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamageSweep,
    ::testing::Combine(::testing::Range<std::size_t>(0, 6),
                       ::testing::Values(Damage::Truncate, Damage::ZeroPage, Damage::FlipBytes, Damage::SwapPages)),
    [](const ::testing::TestParamInfo<DamageSweep::ParamType>& param) {
      return BaseFiles()[std::get<0>(param.param)].name + "_" + DamageName(std::get<1>(param.param));
    });

// ---- The shared corpus of real files ------------------------------------------

constexpr int kCorpusShards = 8;

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(KESTROVA_SHARED_DIR) / "samples";
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext == ".md" || ext == ".txt" || ext == ".json") continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class SharedCorpus : public ::testing::TestWithParam<int> {};

TEST_P(SharedCorpus, EveryFileReadsToTheEnd) {
  const std::vector<fs::path> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no shared samples at " << KESTROVA_SHARED_DIR;
  // The reader locks the file it opens, so each file is read from a private
  // copy: other tests may have the shared files open at the same time.
  const platform::TempFolder scratch("kestrova-robustness-");
  ASSERT_FALSE(scratch.empty());
  const fs::path copy = scratch / "copy.pst";
  std::size_t read = 0;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < files.size(); i += kCorpusShards) {
    std::error_code ec;
    fs::copy_file(files[i], copy, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << files[i] << ": " << ec.message();
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
    const ReadSummary s = ReadEverything(copy.string());
    ExpectSoundRead(s, fs::file_size(copy), files[i].filename().string());
    ++read;
  }
  if (read == 0) GTEST_SKIP() << "no file in this shard";
}

INSTANTIATE_TEST_SUITE_P(Shards, SharedCorpus, ::testing::Range(0, kCorpusShards));

}  // namespace

// ---- Crafted inputs ----------------------------------------------------------------

// Many block index entries naming the same stretch of the file, gathered by one
// data tree: a small file whose node data reads as blocks x 64 KiB.
Bytes OverlappingBlocksFile(std::size_t children) {
  fixture::PstBuilder b(PstFormat::Unicode, 0);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < children; ++i) {
    const std::uint64_t id = b.NextBlockId(false);
    b.AddBlockEntry({id, 0, 0xFFFF, 2, 0});
    ids.push_back(id);
  }
  const std::uint64_t tree = b.AddDataTree(ids, 1, 0);
  b.AddNode(0x21, tree, 0, 0);
  return b.Build();
}

// Without compression a node's data cannot be larger than the file; here the
// reader delivers every listed block in full (500 x 64 KiB from a ~50 KB file).
// Disabled until reading a data tree is bounded (by the tree's total, or by
// not delivering a stretch of the file twice).
TEST(CraftedInput, NodeDataStaysWithinWhatTheFileHolds) {
  const Bytes file = OverlappingBlocksFile(500);
  const ReadSummary s = ReadBytes(file);
  ExpectSoundRead(s, file.size(), "overlapping blocks");
  EXPECT_EQ(s.nodes, 1u);
  EXPECT_LE(s.dataBytes, file.size());
}
