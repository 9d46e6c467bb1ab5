/*
 * Runs one export from request to result. RunExport turns the request into an order, lets
 * RecoverJob::ExportSource walk the source and hand rendered items to a FileExporter, and then
 * gathers counts, losses, the report and an outcome word. Progress goes out through a locked
 * snapshot that a display can read meanwhile, while the log gets the start, the deep scan, the
 * losses and the summary. The exporter is made by a callback, once the source has proved to have a
 * store and a top folder.
 */
#include "job/export_run.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "analysis/analysis_run.h"
#include "analysis/hierarchy_walk.h"
#include "items/read_item.h"
#include "platform/open_problem.h"

namespace kestrova::exporting {

std::string ExportSummaryBlock(const ExportCounts& c) {
  auto line = [](const char* label, std::int64_t value) { return std::string(label) + std::to_string(value) + "\r\n"; };
  return line("Folders    ", c.folders) + line("Mails    ", c.mails) + line("Contacts    ", c.contacts) +
         line("Distribution Lists    ", c.distributionLists) + line("Appointments    ", c.appointments) +
         line("Tasks    ", c.tasks) + line("Journal    ", c.journal) + line("Notes    ", c.notes) +
         line("Not carried    ", c.lost) + line("Unreadable items    ", c.failed);
}


ExportResult RunExport(const ExportRequest& request, ControlFlags& flags, ExportProgress& progress,
                       const std::function<void(std::string_view)>& log) {
  ExportResult r;
  AnalysisContext context;
  context.scanOptions = request.scan;
  RecoverJob job(context, log, {});
  RecoverJob::ExportOrder order;
  order.folders.everything = request.folders.empty() && request.nodes.empty();
  order.folders.names = request.folders;
  order.folders.nodes = request.nodes;
  order.flags = &flags;
  order.gate = request.gate;
  order.readingThreads = request.readingThreads;
  std::int64_t sinceShown = 0;
  order.progress = [&](const std::string& folder, std::int64_t items) {
    // The folder whenever it changes; the count every 16 items.
    if (++sinceShown < 16 && !folder.empty() && progress.Get().folder == folder) return;
    sinceShown = 0;
    progress.Set([&](ExportProgress::Snapshot& p) {
      p.folder = folder;
      p.items = items;
    });
  };
  // Declared outside the try block, so its counts still tell what was written when the walk ends
  // with an ExportError.
  std::optional<FileExporter> exporter;
  r.root = FreshExportRoot(request.output, std::filesystem::path(request.source).filename().string());
  log("\r\n");
  log(std::string("Step3: Exporting to ") + ExportFormatName(request.format));
  RecoverJob::ExportFigures figures;
  try {
    figures = job.ExportSource(
        SourceChoice{request.source, "", 0}, order,
        [&]() -> ExportSink& {
          exporter.emplace(request.format, r.root);
          // Set after the exporter has been built; while it is false, no summary is logged at the
          // end.
          r.made = true;
          progress.Set([&](ExportProgress::Snapshot& s) { s.target = r.root.string(); });
          return *exporter;
        },
        [](const pstwriter::ItemContent& item) { return std::optional(RenderItem(item)); });
  } catch (const ExportError& e) {
    r.failure = e.what();
  }
  switch (figures.source) {
    case RecoverJob::SourceState::Read: break;
    case RecoverJob::SourceState::CannotOpen: {
      const platform::OpenDiagnosis why = platform::DiagnoseOpen(request.source);
      r.messages.push_back(platform::OpenProblemMessage(why));
      // A diagnosis that finds nothing wrong counts as in use too, since opening the file did fail
      // a moment before.
      r.outcome = why.problem == platform::OpenProblem::kInUse || why.problem == platform::OpenProblem::kNone
                      ? "source-in-use"
                      : "cannot-open-source";
      return r;
    }
    case RecoverJob::SourceState::NoStore:
      // Unlike a file that cannot be opened, this case goes on below, so the figures of a deep
      // scan still reach the result.
      r.messages.push_back(kMsgHighlyCorrupted);
      r.outcome = "highly-corrupted";
      break;
    case RecoverJob::SourceState::NoTopFolder:
      r.messages.push_back(kMsgCannotSearch);
      r.outcome = "cannot-search-personal-folder";
      break;
  }
  // The callback can pass over up to 15 items between two displays, so an export of 20 could still
  // show 16; this sets the final count.
  progress.Set([&](ExportProgress::Snapshot& p) { p.items = figures.items; });
  r.scan = context.source.scan;
  if (exporter) r.counts = exporter->counts();
  r.losses = figures.losses;
  r.itemsWithLosses = figures.itemsWithLosses;
  // Items the walk could not read or render, plus those the exporter counted as failed.
  r.unreadable = figures.unreadable + r.counts.failed;
  r.foldersFromScan = context.foldersFromScan;
  r.itemsFromScan = context.itemsFromScan;
  for (const std::string& name : figures.unknown) r.unknownFolders.push_back({name, job.Closest(name)});
  for (const FolderOutcome& f : job.report().folders) r.exportedFolders.push_back(f.path);
  r.report = job.report();
  // The scan report has to be copied out, as above, before the sources are let go.
  DiscardSources(context.source);
  // An outcome set by the source's state stands; after it a failed target outranks a stop, and a
  // stop outranks completion.
  if (r.outcome.empty())
    r.outcome = !r.failure.empty() ? "target-failed" : flags.stopSaving.load() != 0 ? "aborted" : "completed";
  if (r.scan.ran) log(DeepScanLogEntry(r.scan, r.foldersFromScan, r.itemsFromScan));
  if (r.losses.values > 0)
    log(std::to_string(r.losses.values) + " damaged values of " + std::to_string(r.itemsWithLosses) +
        " items could not be read; they were exported without them");
  if (r.made) {
    std::string entry = ExportSummaryBlock(r.counts) + "\r\n";
    entry += r.outcome == "completed" ? kExportCompleted
             : r.outcome == "aborted" ? kExportAborted
                                      : std::string(kExportFailed) + ": " + r.failure;
    log(entry);
  }
  return r;
}

}  // namespace kestrova::exporting
