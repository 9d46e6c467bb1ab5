/*
 * Exports the chosen folders of a mail store into a fresh target and reports the outcome, counts
 * and losses. RunExport opens the source, loads its indexes, finds the top folder and lets an
 * ExportWalk drive a FileExporter. The walk turns nodes into nested BeginFolder, Item and
 * EndFolder calls, with open_ as the stack of folders begun and not yet ended. Prepare may read
 * items ahead on other threads, so the set of passed-over folders sits behind a mutex, while the
 * sink is driven from Run, Folder and Message.
 */
#include "export/export_run.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "analysis/analysis_run.h"
#include "analysis/hierarchy_walk.h"
#include "items/read_item.h"
#include "platform/open_problem.h"

namespace kestrova::exporting {

namespace {

// An item read and made into its output on a reading thread.
struct PreparedItem : PreparedNode {
  std::optional<RenderedItem> item;  // none: the item could not be read
  ItemLosses losses;  // what the reader could not read of it
  std::size_t size() const override { return item ? item->bytes.size() : 0; }
};

class ExportWalk : public HierarchyWalk {
 public:
  ExportWalk(const PstSource& source, ExportSink& sink, const std::vector<std::string>& selected,
             const ControlFlags& flags, ExportProgress& progress, const PauseGate* gate)
      : sink_(sink), selected_(selected), flags_(flags), progress_(progress), gate_(gate), items_(source) {}

  void Run(const PstSource& source, const NodeEntry& top, const ItemRecord& topRecord) {
    // The top folder does not pass through Folder(), as Walk starts at its first child, so it is
    // tested, begun and pushed here. Its empty levels make the paths below start at its children.
    const bool chosen = Selected(kPersonalFolders);
    if (!chosen) PassOver(top.id);
    sink_.BeginFolder({top.id, {}, topRecord.classText.value_or(""), chosen});
    open_.push_back({top.id, {}});
    Walk(source, top.firstChild);
    while (!open_.empty()) Close();
    sink_.Finish();
    // Message publishes the count at every sixteenth item; for 35 items it last showed 32, and
    // this brings it to 35.
    progress_.Set([&](ExportProgress::Snapshot& p) { p.items = items_read_; });
  }

  std::int64_t items() const { return items_read_; }
  std::int32_t foldersFromScan() const { return foldersFromScan_; }
  std::int32_t itemsFromScan() const { return itemsFromScan_; }
  std::int64_t unreadable() const { return unreadable_; }
  const ItemLosses& losses() const { return losses_; }
  std::int64_t itemsWithLosses() const { return itemsWithLosses_; }

 protected:
  bool StopBeforeNode() override {
    // The gate comes before the flag, so a stop requested while the walk waits there takes effect
    // before the next node.
    if (gate_) gate_->Pass();
    return flags_.stopSaving.load() != 0;
  }

  std::unique_ptr<PreparedNode> Prepare(const PstSource&, const NodeEntry& node, const ItemRecord&) const override {
    {
      // The lock covers the lookup alone, so threads can render side by side. A folder marked too
      // late costs a needless read and no more, as Message tests the selection again.
      std::lock_guard<std::mutex> lock(passedOverMutex_);
      if (node.parent && passedOver_.count(node.parent->id)) return nullptr;
    }
    return Render(node);
  }

  void Folder(const NodeEntry& node, ItemRecord& record) override {
    // With the stack at top, A, B and a node under A, B is closed first. A parent that is not on
    // the stack closes all but the top folder.
    CloseUpTo(node.parent ? node.parent->id : 0);
    if (CameFromScan(node)) ++foldersFromScan_;
    const bool chosen = Selected(currentFolderPath());
    // The folder is still begun, marked as not chosen, so that the sink sees the full nesting for
    // a chosen subfolder.
    if (!chosen) PassOver(node.id);
    std::vector<std::string> levels = open_.empty() ? std::vector<std::string>{} : open_.back().levels;
    levels.push_back(record.displayName.value_or(""));
    sink_.BeginFolder({node.id, levels, record.classText.value_or(""), chosen});
    open_.push_back({node.id, std::move(levels)});
    if (chosen) progress_.Set([&](ExportProgress::Snapshot& p) { p.folder = currentFolderPath(); });
  }

  void Message(const NodeEntry& node, ItemRecord&) override {
    CloseUpTo(node.parent ? node.parent->id : 0);
    if (!Selected(currentFolderPath())) return;
    if (CameFromScan(node)) ++itemsFromScan_;
    std::unique_ptr<PreparedItem> ready(dynamic_cast<PreparedItem*>(prepared().release()));
    if (!ready) ready = Render(node);
    if (ready->losses.any()) {
      losses_ += ready->losses;
      ++itemsWithLosses_;
    }
    if (!ready->item) {
      ++unreadable_;
      return;
    }
    sink_.Item(std::move(*ready->item));
    ++items_read_;
    if (items_read_ % 16 == 0) progress_.Set([&](ExportProgress::Snapshot& p) { p.items = items_read_; });
  }

 private:
  // A folder begun in the sink and not yet ended; levels are the names from below the top folder
  // down to it, such as Inbox, Work.
  struct Open {
    std::uint32_t id;
    std::vector<std::string> levels;
  };

  std::unique_ptr<PreparedItem> Render(const NodeEntry& node) const {
    auto out = std::make_unique<PreparedItem>();
    // A copy per call keeps lastLosses() tied to this item when several threads render at once.
    SourceItemReader reader(items_);
    if (auto content = reader.ReadMessage(node)) {
      out->item = RenderItem(*content);
      out->losses = reader.lastLosses();
    }
    return out;
  }

  bool Selected(const std::string& path) const {
    // Paths must match whole, so choosing a folder does not choose its subfolders; an empty list
    // chooses all.
    return selected_.empty() || std::find(selected_.begin(), selected_.end(), path) != selected_.end();
  }
  void PassOver(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(passedOverMutex_);
    passedOver_.insert(id);
  }
  // Folders the walk has left are closed: the open one is the node's parent.
  void CloseUpTo(std::uint32_t parent) {
    while (open_.size() > 1 && open_.back().id != parent) Close();
  }
  void Close() {
    sink_.EndFolder();
    open_.pop_back();
  }

  ExportSink& sink_;
  const std::vector<std::string>& selected_;
  const ControlFlags& flags_;
  ExportProgress& progress_;
  const PauseGate* gate_;
  // Never read through: each read is made by a copy of its own.
  const SourceItemReader items_;
  std::vector<Open> open_;
  mutable std::mutex passedOverMutex_;
  std::unordered_set<std::uint32_t> passedOver_;
  std::int64_t items_read_ = 0, unreadable_ = 0, itemsWithLosses_ = 0;
  ItemLosses losses_;
  std::int32_t foldersFromScan_ = 0, itemsFromScan_ = 0;
};

}  // namespace

std::string ExportSummaryBlock(const ExportCounts& c) {
  auto line = [](const char* label, std::int64_t value) { return std::string(label) + std::to_string(value) + "\r\n"; };
  return line("Folders    ", c.folders) + line("Mails    ", c.mails) + line("Contacts    ", c.contacts) +
         line("Distribution Lists    ", c.distributionLists) + line("Appointments    ", c.appointments) +
         line("Tasks    ", c.tasks) + line("Journal    ", c.journal) + line("Notes    ", c.notes) +
         line("Not carried    ", c.lost) + line("Unreadable items    ", c.failed);
}


ExportResult RunExport(const ExportRequest& request, ControlFlags& flags, ExportProgress& progress,
                       const std::function<void(std::string_view)>& log) {
  ExportResult r;
  std::vector<std::string> selected;
  for (std::string f : request.folders) {
    if (f.empty() || f.back() != '\\') f += '\\';
    selected.push_back(f);
  }
  flags.stopSaving = 0;
  PstSource source;
  source.flags = &flags;
  // Declared before walk, which holds a reference to it, so the walk is destroyed first.
  std::optional<FileExporter> exporter;
  std::unique_ptr<ExportWalk> walk;
  r.root = FreshExportRoot(request.output, std::filesystem::path(request.source).filename().string());
  if (OpenSource(source, request.source) != 0) {
    const platform::OpenDiagnosis why = platform::DiagnoseOpen(request.source);
    r.messages.push_back(platform::OpenProblemMessage(why));
    // An open that failed though the diagnosis finds nothing wrong is reported as in use too.
    r.outcome = why.problem == platform::OpenProblem::kInUse || why.problem == platform::OpenProblem::kNone
                    ? "source-in-use"
                    : "cannot-open-source";
    return r;
  }
  log("\r\n");
  log(std::string("Step3: Exporting to ") + ExportFormatName(request.format));
  LoadIndexesOrScan(source, request.scan);
  LoadNamedPropertyMap(source);
  std::unique_ptr<ItemRecord> store = ReadItem(source, source.firstTopNode);
  const NodeEntry* top = store && store->store ? FindIpmSubtree(source, store.get()) : nullptr;
  std::unique_ptr<ItemRecord> topRecord = top ? ReadItem(source, top) : nullptr;
  if (!store || !store->store) {
    r.messages.push_back(kMsgHighlyCorrupted);
    r.outcome = "highly-corrupted";
  } else if (!top || !topRecord) {
    r.messages.push_back(kMsgCannotSearch);
    r.outcome = "cannot-search-personal-folder";
  } else {
    try {
      // If this throws ExportError, made stays false and no summary is logged. An ExportError
      // later, in the walk, still leaves the counts and losses so far to be collected below.
      exporter.emplace(request.format, r.root);
      r.made = true;
      progress.Set([&](ExportProgress::Snapshot& s) { s.target = r.root.string(); });
      walk = std::make_unique<ExportWalk>(source, *exporter, selected, flags, progress, request.gate);
      walk->SetReadingThreads(request.readingThreads);
      walk->Run(source, *top, *topRecord);
    } catch (const ExportError& e) {
      r.failure = e.what();
    }
  }
  r.scan = source.scan;
  if (exporter) r.counts = exporter->counts();
  if (walk) {
    r.losses = walk->losses();
    r.itemsWithLosses = walk->itemsWithLosses();
    r.unreadable = walk->unreadable();
    r.foldersFromScan = walk->foldersFromScan();
    r.itemsFromScan = walk->itemsFromScan();
  }
  // Adds two separate stages: items the reader could not read and those the exporter counted as
  // failed, so 2 and 1 give 3.
  r.unreadable += r.counts.failed;
  DiscardSources(source);
  // A target failure outranks a stop; an outcome set earlier, such as highly-corrupted, is kept.
  if (r.outcome.empty())
    r.outcome = !r.failure.empty() ? "target-failed" : flags.stopSaving.load() != 0 ? "aborted" : "completed";
  if (r.scan.ran) log(DeepScanLogEntry(r.scan, r.foldersFromScan, r.itemsFromScan));
  if (r.losses.values > 0)
    log(std::to_string(r.losses.values) + " damaged values of " + std::to_string(r.itemsWithLosses) +
        " items could not be read; they were exported without them");
  if (r.made) {
    std::string entry = ExportSummaryBlock(r.counts) + "\r\n";
    entry += r.outcome == "completed" ? kExportCompleted
             : r.outcome == "aborted" ? kExportAborted
                                      : std::string(kExportFailed) + ": " + r.failure;
    log(entry);
  }
  return r;
}

}  // namespace kestrova::exporting
