// kestrova recover: the analysis, then the save run of the selected folders,
// and the recovery report of what came through.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <nlohmann/json.hpp>

#include "analysis/analysis_run.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "job/recover_job.h"
#include "job/recovery_report.h"
#include "job/source_check.h"
#include "platform/activity_log.h"
#include "platform/component.h"
#include "platform/settings.h"
#include "saving/save_run.h"
#include "saving/writer_setup.h"

namespace kestrova::cli {

namespace {

namespace fs = std::filesystem;

// Counts counter changes as a rough measure of progress and keeps the save's messages for the
// caller. With show off nothing is counted or printed, but messages are still collected.
class Progress : public SaveObserver {
 public:
  explicit Progress(bool show) : show_(show) {}
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void CounterChanged(Counter, std::int32_t) override {
    // Prints at 50, 100, 150 and so on. The carriage return overwrites the previous figure, and
    // the flush is there because the text has no line end.
    if (show_ && ++changes_ % 50 == 0) {
      std::fprintf(stderr, "\rSaving... %d items", changes_);
      std::fflush(stderr);
    }
  }
  void Finished(SaveOutcome) override {
    // Ends the overwritten line, but only if one was printed: after 49 changes there is nothing to
    // end.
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

// Why the folder that gets the target cannot take it: "PATH", cause.
std::optional<std::pair<std::string, std::string>> DestinationProblem(const fs::path& folder) {
  std::error_code ec;
  // An existing folder is no error here. Because missing folders are created before the analysis,
  // they stay behind even when the run later fails.
  fs::create_directories(folder, ec);
  if (ec) return std::pair{folder.string(), ec.message()};
  if (!fs::is_directory(folder, ec)) return std::pair{folder.string(), std::string(std::strerror(ENOTDIR))};
  // Creating a file in a folder takes both write and search permission on it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::pair{folder.string(), std::string(std::strerror(errno))};
  return std::nullopt;
}

// The report of a source that never got to the save.
nlohmann::ordered_json FailedEntry(const std::string& file, const std::string& outcome, const std::string& path,
                                   const std::string& cause) {
  // The keys match those RecoverOne writes for a failed save, so a reader of the report finds
  // source, outcome, path and cause in the same places.
  nlohmann::ordered_json j;
  j["source"] = file;
  j["outcome"] = outcome;
  j["path"] = path;
  j["cause"] = cause;
  return j;
}

}  // namespace

// Returns true when at least one name was unknown, so true means trouble. A name with two
// suggestions prints as: no such folder: Inbx (closest: "Inbox", "Outbox").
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

// No names leaves choice as it came, which stands for all folders. Otherwise the job resolves the
// names, so RecoverOne calls this after the analysis. On false, choice may be partly filled and
// must not be saved from.
bool ChooseFolders(const RecoverJob& job, const std::vector<std::string>& names, FolderChoice& choice) {
  if (names.empty()) return true;
  std::vector<UnknownFolder> unknown;
  choice.everything = false;
  choice.nodes = job.ResolveFolders(names, unknown);
  return !ReportUnknownFolders(unknown);
}

int RecoverOne(const RecoverOptions& options, const std::string& file, nlohmann::ordered_json& entry,
               nlohmann::ordered_json& report) {
  const bool json = options.json;
  auto fail = [&](const std::string& path, const std::string& cause, const std::string& outcome, int status) {
    entry = FailedEntry(file, outcome, path, cause);
    report = entry;
    if (json) std::cout << JsonText(entry);
    else std::fprintf(stderr, "kestrova: %s: %s\n", path.c_str(), cause.c_str());
    return status;
  };
  // What can be known before the file is read is said before it is read.
  struct stat st {};
  if (!options.targetFile.empty() && ::lstat(options.targetFile.c_str(), &st) == 0)
    return fail(options.targetFile, std::strerror(EEXIST), "target-exists", kExitFailed);
  if (auto failure = ExamineSource(file)) return fail(file, failure->cause, failure->outcome, kExitFailed);
  if (const std::string problem = ConfigFolderProblem(); !problem.empty()) {
    const auto colon = problem.rfind(": ");
    return fail(problem.substr(0, colon), problem.substr(colon + 2), "no-settings-folder", kExitFailed);
  }
  const fs::path destination = options.targetFile.empty() ? fs::path(options.output) / "Repair"
                                                          : fs::path(options.targetFile).parent_path();
  if (auto problem = DestinationProblem(destination.empty() ? fs::path(".") : destination))
    return fail(problem->first, problem->second, "target-failed", kExitFailed);

  auto log = [](std::string_view text) { WriteLogEntry(text); };
  AnalysisContext analysis;
  analysis.scanOptions = options.scan;
  StopOnSignals stopOnSignals(analysis.flags);
  RecoverJob job(analysis, log, DefaultEngineOptions());
  Messages shown;
  AnalysisOutcome analyzed;
  {
    // The writer's libraries load while the analysis runs.
    std::jthread loading(platform::LoadComponentsAhead);
    analyzed = job.Analyze(SourceChoice{file, "", 0}, shown);
  }
  if (StopOnSignals::signal() != 0) {
    std::fprintf(stderr, "Stopped during the analysis; nothing was saved.\n");
    entry = FailedEntry(file, "aborted", file, "stopped during the analysis");
    entry["signal"] = StopOnSignals::signal();
    report = entry;
    if (json) std::cout << JsonText(entry);
    return 128 + StopOnSignals::signal();
  }
  if (analyzed != AnalysisOutcome::Completed && analyzed != AnalysisOutcome::Aborted)
    return fail(file, shown.messages.empty() ? std::string(kNotPstOrOst) : shown.messages.front(),
                AnalysisOutcomeName(analyzed), kExitFailed);
  SaveOrder order;
  if (!ChooseFolders(job, options.folders, order.folders)) {
    entry = FailedEntry(file, "no-such-folder", file, "no such folder");
    report = entry;
    if (json) std::cout << JsonText(entry);
    return kExitUsage;
  }
  order.destination = fs::path(options.output) / "Repair";
  order.targetFile = options.targetFile;
  // The save reads the file with the indexes the analysis loaded (when it
  // cannot, anew: the analysis's are not kept beside its own).
  order.reuseAnalysis = true;
  order.releaseAnalysis = true;
  log("\r\n");
  log("Step3: Saving PST File");

  SaveStatus status;
  Progress progress(!json && !options.quiet && ::isatty(2));
  SaveOutcome outcome = job.Save(order, progress, status);
  const SaveRun& run = *job.saveRun();
  const JobReport& jobReport = job.report();
  std::vector<std::string> selected;
  for (const FolderOutcome& f : jobReport.folders) selected.push_back(f.path);
  const std::vector<std::string>& targets = job.targets();
  const bool whole = jobReport.whole();
  std::string outcomeName = SaveOutcomeName(outcome);
  if (outcome == SaveOutcome::Completed && !whole) outcomeName = "saved-with-losses";
  // Where the failure lies: the target's path when it is the target's.
  const std::string failedPath = outcome == SaveOutcome::TargetFailed || outcome == SaveOutcome::SetupFailed
                                     ? (run.targetPath().empty() ? destination.string() : run.targetPath())
                                     : file;
  std::string cause = job.failure();
  if (cause.empty() && !progress.messages.empty() && outcome != SaveOutcome::Completed && outcome != SaveOutcome::Aborted)
    cause = progress.messages.front();
  std::string summary = SummaryLine(jobReport);
  if (!whole) summary += options.report.empty() ? " (--report FILE lists them)" : " (see " + options.report + ")";
  if (outcome == SaveOutcome::TargetFailed)
    summary = "The target failed when " + std::to_string(run.written()) + " of " + Counted(jobReport.found(), "item", "items") +
              " had been written; " + (targets.empty() ? "no valid PST file is left" : "those are in " + targets.back());
  else if (outcome != SaveOutcome::Completed && outcome != SaveOutcome::Aborted)
    summary = "Nothing was saved";

  entry = nlohmann::ordered_json();
  entry["source"] = analysis.effectivePath;
  entry["outcome"] = outcomeName;
  if (outcome != SaveOutcome::Completed && outcome != SaveOutcome::Aborted) {
    entry["path"] = failedPath;
    entry["cause"] = cause;
  }
  entry["targets"] = targets;
  entry["summary"] = summary;
  // The whole report (an entry for every item not saved whole: of every item
  // when the save failed early) is made only when it is to be written.
  const nlohmann::ordered_json deepScan = DescribeAnalysisScan(analysis);
  report = entry;
  if (!options.report.empty()) {
    const nlohmann::ordered_json details = ReportJson(jobReport);
    for (auto it = details.begin(); it != details.end(); ++it) report[it.key()] = it.value();
    report["deepScan"] = deepScan;
  }

  if (json) {
    nlohmann::ordered_json j = entry;
    j["folders"] = selected;
    j["counters"] = CountersJson(run.counters());
    j["totals"] = TotalsJson(jobReport);
    j["written"] = run.written();
    j["failed"] = run.failed();
    j["associated"] = run.associatedWritten();
    j["losses"] = {{"items", run.itemsWithLosses()},
                   {"values", run.losses().values},
                   {"attachments", run.losses().attachments},
                   {"recipients", run.losses().recipients},
                   {"textsNotConverted", run.losses().textsNotConverted}};
    if (!run.failure().empty()) j["error"] = run.failure();
    if (StopOnSignals::signal() != 0) j["signal"] = StopOnSignals::signal();
    j["messages"] = progress.messages;
    j["deepScan"] = deepScan;
    std::cout << JsonText(j);
    entry = j;
  } else if (outcome != SaveOutcome::Completed && outcome != SaveOutcome::Aborted) {
    std::fprintf(stderr, "kestrova: %s: %s\n", failedPath.c_str(), cause.c_str());
    if (outcome == SaveOutcome::TargetFailed) std::fprintf(stderr, "%s\n", summary.c_str());
  } else {
    PrintAnalysisScan(deepScan);
    for (const auto& t : targets) std::printf("Target: %s\n", t.c_str());
    for (int c = 0; c < kCounterCount; ++c)
      std::printf("%s%d\n", kCounterInfo[c].summaryLabel, run.counters()[static_cast<Counter>(c)]);
    if (run.losses().any())
      std::printf("Not carried over: %lld values, %lld attachments' data, %lld texts in a code page that cannot be "
                  "converted (of %lld items)\n",
                  static_cast<long long>(run.losses().values), static_cast<long long>(run.losses().attachments),
                  static_cast<long long>(run.losses().textsNotConverted), static_cast<long long>(run.itemsWithLosses()));
    if (outcome == SaveOutcome::Aborted) std::printf("%s\n", kSavingAborted);
    else if (whole) std::printf("%s\n", kSavingCompleted);
    std::printf("%s\n", summary.c_str());
  }
  if (outcome == SaveOutcome::Completed) return whole ? kExitDone : kExitLosses;
  // Stopped by a signal: the target holds what was saved, but not all.
  if (outcome == SaveOutcome::Aborted) return StopOnSignals::signal() != 0 ? 128 + StopOnSignals::signal() : kExitDone;
  return kExitFailed;
}

// One named file is handled here; several files, or a folder to search, go to RecoverBatch. The
// option conflicts are settled first, before any file is touched.
int Recover(const RecoverOptions& options) {
  // The default "." serves as the sign that -o was not given, so an explicit "-o ." beside -O is
  // accepted.
  if (!options.targetFile.empty() && options.output != ".")
    return Fail(options.json, "-O", "-O FILE names the target itself; it takes no -o DIR", "usage", kExitUsage);
  // With --recursive even a single name may stand for many files, so it takes the batch path and
  // cannot have one target name.
  if (options.files.size() > 1 || options.recursive) {
    if (!options.targetFile.empty())
      return Fail(options.json, "-O", "-O FILE names one target; several sources each get their own", "usage", kExitUsage);
    return RecoverBatch(options);
  }
  nlohmann::ordered_json entry, report;
  // front() needs at least one file; the command line ensures this by making FILE required.
  const int status = RecoverOne(options, options.files.front(), entry, report);
  if (!options.report.empty()) {
    if (const std::string problem = WriteReport(options.report, ReportDocument({report})); !problem.empty()) {
      std::fprintf(stderr, "kestrova: %s\n", problem.c_str());
      // A report that cannot be written turns a finished save into a failure, even though the
      // target exists. A status that already tells of trouble is kept: 130 stays 130.
      return status == kExitDone || status == kExitLosses ? kExitFailed : status;
    }
  }
  return status;
}

}  // namespace kestrova::cli
