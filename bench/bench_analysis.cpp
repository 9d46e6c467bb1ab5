// Analysis benchmark: runs the analysis over synthetic files of growing size
// (see synthetic_file.h), each in a fresh child process so that its peak
// memory belongs to one run, and prints items/s, MB/s of source and peak
// memory with the growth ratios. As a peer figure, pffexport (when installed)
// exports the items of the same file for the sizes up to --peer-limit
// (default 50,000 items); its wall time and our speed-up are printed, never
// compared against anything.
//
//   bench_analysis [--sizes N,N,...] [--peer-limit N]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis_run.h"
#include "platform/temp_folder.h"
#include "bench_common.h"
#include "synthetic_file.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

unsigned gThreads = DefaultReadingThreads();

struct Figures {
  double seconds;
  long peakKb;
  std::int32_t mails;
  double firstFolder;  // seconds until the first folder was shown
};

constexpr double kGoalMbPerSecond = 1000;
constexpr double kGoalFirstFolder = 1.0;

// Notes when the first folder reaches the screen.
struct FirstFolder : AnalysisObserver {
  explicit FirstFolder(Clock::time_point start) : start_(start) {}
  void FolderAdded(const FolderAddition&) override {
    if (seconds < 0) seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  }
  double seconds = -1;

 private:
  Clock::time_point start_;
};

// Runs one analysis in a child process and reads its figures back.
bool Measure(const std::string& path, Figures& out) {
  return bench::InChild(
      [&] {
        AnalysisContext ctx;
        const auto start = Clock::now();
        FirstFolder observer(start);
        AnalysisRun run(ctx, observer, [](std::string_view) {});
        run.SetReadingThreads(gThreads);
        run.Run({path, "", 0});
        Figures f{std::chrono::duration<double>(Clock::now() - start).count(), bench::PeakKb(), 0, observer.seconds};
        for (const MailFolderEntry& e : ctx.lists.mailFolders) f.mails += e.itemCount;
        return f;
      },
      out);
}

// Wall time of pffexport exporting every item of the file, or a negative value.
double PeerSeconds(const std::string& path, const std::string& dir) {
  if (std::system("command -v pffexport > /dev/null 2>&1") != 0) return -1;
  const std::string target = dir + "/peer";
  const std::string clean = "rm -rf '" + target + "' '" + target + ".export'";
  std::system(clean.c_str());
  const auto start = Clock::now();
  const std::string command = "pffexport -q -m items -t '" + target + "' '" + path + "' > /dev/null 2>&1";
  const int rc = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::system(clean.c_str());
  return rc == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes{25000, 50000, 100000, 200000};
  std::uint32_t peerLimit = 50000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--sizes") {
      sizes = bench::ParseSizes(argv[++i]);
    } else if (std::string(argv[i]) == "--peer-limit") {
      peerLimit = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (std::string(argv[i]) == "--threads") {
      gThreads = static_cast<unsigned>(std::stoul(argv[++i]));
    }
  const platform::TempFolder work("kestrova-bench-");
  if (work.empty()) {
    std::fprintf(stderr, "cannot make a folder in the temporary folder\n");
    return 1;
  }
  const std::string dir = work.path().string();
  std::printf("Analysis run over synthetic files (Unicode, 100 folders, 1 in 10 mails with an attachment), %u reading threads\n",
              gThreads);
  std::printf("%9s %8s %7s %9s %7s %6s %7s %7s %6s %8s %9s\n", "items", "file MB", "run s", "items/s", "MB/s", "/goal",
              "first s", "peak MB", "ratio", "peer s", "speed-up");
  double previous = 0;
  for (std::uint32_t n : sizes) {
    const std::string path = bench::BuildMessageFile(n, dir);
    std::ifstream probe(path, std::ios::binary | std::ios::ate);
    const double mb = static_cast<double>(probe.tellg()) / 1e6;
    Figures f{};
    if (!Measure(path, f) || f.mails != static_cast<std::int32_t>(n)) {
      std::fprintf(stderr, "run over %u items failed\n", n);
      return 1;
    }
    const double peer = n <= peerLimit ? PeerSeconds(path, dir) : -1;
    std::printf("%9u %8.1f %7.3f %9.0f %7.1f %5.2fx %7.3f %7.1f %6s", n, mb, f.seconds, n / f.seconds,
                mb / f.seconds, mb / f.seconds / kGoalMbPerSecond, f.firstFolder, f.peakKb / 1024.0,
                previous > 0 ? std::to_string(f.seconds / previous).substr(0, 4).c_str() : "-");
    if (peer > 0) std::printf(" %8.2f %8.1fx\n", peer, peer / f.seconds);
    else std::printf(" %8s %9s\n", "-", "-");
    previous = f.seconds;
    std::remove(path.c_str());
  }
  std::printf("\n/goal: MB/s over %.0f MB/s; first s: until the first folder reached the observer (goal below %.1f s);\n"
              "ratio: run time over the previous row's.\n",
              kGoalMbPerSecond, kGoalFirstFolder);
  return 0;
}
