// The scan of the whole file: every index page and every block that its own
// trailer vouches for (signature from its offset and id, CRC over its bytes),
// found without the header or the index B-trees.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "reader/internal.h"

namespace kestrova {

namespace {

// Where the trailers sit in each format.
struct TrailerLayout {
  unsigned pageSize;
  unsigned pageTrailer;   // offset of the page trailer
  unsigned pageCrcAt;     // within the page trailer
  unsigned pageIdAt;
  unsigned pageIdWidth;
  unsigned pageLevelAt;   // cLevel of a B-tree page
  unsigned blockAlign;
  unsigned blockTrailer;  // trailer size
  unsigned blockCrcAt;    // within the block trailer
  unsigned blockIdAt;
  unsigned blockIdWidth;
  unsigned maxBlock;      // largest block, trailer included
};

TrailerLayout TrailersOf(PstFormat format) {
  switch (format) {
    case PstFormat::Ansi: return {512, 500, 8, 4, 4, 499, 64, 12, 8, 4, 4, 8192};
    case PstFormat::Unicode4K: return {4096, 4072, 4, 8, 8, 4061, 512, 24, 4, 8, 8, 66048};
    default: return {512, 496, 4, 8, 8, 491, 64, 16, 4, 8, 8, 8192};
  }
}

constexpr std::size_t kChunk = std::size_t{8} << 20;
// Threads the scan reads on at most (each holds a chunk).
constexpr unsigned kMaxScanThreads = 4;

// Little-endian loads of 2, 4 or 8 bytes (whole words: the scan looks at
// every 64-byte boundary of the file).
std::uint64_t Le(const std::uint8_t* p, unsigned width) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, width);
  } else {
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  }
  return v;
}

// The entries of an intact leaf page (0x80 block index, 0x81 node index).
void ReadLeafEntries(PstFormat format, const std::uint8_t* page, std::uint8_t type, std::uint64_t pageId,
                     ScanList<PageEntry>& out) {
  const PageLayout L = LayoutOf(format);
  const unsigned w = L.idWidth;
  const unsigned entrySize = type == 0x81 ? L.nodeLeafEntry : L.blockLeafEntry;
  const bool wide = format == PstFormat::Unicode4K;
  unsigned count = wide ? static_cast<unsigned>(Le(page + L.entryArea, 2)) : page[L.entryArea];
  if (page[L.entryArea + (wide ? 4 : 2)] != entrySize) return;
  count = std::min(count, L.entryArea / entrySize);
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t* e = page + std::size_t{i} * entrySize;
    PageEntry entry;
    entry.pageId = pageId;
    if (type == 0x81) {
      entry.key = Le(e, w) & 0xFFFFFFFFull;
      entry.a = Le(e + w, w);
      entry.b = Le(e + 2 * w, w);
      entry.c = static_cast<std::uint32_t>(Le(e + 3 * w, 4));
    } else {
      entry.key = Le(e, w) & ~std::uint64_t{1};
      entry.a = Le(e + w, w);
      entry.b = Le(e + 2 * w, 2);
      entry.c = wide ? static_cast<std::uint32_t>(Le(e + 2 * w + 2, 2)) : static_cast<std::uint32_t>(entry.b);
    }
    if (entry.key != 0) out.push_back(entry);
  }
}

}  // namespace

namespace {

// The pages starting and the blocks ending in one chunk of the file, read
// with what comes before it, so that a block ending in it can be checked
// whole. False when nothing could be read.
bool ScanChunk(int fd, PstFormat format, std::uint64_t chunkStart, std::uint64_t size, std::uint8_t* b,
               FileScan& scan) {
  const TrailerLayout T = TrailersOf(format);
  const std::uint64_t lookback = (T.maxBlock + T.pageSize - 1) / T.pageSize * T.pageSize;
  const std::uint64_t chunkEnd = std::min<std::uint64_t>(size, chunkStart + kChunk);
  const std::uint64_t base = chunkStart > lookback ? chunkStart - lookback : 0;
  const std::size_t have = ReadFully(fd, b, static_cast<std::size_t>(chunkEnd - base), base);
  if (have == 0) return false;
  const std::uint64_t end = base + have;

  // Pages starting in this chunk.
  for (std::uint64_t p = (chunkStart + T.pageSize - 1) / T.pageSize * T.pageSize; p + T.pageSize <= end;
       p += T.pageSize) {
    const std::uint8_t* page = b + (p - base);
    const std::uint8_t type = page[T.pageTrailer];
    if (type < 0x80 || type > 0x86 || page[T.pageTrailer + 1] != type) continue;
    const auto sig = static_cast<std::uint16_t>(Le(page + T.pageTrailer + 2, 2));
    const std::uint64_t id = Le(page + T.pageTrailer + T.pageIdAt, T.pageIdWidth);
    const bool mapPage = type >= 0x82 && type <= 0x85;
    if (sig != (mapPage ? 0 : format::Signature(p, id))) continue;
    const auto crc = static_cast<std::uint32_t>(Le(page + T.pageTrailer + T.pageCrcAt, 4));
    const bool intact = PstCrc(ByteView(page, T.pageTrailer)) == crc;
    (intact ? scan.pagesIntact : scan.pagesBadCrc)[type - 0x80]++;
    if (intact && type <= 0x81) {
      scan.pages.push_back({p, id, type, page[T.pageLevelAt]});
      if (page[T.pageLevelAt] == 0) ReadLeafEntries(format, page, type, id, type == 0x81 ? scan.nodeEntries : scan.blockEntries);
    }
  }

  // Blocks ending in this chunk: each 64-byte (512-byte) boundary may end a block.
  for (std::uint64_t e = std::max<std::uint64_t>(T.blockAlign, (chunkStart / T.blockAlign + 1) * T.blockAlign);
       e <= chunkEnd && e <= end; e += T.blockAlign) {
    const std::uint8_t* t = b + (e - T.blockTrailer - base);
    const auto cb = static_cast<std::uint32_t>(Le(t, 2));
    if (cb == 0) continue;
    const std::uint64_t total = (cb + T.blockTrailer + T.blockAlign - 1) / T.blockAlign * T.blockAlign;
    if (total > T.maxBlock || total > e) continue;
    const std::uint64_t start = e - total;
    if (start < base) continue;
    const std::uint64_t id = Le(t + T.blockIdAt, T.blockIdWidth);
    if (id == 0 || static_cast<std::uint16_t>(Le(t + 2, 2)) != format::Signature(start, id)) continue;
    const auto crc = static_cast<std::uint32_t>(Le(t + T.blockCrcAt, 4));
    if (PstCrc(ByteView(b + (start - base), cb)) != crc) {
      scan.blocksBadCrc++;
      continue;
    }
    ScannedBlock block{id, start, cb, cb};
    if (format == PstFormat::Unicode4K) block.inflated = std::max<std::uint32_t>(cb, static_cast<std::uint32_t>(Le(t + 18, 2)));
    scan.blocks.push_back(block);
    if ((id & 2) && block.inflated == cb) {
      const std::size_t first = scan.children.size();
      AddChildren(ByteView(b + (start - base), cb), format == PstFormat::Ansi, scan.children);
      scan.trees.push_back({start, first, cb, static_cast<std::uint32_t>(scan.children.size() - first)});
    }
  }
  return true;
}

// Copies `from` into `to` at `at` (room made for it) and frees it.
template <typename List>
void MoveInto(List& to, std::size_t at, List& from) {
  std::copy(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(at));
  from = {};
}

// Empties the findings, keeping the room of their lists.
void Clear(FileScan& scan) {
  scan.blocks.clear();
  scan.pages.clear();
  scan.nodeEntries.clear();
  scan.blockEntries.clear();
  scan.trees.clear();
  scan.children.clear();
  std::fill(std::begin(scan.pagesIntact), std::end(scan.pagesIntact), 0);
  std::fill(std::begin(scan.pagesBadCrc), std::end(scan.pagesBadCrc), 0);
  scan.blocksBadCrc = 0;
}

}  // namespace

FileScan ScanFile(const PstSource& source, PstFormat format, std::uint64_t limit) {
  // What is found grows with the file: it is kept where the source's lists are.
  FileScan scan(&source.memory);
  scan.format = format;
  if (source.fd < 0 || format == PstFormat::Unknown) return scan;
  const TrailerLayout T = TrailersOf(format);
  const std::uint64_t size = std::min(source.fileSize, limit);
  scan.bytes = size;
  const std::uint64_t lookback = (T.maxBlock + T.pageSize - 1) / T.pageSize * T.pageSize;
  // Not zeroed: every byte looked at was read first.
  const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size) + lookback);

  // The chunks are scanned on several threads, each into its own findings,
  // which are joined in file order: the result is the same as one pass's.
  // The scan ends before the first chunk that could not be read, or when a
  // stop is asked for.
  const std::size_t chunks = static_cast<std::size_t>((size + kChunk - 1) / kChunk);
  std::vector<FileScan> found;
  found.reserve(chunks);
  for (std::size_t i = 0; i < chunks; ++i) found.emplace_back(&source.memory);
  std::vector<char> read(chunks, 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
    FileScan findings;  // the lists grow here once, and are kept at their size
    for (std::size_t i = next++; i < chunks; i = next++) {
      if (StopRequested(source)) return;
      Clear(findings);
      read[i] = ScanChunk(source.fd, format, std::uint64_t{i} * kChunk, size, buffer.get(), findings) ? 1 : 0;
      if (!read[i]) return;
      found[i] = findings;
    }
  };
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(std::min(DefaultReadingThreads(), kMaxScanThreads), chunks));
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();

  // The chunks' findings are joined in file order, up to the first chunk not
  // read. Each lands at its place in lists sized for all, copied on several
  // threads (the lists' fresh pages are filled in parallel).
  std::size_t joined = 0;
  while (joined < chunks && read[joined]) ++joined;
  struct Place {
    std::size_t blocks = 0, pages = 0, nodeEntries = 0, blockEntries = 0, trees = 0, children = 0;
  };
  std::vector<Place> at(joined + 1);
  for (std::size_t i = 0; i < joined; ++i) {
    const FileScan& f = found[i];
    at[i + 1] = {at[i].blocks + f.blocks.size(),           at[i].pages + f.pages.size(),
                 at[i].nodeEntries + f.nodeEntries.size(), at[i].blockEntries + f.blockEntries.size(),
                 at[i].trees + f.trees.size(),             at[i].children + f.children.size()};
    for (int k = 0; k < 7; ++k) {
      scan.pagesIntact[k] += f.pagesIntact[k];
      scan.pagesBadCrc[k] += f.pagesBadCrc[k];
    }
    scan.blocksBadCrc += f.blocksBadCrc;
  }
  scan.blocks.resize(at[joined].blocks);
  scan.pages.resize(at[joined].pages);
  scan.nodeEntries.resize(at[joined].nodeEntries);
  scan.blockEntries.resize(at[joined].blockEntries);
  scan.trees.resize(at[joined].trees);
  scan.children.resize(at[joined].children);
  std::atomic<std::size_t> nextJoined{0};
  auto join = [&] {
    for (std::size_t i = nextJoined++; i < joined; i = nextJoined++) {
      MoveInto(scan.blocks, at[i].blocks, found[i].blocks);
      MoveInto(scan.pages, at[i].pages, found[i].pages);
      MoveInto(scan.nodeEntries, at[i].nodeEntries, found[i].nodeEntries);
      MoveInto(scan.blockEntries, at[i].blockEntries, found[i].blockEntries);
      MoveInto(scan.trees, at[i].trees, found[i].trees);
      for (std::size_t k = at[i].trees; k < at[i + 1].trees; ++k) scan.trees[k].firstChild += at[i].children;
      MoveInto(scan.children, at[i].children, found[i].children);
    }
  };
  helpers.clear();
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(join);
  join();
  for (std::thread& t : helpers) t.join();
  return scan;
}

PstFormat ProbeFormat(const PstSource& source) {
  constexpr std::uint64_t kProbeBytes = std::uint64_t{32} << 20;
  PstFormat best = PstFormat::Unknown;
  std::size_t bestCount = 0;
  for (PstFormat format : {PstFormat::Unicode, PstFormat::Ansi, PstFormat::Unicode4K}) {
    const FileScan scan = ScanFile(source, format, kProbeBytes);
    const std::size_t count = scan.blocks.size() + scan.pages.size();
    if (count > bestCount) {
      best = format;
      bestCount = count;
    }
  }
  return best;
}

}  // namespace kestrova
