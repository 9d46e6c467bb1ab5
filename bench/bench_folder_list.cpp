// The item list of one large folder, as the desktop program reads it once the
// analysis has ended: a synthetic file whose N mails (100,000 unless told) lie
// in one folder (see synthetic_file.h), analysed, then the folder opened and
// scrolled as the list does it, a page of rows at a time. Prints how long the
// first rows take to come (the file opened again, the folder's items found,
// the first page read), a jump to the last page, every page read in order
// (median, 99th percentile and slowest page: a page the view waits for longer
// than a frame or two is a pause a user notices), all rows, and a sort by date
// once they are read, with the peak memory. Goals: first rows under 1 s, no
// page slower than 50 ms.
//
//   bench_folder_list [--mails N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/analysis_run.h"
#include "browse/folder_items.h"
#include "bench_common.h"
#include "platform/temp_folder.h"
#include "synthetic_file.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalFirstRows = 1.0;   // seconds
constexpr double kGoalPageMs = 50.0;     // milliseconds

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t mails = 100000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mails") == 0 && i + 1 < argc) mails = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else {
      std::fprintf(stderr, "usage: bench_folder_list [--mails N]\n");
      return 2;
    }
  }
  const platform::TempFolder dir("kestrova-bench-list-");
  if (dir.empty()) return 1;
  std::printf("writing %u mails into one folder...\n", mails);
  std::fflush(stdout);
  const std::string path = bench::BuildMessageFile(mails, dir.path().string(), 1);

  AnalysisContext ctx;
  AnalysisObserver quiet;
  auto start = Clock::now();
  AnalysisRun(ctx, quiet, [](std::string_view) {}).Run({path, "", 0});
  const double analysis = Since(start);
  const PlannedFolder* planned = ctx.lists.FolderOfPath("Personal Folders\\Folder 0\\");
  if (!planned) {
    std::fprintf(stderr, "the analysis found no folder\n");
    return 1;
  }

  // The click on the folder: the file opened again, the folder's items found, the first page read.
  start = Clock::now();
  if (!ReopenForBrowsing(ctx.source)) return 1;
  FolderItems items(ctx.source, planned->node);
  const double found = Since(start);
  items.ReadPage(0);
  const double firstRows = Since(start);

  // The view jumps to the end (the scroll bar dragged down).
  start = Clock::now();
  items.ReadPage(items.pageCount() - 1);
  const double lastPage = Since(start);

  // Scrolling through: every page in order.
  std::vector<double> pages;
  start = Clock::now();
  for (std::size_t p = 1; p + 1 < items.pageCount(); ++p) {
    const auto one = Clock::now();
    items.ReadPage(p);
    pages.push_back(Since(one) * 1000);
  }
  const double all = Since(start) + lastPage;
  std::sort(pages.begin(), pages.end());
  auto at = [&](double q) { return pages.empty() ? 0.0 : pages[std::min(pages.size() - 1, static_cast<std::size_t>(q * pages.size()))]; };

  start = Clock::now();
  const auto order = items.SortedOrder(3, true);
  const double sort = Since(start);

  const double mb = static_cast<double>(ctx.source.fileSize) / 1e6;
  std::printf("file: %u mails in one folder, %.0f MB; analysis %.2f s\n", mails, mb, analysis);
  std::printf("rows listed: %zu of %zu (%zu rows a page)\n", order.size(), items.size(), FolderItems::kPageRows);
  std::printf("first rows: %.3f s (items found %.3f s, first page %.3f s)   goal < %.1f s: %s\n", firstRows, found,
              firstRows - found, kGoalFirstRows, firstRows < kGoalFirstRows ? "met" : "NOT met");
  std::printf("jump to the last page: %.1f ms\n", lastPage * 1000);
  std::printf("pages in order: median %.1f ms, 99%% %.1f ms, slowest %.1f ms   goal < %.0f ms: %s\n", at(0.5), at(0.99),
              pages.empty() ? 0.0 : pages.back(), kGoalPageMs, (pages.empty() || pages.back() < kGoalPageMs) ? "met" : "NOT met");
  std::printf("every row read: %.2f s (%.0f rows/s)\n", all, static_cast<double>(items.size()) / std::max(all, 1e-9));
  std::printf("sort by date once read: %.3f s\n", sort);
  std::printf("peak memory: %.0f MB\n", bench::PeakKb() / 1024.0);
  return 0;
}
