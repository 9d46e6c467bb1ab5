// End-to-end recovery benchmark: writes synthetic files of N mails (see
// synthetic_file.h), recovers each completely in a fresh child process (the
// analysis, then the save of every folder into a new PST through the writer
// components), and prints items/s, MB/s of source and the child's peak
// memory, beside readpst converting the same file in the same run, and the
// ratios to the goals: 100 MB/s of source, twice readpst's speed, a peak
// below 200 MB growing linearly.
//
//   bench_recover [--sizes N,N,...] [--threads N] [--no-peer] [--keep DIR | --files DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis_run.h"
#include "analysis/folder_tree.h"
#include "platform/temp_folder.h"
#include "saving/save_run.h"
#include "bench_common.h"
#include "synthetic_file.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalMbPerSecond = 100;
constexpr double kGoalPeerSpeedUp = 2;
constexpr double kGoalPeakMb = 200;

struct Tree : AnalysisObserver {
  void FolderAdded(const FolderAddition& folder) override { tree.AddFolder(folder); }
  FolderTreeModel tree;
};


struct Figures {
  double analyzed = 0;
  double saved = 0;
  long peakKb = 0;
  long anonKb = 0;
  std::int32_t written = 0;
  bool completed = false;
};

// The whole recovery of one file, in this (child) process.
Figures Recover(const std::string& file, const fs::path& destination, const EngineOptions& options, unsigned threads) {
  Figures f;
  bench::AnonPeak anon;
  auto start = Clock::now();
  AnalysisContext analysis;
  Tree tree;
  AnalysisRun analysisRun(analysis, tree, [](std::string_view) {});
  analysisRun.SetReadingThreads(threads);
  analysisRun.Run({file, "", 0});
  f.analyzed = bench::SecondsSince(start);
  tree.tree.SetChecked(tree.tree.TopLevel(0), true);
  ControlFlags flags;
  SaveStatus status;
  SaveObserver quiet;
  SaveRun run(options, flags, status, quiet, [](std::string_view) {});
  run.SetReadingThreads(threads);
  SaveRequest request;
  request.sourcePath = file;
  request.sourceFileName = fs::path(file).filename().string();
  request.selectedNodes = tree.tree.CollectSelectedNodes();
  request.destination = destination;
  request.loaded = &analysis.source;  // as kestrova recover does
  auto saveStart = Clock::now();
  f.completed = run.Run(request) == SaveOutcome::Completed;
  f.saved = bench::SecondsSince(saveStart);
  f.written = run.written();
  f.peakKb = bench::PeakKb();
  f.anonKb = anon.Stop();
  return f;
}

// Recover in a child process, so that the peak memory is that recovery's alone.
bool Measure(const std::string& file, const fs::path& destination, const EngineOptions& options, unsigned threads,
             Figures& out) {
  return bench::InChild([&] { return Recover(file, destination, options, threads); }, out);
}

std::string Ratio(double value, double previous) {
  if (previous <= 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", value / previous);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes{5000, 10000, 25000, 50000, 100000};
  bool peer = true;
  std::string keep;  // where the synthetic files are written and kept (for a profile)
  std::string files;  // where files kept by an earlier run are read from (never written)
  unsigned threads = DefaultReadingThreads();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-peer") peer = false;
    if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::stoul(argv[++i]));
    if (a == "--sizes" && i + 1 < argc) sizes = bench::ParseSizes(argv[++i]);
    if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    if (a == "--files" && i + 1 < argc) files = argv[++i];
  }
  const platform::TempFolder scratch("kestrova-bench-");
  if (scratch.empty()) {
    std::fprintf(stderr, "cannot make a folder in the temporary folder\n");
    return 1;
  }
  const fs::path& work = scratch.path();
  platform::ComponentRegistry registry(work / "components.ini");
  registry.Register("tarnwick.Class1", KESTROVA_TARNWICK);
  registry.Register("Kestrova.PstSession", KESTROVA_PSTSESSION);
  EngineOptions options;
  options.create = [&registry](const std::string& progId) { return platform::CreateObject(progId, registry); };
  peer = peer && std::system("command -v readpst > /dev/null 2>&1") == 0;

  std::printf("Recovery end to end (analysis + save of every folder into a new PST), %u reading threads\n", threads);
  std::printf("%7s %7s %7s %7s %7s %6s %6s %7s %6s %7s %8s %7s %6s %6s\n", "items", "file MB", "analyze", "save s",
              "items/s", "MB/s", "/goal", "peak MB", "ratio", "anon MB", "readpst", "vs it", "/goal", "time");
  double previousSeconds = 0, previousPeak = 0;
  for (std::uint32_t n : sizes) {
    const std::string file = !files.empty() ? files + "/kestrova-bench-" + std::to_string(n) + ".pst"
                             : bench::BuildMessageFile(n, keep.empty() ? work.string() : keep);
    if (!fs::is_regular_file(file)) {
      std::fprintf(stderr, "%s: no such file\n", file.c_str());
      return 1;
    }
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    Figures f;
    if (!Measure(file, work / "Repair", options, threads, f) || !f.completed || f.written != static_cast<std::int32_t>(n)) {
      std::fprintf(stderr, "recovery of %u items failed (%d written)\n", n, f.written);
      return 1;
    }
    const double total = f.analyzed + f.saved;
    const double peakMb = f.peakKb / 1024.0;
    double peerSeconds = -1;
    if (peer) {
      const fs::path out = work / "readpst";
      fs::remove_all(out);
      fs::create_directories(out);
      const std::string command = "readpst -q -o '" + out.string() + "' -j 0 '" + file + "' > /dev/null 2>&1";
      const auto p = Clock::now();
      if (std::system(command.c_str()) == 0) peerSeconds = bench::SecondsSince(p);
      fs::remove_all(out);
    }
    std::printf("%7u %7.1f %7.2f %7.2f %7.0f %6.1f %5.2fx %7.1f %6s %7.1f", n, mb, f.analyzed, f.saved, n / total,
                mb / total, mb / total / kGoalMbPerSecond, peakMb, Ratio(peakMb, previousPeak).c_str(),
                f.anonKb / 1024.0);
    if (peerSeconds > 0)
      std::printf(" %8.2f %6.2fx %5.2fx", peerSeconds, peerSeconds / total, peerSeconds / total / kGoalPeerSpeedUp);
    else
      std::printf(" %8s %7s %6s", "-", "-", "-");
    std::printf(" %6s\n", Ratio(total, previousSeconds).c_str());
    previousSeconds = total;
    previousPeak = peakMb;
    if (keep.empty() && files.empty()) fs::remove(file);
    fs::remove_all(work / "Repair");
  }
  std::printf("\nMB/s: source bytes over analysis + save; /goal: over %.0f MB/s; peak MB: the recovering child's\n"
              "VmHWM (goal below %.0f MB), ratio: over the previous row's; anon MB: the peak of its RssAnon (what\n"
              "it alone holds, not the pages of files it maps, which the kernel may drop: its lists' temporary\n"
              "file, its libraries); readpst: its time to convert the same file to mbox, vs it: its time over\n"
              "ours, /goal: over %.0fx; time: ours over the previous row's.\n",
              kGoalMbPerSecond, kGoalPeakMb, kGoalPeerSpeedUp);
  return 0;
}
