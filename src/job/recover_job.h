// One recovery, whichever front end shows it: the analysis of a source, the
// folders chosen from what it found (by node id), and the save into a new PST
// file or the export into the files mail programs open; with the outcome and
// a report of what came through. `kestrova recover`, `kestrova export` and
// the desktop program each only show what the job does.
//
// The analysis and the save share the job's context (the recovery screen's,
// for the desktop program), so that a save after the analysis works from what
// the analysis found: its plan of folders, where it was stopped, its deep scan.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/analysis_run.h"
#include "export/sink.h"
#include "saving/save_run.h"

namespace kestrova {

// Which folders go: every folder (the top ticked), or these nodes and the
// folders these names name (RecoveryPlan::Names: a tree path, a path with
// "/", a node id).
struct FolderChoice {
  bool everything = true;
  std::vector<std::uint32_t> nodes;
  std::vector<std::string> names;
};

// A folder the user named that the analysis did not find.
struct UnknownFolder {
  std::string name;
  std::vector<std::string> closest;  // the paths of the folders with the closest names
};

// A save of the chosen folders into a new PST file.
struct SaveOrder {
  FolderChoice folders;
  std::filesystem::path destination;  // the folder that gets the "Repair" folder's files
  // The target's own name, chosen by the user (empty: named after the source
  // with the time stamp). Never replaces a file.
  std::filesystem::path targetFile;
  // The analysis's indexes are released before the save (unless it reuses them).
  bool releaseAnalysis = false;
  // The save reads the source with the indexes the analysis loaded rather
  // than loading them again; for a front end that uses the analysis's source
  // for nothing else meanwhile.
  bool reuseAnalysis = false;
};

// What a save or an export carried of what the analysis found in the chosen
// folders: every item counted there is written or failed, or was not reached
// (the run was stopped, or the target failed before it).
struct FolderOutcome {
  std::uint32_t node = 0;
  std::string path;              // "Personal Folders\...\"
  std::int32_t counted = 0;      // items the analysis met directly in it
  std::int32_t written = 0;
  std::int32_t failed = 0;
  std::int32_t withLosses = 0;   // written, but without some of what the file held of them
  std::int32_t unreadable = 0;   // named in the folder, but with no data to read (not among `counted`)
  bool renamed = false;          // shown and written under another name than its own
  bool flattened = false;        // deeper than the levels kept: placed under the deepest one
  bool fromScan = false;
  bool recoveredItems = false;   // below "Recovered Items": the folder it belonged to is lost
  std::int32_t found() const { return counted + unreadable; }
  std::int32_t notReached() const { return std::max(0, counted - written - failed); }
};

// An item that did not come through whole, or came only through the deep
// scan: what it is, where it was, what happened to it and why.
enum class ItemFate { Saved, SavedWithLosses, NotWritten, NotRead, NotReached };
struct ItemOutcome {
  std::uint32_t node = 0;
  std::uint32_t folder = 0;
  std::string kind;   // "mail", "appointment", ...; empty when nothing of it was read
  std::string title;  // its subject, else its display name
  ItemFate fate = ItemFate::Saved;
  bool fromScan = false;
  ItemLosses losses;
  std::vector<std::string> why;
};

// The recovery report: per folder and per item what came through.
struct JobReport {
  std::vector<FolderOutcome> folders;  // the chosen ones, in the walk's order
  std::vector<ItemOutcome> items;      // those with something to say, in the walk's order
  std::int32_t counted = 0, written = 0, failed = 0, withLosses = 0, unreadable = 0;
  ItemLosses losses;                   // of the items written, and of the folders' own values
  std::int64_t foldersWithLosses = 0;  // folders written without some of their own values
  std::string notReachedWhy;           // why items were not reached, when some were
  // Items the analysis counted that the save neither wrote nor failed: the
  // save was stopped, or the two walks did not meet the same items.
  std::int32_t unaccounted() const { return counted - written - failed; }
  std::int32_t notReached() const {
    std::int32_t n = 0;
    for (const FolderOutcome& f : folders) n += f.notReached();
    return n;
  }
  std::int32_t found() const { return counted + unreadable; }
  // Everything found was saved with all the file held of it.
  bool whole() const {
    return failed == 0 && withLosses == 0 && unreadable == 0 && foldersWithLosses == 0 && notReached() == 0;
  }
};

// The names the report uses (docs/cli.md, "The recovery report").
const char* RouteName(ItemRoute route);
const char* FateName(ItemFate fate);
const char* SaveOutcomeName(SaveOutcome outcome);
// What became of one item the save met, for the report; none when it came
// through whole and the index named it.
std::optional<ItemOutcome> OutcomeOf(const SavedItem& item, bool inRecoveredItems);
// One line that says what came through: "Saved 61 of 71 items; 10 could not
// be read".
std::string SummaryLine(const JobReport& report);

class RecoverJob {
 public:
  // The job runs over `context` (the screen's own, or one of the caller's),
  // writes the activity log through `log`, and makes the writers of a save
  // with `engine`.
  RecoverJob(AnalysisContext& context, LogWriter log, EngineOptions engine);

  // The analysis (synchronously, on the calling thread), reported to `observer`.
  AnalysisOutcome Analyze(const SourceChoice& choice, AnalysisObserver& observer);
  AnalysisOutcome analysisOutcome() const { return analyzed_; }
  bool analysisStopped() const { return context_.stoppedBefore != 0 || context_.flags.stopAnalysis.load() != 0; }

  // Folders named as the user names them (see RecoveryPlan::Resolve), as node
  // ids; the names the analysis found no folder for go to `unknown`.
  std::vector<std::uint32_t> ResolveFolders(const std::vector<std::string>& names,
                                            std::vector<UnknownFolder>& unknown) const;

  // The save of the chosen folders into a new PST file, reported to
  // `observer` and `status`; `gate` holds it between nodes (the Stop question).
  // The items the analysis's source names in the chosen folders without data
  // are reported from it; with `order.releaseAnalysis` its indexes are
  // released before the save reads the file anew.
  SaveOutcome Save(const SaveOrder& order, SaveObserver& observer, SaveStatus& status, const PauseGate* gate = nullptr);
  // The save run of the last save, for its figures.
  const SaveRun* saveRun() const { return save_.get(); }
  // The complete targets of the last save (the first under the name the
  // order chose), and what went wrong when it failed.
  const std::vector<std::string>& targets() const { return targets_; }
  const std::string& failure() const { return failure_; }

  // The export of the chosen folders in one pass over the source (no
  // analysis before it): the indexes are loaded (the deep scan when they are
  // damaged, or asked for) into the job's context, then the walk reads and
  // renders the items on reading threads (`render` makes an item's output
  // from its source item; none: it could not be rendered) and hands them to
  // the sink `makeSink` makes once the source could be read, folder by folder.
  enum class SourceState { Read, CannotOpen, NoStore, NoTopFolder };
  struct ExportFigures {
    SourceState source = SourceState::Read;
    std::int64_t items = 0;          // handed to the sink
    std::int64_t unreadable = 0;     // met in a chosen folder, but not read or not rendered
    ItemLosses losses;
    std::int64_t itemsWithLosses = 0;
    std::vector<std::string> unknown;  // names of the choice that named no folder
  };
  using Render = std::function<std::optional<exporting::RenderedItem>(const pstwriter::ItemContent&)>;
  struct ExportOrder {
    FolderChoice folders;
    // Whose stop-saving flag ends the walk at its next node (the job's own
    // when none), and the gate it passes before each node.
    ControlFlags* flags = nullptr;
    const PauseGate* gate = nullptr;
    unsigned readingThreads = DefaultReadingThreads();
    // Told of each chosen folder the walk enters and of each item handed over.
    std::function<void(const std::string& folderPath, std::int64_t items)> progress;
  };
  ExportFigures ExportSource(const SourceChoice& choice, const ExportOrder& order,
                             const std::function<exporting::ExportSink&()>& makeSink, const Render& render);

  // The paths of the folders whose names are closest to `name`.
  std::vector<std::string> Closest(const std::string& name) const;

  // What the last save or export carried of what the analysis counted.
  const JobReport& report() const { return report_; }

  AnalysisContext& context() { return context_; }

 private:
  // The node ids a choice stands for (every folder of the plan, or those named).
  std::vector<std::uint32_t> Chosen(const FolderChoice& folders) const;
  void Tally(const std::vector<std::uint32_t>& chosen,
             const std::function<std::pair<std::int32_t, std::int32_t>(std::uint32_t)>& outcomeOf,
             std::vector<ItemOutcome> items, const std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& unreadable);

  AnalysisContext& context_;
  LogWriter log_;
  EngineOptions engine_;
  AnalysisOutcome analyzed_ = AnalysisOutcome::Completed;
  std::unique_ptr<SaveRun> save_;
  std::vector<std::string> targets_;
  std::string failure_;
  JobReport report_;
};

}  // namespace kestrova
