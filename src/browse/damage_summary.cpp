/*
 * Works out what a recovery could not bring back in full and puts it into sentences.
 * SummaryOfAnalysis goes through the folders that FoldersOf copies out under the list lock and
 * fills a DamageSummary. AddSaveCounts puts in the figures of a save run, and DamageText and
 * LossText turn the structure into text. ListDamagedItems goes further and reads the messages
 * themselves, so its cost grows with the items and it reports progress.
 */
#include "browse/damage_summary.h"

#include <map>

#include "items/read_item.h"

#include "browse/folder_items.h"
#include "reader/text.h"
#include "saving/item_source.h"

namespace kestrova {

namespace {

// The singular is used for exactly 1, so 0 gives "0 items" and 1 gives "1 item". The verb can be
// part of the noun, as in "item was" and "items were".
std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Takes the first Unicode subject (0x0037) and returns at once, even if it is empty. A display
// name (0x3001) met before it is used when the item has no such subject property.
std::string SubjectOf(const pstwriter::ItemContent& content) {
  std::string display;
  for (const auto& p : content.properties) {
    if (p.named || p.type != 0x001F) continue;
    if (p.id == 0x0037) {
      std::string subject = Utf16ToUtf8(p.value);
      // Without the marker of a subject prefix (U+0001 and its length).
      return subject.size() >= 2 && subject[0] == '\x01' ? subject.substr(2) : subject;
    }
    if (p.id == 0x3001) display = Utf16ToUtf8(p.value);
  }
  return display;
}

}  // namespace

// The counterpart of FolderItemNodes, which takes the same children when they do have a record.
// Together they cover a folder's normal messages without overlap. An unknown folder gives an empty
// list.
std::vector<std::uint32_t> UnreadableItems(const PstSource& source, std::uint32_t folderNodeId) {
  std::vector<std::uint32_t> nodes;
  const NodeEntry* folder = FindNode(source, folderNodeId);
  if (!folder) return nodes;
  // The low five bits of a node id are its type, and 0x04 is a normal message: 0x200024 & 0x1F is
  // 0x04. Subfolders and associated contents have other types and are passed over.
  for (const NodeEntry* child = folder->firstChild; child; child = child->nextSibling)
    if ((child->id & 0x1F) == 0x04 && !HasRecord(source, *child)) nodes.push_back(child->id);
  return nodes;
}

// The folders the analysis met below the top, with their paths.
std::vector<std::pair<std::string, std::uint32_t>> FoldersOf(const AnalysisContext& context) {
  std::vector<std::pair<std::string, std::uint32_t>> folders;
  // The paths are copied while the lock is held, so that callers can go through the result without
  // it.
  std::lock_guard<std::mutex> lock(context.lists.mutex);
  for (const PlannedFolder& f : context.lists.plan.folders())
    if (f.depth > 0) folders.emplace_back(context.lists.plan.PathOf(f.node), f.node);
  return folders;
}

DamageSummary SummaryOfAnalysis(const AnalysisContext& context) {
  DamageSummary summary;
  summary.deepScanRan = context.source.scan.ran;
  summary.foldersFromScan = context.foldersFromScan;
  summary.itemsFromScan = context.itemsFromScan;
  // FoldersOf has released the mutex by the time the loop body runs. That matters because the body
  // locks it again and a std::mutex must not be locked twice by one thread.
  for (const auto& [path, node] : FoldersOf(context)) {
    // A match at position 0 means "starts with". The prefix ends in a backslash, so a sibling
    // named "Recovered Items 2" is not counted.
    if (path.rfind(kRecoveredItemsPath, 0) == 0) {
      std::lock_guard<std::mutex> lock(context.lists.mutex);
      if (const PlannedFolder* f = context.lists.plan.Find(node)) summary.itemsInRecoveredItems += f->items;
    }
    // Done without the list lock, since it walks the source's node tree and not the plan.
    summary.itemsUnreadable += static_cast<std::int32_t>(UnreadableItems(context.source, node).size());
  }
  return summary;
}

// Replaces the save figures instead of adding to them, so a second save does not pile up on the
// first. Setting `saved` is what lets DamageText mention save losses.
void AddSaveCounts(DamageSummary& summary, std::int32_t itemsNotWritten, const ItemLosses& losses,
                   std::int64_t itemsWithLosses) {
  summary.saved = true;
  summary.itemsNotWritten = itemsNotWritten;
  summary.valuesNotRead = losses.values;
  summary.attachmentsNotRead = losses.attachments;
  summary.itemsWithLosses = itemsWithLosses;
}

std::string DamageText(const DamageSummary& s) {
  std::string text;
  // The two branches word the recovered items differently: after a deep scan they are a clause of
  // its sentence, otherwise they form a sentence of their own.
  if (s.deepScanRan) {
    text = "The file's index is damaged, so the whole file was searched";
    if (s.FromScan())
      text += ": " + Count(s.foldersFromScan, "folder", "folders") + " and " + Count(s.itemsFromScan, "item", "items") +
              " came back only through that search";
    if (s.itemsInRecoveredItems > 0)
      text += "; " + Count(s.itemsInRecoveredItems, "item was", "items were") +
              " placed in \"Recovered Items\" because the folder they belonged to is lost";
    text += ".";
  } else if (s.itemsInRecoveredItems > 0) {
    text = Count(s.itemsInRecoveredItems, "item was", "items were") + " placed in \"Recovered Items\".";
  }
  if (s.itemsUnreadable > 0) {
    if (!text.empty()) text += " ";
    text += Count(s.itemsUnreadable, "item", "items") + " in the file could not be read at all: " +
            (s.itemsUnreadable == 1 ? "its data is" : "their data is") + " missing.";
  }
  if (s.saved && s.SaveLosses()) {
    if (!text.empty()) text += " ";
    text += LossText(s);
  }
  return text;
}

// Losses() tests the same counts as the four branches below, so `parts` holds at least one clause
// once the first line is passed.
std::string LossText(const DamageSummary& s) {
  if (!s.Losses()) return {};
  std::vector<std::string> parts;
  if (s.valuesNotRead > 0)
    parts.push_back(Count(s.valuesNotRead, "value", "values") + " of " +
                    Count(s.itemsWithLosses, "item or folder", "items and folders") + " could not be read (" +
                    (s.itemsWithLosses == 1 ? "it was" : "they were") + " saved without them)");
  if (s.attachmentsNotRead > 0)
    parts.push_back(Count(s.attachmentsNotRead, "attachment was", "attachments were") + " saved without its contents");
  if (s.itemsNotWritten > 0) parts.push_back(Count(s.itemsNotWritten, "item", "items") + " could not be written");
  if (s.itemsUnreadable > 0)
    parts.push_back(Count(s.itemsUnreadable, "item", "items") + " in the file could not be read at all");
  std::string text = "Not everything could be saved: ";
  // Two parts are joined as "a, and b" and three as "a, b, and c". The last part is tested by i +
  // 1, which cannot wrap as size() - 1 could.
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : i + 1 == parts.size() ? ", and " : ", ") + parts[i];
  return text + ".";
}

std::vector<DamagedItem> ListDamagedItems(const PstSource& source, const AnalysisContext& context,
                                          const std::function<bool(std::size_t, std::size_t)>& progress) {
  // `work` keeps pointers to the paths in this vector, so it must outlive `work` and must not
  // change after the pointers are taken.
  const std::vector<std::pair<std::string, std::uint32_t>> folders = FoldersOf(context);
  std::vector<std::pair<const std::string*, std::vector<std::uint32_t>>> work;
  std::size_t total = 0;
  for (const auto& [path, node] : folders) {
    work.emplace_back(&path, FolderItemNodes(source, node));
    total += work.back().second.size();
  }
  std::vector<DamagedItem> damaged;
  // Items without a record come first in the result. They need no read, so they are not part of
  // `total`.
  for (const auto& [path, node] : folders)
    for (std::uint32_t id : UnreadableItems(source, node))
      damaged.push_back({id, path, {}, "its data is missing from the file"});
  SourceItemReader reader(source);
  std::size_t done = 0;
  for (const auto& [path, nodes] : work) {
    const bool recovered = path->rfind(kRecoveredItemsPath, 0) == 0;
    for (std::uint32_t id : nodes) {
      // Called before the item is read, so `done` starts at 0. A false answer returns the list as
      // far as it got, without the closing call at the end.
      if (progress && !progress(done, total)) return damaged;
      ++done;
      const NodeEntry* node = FindNode(source, id);
      if (!node) continue;
      std::vector<std::string> what;
      if (CameFromScan(*node)) what.push_back(recovered ? "found by the search of the whole file; its folder is lost"
                                                        : "found by the search of the whole file");
      DamagedItem item;
      item.nodeId = id;
      item.folder = *path;
      if (auto content = reader.ReadMessage(*node)) {
        item.item = SubjectOf(*content);
        // Taken straight after ReadMessage, before the reader goes on to another item.
        const ItemLosses& lost = reader.lastLosses();
        if (lost.values > 0) what.push_back(Count(lost.values, "value", "values") + " could not be read");
        if (lost.attachments > 0)
          what.push_back(Count(lost.attachments, "attachment's contents", "attachments' contents") + " could not be read");
      } else {
        what.push_back("its properties could not be read");
      }
      // An item that was indexed normally and read without loss has no entry in the list.
      if (what.empty()) continue;
      for (const std::string& w : what) item.what += (item.what.empty() ? "" : "; ") + w;
      damaged.push_back(std::move(item));
    }
  }
  // `done` was raised for skipped nodes too, so this call reports done == total. Its answer is not
  // needed any more.
  if (progress) progress(done, total);
  return damaged;
}

}  // namespace kestrova
