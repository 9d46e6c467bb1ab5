#include "job/recover_job.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "browse/damage_summary.h"
#include "browse/folder_items.h"
#include "analysis/hierarchy_walk.h"
#include "items/read_item.h"
#include "saving/item_source.h"

namespace kestrova {

// The context stays the caller's and must outlive the job; RunExport reads its figures from it
// after the walk.
RecoverJob::RecoverJob(AnalysisContext& context, LogWriter log, EngineOptions engine)
    : context_(context), log_(std::move(log)), engine_(std::move(engine)) {}

AnalysisOutcome RecoverJob::Analyze(const SourceChoice& choice, AnalysisObserver& observer) {
  // Kept because Save may reuse the loaded source only after an analysis that completed.
  analyzed_ = AnalysisRun(context_, observer, log_).Run(choice);
  return analyzed_;
}

std::vector<std::uint32_t> RecoverJob::ResolveFolders(const std::vector<std::string>& names,
                                                      std::vector<UnknownFolder>& unknown) const {
  std::vector<std::uint32_t> nodes;
  std::lock_guard<std::mutex> lock(context_.lists.mutex);
  const RecoveryPlan& plan = context_.lists.plan;
  for (const std::string& name : names) {
    // A name gives one node at most, in the order asked; one that resolves to none is returned
    // with the closest names instead.
    if (const PlannedFolder* folder = plan.Resolve(name)) nodes.push_back(folder->node);
    else unknown.push_back({name, plan.Closest(name)});
  }
  return nodes;
}

std::vector<std::uint32_t> RecoverJob::Chosen(const FolderChoice& folders) const {
  // Node ids are taken as given and come first. A folder chosen both by id and by name is then
  // listed twice, which the set in Tally and the maps in Save make up for.
  std::vector<std::uint32_t> chosen = folders.nodes;
  std::lock_guard<std::mutex> lock(context_.lists.mutex);
  for (const PlannedFolder& f : context_.lists.plan.folders()) {
    bool named = folders.everything;
    for (const std::string& name : folders.names) named = named || context_.lists.plan.Names(f.node, name);
    if (named) chosen.push_back(f.node);
  }
  return chosen;
}

// Rebuilds the report in the order of the plan. outcomeOf gives a folder's written and failed
// counts and is called with lists.mutex held, so it must not take that lock.
void RecoverJob::Tally(const std::vector<std::uint32_t>& chosen,
                       const std::function<std::pair<std::int32_t, std::int32_t>(std::uint32_t)>& outcomeOf,
                       std::vector<ItemOutcome> items,
                       const std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& unreadable) {
  // Everything is cleared here, so callers set the losses after this call.
  report_ = {};
  std::lock_guard<std::mutex> lock(context_.lists.mutex);
  const RecoveryPlan& plan = context_.lists.plan;
  // As a set, repeated ids count once; ids the plan does not hold drop out.
  const std::unordered_set<std::uint32_t> wanted(chosen.begin(), chosen.end());
  std::unordered_map<std::uint32_t, std::size_t> index;
  for (const PlannedFolder& f : plan.folders()) {
    if (!wanted.count(f.node)) continue;
    FolderOutcome out;
    out.node = f.node;
    out.path = plan.PathOf(f.node);
    out.counted = f.items;
    std::tie(out.written, out.failed) = outcomeOf(f.node);
    out.renamed = f.renamed;
    out.flattened = f.flattened;
    out.fromScan = f.fromScan;
    out.recoveredItems = out.path.rfind(kRecoveredItemsPath, 0) == 0;
    // Items without data get their outcome here, beside those the run itself told of.
    if (auto u = unreadable.find(f.node); u != unreadable.end()) {
      out.unreadable = static_cast<std::int32_t>(u->second.size());
      for (std::uint32_t node : u->second) {
        ItemOutcome item;
        item.node = node;
        item.folder = f.node;
        item.fate = ItemFate::NotRead;
        item.why.push_back("its data is missing from the file");
        items.push_back(std::move(item));
      }
    }
    report_.counted += out.counted;
    report_.written += out.written;
    report_.failed += out.failed;
    report_.unreadable += out.unreadable;
    index.emplace(f.node, report_.folders.size());
    report_.folders.push_back(std::move(out));
  }
  for (const ItemOutcome& item : items) {
    // The total counts an item even when its folder is not in the report.
    if (item.fate != ItemFate::SavedWithLosses) continue;
    ++report_.withLosses;
    if (auto at = index.find(item.folder); at != index.end()) ++report_.folders[at->second].withLosses;
  }
  report_.items = std::move(items);
}

namespace {

// What the analysis's source names in each chosen folder without data to read.
std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> UnreadableIn(const PstSource& source,
                                                                           const std::vector<std::uint32_t>& folders) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> out;
  if (source.nodes.empty()) return out;
  for (std::uint32_t folder : folders)
    if (std::vector<std::uint32_t> nodes = UnreadableItems(source, folder); !nodes.empty())
      out.emplace(folder, std::move(nodes));
  return out;
}

bool InRecoveredItems(const AnalysisContext& context, std::uint32_t folder) {
  // Takes the lock itself, so a caller must not hold it: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(context.lists.mutex);
  return context.lists.plan.PathOf(folder).rfind(kRecoveredItemsPath, 0) == 0;
}

// Passes the save's reports on, and keeps what the report says of its items.
class ItemsTold : public SaveObserver {
 public:
  ItemsTold(SaveObserver& next, const AnalysisContext& context) : next_(next), context_(context) {}
  void ShowMessage(const std::string& text) override { next_.ShowMessage(text); }
  void CounterChanged(Counter counter, std::int32_t value) override { next_.CounterChanged(counter, value); }
  void Finished(SaveOutcome outcome) override { next_.Finished(outcome); }
  void ItemSaved(const SavedItem& item) override {
    next_.ItemSaved(item);
    if (item.losses.any()) ++withLosses;
    seen.push_back(item.node);
    // OutcomeOf may give nothing for an item; seen still has it, so Save does not take it for one
    // that was left behind.
    if (auto told = OutcomeOf(item, InRecoveredItems(context_, item.folder))) items.push_back(std::move(*told));
  }
  std::vector<ItemOutcome> items;
  std::vector<std::uint32_t> seen;  // every item told of
  std::int64_t withLosses = 0;  // items whose source item lost something (the save counts folders too)

 private:
  SaveObserver& next_;
  const AnalysisContext& context_;
};

// Moves a complete target to the name the user chose, never over a file.
std::string MoveTarget(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Returns an empty string on success and the path with the reason otherwise; an existing file at
  // the target makes the rename fail.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // A file system that cannot rename so: a second name, then the first one goes.
  if (errno != EINVAL && errno != ENOSYS) return to.string() + ": " + std::strerror(errno);
  // link fails too when the name is taken, so nothing is replaced, and the file has at least one
  // name throughout.
  if (::link(from.c_str(), to.c_str()) != 0) return to.string() + ": " + std::strerror(errno);
  ::unlink(from.c_str());
  return {};
}

}  // namespace

SaveOutcome RecoverJob::Save(const SaveOrder& order, SaveObserver& observer, SaveStatus& status, const PauseGate* gate) {
  const std::vector<std::uint32_t> chosen = Chosen(order.folders);
  // This and the item lists below are read from the source now, because it may be discarded before
  // the save runs.
  const auto unreadable = UnreadableIn(context_.source, chosen);
  // The items of each chosen folder, to name those a stopped save did not reach.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> itemNodes;
  if (!context_.source.nodes.empty())
    for (std::uint32_t folder : chosen) itemNodes.emplace(folder, FolderItemNodes(context_.source, folder));
  const bool reuse = order.reuseAnalysis && analyzed_ == AnalysisOutcome::Completed;
  // The source is let go only when the save will not use it; otherwise request.loaded points at
  // it.
  if (order.releaseAnalysis && !reuse) DiscardSources(context_.source);
  SaveRequest request;
  request.sourcePath = context_.effectivePath;
  request.sourceFileName = std::filesystem::path(context_.effectivePath).filename().string();
  request.selectedNodes = chosen;
  request.destination = order.destination;
  // A target of the user's own name is made beside where it goes, then moved there.
  if (!order.targetFile.empty()) {
    request.destination = order.targetFile.parent_path();
    // A bare file name such as out.pst has no parent path; the current directory takes its place.
    if (request.destination.empty()) request.destination = ".";
  }
  request.stopBefore = context_.stoppedBefore;
  request.scanOptions = context_.scanOptions;
  // The indexes the analysis loaded serve the save too.
  if (reuse) request.loaded = &context_.source;
  ItemsTold told(observer, context_);
  save_ = std::make_unique<SaveRun>(engine_, context_.flags, status, told, log_);
  save_->SetGate(gate);
  SaveOutcome outcome = save_->Run(request);
  targets_ = save_->completedTargets();
  failure_ = save_->failure();
  // A stopped save can have completed targets as well, so they are treated alike; the first target
  // alone takes the user's name.
  if (!order.targetFile.empty() && !targets_.empty() &&
      (outcome == SaveOutcome::Completed || outcome == SaveOutcome::Aborted)) {
    if (std::string problem = MoveTarget(targets_.front(), order.targetFile); problem.empty()) {
      targets_.front() = order.targetFile.string();
    } else {
      failure_ = problem + "; what was saved is in " + targets_.front();
      outcome = SaveOutcome::TargetFailed;
    }
  }
  Tally(
      chosen,
      [&](std::uint32_t node) {
        auto it = save_->tallies().find(node);
        // A folder the save did not come to has no tally and counts as zero written and zero
        // failed.
        return it == save_->tallies().end() ? std::pair<std::int32_t, std::int32_t>{0, 0}
                                            : std::pair<std::int32_t, std::int32_t>{it->second.written, it->second.failed};
      },
      std::move(told.items), unreadable);
  report_.losses = save_->losses();
  // The save's figure covers folders and items, so 7 there with 5 items told leaves 2 folders; max
  // keeps the result from going below zero.
  report_.foldersWithLosses = std::max<std::int64_t>(0, save_->itemsWithLosses() - told.withLosses);
  if (report_.notReached() > 0) {
    // The first reason that fits is taken, so a failed target is named even when the analysis was
    // stopped as well.
    report_.notReachedWhy = outcome == SaveOutcome::TargetFailed ? "the target could not be written any further"
                            : context_.stoppedBefore != 0        ? "the analysis was stopped before them"
                            : outcome == SaveOutcome::Aborted    ? "the save was stopped before them"
                                                                 : "the save did not meet them where the analysis did";
    // Sorted for the binary search below; told's items were moved into Tally, but its list of
    // nodes is still whole.
    std::sort(told.seen.begin(), told.seen.end());
    for (const FolderOutcome& f : report_.folders) {
      // No more items are named than the folder's count leaves open: with 3 not reached, the first
      // three nodes the save did not tell of are listed.
      std::int32_t left = f.notReached();
      for (std::uint32_t node : itemNodes[f.node]) {
        if (left == 0) break;
        if (std::binary_search(told.seen.begin(), told.seen.end(), node)) continue;
        ItemOutcome item;
        item.node = node;
        item.folder = f.node;
        item.fate = ItemFate::NotReached;
        item.why.push_back(report_.notReachedWhy);
        report_.items.push_back(std::move(item));
        --left;
      }
    }
  }
  // The log says what came through, beside the run's own word on how it ended.
  if (outcome == SaveOutcome::Completed || outcome == SaveOutcome::Aborted) log_(SummaryLine(report_));
  return outcome;
}

std::vector<std::string> RecoverJob::Closest(const std::string& name) const {
  std::lock_guard<std::mutex> lock(context_.lists.mutex);
  return context_.lists.plan.Closest(name);
}

namespace {

// An item read and rendered on a reading thread.
struct RenderedNode : PreparedNode {
  std::optional<exporting::RenderedItem> item;  // none: it could not be read
  ItemLosses losses;
  std::size_t size() const override { return item ? item->bytes.size() : 0; }
};

// The walk of an export: every folder opened in the sink as the plan nests
// them (chosen or not: the sink makes a folder only when it is chosen or
// something goes in), the items of the chosen ones rendered ahead on the
// reading threads. Folders are chosen as the walk meets them.
class ExportWalk : public HierarchyWalk {
 public:
  // The choice, the render function and the progress callback are kept by reference and must
  // outlive the walk.
  ExportWalk(const PstSource& source, exporting::ExportSink& sink, const RecoverJob::ExportOrder& order,
             const RecoverJob::Render& render, AnalysisContext& context, ControlFlags& flags,
             RecoverJob::ExportFigures& figures)
      : items_(source), sink_(sink), choice_(order.folders), nodes_(choice_.nodes.begin(), choice_.nodes.end()),
        render_(render), context_(context), flags_(flags), gate_(order.gate), progress_(order.progress),
        figures_(figures) {}

  std::int32_t ItemsIn(std::uint32_t node) const {
    auto it = handed_.find(node);
    return it == handed_.end() ? 0 : it->second;
  }
  std::int32_t FailedIn(std::uint32_t node) const {
    auto it = failed_.find(node);
    return it == failed_.end() ? 0 : it->second;
  }
  // What the report says of the items handed over or not.
  std::vector<ItemOutcome> TakeItems() { return std::move(itemsTold_); }
  // The names of the choice that named no folder the walk met.
  std::vector<std::string> Unmatched() const {
    std::vector<std::string> out;
    for (const std::string& name : choice_.names)
      if (!matched_.count(name)) out.push_back(name);
    return out;
  }

  void Run(const PstSource& source, const NodeEntry& top) {
    Walk(source, &top, context_.lists.plan);
    while (!open_.empty()) Close();
    // Finish comes after the last Close, so each BeginFolder has had its EndFolder.
    sink_.Finish();
  }

 protected:
  bool StopBeforeNode(const NodeEntry&) override {
    // The gate comes first, so a stop decided while the walk is held takes effect at this very
    // node.
    if (gate_) gate_->Pass();
    return flags_.stopSaving.load() != 0;
  }

  bool MayPrepare(const NodeEntry& node) const override {
    std::lock_guard<std::mutex> lock(chosenMutex_);
    return !node.parent || chosen_.count(node.parent->id);
  }

  std::unique_ptr<PreparedNode> Prepare(const PstSource&, const NodeEntry& node, const ItemRecord&,
                                        StoredNode* stored) const override {
    {
      std::lock_guard<std::mutex> lock(chosenMutex_);
      if (node.parent && !chosen_.count(node.parent->id)) return nullptr;
    }
    return RenderNode(node, stored);
  }

  void Folder(const NodeEntry& node, ItemRecord&, PlannedFolder* folder) override {
    if (!folder) return;
    if (CameFromScan(node)) ++context_.foldersFromScan;
    // The plan's top folder is opened ahead of the first folder or message that comes.
    if (open_.empty()) Open(*context_.lists.plan.top());
    Open(*folder);
  }

  void Message(const NodeEntry& node, ItemRecord& record, PlannedFolder& folder) override {
    if (open_.empty()) Open(*context_.lists.plan.top());
    if (!IsChosen(folder.node)) return;
    if (CameFromScan(node)) ++context_.itemsFromScan;
    // Back in a folder still open: what was opened inside it closes.
    if (std::find(open_.begin(), open_.end(), folder.node) != open_.end()) {
      while (open_.back() != folder.node) Close();
    } else {
      Open(folder);  // one the plan placed elsewhere (below the deepest level kept)
    }
    // Takes over what Prepare made; when that is nothing, the item is rendered here on the walk's
    // own thread.
    std::unique_ptr<RenderedNode> ready(dynamic_cast<RenderedNode*>(prepared().release()));
    if (!ready) ready = RenderNode(node);
    if (ready->losses.any()) {
      figures_.losses += ready->losses;
      ++figures_.itemsWithLosses;
    }
    // Put in the form the save uses for its items, so OutcomeOf judges an exported item by the
    // same rules.
    SavedItem seen;
    seen.node = node.id;
    seen.folder = folder.node;
    seen.route = Classify(record, &folder).route;
    seen.title = record.mail && record.mail->subject ? record.mail->subject->text : record.displayName.value_or("");
    seen.written = seen.sourceRead = ready->item.has_value();
    seen.fromScan = CameFromScan(node);
    seen.losses = ready->losses;
    if (!seen.written) seen.failure = "it could not be read or made into its format";
    if (auto told = OutcomeOf(seen, InRecoveredItems(context_, folder.node))) itemsTold_.push_back(std::move(*told));
    if (!ready->item) {
      ++figures_.unreadable;
      ++failed_[folder.node];
      return;
    }
    sink_.Item(std::move(*ready->item));
    // Counted after the sink took the item, so one whose writing throws is not reported as handed
    // over.
    ++handed_[folder.node];
    ++figures_.items;
    if (progress_) progress_(shownPath_, figures_.items);
  }

 private:
  std::unique_ptr<RenderedNode> RenderNode(const NodeEntry& node, StoredNode* stored = nullptr) const {
    auto out = std::make_unique<RenderedNode>();
    SourceItemReader reader(items_);
    if (auto content = reader.ReadMessage(node, stored)) {
      out->item = render_(*content);
      out->losses = reader.lastLosses();
    }
    return out;
  }
  bool IsChosen(std::uint32_t node) const {
    std::lock_guard<std::mutex> lock(chosenMutex_);
    return chosen_.count(node) != 0;
  }
  // Opens a folder inside its parent in the plan, closing what lies between;
  // whether it is chosen is settled here, once.
  void Open(const PlannedFolder& folder) {
    const RecoveryPlan& plan = context_.lists.plan;
    if (&folder != plan.top())
      while (!open_.empty() && open_.back() != folder.parent) Close();
    bool chosen = choice_.everything || nodes_.count(folder.node);
    for (const std::string& name : choice_.names)
      if (plan.Names(folder.node, name)) {
        chosen = true;
        matched_.insert(name);
      }
    if (chosen) {
      std::lock_guard<std::mutex> lock(chosenMutex_);
      chosen_.insert(folder.node);
    }
    exporting::ExportFolder f;
    f.nodeId = folder.node;
    for (std::string_view level : plan.LevelsOf(folder.node)) f.levels.emplace_back(level);
    f.containerClass = folder.folderClass;
    f.chosen = chosen;
    sink_.BeginFolder(f);
    open_.push_back(folder.node);
    if (chosen && progress_) progress_(shownPath_ = plan.PathOf(folder.node), figures_.items);
  }
  void Close() {
    sink_.EndFolder();
    open_.pop_back();
  }

  const SourceItemReader items_;  // never read through: each read is made by a copy of its own
  exporting::ExportSink& sink_;
  const FolderChoice& choice_;
  const std::unordered_set<std::uint32_t> nodes_;
  const RecoverJob::Render& render_;
  AnalysisContext& context_;
  ControlFlags& flags_;
  const PauseGate* gate_;
  const std::function<void(const std::string&, std::int64_t)>& progress_;
  RecoverJob::ExportFigures& figures_;
  std::string shownPath_;  // the chosen folder entered last
  std::vector<std::uint32_t> open_;
  // Guards chosen_ alone; the walk's other collections are not touched by Prepare.
  mutable std::mutex chosenMutex_;
  std::unordered_set<std::uint32_t> chosen_;
  std::unordered_set<std::string> matched_;
  std::unordered_map<std::uint32_t, std::int32_t> handed_, failed_;
  std::vector<ItemOutcome> itemsTold_;
};

}  // namespace

RecoverJob::ExportFigures RecoverJob::ExportSource(const SourceChoice& choice, const ExportOrder& order,
                                                   const std::function<exporting::ExportSink&()>& makeSink,
                                                   const Render& render) {
  ExportFigures figures;
  ControlFlags& flags = order.flags ? *order.flags : context_.flags;
  // A stop left over from before is cleared; from here on the flag ends the walk at its next node.
  flags.stopSaving = 0;
  context_.foldersFromScan = context_.itemsFromScan = 0;
  // The walk builds its plan anew, so folders of an earlier run must not remain.
  context_.lists.Clear();
  context_.effectivePath = EffectiveSourcePath(choice);
  PstSource& source = context_.source;
  source.flags = &flags;
  if (OpenSource(source, context_.effectivePath) != 0) {
    figures.source = SourceState::CannotOpen;
    return figures;
  }
  // The indexes come first, since the reads below look nodes and blocks up in them.
  LoadIndexesOrScan(source, context_.scanOptions);
  LoadNamedPropertyMap(source);
  // A missing first node gives a null store, which ends as NoStore like a record without a store
  // part.
  std::unique_ptr<ItemRecord> store = ReadItem(source, source.firstTopNode);
  const NodeEntry* top = store && store->store ? FindIpmSubtree(source, store.get()) : nullptr;
  if (!store || !store->store) {
    figures.source = SourceState::NoStore;
  } else if (!top || !HasRecord(source, *top)) {
    figures.source = SourceState::NoTopFolder;
  } else {
    // makeSink is called here and nowhere earlier, so a source without store or top folder gets no
    // exporter.
    ExportWalk walk(source, makeSink(), order, render, context_, flags, figures);
    walk.SetReadingThreads(order.readingThreads);
    walk.SetPlanLock(&context_.lists.mutex);
    walk.Run(source, *top);
    figures.unknown = walk.Unmatched();
    // Asked after the walk, when the plan holds the folders it met.
    const std::vector<std::uint32_t> chosen = Chosen(order.folders);
    Tally(
        chosen, [&](std::uint32_t node) { return std::pair{walk.ItemsIn(node), walk.FailedIn(node)}; },
        walk.TakeItems(), UnreadableIn(source, chosen));
    // Has to follow Tally, which clears the report.
    report_.losses = figures.losses;
  }
  return figures;
}

}  // namespace kestrova
