// What a recovery could not give back as the file once held it, in the form
// the screens show: how many folders and items only the deep scan gave back,
// how many it placed in "Recovered Items", and, after a save, how many values
// could not be read and how many items could not be written; and, on demand,
// the list of those items. Filled today from the analysis, the save run's
// counts and a read of the items; a recovery report can fill the same
// structure (the screens only read it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/analysis_run.h"
#include "saving/item_source.h"

namespace kestrova {

inline constexpr const char* kRecoveredItemsPath = "Personal Folders\\Recovered Items\\";

struct DamagedItem {
  std::uint32_t nodeId = 0;
  std::string folder;  // the folder's path as the tree shows it
  std::string item;    // its subject or name
  std::string what;    // what happened to it
};

struct DamageSummary {
  bool deepScanRan = false;
  std::int32_t foldersFromScan = 0;
  std::int32_t itemsFromScan = 0;
  std::int32_t itemsInRecoveredItems = 0;  // items below "Recovered Items"
  // Items the file names in a folder of the analysis whose data is not in
  // it (not a block of them could be found): nothing of them comes back.
  std::int32_t itemsUnreadable = 0;
  // After a save.
  bool saved = false;
  std::int64_t valuesNotRead = 0;
  std::int64_t attachmentsNotRead = 0;  // attachments saved without their contents
  std::int64_t itemsWithLosses = 0;  // items and folders written without some of their values
  std::int32_t itemsNotWritten = 0;

  bool FromScan() const { return deepScanRan && (foldersFromScan > 0 || itemsFromScan > 0); }
  bool SaveLosses() const { return valuesNotRead > 0 || attachmentsNotRead > 0 || itemsNotWritten > 0; }
  bool Losses() const { return SaveLosses() || itemsUnreadable > 0; }
  bool AnythingToShow() const { return deepScanRan || itemsInRecoveredItems > 0 || Losses(); }
};

// The message nodes a folder holds that have no record to read.
std::vector<std::uint32_t> UnreadableItems(const PstSource& source, std::uint32_t folderNodeId);

// From what the analysis met; reads the node tree of the source (after the
// analysis has ended).
DamageSummary SummaryOfAnalysis(const AnalysisContext& context);
void AddSaveCounts(DamageSummary& summary, std::int32_t itemsNotWritten, const ItemLosses& losses,
                   std::int64_t itemsWithLosses);

// The line the recovery screen shows; empty when there is nothing to say.
std::string DamageText(const DamageSummary& summary);
// What the completion dialog adds; empty when nothing was lost.
std::string LossText(const DamageSummary& summary);

// The items that did not come back as the file held them, read from the
// source: those only the deep scan gave back (and where it placed them),
// those with values that cannot be read, and those with no data at all. Reads every item of the folders the
// analysis met; `progress(done, total)` is called as it goes and ends the
// read when it returns false.
std::vector<DamagedItem> ListDamagedItems(const PstSource& source, const AnalysisContext& context,
                                          const std::function<bool(std::size_t, std::size_t)>& progress = {});

}  // namespace kestrova
