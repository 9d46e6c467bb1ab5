// An export of a source file, as the command line and the desktop program run
// it: one pass that reads the source as the analysis does (the index load,
// the deep scan when the indexes are damaged or it is asked for) and hands
// every item of the chosen folders, made into its output form on the reading
// threads, to a file exporter.
//
// The walk is the recovery job's (job/recover_job.h): folders known by their
// node, chosen by node or by name as the walk meets them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis_run.h"
#include "export/exporter.h"
#include "reader/pst.h"
#include "saving/item_source.h"
#include "job/recover_job.h"

namespace kestrova::exporting {

inline constexpr const char* kExportCompleted = "Export completed successfully";
inline constexpr const char* kExportAborted = "Export aborted";
inline constexpr const char* kExportFailed = "Export failed";

struct ExportRequest {
  std::string source;
  // The folders: by name (a tree path "Personal Folders\...", the same with
  // "/" and without the top folder, a node id) and by node id; neither: every folder.
  std::vector<std::string> folders;
  std::vector<std::uint32_t> nodes;
  ExportFormat format = ExportFormat::Maildir;
  std::filesystem::path output;  // the export's folder is made in it
  DeepScanOptions scan;
  unsigned readingThreads = DefaultReadingThreads();
  // Passed before each node (held while a Stop question is shown); none: no gate.
  const PauseGate* gate = nullptr;
};

// What a status display shows while the run goes on, copied out under a lock.
class ExportProgress {
 public:
  struct Snapshot {
    std::string folder;     // the folder being exported ("Personal Folders\...")
    std::int64_t items = 0; // items exported so far
    std::string target;     // the export's folder
  };
  Snapshot Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return s_;
  }
  void Set(const std::function<void(Snapshot&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(s_);
  }

 private:
  mutable std::mutex mutex_;
  Snapshot s_;
};

struct ExportResult {
  // completed, aborted, source-in-use, cannot-open-source, highly-corrupted,
  // cannot-search-personal-folder, target-failed
  std::string outcome;
  std::vector<std::string> messages;  // what the user is told of an early end
  std::string failure;                // target-failed: the cause and the path
  std::filesystem::path root;         // the export's folder (when made)
  bool made = false;
  ExportCounts counts;
  ItemLosses losses;  // what the reader could not read
  std::int64_t itemsWithLosses = 0;
  std::int64_t unreadable = 0;  // items nothing could be read of
  DeepScanReport scan;
  std::int32_t foldersFromScan = 0, itemsFromScan = 0;
  std::vector<UnknownFolder> unknownFolders;  // names of the request that named no folder, with the closest
  std::vector<std::string> exportedFolders;  // the paths of the folders chosen
  JobReport report;  // per folder and per item what came through
};

// Runs on the calling thread. `flags.stopSaving` ends the walk at its next
// node (what was written stays, each file whole); `log` gets the activity-log
// entries.
ExportResult RunExport(const ExportRequest& request, ControlFlags& flags, ExportProgress& progress,
                       const std::function<void(std::string_view)>& log);

// The summary block of the activity log.
std::string ExportSummaryBlock(const ExportCounts& counts);

}  // namespace kestrova::exporting
