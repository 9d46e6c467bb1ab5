// kestrova recover: the analysis, then the save run of the selected folders.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "analysis/analysis_run.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "platform/activity_log.h"
#include "job/recover_job.h"
#include "saving/save_run.h"
#include "saving/writer_setup.h"

namespace kestrova::cli {

namespace {

const char* SaveOutcomeName(SaveOutcome outcome) {
  switch (outcome) {
    case SaveOutcome::Completed: return "completed";
    case SaveOutcome::Aborted: return "aborted";
    case SaveOutcome::CannotReadSource: return "cannot-read-source";
    case SaveOutcome::FileAnalysisFailed: return "file-analysis-failed";
    case SaveOutcome::RootFolderNotFound: return "root-folder-not-found";
    case SaveOutcome::SetupFailed: return "setup-failed";
    case SaveOutcome::WriterNotConfigured: return "writer-not-configured";
    case SaveOutcome::TargetFailed: return "target-failed";
  }
  return "unknown";
}

class Progress : public SaveObserver {
 public:
  explicit Progress(bool show) : show_(show) {}
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void CounterChanged(Counter, std::int32_t) override {
    if (show_ && ++changes_ % 50 == 0) {
      std::fprintf(stderr, "\rSaving... %d items", changes_);
      std::fflush(stderr);
    }
  }
  void Finished(SaveOutcome) override {
    if (show_ && changes_ >= 50) std::fprintf(stderr, "\n");
  }
  std::vector<std::string> messages;

 private:
  bool show_;
  int changes_ = 0;
};

// What the analysis reported that the command shows.
class Messages : public AnalysisObserver {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  std::vector<std::string> messages;
};

}  // namespace

bool ReportUnknownFolders(const std::vector<UnknownFolder>& unknown) {
  for (const UnknownFolder& u : unknown) {
    std::fprintf(stderr, "kestrova: no such folder: %s", u.name.c_str());
    if (!u.closest.empty()) {
      std::fprintf(stderr, " (closest:");
      for (std::size_t i = 0; i < u.closest.size(); ++i)
        std::fprintf(stderr, "%s \"%s\"", i ? "," : "", u.closest[i].c_str());
      std::fprintf(stderr, ")");
    }
    std::fprintf(stderr, "\n");
  }
  return !unknown.empty();
}

bool ChooseFolders(const RecoverJob& job, const std::vector<std::string>& names, FolderChoice& choice) {
  if (names.empty()) return true;
  std::vector<UnknownFolder> unknown;
  choice.everything = false;
  choice.nodes = job.ResolveFolders(names, unknown);
  return !ReportUnknownFolders(unknown);
}

int Recover(const RecoverOptions& options) {
  const bool json = options.json;
  auto log = [](std::string_view text) { WriteLogEntry(text); };

  AnalysisContext analysis;
  analysis.scanOptions = options.scan;
  StopOnSignals stopOnSignals(analysis.flags);
  RecoverJob job(analysis, log, DefaultEngineOptions());
  Messages shown;
  const AnalysisOutcome analyzed = job.Analyze(SourceChoice{options.file, "", 0}, shown);
  if (StopOnSignals::signal() != 0) {
    std::fprintf(stderr, "Stopped during the analysis; nothing was saved.\n");
    return 128 + StopOnSignals::signal();
  }
  if (analyzed != AnalysisOutcome::Completed && analyzed != AnalysisOutcome::Aborted) {
    for (const auto& m : shown.messages) std::fprintf(stderr, "%s\n", m.c_str());
    return kExitFailed;
  }
  SaveOrder order;
  if (!ChooseFolders(job, options.folders, order.folders)) return kExitUsage;
  order.destination = std::filesystem::path(options.output) / "Repair";
  // The save reads the file anew: the analysis's indexes are not kept beside its own.
  DiscardSources(analysis.source);
  log("\r\n");
  log("Step3: Saving PST File");

  SaveStatus status;
  Progress progress(!json && !options.quiet && ::isatty(2));
  const SaveOutcome outcome = job.Save(order, progress, status);
  const SaveRun& run = *job.saveRun();
  std::vector<std::string> selected;
  for (const FolderOutcome& f : job.report().folders) selected.push_back(f.path);

  const std::vector<std::string>& targets = run.completedTargets();
  if (json) {
    nlohmann::ordered_json j;
    j["source"] = analysis.effectivePath;
    j["targets"] = targets;
    j["folders"] = selected;
    auto counters = nlohmann::ordered_json::array();
    for (int c = 0; c < kCounterCount; ++c)
      counters.push_back({{"label", kCounterInfo[c].summaryLabel}, {"value", run.counters()[static_cast<Counter>(c)]}});
    j["counters"] = counters;
    j["written"] = run.written();
    j["failed"] = run.failed();
    j["associated"] = run.associatedWritten();
    j["losses"] = {{"items", run.itemsWithLosses()},
                   {"values", run.losses().values},
                   {"attachments", run.losses().attachments},
                   {"textsNotConverted", run.losses().textsNotConverted}};
    j["outcome"] = SaveOutcomeName(outcome);
    if (!run.failure().empty()) j["error"] = run.failure();
    if (StopOnSignals::signal() != 0) j["signal"] = StopOnSignals::signal();
    j["messages"] = progress.messages;
    j["deepScan"] = DescribeAnalysisScan(analysis);
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    // What went wrong goes to the error output.
    FILE* notes = outcome == SaveOutcome::Completed || outcome == SaveOutcome::Aborted ? stdout : stderr;
    for (const auto& m : progress.messages) std::fprintf(notes, "%s\n", m.c_str());
    PrintAnalysisScan(DescribeAnalysisScan(analysis));
    for (const auto& t : targets) std::printf("Target: %s\n", t.c_str());
    for (int c = 0; c < kCounterCount; ++c)
      std::printf("%s%d\n", kCounterInfo[c].summaryLabel, run.counters()[static_cast<Counter>(c)]);
    std::printf("Items written: %d, failed: %d\n", run.written(), run.failed());
    if (run.losses().any())
      std::printf("Not carried over: %lld values, %lld attachments' data, %lld texts in a code page that cannot be "
                  "converted (of %lld items)\n",
                  static_cast<long long>(run.losses().values), static_cast<long long>(run.losses().attachments),
                  static_cast<long long>(run.losses().textsNotConverted), static_cast<long long>(run.itemsWithLosses()));
    std::printf("%s\n", outcome == SaveOutcome::Completed ? kSavingCompleted
                        : outcome == SaveOutcome::Aborted ? kSavingAborted
                        : outcome == SaveOutcome::TargetFailed ? kSavingFailed
                                                               : SaveOutcomeName(outcome));
  }
  if (outcome == SaveOutcome::Completed) return kExitDone;
  // Stopped by a signal: the target holds what was saved, but not all.
  if (outcome == SaveOutcome::Aborted) return StopOnSignals::signal() != 0 ? 128 + StopOnSignals::signal() : kExitDone;
  return kExitFailed;
}

}  // namespace kestrova::cli
