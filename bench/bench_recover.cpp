// End-to-end recovery benchmark: writes synthetic files of N mails (see
// synthetic_file.h), recovers each completely (the analysis, then the save of
// every folder into a new PST through the writer components), and prints
// items/s and MB/s of source, beside readpst converting the same file in the
// same run (a peer figure, never compared against).
//
//   bench_recover [--sizes N,N,...] [--no-peer]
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

struct Tree : AnalysisObserver {
  void FolderPathAdded(const std::string& path, const std::string& cls) override {
    std::string c = cls;
    tree.AddFolderPath(path, c);
  }
  FolderTreeModel tree;
};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes{25000, 50000, 100000};
  bool peer = true;
  unsigned threads = DefaultReadingThreads();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-peer") peer = false;
    if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::stoul(argv[++i]));
    if (a == "--sizes" && i + 1 < argc) {
      sizes = bench::ParseSizes(argv[++i]);
    }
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

  std::printf("Recovery end to end (analysis + save of every folder into a new PST)\n");
  std::printf("%9s %8s %8s %8s %9s %8s %7s %10s %9s\n", "items", "file MB", "analyze", "save s", "items/s", "MB/s",
              "ratio", "readpst s", "speed-up");
  double previous = 0;
  for (std::uint32_t n : sizes) {
    const std::string file = bench::BuildMessageFile(n, work.string());
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    auto start = Clock::now();
    AnalysisContext analysis;
    Tree tree;
    AnalysisRun analysisRun(analysis, tree, [](std::string_view) {});
    analysisRun.SetReadingThreads(threads);
    analysisRun.Run({file, "", 0});
    const double analyzed = Seconds(start);
    tree.tree.SetChecked(tree.tree.TopLevel(0), true);
    ControlFlags flags;
    SaveStatus status;
    SaveObserver quiet;
    SaveRun run(options, flags, status, quiet, [](std::string_view) {});
    run.SetReadingThreads(threads);
    SaveRequest request;
    request.sourcePath = file;
    request.sourceFileName = fs::path(file).filename().string();
    request.selectedFolders = tree.tree.CollectSelection();
    request.destination = work / "Repair";
    auto saveStart = Clock::now();
    if (run.Run(request) != SaveOutcome::Completed || run.written() != static_cast<std::int32_t>(n)) {
      std::fprintf(stderr, "recovery of %u items failed (%d written)\n", n, run.written());
      return 1;
    }
    const double saved = Seconds(saveStart);
    const double total = analyzed + saved;
    double peerSeconds = -1;
    if (peer) {
      const fs::path out = work / "readpst";
      fs::remove_all(out);
      fs::create_directories(out);
      const std::string command = "readpst -q -o '" + out.string() + "' -j 0 '" + file + "' > /dev/null 2>&1";
      const auto p = Clock::now();
      if (std::system(command.c_str()) == 0) peerSeconds = Seconds(p);
      fs::remove_all(out);
    }
    std::printf("%9u %8.1f %8.2f %8.2f %9.0f %8.1f %7s", n, mb, analyzed, saved, n / total, mb / total,
                previous > 0 ? std::to_string(total / previous).substr(0, 4).c_str() : "-");
    if (peerSeconds > 0) std::printf(" %10.2f %8.2fx\n", peerSeconds, peerSeconds / total);
    else std::printf(" %10s %9s\n", "-", "-");
    previous = total;
    fs::remove(file);
    fs::remove_all(work / "Repair");
  }
  return 0;
}
