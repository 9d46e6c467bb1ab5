/*
 * Imitates a save without writing any file: a worker thread steps through the chosen folders,
 * waits a set time for each and adds up the item counts the analysis found. The gate holds it
 * between folders, and a mutex guards the texts that Status copies out. At the end it logs the
 * summary, drops the running flag and raises the finished event on the worker thread, in that
 * order. Wait must join one run before Start begins another.
 */
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "shell/save_hooks.h"

namespace kestrova::gui {

std::string TargetFileName(const std::string& sourceFileName) {
  std::string name = sourceFileName;
  // Each ".pst" becomes "-", wherever it stands: "a.pst.pst" gives "a--" before the time stamp is
  // added.
  for (std::size_t at = name.find(".pst"); at != std::string::npos; at = name.find(".pst", at + 1))
    name.replace(at, 4, "-");
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d-%d-%d %d-%d-%d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                t.tm_min, t.tm_sec);
  return name + stamp + ".pst";
}

namespace {

class StubSaveRunner : public SaveRunner {
 public:
  explicit StubSaveRunner(int delay) : delay_(delay) {}
  // Joins first, since the thread uses this object and destroying a joinable std::thread ends the
  // program.
  ~StubSaveRunner() override { Wait(); }

  void Start(SaveRequest request, AnalysisContext& context, SaveEvents events) override {
    running_ = true;
    // The request and events move into the thread, but the context is only referenced and must
    // outlive the run.
    thread_ = std::thread([this, request = std::move(request), &context, events = std::move(events)] {
      Run(request, context, events);
    });
  }
  SaveStatus Status() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  bool Running() const override { return running_; }
  void Hold() override { gate_.Hold(); }
  void Release() override { gate_.Release(); }
  void Wait() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Set(std::string SaveStatus::*field, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.*field = std::move(value);
  }

  void Run(const SaveRequest& request, AnalysisContext& ctx, const SaveEvents& events) {
    ctx.flags.stopSaving = 0;
    ctx.flags.savingPhase = 1;
    std::string folder = request.destination;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    Set(&SaveStatus::target, folder + TargetFileName(request.sourceFileName));
    int saved = 0;
    for (const std::string& path : request.selectedFolders) {
      // Passed before the stop check, so a stop chosen while held takes effect on release, before
      // another folder is counted.
      gate_.Pass();
      if (ctx.flags.stopSaving.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
      Set(&SaveStatus::folder, path);
      {
        std::lock_guard<std::mutex> lock(ctx.lists.mutex);
        for (const MailFolderEntry& e : ctx.lists.mailFolders)
          if (e.path == path) saved += e.itemCount;
      }
      Set(&SaveStatus::count, std::to_string(saved));
    }
    const bool aborted = ctx.flags.stopSaving.load() != 0;
    if (request.log)
      request.log(AnalysisRun::SummaryBlock(ctx.counters) + "\r\n" +
                  (aborted ? "Saving aborted" : "Saving completed successfully"));
    running_ = false;
    events.finished(aborted ? SaveOutcome::Aborted : SaveOutcome::Completed);
  }

  const int delay_;
  mutable std::mutex mutex_;
  SaveStatus status_;
  PauseGate gate_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SaveRunner> MakeStubSaveRunner(int millisecondsPerFolder) {
  return std::make_unique<StubSaveRunner>(millisecondsPerFolder);
}

}  // namespace kestrova::gui
