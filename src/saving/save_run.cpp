#include "saving/save_run.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "analysis/analysis_run.h"
#include "analysis/hierarchy_walk.h"
#include "items/read_item.h"
#include "saving/item_source.h"

namespace kestrova {

namespace {

// A message's source item, read and encoded on a reading thread.
struct PreparedSource : PreparedNode {
  std::optional<std::string> encoded;  // none: its properties could not be read
  // `encoded` is the message made ready for this target by the writer
  // (PrepareItemSource); empty: it is the item source.
  std::string madeFor;
  ItemLosses losses;
  HeldAttachments attachments;  // the bytes of its attachments, for the writer's calls
  std::size_t size() const override {
    std::size_t bytes = encoded ? encoded->size() : 0;
    for (const auto& [block, data] : attachments) bytes += data.size();
    return bytes;
  }
};

}  // namespace

class SaveRun::Walker : public HierarchyWalk {
 public:
  Walker(SaveRun& run, const SaveRequest& request, USave_to_PST_Format& engine, const PstSource& source)
      : run_(run), request_(request), engine_(engine), source_(source), items_(source),
        nodes_(request.selectedNodes.begin(), request.selectedNodes.end()),
        paths_(request.selectedFolders.begin(), request.selectedFolders.end()) {}

 protected:
  bool StopBeforeNode(const NodeEntry& next) override {
    if (run_.gate_) run_.gate_->Pass();
    // A stopped analysis: the save ends where it ended.
    if (request_.stopBefore != 0 && next.id == request_.stopBefore) return true;
    // A source cut short while it is read holds nothing more to save.
    if (source_.readsPastEnd.load(std::memory_order_relaxed) != 0) return true;
    return run_.flags_.stopSaving.load() != 0;
  }

  // The source item of every message but those of folders known to be left
  // out (a folder the walk has not reached yet may still be chosen).
  bool MayPrepare(const NodeEntry& node) const override {
    std::lock_guard<std::mutex> lock(passedOverMutex_);
    return !node.parent || !passedOver_.count(node.parent->id);
  }

  std::unique_ptr<PreparedNode> Prepare(const PstSource&, const NodeEntry& node, const ItemRecord&,
                                        StoredNode* stored) const override {
    SourceItemReader reader(items_);
    auto out = std::make_unique<PreparedSource>();
    if (auto content = reader.ReadMessage(node, stored)) {
      out->encoded = pstwriter::EncodeItemContent(*content);
      // Encoded, the content gives its attachments' bytes up to the writer's calls.
      for (const auto& [block, index] : reader.lastAttachmentBytes())
        out->attachments.emplace_back(block, std::move(*content->attachments[index].data));
      out->losses = reader.lastLosses();
      std::string ready = engine_.PrepareItemSource(*out->encoded, out->madeFor);
      if (!ready.empty()) out->encoded = std::move(ready);
      else out->madeFor.clear();
    }
    return out;
  }

  void Folder(const NodeEntry& node, ItemRecord&, PlannedFolder* folder) override {
    if (!folder || !Chosen(*folder)) {
      std::lock_guard<std::mutex> lock(passedOverMutex_);
      passedOver_.insert(node.id);
      return;
    }
    const std::string& path = PathOf(*folder);
    Create(*folder);
    run_.status_.SetFolder(path);
    // The folder keeps the source folder's properties.
    SourceItemReader reader(items_);
    if (auto content = reader.ReadFolder(node)) {
      Losses(reader.lastLosses());
      engine_.CompleteFolder(path, pstwriter::EncodeItemContent(*content));
    }
  }

  // A chosen folder keeps its associated contents (rules, views, the
  // category list...), each the message it was.
  void Associated(const NodeEntry& node, ItemRecord&, PlannedFolder& folder) override {
    if (!Chosen(folder)) return;
    Create(folder);
    SourceItemReader reader(items_);
    auto content = reader.ReadMessage(node);
    if (!content) {
      ++run_.associatedFailed_;
      return;
    }
    Losses(reader.lastLosses());
    engine_.SetItemSource(pstwriter::EncodeItemContent(*content));
    try {
      engine_.WriteItem(PathOf(folder), true);
      ++run_.associatedWritten_;
    } catch (const platform::ComponentError&) {
      ++run_.associatedFailed_;
    }
    engine_.SetItemSource({});
  }

  void Message(const NodeEntry& node, ItemRecord& record, PlannedFolder& folder) override {
    if (!Chosen(folder)) return;
    Create(folder);
    const std::string& path = PathOf(folder);
    FolderTally& tally = run_.tallies_[folder.node];
    // Each item goes into the target folder of its own folder, and is
    // completed from its source there.
    HeldAttachments attachments;
    bool madeReady = false;  // the item source is made for the target of the time
    struct Source {
      Walker& walk;
      ~Source() {
        walk.engine_.SetItemSource({});
        walk.engine_.SetHeldAttachments(nullptr);
      }
    } source{*this};
    // What became of it is told once it is done (not when the target failed under it).
    SavedItem done;
    done.node = node.id;
    done.folder = folder.node;
    done.fromScan = CameFromScan(node);
    done.title = record.mail && record.mail->subject ? record.mail->subject->text : record.displayName.value_or("");
    struct Told {
      SaveObserver& observer;
      const SavedItem& item;
      const int unwinding = std::uncaught_exceptions();
      ~Told() {
        if (std::uncaught_exceptions() == unwinding) observer.ItemSaved(item);
      }
    } told{run_.observer_, done};
    auto complete = [&] {
      auto* ready = dynamic_cast<PreparedSource*>(prepared().get());
      // A message made ready for a target that has since been completed is
      // read again.
      if (ready && (ready->madeFor.empty() || ready->madeFor == engine_.targetDisplayName())) {
        if (ready->encoded) {
          Losses(ready->losses);
          done.losses = ready->losses;
          done.sourceRead = true;
          madeReady = !ready->madeFor.empty();
          engine_.SetItemSource(std::move(*ready->encoded));
          attachments = std::move(ready->attachments);
          engine_.SetHeldAttachments(&attachments);
        }
        prepared().reset();  // a second call reads it again
        return;
      }
      prepared().reset();
      SourceItemReader reader(items_);
      if (auto content = reader.ReadMessage(node)) {
        Losses(reader.lastLosses());
        done.losses = reader.lastLosses();
        done.sourceRead = true;
        engine_.SetItemSource(pstwriter::EncodeItemContent(*content));
      }
    };
    auto outcome = [&](bool ok) {
      done.written = ok;
      if (ok) {
        ++run_.written_;
        ++tally.written;
      } else {
        ++run_.failed_;
        ++tally.failed;
      }
      return ok;
    };
    auto attempt = [&](const std::function<void()>& write) {
      complete();
      try {
        write();
      } catch (const platform::ComponentError& e) {
        done.failure = e.what();
        return outcome(false);
      }
      return outcome(true);
    };
    const ItemClass what = Classify(record, &folder);
    done.route = what.route;
    // An item without what its route's writer needs: everything it holds
    // comes from its source.
    if (!what.listed) {
      if (what.route == ItemRoute::Task) run_.Count(kTasks);
      attempt([&] { engine_.WriteItem(path); });
      return;
    }
    switch (what.route) {
      case ItemRoute::Task:
        run_.Count(kTasks);
        attempt([&] { engine_.WriteTask(*record.mail, path); });
        return;
      case ItemRoute::Note:
        run_.Count(kNotes);
        attempt([&] { engine_.WriteNote(*record.mail, path); });
        return;
      case ItemRoute::Journal:
        if (what.counter) run_.Count(*what.counter);
        attempt([&] { engine_.WriteJournal(record, path); });
        return;
      case ItemRoute::Appointment:
        run_.Count(kCalendar);
        run_.status_.SetFolder(path);
        attempt([&] { engine_.WriteAppointment(record, path); });
        return;
      case ItemRoute::Contact:
        if (attempt([&] { engine_.WriteContact(record, path); })) run_.Count(kContacts);
        return;
      case ItemRoute::Mail: break;
    }
    run_.status_.SetFolder(path);
    complete();
    bool ok = engine_.WriteMail(record, source_, path, madeReady);
    if (engine_.splitPending()) {
      run_.targetPaths_.push_back(engine_.targetPath());
      run_.status_.SetTarget(engine_.targetPath());
      // The follow-on target holds none of the folders yet.
      created_.clear();
      Create(folder);
      if (madeReady) {
        // What was made for the first target does not suit the next one.
        SourceItemReader reader(items_);
        auto content = reader.ReadMessage(node);
        engine_.SetItemSource(content ? pstwriter::EncodeItemContent(*content) : std::string());
      }
      ok = engine_.WriteMail(record, source_, path);
      engine_.ClearSplit();
    }
    outcome(ok);
    if (what.counter) run_.Count(*what.counter);
  }

 private:
  // Whether the user chose the folder: by its node, or by its path.
  bool Chosen(const PlannedFolder& folder) {
    auto known = chosen_.find(folder.node);
    if (known != chosen_.end()) return known->second;
    const bool chosen = nodes_.count(folder.node) || (!paths_.empty() && paths_.count(run_.plan_.PathOf(folder.node)));
    chosen_.emplace(folder.node, chosen);
    return chosen;
  }
  // The folder's path, made once while the walk is in it.
  const std::string& PathOf(const PlannedFolder& folder) {
    if (pathNode_ != folder.node) {
      path_ = run_.plan_.PathOf(folder.node);
      pathNode_ = folder.node;
    }
    return path_;
  }
  // Creates the folder in the target, and first the folders it lies in
  // that are not there yet (chosen or not): one level each.
  void Create(const PlannedFolder& folder) {
    std::vector<const PlannedFolder*> missing;
    for (const PlannedFolder* f = &folder; f && f->depth > 0 && !created_.count(f->node); f = run_.plan_.Find(f->parent))
      missing.push_back(f);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      engine_.CreateFolder(run_.plan_.PathOf((*it)->node));
      created_.insert((*it)->node);
    }
  }
  void Losses(const ItemLosses& losses) {
    if (!losses.any()) return;
    run_.losses_ += losses;
    ++run_.itemsWithLosses_;
  }

  SaveRun& run_;
  const SaveRequest& request_;
  USave_to_PST_Format& engine_;
  const PstSource& source_;
  // Never read through: the reading threads copy it while the walk goes on,
  // and every read is made by a copy of its own.
  const SourceItemReader items_;
  const std::unordered_set<std::uint32_t> nodes_;
  const std::unordered_set<std::string> paths_;
  std::unordered_map<std::uint32_t, bool> chosen_;
  std::unordered_set<std::uint32_t> created_;  // folders made in the current target
  std::uint32_t pathNode_ = 0;
  std::string path_;
  mutable std::mutex passedOverMutex_;
  std::unordered_set<std::uint32_t> passedOver_;  // folders not chosen, by node id
};

void SaveRun::Count(Counter counter) {
  const std::int32_t value = ++counters_.values[counter];
  status_.SetCount(std::to_string(value));
  observer_.CounterChanged(counter, value);
}

SaveOutcome SaveRun::End(SaveOutcome outcome, const char* message) {
  if (message) observer_.ShowMessage(message);
  observer_.Finished(outcome);
  return outcome;
}

SaveOutcome SaveRun::Failed() {
  std::string entry = AnalysisRun::SummaryBlock(counters_);
  entry += "\r\n" + std::string(kSavingFailed) + ": " + failure_;
  log_(entry);
  const std::string message = std::string(kSavingFailed) + ": " + failure_ + ".\n" + std::to_string(written_) +
                              " items had been written when the target failed.";
  return End(SaveOutcome::TargetFailed, message.c_str());
}

SaveOutcome SaveRun::Run(const SaveRequest& request) {
  flags_.stopSaving = 0;
  flags_.savingPhase = 1;
  for (auto& c : counters_.values) c = 0;
  written_ = failed_ = 0;
  associatedWritten_ = associatedFailed_ = 0;
  losses_ = {};
  itemsWithLosses_ = 0;
  failure_.clear();
  completed_.clear();

  std::string path = request.sourcePath;
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) path = request.alternativePath;
  PstSource opened;
  if (!request.loaded || ReopenSource(*request.loaded) != 0) {
    opened.flags = &flags_;
    if (OpenSource(opened, path) != 0) return End(SaveOutcome::CannotReadSource, kMsgCannotReadPst);
    LoadIndexesOrScan(opened, request.scanOptions);
    LoadNamedPropertyMap(opened);
  }
  const PstSource& source = opened.IsOpen() ? opened : *request.loaded;
  std::unique_ptr<ItemRecord> store = ReadItem(source, source.firstTopNode);
  if (!store || !store->store) return End(SaveOutcome::FileAnalysisFailed, kMsgFileAnalysisFailed);
  const NodeEntry* top = FindIpmSubtree(source, store.get());
  if (!top) return End(SaveOutcome::RootFolderNotFound, kMsgRootFolderNotFound);
  store.reset();

  USave_to_PST_Format engine(engineOptions_);
  try {
    engine.SetUp(request.destination, request.sourceFileName);
  } catch (const SetupError& e) {
    engine.RemovePrivateFolder();  // before the end is reported (see below)
    const std::string message = e.cause().empty() ? e.what() : std::string(e.what()) + "\n" + e.cause();
    return End(e.fatal() ? SaveOutcome::WriterNotConfigured : SaveOutcome::SetupFailed, message.c_str());
  } catch (const TargetWriteError& e) {
    // The destination or the target cannot be made: a failed save, with its cause.
    engine.RemovePrivateFolder();
    failure_ = e.what();
    return Failed();
  }
  targetPath_ = engine.targetPath();
  targetPaths_ = {targetPath_};
  status_.SetTarget(targetPath_);

  // A target that cannot be written ends the walk at once. Ending the
  // writer's session then completes what can be completed; its word on
  // what is left of the file is the last one. The private folder of
  // temporary files goes before the end is reported and before an
  // exception leaves the run: either may end the program at once, without
  // unwinding.
  try {
    try {
      Walker walker(*this, request, engine, source);
      walker.SetReadingThreads(readingThreads_);
      walker.Walk(source, top, plan_);
    } catch (const TargetWriteError& e) {
      failure_ = e.what();
    }
    // A source that changed while it was read gave what it held at no one
    // moment: what was saved is kept, but not as a complete recovery.
    if (failure_.empty() && SourceChanged(source)) failure_ = std::string(kSourceChanged) + " (" + source.path + ")";
    // Every failure leaves the target as "NAME (incomplete).pst" (or its
    // .part file), never under the name of a complete recovery.
    if (!failure_.empty()) engine.LeaveIncomplete(failure_);
    try {
      engine.Release();
    } catch (const TargetWriteError& e) {
      failure_ = e.what();
    }
  } catch (...) {
    try {
      engine.LeaveIncomplete("the save ended unexpectedly");
      engine.Release();
    } catch (...) {
    }
    engine.RemovePrivateFolder();
    throw;
  }
  engine.RemovePrivateFolder();
  if (losses_.values > 0)
    log_(std::to_string(losses_.values) + " damaged values of " + std::to_string(itemsWithLosses_) +
         " items and folders could not be read; they were written without them");
  if (associatedWritten_ > 0 || associatedFailed_ > 0)
    log_(std::to_string(associatedWritten_) + " associated messages (rules, views, settings) saved" +
         (associatedFailed_ ? "; " + std::to_string(associatedFailed_) + " could not be read or written" : ""));
  if (losses_.attachments > 0)
    log_(std::to_string(losses_.attachments) + " attachments could not be read; they were written without their data");
  if (losses_.textsNotConverted > 0)
    log_(std::to_string(losses_.textsNotConverted) +
         " texts are in a code page this system cannot convert; they were written as they are stored");
  completed_ = engine.completedTargets();
  if (!failure_.empty()) return Failed();

  const bool aborted = flags_.stopSaving.load() != 0;
  std::string entry = AnalysisRun::SummaryBlock(counters_);
  entry += "\r\n";
  entry += aborted ? kSavingAborted : kSavingCompleted;
  log_(entry);
  return End(aborted ? SaveOutcome::Aborted : SaveOutcome::Completed, nullptr);
}

}  // namespace kestrova
