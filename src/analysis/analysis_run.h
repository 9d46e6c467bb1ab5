// The analysis run: one pass over the source file from the message store
// down through every folder and item below the top folder. It fills the
// per-kind lists and the twelve counters and reports what a screen shows
// through an observer; it knows nothing of widgets.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "analysis/analysis_state.h"
#include "analysis/folder_tree.h"
#include "analysis/hierarchy_walk.h"
#include "reader/pst.h"

namespace kestrova {

// Messages of the run, as the user sees them.
inline constexpr const char* kMsgSourceInUse = "Selected Source File in use.";
inline constexpr const char* kMsgCannotReadInformation = "Cannot Read PST File Information";
inline constexpr const char* kMsgAbortedByUser = "Analysis process aborted by user";
inline constexpr const char* kMsgHighlyCorrupted = "Unable to parse file. File is Highly Corrupted";
inline constexpr const char* kMsgCannotSearch = "Cannot Search Personal Folder";
inline constexpr const char* kStopQuestion = "Do you want to stop Analysis Process ?";

// The files chosen on the first screen and on the search screen.
struct SourceChoice {
  std::string primary;      // chosen on the first screen
  std::string alternative;  // picked on the search screen
  int route = 0;            // 1 once the search screen has been used
};
// The primary path; the alternative one when the search route was taken, or
// when the primary path is empty or names no existing file.
std::string EffectiveSourcePath(const SourceChoice& choice);

// Holds the worker at its next node while paused. Holds nest: a Stop
// question during a pause leaves the run paused.
class PauseGate {
 public:
  void Hold();
  void Release();
  bool Held() const;
  // Blocks while the gate is held.
  void Pass() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int holds_ = 0;
};

enum class PreviewPage { Progress, Completed, Abort };

enum class AnalysisOutcome {
  Completed,                 // walked to the end (the completion page)
  Aborted,                   // stopped by the user (the abort page)
  HighlyCorrupted,           // no store record: completion with all counters 0
  SourceInUse,               // the file could not be opened: the program ends
  CannotReadInformation,     // the index load failed: the run ends without completion
  CannotSearchPersonalFolder // no top folder: the run ends without completion
};

// The state of the recovery screen's buttons and menu commands that a run sets.
struct ScreenControls {
  bool saveEnabled = false;
  bool saveShown = true;        // the Save button is shown (and the "Save" command enabled)
  bool pauseEnabled = true;
  bool stopEnabled = true;
  bool progressVisible = true;
  bool backEnabled = false;
  bool selectDirectoryEnabled = true;  // the "Select Directory" command
  bool logCommandsEnabled = false;     // "View Log", "Clear Log", "Change Path"
};

// What a screen (or the command line) shows of a run. Called on the run's
// thread: a screen applies the updates on its own thread.
class AnalysisObserver {
 public:
  virtual ~AnalysisObserver() = default;
  virtual void SourcePathShown(const std::string& path) {}
  virtual void CounterChanged(Counter counter, std::int32_t value) {}
  virtual void ProgressRange(std::int32_t maximum) {}
  virtual void Progress(std::int32_t position) {}
  // A folder to add to the tree (its parent was added before it).
  virtual void FolderAdded(const FolderAddition& folder) {}
  virtual void ShowPage(PreviewPage page) {}
  // While the run walks, and once it has completed.
  virtual void ControlsChanged(const ScreenControls& controls) {}
  virtual void ShowMessage(const std::string& text) {}
  // After the completion steps (Completed, Aborted, HighlyCorrupted: enable
  // saving, disable Pause and Stop, hide the progress bar...) or an early end.
  virtual void Finished(AnalysisOutcome outcome) {}
};

// Screen-wide state of one visit of the recovery screen, shared with the
// save run and the item list.
struct AnalysisContext {
  PstSource source;
  DeepScanOptions scanOptions;  // when to run the deep scan, and whether deleted items come back
  ControlFlags flags;
  PauseGate gate;
  CategoryCounters counters;
  AnalysisLists lists;
  std::string effectivePath;
  std::string currentFolderClass;
  std::int32_t progressPosition = 0;
  // The node the walk stopped before when it was stopped (0: it walked to
  // the end): a save after a stopped analysis ends there too.
  std::uint32_t stoppedBefore = 0;
  // The items the walk met directly in each folder, by the folder's path.
  std::map<std::string, std::int32_t> ItemsByFolder() const;
  // Folders and items the walk met that only the deep scan gave back.
  std::int32_t foldersFromScan = 0;
  std::int32_t itemsFromScan = 0;
};

// True for a node the deep scan gave back: found by it, placed by it, or
// inside a folder it made.
bool CameFromScan(const NodeEntry& node);

// The activity-log entry of a run whose indexes the deep scan rebuilt.
std::string DeepScanLogEntry(const DeepScanReport& scan, std::int32_t folders, std::int32_t items);

using LogWriter = std::function<void(std::string_view)>;

class AnalysisRun {
 public:
  AnalysisRun(AnalysisContext& context, AnalysisObserver& observer, LogWriter log)
      : ctx_(context), observer_(observer), log_(std::move(log)) {}

  // Runs synchronously on the calling thread.
  AnalysisOutcome Run(const SourceChoice& choice);
  // Threads that read the items ahead of the walk (0: the walk reads each
  // item itself); what the run reports, and in which order, is the same.
  void SetReadingThreads(unsigned threads) { readingThreads_ = threads; }

  // The summary block written to the activity log at the end.
  static std::string SummaryBlock(const CategoryCounters& counters);

 private:
  class Walker;
  void Count(Counter counter);
  void AddFolder(const NodeEntry& node, const ItemRecord& record, const PlannedFolder& folder);
  void RouteMessage(const NodeEntry& node, ItemRecord& record, const PlannedFolder& folder);
  AnalysisOutcome Complete(AnalysisOutcome outcome);

  AnalysisContext& ctx_;
  AnalysisObserver& observer_;
  LogWriter log_;
  std::size_t foldersAdded_ = 0;
  unsigned readingThreads_ = DefaultReadingThreads();
};

// Starts a run on a worker thread of its own.
std::thread StartAnalysis(AnalysisContext& context, AnalysisObserver& observer, LogWriter log, SourceChoice choice);

}  // namespace kestrova
