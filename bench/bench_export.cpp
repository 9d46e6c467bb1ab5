// Export benchmark: writes synthetic files of N mails (see synthetic_file.h)
// and runs `kestrova export` on each (the analysis, then every folder written
// as mbox, and as Maildir and .eml when asked), each as its own process, beside
// readpst converting the same file to mbox in the same run (`readpst -q -j 0`,
// its own choice of threads). Prints the times, MB/s of source, each run's peak
// memory and our speed over readpst's against the goal of 2x.
//
//   bench_export [--sizes N,N,...] [--formats mbox,maildir,eml] [--runs N] [--no-peer] [--keep DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "platform/temp_folder.h"
#include "synthetic_file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalPeerSpeedUp = 2;

struct Run {
  double seconds = -1;
  long peakKb = 0;
};

// Runs a program to its end: its wall time and peak memory; seconds < 0 when
// it failed.
Run Time(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child must not print what this process has not yet
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return {};
  Run r;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peakKb = usage.ru_maxrss;
  return r;
}

// The fastest of `runs` runs, each into a fresh folder.
Run Best(int runs, const fs::path& out, const std::vector<std::string>& args) {
  Run best;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(out);
    fs::create_directories(out);
    const Run r = Time(args);
    if (r.seconds < 0) return r;
    if (best.seconds < 0 || r.seconds < best.seconds) best = r;
  }
  fs::remove_all(out);
  return best;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream list(text);
  for (std::string s; std::getline(list, s, ',');) out.push_back(s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes{5000, 25000, 100000};
  std::vector<std::string> formats{"mbox"};
  bool peer = true;
  int runs = 3;
  std::string keep;  // the synthetic files are written here and kept
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-peer") peer = false;
    if (a == "--sizes" && i + 1 < argc) sizes = kestrova::bench::ParseSizes(argv[++i]);
    if (a == "--formats" && i + 1 < argc) formats = Split(argv[++i]);
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    if (a == "--keep" && i + 1 < argc) keep = argv[++i];
  }
  const kestrova::platform::TempFolder scratch("kestrova-bench-");
  if (scratch.empty()) {
    std::fprintf(stderr, "cannot make a folder in the temporary folder\n");
    return 1;
  }
  const fs::path work = scratch.path();
  // The activity log and settings of the runs stay in the scratch folder.
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  peer = peer && std::system("command -v readpst > /dev/null 2>&1") == 0;

  std::printf("kestrova export (one pass: every folder read and written), fastest of %d runs, beside readpst -q -j 0 to mbox\n", runs);
  std::printf("%7s %7s %8s %7s %7s %8s %7s %8s %7s %6s\n", "items", "file MB", "format", "time s", "MB/s", "peak MB",
              "readpst", "peak MB", "vs it", "/goal");
  for (std::uint32_t n : sizes) {
    const std::string file = kestrova::bench::BuildMessageFile(n, keep.empty() ? work.string() : keep);
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    Run theirs;
    if (peer) theirs = Best(runs, work / "readpst", {"readpst", "-q", "-j", "0", "-o", (work / "readpst").string(), file});
    for (const std::string& format : formats) {
      const Run ours = Best(runs, work / "out", {KESTROVA_CLI, "export", file, "-o", (work / "out").string(), "--format", format, "-q"});
      if (ours.seconds < 0) {
        std::fprintf(stderr, "kestrova export of %u items as %s failed\n", n, format.c_str());
        return 1;
      }
      std::printf("%7u %7.1f %8s %7.2f %7.1f %8.1f", n, mb, format.c_str(), ours.seconds, mb / ours.seconds, ours.peakKb / 1024.0);
      if (theirs.seconds > 0)
        std::printf(" %7.2f %8.1f %6.2fx %5.2fx\n", theirs.seconds, theirs.peakKb / 1024.0, theirs.seconds / ours.seconds,
                    theirs.seconds / ours.seconds / kGoalPeerSpeedUp);
      else
        std::printf(" %7s %8s %7s %6s\n", "-", "-", "-", "-");
    }
    if (keep.empty()) fs::remove(file);
  }
  std::printf("\ntime s: wall time of the whole command; MB/s: source bytes over it; peak MB: the process's maximum\n"
              "resident memory; readpst: its time to convert the same file to mbox; vs it: its time over ours;\n"
              "/goal: that over %.0fx.\n", kGoalPeerSpeedUp);
  return 0;
}
