// The save run: opens the source again, walks the folder hierarchy as the
// analysis does and writes every item of a selected folder into a new PST
// file through the saving engine. It reports through an observer and keeps
// its status texts for a status display, handed over under a lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/analysis_run.h"
#include "analysis/analysis_state.h"
#include "saving/item_source.h"
#include "saving/save_engine.h"

namespace kestrova {

inline constexpr const char* kMsgCannotReadPst = "Can Not Read PST File";
inline constexpr const char* kMsgFileAnalysisFailed = "File Analysis Failed";
inline constexpr const char* kMsgRootFolderNotFound = "Root Folder Not Found";
inline constexpr const char* kSavingCompleted = "Saving completed successfully";
inline constexpr const char* kSavingAborted = "Saving aborted";
inline constexpr const char* kSavingFailed = "Saving failed";
// Why a save fails when its source changed while it was read.
inline constexpr const char* kSourceChanged = "the source changed during the save";

struct SaveRequest {
  std::string sourcePath;        // the effective source path of the analysis
  std::string alternativePath;   // taken when the source path names no file
  std::string sourceFileName;    // names the target file
  // The chosen folders, by their source node ids (the folder tree's and the
  // analysis's), or by their paths ("Personal Folders\...\"): a folder is
  // saved when either names it.
  std::vector<std::uint32_t> selectedNodes;
  std::vector<std::string> selectedFolders;
  std::filesystem::path destination;  // the "...Repair" directory
  // A stopped analysis: the node it stopped before, where the save ends too
  // (0: the analysis walked to the end).
  std::uint32_t stopBefore = 0;
  // The deep scan, as the analysis ran it (the same tree comes out).
  DeepScanOptions scanOptions;
  // The source as a completed analysis of the same file loaded it (its
  // indexes, after the deep scan, and its named-property map): opened again
  // (ReopenSource) and read as it is rather than loaded again; null, or a
  // file that changed since: the save loads the file itself. Nothing else
  // may use it while the save runs.
  PstSource* loaded = nullptr;
};

enum class SaveOutcome {
  Completed,
  Aborted,            // stopped by the user
  CannotReadSource,   // "Can Not Read PST File"
  FileAnalysisFailed, // no store record
  RootFolderNotFound,
  SetupFailed,        // the target could not be created
  WriterNotConfigured,// a writer cannot be created: the program ends
  TargetFailed        // the target could not be made or written, or the source changed: the run stopped there
};

// Texts a status display shows, copied out under a lock.
class SaveStatus {
 public:
  struct Snapshot {
    std::string folderText;  // the folder being saved
    std::string countText;   // the counter changed last
    std::string targetPath;
  };
  Snapshot Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  void SetFolder(const std::string& t) { Set(&Snapshot::folderText, t); }
  void SetCount(const std::string& t) { Set(&Snapshot::countText, t); }
  void SetTarget(const std::string& t) { Set(&Snapshot::targetPath, t); }

 private:
  void Set(std::string Snapshot::*field, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.*field = text;
  }
  mutable std::mutex mutex_;
  Snapshot texts_;
};

// What became of one item the save met in a chosen folder.
struct SavedItem {
  std::uint32_t node = 0;
  std::uint32_t folder = 0;  // the node of the folder it was written in
  ItemRoute route = ItemRoute::Mail;
  std::string title;         // its subject, else its display name
  bool written = false;
  bool fromScan = false;     // only the deep scan gave it back
  bool sourceRead = false;   // its source item was read (else it holds only what its record gave)
  ItemLosses losses;         // what its source item could not carry over
  std::string failure;       // why it was not written, as the writer said
};

class SaveObserver {
 public:
  virtual ~SaveObserver() = default;
  virtual void ShowMessage(const std::string& text) {}
  virtual void CounterChanged(Counter counter, std::int32_t value) {}
  // After each item of a chosen folder (not a folder's associated messages).
  virtual void ItemSaved(const SavedItem& item) {}
  // After the summary was logged (Completed, Aborted) or at an early end.
  virtual void Finished(SaveOutcome outcome) {}
};

class SaveRun {
 public:
  SaveRun(EngineOptions engine, ControlFlags& flags, SaveStatus& status, SaveObserver& observer,
          std::function<void(std::string_view)> log)
      : engineOptions_(std::move(engine)), flags_(flags), status_(status), observer_(observer), log_(std::move(log)) {}

  // Runs synchronously on the calling thread.
  SaveOutcome Run(const SaveRequest& request);
  // A gate the walk passes before each node (held while a Stop question is shown).
  void SetGate(const PauseGate* gate) { gate_ = gate; }
  // Threads that read and decode items ahead of the writer (0: the writer's
  // own thread reads each item); the items are written in the source's
  // order either way.
  void SetReadingThreads(unsigned threads) { readingThreads_ = threads; }

  const CategoryCounters& counters() const { return counters_; }
  // Items written (and attempted) of every kind, for reports.
  std::int32_t written() const { return written_; }
  std::int32_t failed() const { return failed_; }
  // The chosen folders' associated messages (rules, views, settings).
  std::int32_t associatedWritten() const { return associatedWritten_; }
  std::int32_t associatedFailed() const { return associatedFailed_; }
  // Values of the source that could not be read (the items were written
  // without them), and how many items and folders had such values.
  std::int64_t lostValues() const { return losses_.values; }
  std::int64_t itemsWithLosses() const { return itemsWithLosses_; }
  // Everything the items written could not carry over.
  const ItemLosses& losses() const { return losses_; }
  const std::string& targetPath() const { return targetPath_; }
  // The folders the save met (the same plan the analysis made), with the
  // items it met in each.
  const RecoveryPlan& plan() const { return plan_; }
  // The items the save wrote and could not write, by the node of their folder.
  struct FolderTally {
    std::int32_t written = 0;
    std::int32_t failed = 0;
  };
  const std::unordered_map<std::uint32_t, FolderTally>& tallies() const { return tallies_; }
  // The targets begun, and those of them that are complete files.
  std::vector<std::string> targetPaths() const { return targetPaths_; }
  const std::vector<std::string>& completedTargets() const { return completed_; }
  // TargetFailed: what went wrong, with the path and what is left of the file.
  const std::string& failure() const { return failure_; }

 private:
  class Walker;
  void Count(Counter counter);
  SaveOutcome End(SaveOutcome outcome, const char* message);
  // A failed save (failure_ says why): logged and reported as TargetFailed.
  SaveOutcome Failed();

  EngineOptions engineOptions_;
  ControlFlags& flags_;
  SaveStatus& status_;
  SaveObserver& observer_;
  std::function<void(std::string_view)> log_;
  CategoryCounters counters_;
  std::int32_t written_ = 0;
  std::int32_t failed_ = 0;
  std::int32_t associatedWritten_ = 0;
  std::int32_t associatedFailed_ = 0;
  ItemLosses losses_;
  std::int64_t itemsWithLosses_ = 0;
  std::string targetPath_;
  std::vector<std::string> targetPaths_;
  std::vector<std::string> completed_;
  std::string failure_;
  RecoveryPlan plan_;
  std::unordered_map<std::uint32_t, FolderTally> tallies_;
  const PauseGate* gate_ = nullptr;
  unsigned readingThreads_ = DefaultReadingThreads();
};

}  // namespace kestrova
