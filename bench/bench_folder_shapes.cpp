// Folder trees of hostile shapes, analyzed and recovered end to end: chains
// of folders thousands of levels deep and thousands of sibling folders, with
// long names, one mail in each folder. Each file is recovered in a fresh
// child process (the analysis, then the save of every folder through the
// writer components); the figures are the seconds of each run, the items
// written and the child's peak memory. The work should grow with the size of
// the file, whatever the shape.
//
//   bench_folder_shapes [--chains N,N,...] [--wide N,N,...] [--name CHARS]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/folder_shapes.h"
#include "job/recover_job.h"
#include "platform/temp_folder.h"
#include "bench_common.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


struct Figures {
  double analyzed = 0;
  double saved = 0;
  long peakKb = 0;
  std::int32_t written = 0;
  std::int32_t counted = 0;
  bool completed = false;
};

Figures Recover(const std::string& file, const fs::path& dir) {
  platform::ComponentRegistry registry(dir / "components.ini");
  registry.Register("tarnwick.Class1", KESTROVA_TARNWICK);
  registry.Register("Kestrova.PstSession", KESTROVA_PSTSESSION);
  EngineOptions options;
  options.create = [&registry](const std::string& progId) { return platform::CreateObject(progId, registry); };
  Figures f;
  AnalysisContext context;
  RecoverJob job(context, [](std::string_view) {}, options);
  AnalysisObserver quiet;
  auto start = Clock::now();
  if (job.Analyze({file, "", 0}, quiet) != AnalysisOutcome::Completed) return f;
  f.analyzed = bench::SecondsSince(start);
  SaveOrder order;
  order.destination = dir / "Repair";
  SaveObserver none;
  SaveStatus status;
  start = Clock::now();
  f.completed = job.Save(order, none, status) == SaveOutcome::Completed;
  f.saved = bench::SecondsSince(start);
  f.written = job.report().written;
  f.counted = job.report().counted;
  f.peakKb = bench::PeakKb();
  return f;
}

void Run(const char* kind, const fixture::FolderShape& shape, const fs::path& work) {
  fixture::Mailbox mailbox;
  const int folders = fixture::AddFolderShape(mailbox, shape);
  const fs::path dir = work / (std::string(kind) + "-" + std::to_string(folders));
  fs::create_directories(dir);
  const std::string file = (dir / "source.pst").string();
  {
    const Bytes bytes = mailbox.Build();
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      std::exit(1);
    }
    std::fclose(out);
  }
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  Figures f;
  const bool ok = bench::InChild([&] { return Recover(file, dir); }, f);
  std::printf("%-6s %7d %6zu %8.1f %10.2f %9.2f %9d/%-7d %8.0f %s\n", kind, folders, shape.nameLength, mb, f.analyzed,
              f.saved, f.written, f.counted, static_cast<double>(f.peakKb) / 1024,
              ok && f.completed ? "completed" : "NOT COMPLETED");
  std::fflush(stdout);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> chains = {1000, 2000, 5000}, wide = {5000, 20000};
  std::size_t name = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--chains")) chains = bench::ParseSizes(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--wide")) wide = bench::ParseSizes(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--name")) name = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: bench_folder_shapes [--chains N,N,...] [--wide N,N,...] [--name CHARS]\n");
      return 2;
    }
  }
  const platform::TempFolder work("kestrova-bench-shapes-");
  std::printf("%-6s %7s %6s %8s %10s %9s %17s %8s\n", "shape", "folders", "name", "MB", "analyze s", "save s",
              "written/counted", "peak MB");
  for (std::uint32_t n : chains) Run("chain", {static_cast<int>(n), 1, name, 1}, work.path());
  for (std::uint32_t n : wide) Run("wide", {1, static_cast<int>(n), name, 1}, work.path());
  return 0;
}
