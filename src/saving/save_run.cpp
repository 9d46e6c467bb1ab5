#include "saving/save_run.h"

#include <algorithm>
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
  ItemLosses losses;
  std::size_t size() const override { return encoded ? encoded->size() : 0; }
};

}  // namespace

class SaveRun::Walker : public HierarchyWalk {
 public:
  Walker(SaveRun& run, const SaveRequest& request, USave_to_PST_Format& engine, const PstSource& source,
         std::uint32_t topId)
      : run_(run), request_(request), engine_(engine), source_(source), items_(source) {
    if (topId != 0) mailFolders_.push_back({kPersonalFolders, topId});
    if (topId != 0 && !Selected(kPersonalFolders)) passedOver_.insert(topId);
  }

 protected:
  bool StopBeforeNode() override {
    if (run_.gate_) run_.gate_->Pass();
    // A stopped analysis: the save ends once it has what the analysis counted.
    if (request_.analysisStopped && request_.analysisCounters) {
      bool reached = true;
      for (int c = 0; c < kCounterCount; ++c)
        if (run_.counters_[static_cast<Counter>(c)] < (*request_.analysisCounters)[static_cast<Counter>(c)]) reached = false;
      if (reached) return true;
    }
    return run_.flags_.stopSaving.load() != 0;
  }

  // The source item of every message but those of folders known to be left
  // out (a folder the walk has not reached yet may still be chosen).
  std::unique_ptr<PreparedNode> Prepare(const PstSource&, const NodeEntry& node, const ItemRecord&) const override {
    {
      std::lock_guard<std::mutex> lock(passedOverMutex_);
      if (node.parent && passedOver_.count(node.parent->id)) return nullptr;
    }
    SourceItemReader reader(items_);
    auto out = std::make_unique<PreparedSource>();
    if (auto content = reader.ReadMessage(node)) {
      out->encoded = pstwriter::EncodeItemContent(*content);
      out->losses = reader.lastLosses();
    }
    return out;
  }

  void Folder(const NodeEntry& node, ItemRecord& record) override {
    const std::string& path = currentFolderPath();
    if (!Selected(path)) {
      std::lock_guard<std::mutex> lock(passedOverMutex_);
      passedOver_.insert(node.id);
    } else {
      engine_.CreateFolderPath(path);
      run_.status_.SetFolder(path);
      // The folder keeps the source folder's properties.
      SourceItemReader reader(items_);
      if (auto content = reader.ReadFolder(node)) {
        Losses(reader.lastLosses());
        engine_.CompleteFolder(path, pstwriter::EncodeItemContent(*content));
      }
    }
    if (IsMailFolderRecord(record)) mailFolders_.push_back({path, node.id});
  }

  // A chosen folder keeps its associated contents (rules, views, the
  // category list...), each the message it was.
  void Associated(const NodeEntry& node, ItemRecord&) override {
    const std::string& path = currentFolderPath();
    if (!Selected(path)) return;
    SourceItemReader reader(items_);
    auto content = reader.ReadMessage(node);
    if (!content) {
      ++run_.associatedFailed_;
      return;
    }
    Losses(reader.lastLosses());
    engine_.SetItemSource(pstwriter::EncodeItemContent(*content));
    try {
      engine_.WriteItem(path, true);
      ++run_.associatedWritten_;
    } catch (const platform::ComponentError&) {
      ++run_.associatedFailed_;
    }
    engine_.SetItemSource({});
  }

  void Message(const NodeEntry& node, ItemRecord& record) override {
    const std::string& path = currentFolderPath();
    const bool selected = Selected(path);
    const std::string cls = record.classText.value_or("");
    const bool hasClass = record.classText.has_value();
    // Each item goes into the target folder of its own folder path, and is
    // completed from its source there.
    struct Source {
      Walker& walk;
      ~Source() { walk.engine_.SetItemSource({}); }
    } source{*this};
    auto complete = [&] {
      if (auto* ready = dynamic_cast<PreparedSource*>(prepared().get())) {
        if (ready->encoded) {
          Losses(ready->losses);
          engine_.SetItemSource(std::move(*ready->encoded));
        }
        prepared().reset();  // a second call reads it again
        return;
      }
      SourceItemReader reader(items_);
      if (auto content = reader.ReadMessage(node)) {
        Losses(reader.lastLosses());
        engine_.SetItemSource(pstwriter::EncodeItemContent(*content));
      }
    };
    auto attempt = [&](const std::function<void()>& write) {
      complete();
      try {
        write();
        ++run_.written_;
      } catch (const platform::ComponentError&) {
        ++run_.failed_;
      }
    };
    // An item no writer above is for: everything it holds comes from its source.
    auto copy = [&] { attempt([&] { engine_.WriteItem(path); }); };
    if (hasClass && cls == "IPM.Task") {
      if (!selected) return;
      run_.Count(kTasks);
      if (record.mail) attempt([&] { engine_.WriteTask(*record.mail, path); });
      else copy();
      return;
    }
    if (hasClass && cls == "IPM.StickyNote") {
      if (!selected) return;
      if (!record.mail) return copy();
      run_.Count(kNotes);
      attempt([&] { engine_.WriteNote(*record.mail, path); });
      return;
    }
    if (record.kind == kKindJournal) {
      if (!selected) return;
      if (record.journal && record.journal->entryType) run_.Count(kJournalCounter);
      if (record.mail || record.journal) attempt([&] { engine_.WriteJournal(record, path); });
      else copy();
      return;
    }
    if (record.kind == kKindAppointment) {
      if (!selected) return;
      if (!record.appointment && !record.mail) return copy();
      run_.Count(kCalendar);
      run_.status_.SetFolder(path);
      attempt([&] { engine_.WriteAppointment(record, path); });
      return;
    }
    if (record.contact && !(hasClass && cls == "IPM.Note") && record.kind != kKindMail) {
      if (!selected) return;
      complete();
      try {
        engine_.WriteContact(record, path);
        ++run_.written_;
        run_.Count(kContacts);
      } catch (const platform::ComponentError&) {
        ++run_.failed_;
      }
      return;
    }
    if (!record.mail) {
      if (selected) copy();
      return;
    }
    // The mail's folder entry: by its parent; a folder whose class does not
    // say mail gets its entry with its first mail.
    const std::uint32_t parent = node.parent ? node.parent->id : 0;
    const Entry* entry = nullptr;
    for (const Entry& e : mailFolders_)
      if (e.nodeId == parent) {
        entry = &e;
        break;
      }
    if (!entry) {
      mailFolders_.push_back({path, parent});
      entry = &mailFolders_.back();
    }
    if (!Selected(entry->path)) return;
    run_.status_.SetFolder(entry->path);
    complete();
    bool ok = engine_.WriteMail(record, source_, entry->path);
    if (engine_.splitPending()) {
      run_.targetPaths_.push_back(engine_.targetPath());
      run_.status_.SetTarget(engine_.targetPath());
      engine_.CreateFolderPath(entry->path);
      ok = engine_.WriteMail(record, source_, entry->path);
      engine_.ClearSplit();
    }
    if (ok) ++run_.written_;
    else ++run_.failed_;
    for (const MailPrefix& p : kMailPrefixes)
      if (entry->path.rfind(p.prefix, 0) == 0) run_.Count(p.counter);
  }

 private:
  struct Entry {
    std::string path;
    std::uint32_t nodeId;
  };
  bool Selected(const std::string& path) const {
    return std::find(request_.selectedFolders.begin(), request_.selectedFolders.end(), path) !=
           request_.selectedFolders.end();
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
  std::vector<Entry> mailFolders_;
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
  PstSource source;
  source.flags = &flags_;
  if (OpenSource(source, path) != 0) return End(SaveOutcome::CannotReadSource, kMsgCannotReadPst);
  LoadIndexesOrScan(source, request.scanOptions);
  LoadNamedPropertyMap(source);
  std::unique_ptr<ItemRecord> store = ReadItem(source, source.firstTopNode);
  if (!store || !store->store) return End(SaveOutcome::FileAnalysisFailed, kMsgFileAnalysisFailed);
  const NodeEntry* top = FindIpmSubtree(source, store.get());
  if (!top) return End(SaveOutcome::RootFolderNotFound, kMsgRootFolderNotFound);
  store.reset();

  USave_to_PST_Format engine(engineOptions_);
  try {
    engine.SetUp(request.destination, request.sourceFileName);
  } catch (const SetupError& e) {
    return End(e.fatal() ? SaveOutcome::WriterNotConfigured : SaveOutcome::SetupFailed, e.what());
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
      Walker walker(*this, request, engine, source, top->id);
      walker.SetReadingThreads(readingThreads_);
      walker.Walk(source, top->firstChild);
    } catch (const TargetWriteError& e) {
      failure_ = e.what();
    }
    try {
      engine.Release();
    } catch (const TargetWriteError& e) {
      failure_ = e.what();
    }
  } catch (...) {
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
  // A failure that was not the target's own (a temporary file) leaves it complete.
  if (!failure_.empty() && !completed_.empty() && completed_.back() == engine.targetPath())
    failure_ += "; what was saved before it is in " + engine.targetPath();

  const bool aborted = flags_.stopSaving.load() != 0;
  std::string entry = AnalysisRun::SummaryBlock(counters_);
  entry += "\r\n";
  if (!failure_.empty()) {
    entry += std::string(kSavingFailed) + ": " + failure_;
    log_(entry);
    const std::string message = std::string(kSavingFailed) + ": " + failure_ + ".\n" + std::to_string(written_) +
                                " items had been written when the target failed.";
    return End(SaveOutcome::TargetFailed, message.c_str());
  }
  entry += aborted ? kSavingAborted : kSavingCompleted;
  log_(entry);
  return End(aborted ? SaveOutcome::Aborted : SaveOutcome::Completed, nullptr);
}

}  // namespace kestrova
