// The save button's runner over the real save run.
#include <atomic>
#include <mutex>
#include <thread>

#include "job/export_run.h"
#include "job/recover_job.h"
#include "job/recovery_report.h"
#include "saving/save_run.h"
#include "saving/writer_setup.h"
#include "desktop/save_hooks.h"

namespace kestrova::gui {

namespace {

// Runs one RecoverJob at a time on thread_. The worker feeds status_ and is paused through gate_,
// while callers poll Status(), Running() and Counts() and hold or release the run through the same
// gate.
class RealSaveRunner : public SaveRunner {
 public:
  explicit RealSaveRunner(EngineOptions options) : options_(std::move(options)) {}
  // The worker uses this object's members through `this`, so it must be joined before they go;
  // destroying a joinable std::thread would also end the program.
  ~RealSaveRunner() override { Wait(); }

  void Start(SaveRequest request, AnalysisContext& context, SaveEvents events) override {
    // A finished run's thread stays joinable until joined, and assigning over a joinable
    // std::thread calls std::terminate.
    Wait();
    running_ = true;
    // The request and callbacks move into the closure and live as long as the worker; `context` is
    // captured by reference and has to outlive it.
    thread_ = std::thread([this, request = std::move(request), &context, events = std::move(events)] {
      struct Relay : kestrova::SaveObserver {
        const SaveEvents* events;
        void ShowMessage(const std::string& text) override {
          if (events->message) events->message(text);
        }
      } relay;
      relay.events = &events;
      // The search screen's destination, when one was chosen there and the file did not come from it.
      SaveOrder order;
      order.folders.everything = false;
      order.folders.nodes = request.selectedNodes;
      // Route 1, set by the search screen, takes the request's own destination even when a search
      // destination is filled in; any other route prefers the search destination unless it is
      // empty.
      order.destination = (request.choice.route == 1 || request.searchDestination.empty())
                              ? request.destination
                              : request.searchDestination;
      RecoverJob job(context, request.log, options_);
      const kestrova::SaveOutcome outcome = job.Save(order, relay, status_, &gate_);
      {
        const SaveRun& run = *job.saveRun();
        SaveCounts counts{run.written(), run.failed(), run.losses(), run.itemsWithLosses()};
        counts.summary = SummaryLine(job.report());
        nlohmann::ordered_json entry;
        entry["source"] = context.effectivePath;
        // A completed save whose report is not whole is named saved-with-losses here, while
        // `finished` still gets Completed for it.
        entry["outcome"] = outcome == kestrova::SaveOutcome::Completed && !job.report().whole()
                               ? "saved-with-losses"
                               : SaveOutcomeName(outcome);
        entry["targets"] = job.targets();
        entry["summary"] = counts.summary;
        const nlohmann::ordered_json details = ReportJson(job.report());
        // The report's details are laid flat beside the entry's own keys; on a shared key the
        // detail wins.
        for (auto it = details.begin(); it != details.end(); ++it) entry[it.key()] = it.value();
        // File paths on Linux may hold bytes that are not UTF-8, on which dump() throws by
        // default; the replace handler substitutes them instead.
        counts.report = ReportDocument({entry}).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // The texts are built above, so the lock covers just the hand-over to Counts().
        std::lock_guard<std::mutex> lock(countsMutex_);
        counts_ = std::move(counts);
      }
      // Cleared after counts_ is stored and before `finished` fires, so a handler finds Running()
      // false and the final counts. The handler runs on this thread and must not call Wait() or
      // Start(), which would join the thread to itself.
      running_ = false;
      if (events.finished)
        events.finished(outcome == kestrova::SaveOutcome::Completed      ? SaveOutcome::Completed
                        : outcome == kestrova::SaveOutcome::Aborted      ? SaveOutcome::Aborted
                        : outcome == kestrova::SaveOutcome::TargetFailed ? SaveOutcome::Failed
                                                                         : SaveOutcome::EndedEarly);
    });
  }

  SaveStatus Status() const override {
    const auto s = status_.Get();
    return SaveStatus{s.folderText, s.countText, s.targetPath};
  }
  bool Running() const override { return running_; }
  SaveCounts Counts() const override {
    std::lock_guard<std::mutex> lock(countsMutex_);
    return counts_;
  }
  void Hold() override { gate_.Hold(); }
  void Release() override { gate_.Release(); }
  void Wait() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  EngineOptions options_;
  // The engine's own type; unqualified, the name would mean the screens' struct that Status()
  // fills from it.
  kestrova::SaveStatus status_;
  PauseGate gate_;
  std::atomic<bool> running_{false};
  mutable std::mutex countsMutex_;
  SaveCounts counts_;
  std::thread thread_;
};

// The same screens over the export run: the status dialog shows the folder,
// the items exported and the export's folder.
class ExportRunner : public SaveRunner {
 public:
  explicit ExportRunner(exporting::ExportFormat format) : format_(format) {}
  ~ExportRunner() override { Wait(); }

  // Follows the same join, run, store and notify order as RealSaveRunner::Start, but the messages
  // are delivered after the export has returned, when Running() is already false.
  void Start(SaveRequest request, AnalysisContext& context, SaveEvents events) override {
    Wait();
    running_ = true;
    thread_ = std::thread([this, request = std::move(request), &context, events = std::move(events)] {
      exporting::ExportRequest r;
      r.source = EffectiveSourcePath(request.choice);
      r.format = format_;
      r.output = request.destination;
      r.scan = context.scanOptions;
      r.gate = &gate_;
      // The ticked folders, by their nodes.
      r.nodes = request.selectedNodes;
      const exporting::ExportResult result = exporting::RunExport(r, context.flags, progress_, request.log);
      {
        std::lock_guard<std::mutex> lock(countsMutex_);
        const auto& c = result.counts;
        // The written count is the sum over seven item kinds: 10 mails, 2 contacts and 1 note give
        // 13. The summary and report texts stay empty.
        counts_ = SaveCounts{static_cast<std::int32_t>(c.mails + c.contacts + c.appointments + c.tasks + c.journal + c.notes +
                                                       c.distributionLists),
                             static_cast<std::int32_t>(c.failed), result.losses, result.itemsWithLosses};
      }
      running_ = false;
      for (const std::string& m : result.messages)
        if (events.message) events.message(m);
      if (result.outcome == "target-failed" && events.message)
        events.message(std::string(exporting::kExportFailed) + ": " + result.failure + ".\n" +
                       std::to_string(result.counts.mails + result.counts.contacts + result.counts.appointments +
                                      result.counts.tasks + result.counts.journal + result.counts.notes +
                                      result.counts.distributionLists) +
                       " items had been exported when it failed.");
      // The outcome comes as text; any string but these three maps to EndedEarly.
      if (events.finished)
        events.finished(result.outcome == "completed"       ? SaveOutcome::Completed
                        : result.outcome == "aborted"       ? SaveOutcome::Aborted
                        : result.outcome == "target-failed" ? SaveOutcome::Failed
                                                            : SaveOutcome::EndedEarly);
    });
  }

  SaveStatus Status() const override {
    const auto s = progress_.Get();
    return SaveStatus{s.folder, std::to_string(s.items), s.target};
  }
  bool Running() const override { return running_; }
  SaveCounts Counts() const override {
    std::lock_guard<std::mutex> lock(countsMutex_);
    return counts_;
  }
  void Hold() override { gate_.Hold(); }
  void Release() override { gate_.Release(); }
  void Wait() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  mutable std::mutex countsMutex_;
  SaveCounts counts_;
  exporting::ExportFormat format_;
  exporting::ExportProgress progress_;
  PauseGate gate_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SaveRunner> MakeExportRunner(const std::string& format) {
  // A format name that does not parse falls back to Maildir.
  return std::make_unique<ExportRunner>(exporting::ParseExportFormat(format).value_or(exporting::ExportFormat::Maildir));
}

std::unique_ptr<SaveRunner> MakeSaveRunner() { return MakeSaveRunner(DefaultEngineOptions()); }

std::unique_ptr<SaveRunner> MakeSaveRunner(EngineOptions options) {
  return std::make_unique<RealSaveRunner>(std::move(options));
}

}  // namespace kestrova::gui
