// kestrova export: the export run (job/export_run.h) of the chosen
// folders as Maildir, mbox or EML files, vCards and iCalendar files, and its
// report.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "export/render.h"
#include "job/export_run.h"
#include "job/recovery_report.h"
#include "platform/activity_log.h"

namespace kestrova::cli {

namespace {

namespace ex = exporting;

// Turns the command's options into an export request, runs it while a second thread may show the
// item count, and reports the result as JSON or text and, if asked, in a report file. Early exits
// cover a bad format, an unreadable source and unknown folder names. After that, the run's outcome
// together with whether its report is whole decides the wording and the exit status. The progress
// object is shared between the run and the display thread, which a flag ends before anything is
// printed.
nlohmann::ordered_json CountsJson(const ex::ExportCounts& c) {
  return {{"folders", c.folders},   {"mails", c.mails},     {"contacts", c.contacts},
          {"distributionLists", c.distributionLists},      {"appointments", c.appointments},
          {"tasks", c.tasks},       {"journal", c.journal}, {"notes", c.notes}};
}

}  // namespace

int Export(const ExportOptions& options) {
  const auto format = ex::ParseExportFormat(options.format);
  if (!format) {
    std::fprintf(stderr, "kestrova export: unknown format '%s' (maildir, mbox or eml)\n", options.format.c_str());
    return kExitUsage;
  }
  if (auto failed = FailOnSource(options.file, options.json)) return *failed;
  if (const std::string problem = ex::LoadFormats(); !problem.empty())
    return Fail(options.json, options.file, problem, "setup-failed", kExitFailed);
  ControlFlags flags;
  StopOnSignals stopOnSignals(flags);
  ex::ExportRequest request;
  request.source = options.file;
  request.folders = options.folders;
  request.format = *format;
  request.output = options.output;
  request.scan = options.scan;
  ex::ExportProgress progress;
  // The count of items exported, on a terminal.
  std::atomic<bool> done{false};
  std::thread shown;
  if (!options.json && !options.quiet && ::isatty(2)) {
    shown = std::thread([&] {
      std::int64_t last = -1;
      while (!done.load()) {
        const std::int64_t items = progress.Get().items;
        if (items != last) std::fprintf(stderr, "\rExporting... %lld items", static_cast<long long>(last = items));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (last >= 0) std::fprintf(stderr, "\n");
    });
  }
  const ex::ExportResult r = ex::RunExport(request, flags, progress, [](std::string_view text) { WriteLogEntry(text); });
  done = true;
  if (shown.joinable()) shown.join();
  // A folder named that the source does not hold is a usage error.
  if (ReportUnknownFolders(r.unknownFolders)) return kExitUsage;
  if (!r.made && r.outcome != "completed" && r.outcome != "aborted" && r.outcome != "target-failed")
    return Fail(options.json, options.file, r.messages.empty() ? r.outcome : r.messages.front(), r.outcome, kExitFailed);

  nlohmann::ordered_json scan = DescribeScan(r.scan);
  if (r.scan.ran) {
    scan["foldersFromScan"] = r.foldersFromScan;
    scan["itemsFromScan"] = r.itemsFromScan;
  }
  const ex::ExportCounts& counts = r.counts;
  // A completed export that could not carry everything it found says so, as a recovery does.
  const bool lossy = r.outcome == "completed" && !r.report.whole();
  const std::string outcome = lossy ? "exported-with-losses" : r.outcome;
  const char* closing = r.outcome == "completed" && !lossy ? ex::kExportCompleted
                        : r.outcome == "aborted"           ? ex::kExportAborted
                                                           : nullptr;
  if (options.json) {
    nlohmann::ordered_json j;
    j["source"] = options.file;
    j["target"] = r.made ? r.root.string() : "";
    j["format"] = ex::ExportFormatName(*format);
    j["folders"] = r.exportedFolders;
    j["counts"] = CountsJson(counts);
    j["unreadable"] = r.unreadable;
    j["losses"] = {{"items", r.itemsWithLosses},
                   {"values", r.losses.values},
                   {"attachments", r.losses.attachments},
                   {"textsNotConverted", r.losses.textsNotConverted},
                   {"notCarried", counts.lost}};
    j["outcome"] = outcome;
    if (!r.failure.empty()) j["error"] = r.failure;
    if (StopOnSignals::signal() != 0) j["signal"] = StopOnSignals::signal();
    j["messages"] = r.messages;
    j["deepScan"] = scan;
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    for (const auto& m : r.messages) std::fprintf(stderr, "%s\n", m.c_str());
    PrintAnalysisScan(scan);
    if (r.made) {
      std::printf("Target: %s (%s)\n", r.root.c_str(), ex::ExportFormatName(*format));
      std::printf("Folders: %lld, mails: %lld, contacts: %lld, distribution lists: %lld, appointments: %lld, "
                  "tasks: %lld, journal entries: %lld, notes: %lld\n",
                  static_cast<long long>(counts.folders), static_cast<long long>(counts.mails),
                  static_cast<long long>(counts.contacts), static_cast<long long>(counts.distributionLists),
                  static_cast<long long>(counts.appointments), static_cast<long long>(counts.tasks),
                  static_cast<long long>(counts.journal), static_cast<long long>(counts.notes));
      if (r.losses.any() || counts.lost > 0 || r.unreadable > 0)
        std::printf("Not carried over: %lld values, %lld attachments' data, %lld texts in a code page that cannot be "
                    "converted; %lld parts the formats cannot hold; %lld items unreadable\n",
                    static_cast<long long>(r.losses.values), static_cast<long long>(r.losses.attachments),
                    static_cast<long long>(r.losses.textsNotConverted), static_cast<long long>(counts.lost),
                    static_cast<long long>(r.unreadable));
    }
    if (!r.failure.empty()) std::fprintf(stderr, "%s: %s\n", ex::kExportFailed, r.failure.c_str());
    if (closing) std::printf("%s\n", closing);
    if (lossy) std::printf("Export completed with losses: %s\n", SummaryLine(r.report).c_str());
  }
  if (!options.report.empty()) {
    nlohmann::ordered_json entry;
    entry["source"] = options.file;
    entry["outcome"] = outcome;
    if (!r.failure.empty()) entry["cause"] = r.failure;
    entry["targets"] = r.made ? std::vector<std::string>{r.root.string()} : std::vector<std::string>{};
    entry["summary"] = SummaryLine(r.report);
    const nlohmann::ordered_json details = ReportJson(r.report);
    for (auto it = details.begin(); it != details.end(); ++it) entry[it.key()] = it.value();
    entry["deepScan"] = scan;
    if (const std::string problem = WriteReport(options.report, ReportDocument({entry})); !problem.empty()) {
      std::fprintf(stderr, "kestrova: %s\n", problem.c_str());
      return kExitFailed;
    }
  }
  if (r.outcome == "completed") return lossy ? kExitLosses : kExitDone;
  if (r.outcome == "aborted") return StopOnSignals::signal() != 0 ? 128 + StopOnSignals::signal() : kExitDone;
  return kExitFailed;
}

}  // namespace kestrova::cli
