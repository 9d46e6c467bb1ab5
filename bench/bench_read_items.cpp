// Item reading benchmark: builds synthetic files of N messages (see
// synthetic_file.h) and times ReadItem over every node of each file; then times
// compressed-RTF expansion and RTF-to-text conversion over documents of
// growing size. Prints items/s, MB/s of source read and the growth ratios.
//
//   bench_read_items [--sizes N,N,...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "synthetic_file.h"
#include "items/read_item.h"
#include "items/rtf.h"
#include "platform/temp_folder.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

// An LZFu stream of literals only (a control byte of 0 before every eight).
Bytes LiteralLzfu(const std::string& rtf) {
  // The 16-byte header starts as zeros and is filled in last, because its first field depends on
  // the finished length.
  Bytes v(16, 0);
  for (std::size_t i = 0; i < rtf.size(); i += 8) {
    v.push_back(0);
    for (std::size_t k = i; k < std::min(rtf.size(), i + 8); ++k) v.push_back(static_cast<std::uint8_t>(rtf[k]));
  }
  // This size field leaves out its own four bytes. Ten bytes of RTF need two control bytes, so v
  // holds 16 + 2 + 10 = 28 bytes and the two size fields get 24 and 10.
  PutLe(v, 0, v.size() - 4, 4);
  PutLe(v, 4, rtf.size(), 4);
  PutLe(v, 8, 0x75465A4C, 4);
  return v;
}

// Whole paragraphs are added until the target is reached, so for targets longer than the opening
// the result overshoots by at most one paragraph, closing brace included.
std::string RtfDocument(std::size_t bytes) {
  std::string doc = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}";
  while (doc.size() < bytes) doc += "Caf\\'e9 au lait \\u8364? costs \\b two\\b0  euros.\\par\n";
  return doc + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes{12500, 25000, 50000, 100000};
  // Stopping one short keeps argv[++i] in range; a trailing --sizes without a value is ignored and
  // the defaults stay.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--sizes") {
      sizes = bench::ParseSizes(argv[++i]);
    }
  const platform::TempFolder work("kestrova-bench-");
  if (work.empty()) {
    std::fprintf(stderr, "cannot make a folder in the temporary folder\n");
    return 1;
  }
  const std::string dir = work.path().string();

  std::printf("ReadItem over every node (Unicode, 1 in 10 messages with a 20 KB attachment streamed)\n");
  std::printf("%10s %10s %9s %12s %9s %7s\n", "messages", "file MB", "read s", "items/s", "MB/s", "ratio");
  double previous = 0;
  for (std::uint32_t n : sizes) {
    const std::string path = bench::BuildMessageFile(n, dir);
    PstSource src;
    if (OpenSource(src, path) != 0) return 1;
    // Both loads come before the clock starts, so the figures leave out opening and indexing.
    LoadIndexes(src);
    LoadNamedPropertyMap(src);
    const auto start = Clock::now();
    std::uint64_t items = 0, streamed = 0;
    ForEachNode(src, [&](const NodeEntry& node, int) {
      auto item = ReadItem(src, &node);
      if (!item) return;
      ++items;
      for (AttachmentRecord& a : item->attachments) {
        CountingSink sink;
        // An attachment whose data isn't already in the item is streamed here, inside the timed
        // span, so its reading counts too.
        if (!a.data) streamed += StreamAttachment(src, a, sink);
      }
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double mb = static_cast<double>(src.fileSize) / 1e6;
    // With sizes that double, a ratio near 2 means linear time. substr cuts rather than rounds:
    // 2.078125 prints as 2.07.
    std::printf("%10u %10.1f %9.3f %12.0f %9.1f %7s\n", n, mb, seconds, items / seconds, mb / seconds,
                previous > 0 ? std::to_string(seconds / previous).substr(0, 4).c_str() : "-");
    previous = seconds;
    CloseSource(src);
    // Removed before the next size is built, so the files don't pile up on the disk.
    std::remove(path.c_str());
  }

  std::printf("\nCompressed RTF: expansion and conversion to text\n");
  std::printf("%10s %12s %12s %7s\n", "RTF MB", "expand MB/s", "to-text MB/s", "ratio");
  previous = 0;
  // The sizes count in units of 1,048,576 bytes while the rates divide by 1e6, so the first row
  // converts about 2.1 million bytes.
  for (std::size_t mb : {2, 4, 8, 16}) {
    const std::string doc = RtfDocument(mb << 20);
    const Bytes value = LiteralLzfu(doc);
    auto t0 = Clock::now();
    std::string rtf;
    DecompressRtf(value, rtf);
    auto t1 = Clock::now();
    std::string text;
    RtfToText(rtf, text);
    auto t2 = Clock::now();
    const double expand = std::chrono::duration<double>(t1 - t0).count();
    const double convert = std::chrono::duration<double>(t2 - t1).count();
    const double total = expand + convert;
    std::printf("%10zu %12.1f %12.1f %7s\n", mb, doc.size() / 1e6 / expand, doc.size() / 1e6 / convert,
                previous > 0 ? std::to_string(total / previous).substr(0, 4).c_str() : "-");
    previous = total;
  }
  return 0;
}
