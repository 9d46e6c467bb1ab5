// The save button's runner over the real save run.
#include <atomic>
#include <mutex>
#include <thread>

#include "saving/save_run.h"
#include "saving/writer_setup.h"
#include "desktop/save_hooks.h"

namespace kestrova::gui {

namespace {

class RealSaveRunner : public SaveRunner {
 public:
  explicit RealSaveRunner(EngineOptions options) : options_(std::move(options)) {}
  ~RealSaveRunner() override { Wait(); }

  void Start(SaveRequest request, AnalysisContext& context, SaveEvents events) override {
    Wait();
    running_ = true;
    thread_ = std::thread([this, request = std::move(request), &context, events = std::move(events)] {
      struct Relay : kestrova::SaveObserver {
        const SaveEvents* events;
        void ShowMessage(const std::string& text) override {
          if (events->message) events->message(text);
        }
      } relay;
      relay.events = &events;
      kestrova::SaveRun run(options_, context.flags, status_, relay, request.log);
      run.SetGate(&gate_);
      kestrova::SaveRequest r;
      r.sourcePath = EffectiveSourcePath(request.choice);
      r.alternativePath = request.choice.alternative;
      r.sourceFileName = request.sourceFileName;
      r.selectedFolders = request.selectedFolders;
      // The search screen's destination, when one was chosen there and the file did not come from it.
      r.destination = (request.choice.route == 1 || request.searchDestination.empty())
                          ? request.destination
                          : request.searchDestination;
      r.analysisCounters = &context.counters;
      r.analysisStopped = context.flags.stopAnalysis.load() != 0;
      r.scanOptions = context.scanOptions;
      const kestrova::SaveOutcome outcome = run.Run(r);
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
  void Hold() override { gate_.Hold(); }
  void Release() override { gate_.Release(); }
  void Wait() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  EngineOptions options_;
  kestrova::SaveStatus status_;
  PauseGate gate_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SaveRunner> MakeSaveRunner() { return MakeSaveRunner(DefaultEngineOptions()); }

std::unique_ptr<SaveRunner> MakeSaveRunner(EngineOptions options) {
  return std::make_unique<RealSaveRunner>(std::move(options));
}

}  // namespace kestrova::gui
