// Deep-scan benchmark: writes synthetic files of N mails with our writer (see
// synthetic_file.h), then on a warm cache times, each in a fresh child process
// so that its peak memory belongs to that one run:
//   - the scan alone: every page and block of the file found by its trailer;
//   - the whole deep scan: the scan, the indexes rebuilt and checked;
// and prints MB/s of source beside `cp` of the same file to a file in the
// same folder (a peer figure: the speed of reading and writing the bytes).
//
//   bench_deep_scan [--sizes N,N,...] [--keep DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/temp_folder.h"
#include "reader/internal.h"
#include "bench_common.h"
#include "synthetic_file.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


struct Figures {
  double seconds = 0;
  long peakKb = 0;
  long baseKb = 0;
  std::uint64_t blocks = 0;
  std::uint64_t nodes = 0;
};

// Runs `work` in a child process and reads its figures back; the fastest of
// three runs is kept.
template <typename Work>
Figures Measure(Work work) {
  Figures best;
  for (int run = 0; run < 3; ++run) {
    Figures f;
    const bool ok = bench::InChild(
        [&] {
          Figures g;
          g.baseKb = bench::PeakKb();
          const auto start = Clock::now();
          work(g);
          g.seconds = bench::SecondsSince(start);
          g.peakKb = bench::PeakKb();
          return g;
        },
        f);
    if (ok && (run == 0 || f.seconds < best.seconds)) best = f;
  }
  return best;
}

// Reads the whole file once, so that every figure is taken on a warm cache.
void Warm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes{100000, 400000};
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes = bench::ParseSizes(argv[++i]);
    }
  }
  const platform::TempFolder scratch("kestrova-bench-");
  if (scratch.empty()) {
    std::fprintf(stderr, "cannot make a folder in the temporary folder\n");
    return 1;
  }
  const fs::path work = keep.empty() ? scratch.path() : fs::path(keep);
  fs::create_directories(work);

  std::printf("Deep scan on a warm cache (synthetic Unicode files written by our writer)\n");
  std::printf("%8s %8s %9s | %7s %8s %7s | %8s %8s %8s %8s | %7s %8s %9s\n", "mails", "file MB", "blocks", "scan s",
              "MB/s", "peak MB", "deep s", "MB/s", "peak MB", "ratio", "cp s", "MB/s", "scan/cp");
  double previous = 0;
  for (std::uint32_t n : sizes) {
    const std::string file = bench::BuildMessageFile(n, work.string());
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    Warm(file);

    const Figures scan = Measure([&](Figures& f) {
      PstSource source;
      if (OpenSource(source, file) != 0) return;
      f.blocks = ScanFile(source, source.format).blocks.size();
    });
    const Figures deep = Measure([&](Figures& f) {
      PstSource source;
      if (OpenSource(source, file) != 0) return;
      LoadIndexesOrScan(source, DeepScanOptions{DeepScanMode::Force, false});
      f.blocks = source.blocks.size();
      f.nodes = source.nodes.size();
    });

    // The peer: copying the same bytes, the copy in the same folder.
    const std::string copy = file + ".copy";
    double cp = 1e9;
    for (int run = 0; run < 3; ++run) {
      fs::remove(copy);
      const auto start = Clock::now();
      if (std::system(("cp '" + file + "' '" + copy + "'").c_str()) != 0) break;
      cp = std::min(cp, bench::SecondsSince(start));
    }
    fs::remove(copy);

    std::printf("%8u %8.1f %9llu | %7.3f %8.0f %7.1f | %8.3f %8.0f %8.1f %8s | %7.3f %8.0f %9.2f\n", n, mb,
                static_cast<unsigned long long>(scan.blocks), scan.seconds, mb / scan.seconds, scan.peakKb / 1024.0,
                deep.seconds, mb / deep.seconds, deep.peakKb / 1024.0,
                previous > 0 ? std::to_string(deep.seconds / previous).substr(0, 4).c_str() : "-", cp, mb / cp,
                (mb / scan.seconds) / (mb / cp));
    std::fflush(stdout);
    previous = deep.seconds;
    if (keep.empty()) fs::remove(file);
  }
  std::printf("\nscan: the file read once in order, every page and block checked by its trailer (signature, CRC);\n"
              "deep: the whole deep scan forced (scan, indexes rebuilt, orphans looked for), as a run makes it;\n"
              "peak MB: the child's VmHWM; ratio: deep-scan time over the previous row's; scan/cp: the scan's\n"
              "MB/s over cp's.\n");
  return 0;
}
