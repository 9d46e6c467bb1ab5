// The save run as the screens see it. The Save button fills a SaveRequest and
// starts a SaveRunner; the saving status dialog reads its status texts every
// 2 seconds, holds it for the Stop question and learns the outcome. Events
// come on the run's own thread: the screens move them to theirs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis_run.h"
#include "saving/item_source.h"
#include "saving/save_engine.h"

namespace kestrova::gui {

struct SaveRequest {
  SourceChoice choice;               // the save run opens the file again
  std::string sourceFileName;        // names the target file
  std::string destination;           // the chosen folder with "Repair" appended
  std::string searchDestination;     // the search screen's destination folder (may be empty)
  std::vector<std::string> selectedFolders;  // "Personal Folders\...\" paths of the ticked folders
  std::vector<std::uint32_t> selectedNodes;  // the same folders by their source node ids: what the save goes by
  LogWriter log;                     // the activity log
};

// The texts the status dialog shows; copies taken under the runner's lock.
struct SaveStatus {
  std::string folder;  // the folder being saved ("Personal Folders\...")
  std::string count;   // the counter changed last, in decimal
  std::string target;  // full path of the target file
};

enum class SaveOutcome {
  Completed,   // the completion dialog says "Saving Completed Sucessfully"
  Aborted,     // stopped from the status dialog: "Saving aborted"
  EndedEarly,  // source unreadable, no store, no top folder, no writer: a message was shown
  Failed,      // the target could not be written: a message with the cause, the path and the items
               // written was shown; no completion dialog
};

// What the run wrote and what it could not, once it has ended.
struct SaveCounts {
  std::int32_t written = 0;
  std::int32_t failed = 0;             // items that could not be written
  ItemLosses losses;                   // what the items written could not carry
  std::int64_t itemsWithLosses = 0;    // items and folders written without some of their values
  // A save into a PST file: one line on what came through ("Saved 3 of 4
  // items; 1 could not be read"), and the recovery report as a JSON document
  // in the schema of `kestrova recover --report`.
  std::string summary;
  std::string report;
};

struct SaveEvents {
  // A message box text (caption: the application title).
  std::function<void(const std::string&)> message;
  // Once, at the end of the run.
  std::function<void(SaveOutcome)> finished;
};

class SaveRunner {
 public:
  virtual ~SaveRunner() = default;
  // Starts the run on a thread of its own. `context` is the recovery screen's
  // state (flags, counters, lists); it outlives the runner. The run clears
  // stop-saving at its start and ends at its next node once it is set.
  virtual void Start(SaveRequest request, AnalysisContext& context, SaveEvents events) = 0;
  virtual SaveStatus Status() const = 0;
  virtual bool Running() const = 0;
  // After the run (before, all zero).
  virtual SaveCounts Counts() const { return {}; }
  // Holds the run at its next node (the Stop question) and lets it go again.
  virtual void Hold() = 0;
  virtual void Release() = 0;
  // Waits for the thread to end.
  virtual void Wait() = 0;
};

// The real save run: the writers found beside the program.
std::unique_ptr<SaveRunner> MakeSaveRunner();
// The real save run with writers of the caller's choosing (another registry,
// other libraries).
std::unique_ptr<SaveRunner> MakeSaveRunner(EngineOptions options);
// The export of the ticked folders as files Linux mail programs open
// (`format`: "maildir", "mbox" or "eml") into a folder in the destination.
std::unique_ptr<SaveRunner> MakeExportRunner(const std::string& format);

}  // namespace kestrova::gui
