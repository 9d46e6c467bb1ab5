/*
 * Carries out one analysis run: resets the shared context, opens the source, loads its indexes,
 * finds the top folder and walks the nodes below it. The walk calls back through Walker, and the
 * run sorts each listed item into the list of its kind, raises counters and reports to the
 * observer. The lists and the plan share one mutex, held here for short appends and given up
 * before the observer is told. The stop flag and the pause gate are looked at between nodes, so
 * another thread can end or hold the walk. Ends that come after a successful open go through
 * Complete, except when no top folder is found.
 */
#include "analysis/analysis_run.h"

#include <cstdio>
#include <filesystem>

#include "analysis/hierarchy_walk.h"
#include "items/read_item.h"
#include "platform/open_problem.h"

namespace kestrova {

namespace {

// Nodes the walk will visit: pre-order from `first`, descending into nodes
// with data and children, climbing back no higher than the top folder.
std::int32_t NodesToVisit(const PstSource& source, const NodeEntry* first, const NodeEntry* top) {
  // Runs ahead of the walk so that the progress range is known at its start. With A and B under
  // the top folder and A1 inside A, the count takes A and A1, climbs back to A and goes on to B:
  // 3.
  std::int32_t count = 0;
  const NodeEntry* node = first;
  while (node) {
    ++count;
    if (HasRecord(source, *node) && node->firstChild) {
      node = node->firstChild;
      continue;
    }
    while (node && !node->nextSibling && node->parent && node->parent != top) node = node->parent;
    // The climb stops at a child of the top folder, so when that child has no next sibling this
    // gives null and the count ends without touching the top folder's own siblings.
    node = node ? node->nextSibling : nullptr;
  }
  return count;
}

}  // namespace

bool CameFromScan(const NodeEntry& node) {
  // Only the direct parent is tested for being made by the scan; a node further down has to
  // qualify through its own origin, its relocation or its own parent.
  return node.origin != NodeOrigin::Index || node.relocated || (node.parent && node.parent->origin == NodeOrigin::Made);
}

std::string DeepScanLogEntry(const DeepScanReport& scan, std::int32_t folders, std::int32_t items) {
  char text[240];
  // The buffer holds the longest case: about 100 characters of text, two counts of up to 20 digits
  // and two of up to 11 characters.
  std::snprintf(text, sizeof text,
                "Deep Scan: %llu intact blocks and %llu index pages found; %d folders and %d items came from the scan",
                static_cast<unsigned long long>(scan.blocksIntact),
                static_cast<unsigned long long>(scan.pagesIntact[0] + scan.pagesIntact[1]), folders, items);
  return text;
}

std::map<std::string, std::int32_t> AnalysisContext::ItemsByFolder() const {
  std::map<std::string, std::int32_t> out;
  std::lock_guard<std::mutex> lock(lists.mutex);
  // A folder at depth 0 is listed only when it holds items itself; deeper folders are listed even
  // when empty, with 0.
  for (const PlannedFolder& f : lists.plan.folders())
    if (f.depth > 0 || f.items > 0) out[lists.plan.PathOf(f.node)] = f.items;
  return out;
}

std::string EffectiveSourcePath(const SourceChoice& choice) {
  std::string path = choice.primary;
  if (choice.route == 1) path = choice.alternative;
  std::error_code ec;
  // The error_code overload keeps a failed check from throwing; the file then counts as not
  // existing. The alternative is returned unchecked, so an empty or missing one shows up only when
  // the source is opened.
  if (path.empty() || !std::filesystem::exists(path, ec)) path = choice.alternative;
  return path;
}

void PauseGate::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++holds_;
}

void PauseGate::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unmatched Release must not take the count below zero: Pass waits for exactly 0 and would
    // then block.
    if (holds_ > 0) --holds_;
  }
  changed_.notify_all();
}

bool PauseGate::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holds_ > 0;
}

void PauseGate::Pass() const {
  std::unique_lock<std::mutex> lock(mutex_);
  // With two holds, the first Release wakes the worker, which finds holds_ at 1 and goes on
  // waiting; the second lets it through.
  changed_.wait(lock, [this] { return holds_ == 0; });
}

std::string AnalysisRun::SummaryBlock(const CategoryCounters& counters) {
  std::string block;
  // The index is both the position in kCounterInfo and the Counter value, so the table has to keep
  // the order of the enum.
  for (int c = 0; c < kCounterCount; ++c) {
    block += kCounterInfo[c].summaryLabel;
    block += std::to_string(counters[static_cast<Counter>(c)]);
    block += "\r\n";
  }
  return block;
}

void AnalysisRun::Count(Counter counter) {
  // Reports the value this increment produced instead of reading the counter a second time.
  const std::int32_t value = ++ctx_.counters.values[counter];
  observer_.CounterChanged(counter, value);
}

class AnalysisRun::Walker : public HierarchyWalk {
 public:
  explicit Walker(AnalysisRun& run) : run_(run) {}

 protected:
  bool StopBeforeNode(const NodeEntry& next) override {
    AnalysisContext& ctx = run_.ctx_;
    // The flag is tested twice: a stop already requested must not wait at the gate, and one
    // requested during a pause is seen after it. Setting the flag does not wake a paused worker;
    // the holds have to be released as well.
    if (ctx.flags.stopAnalysis.load() == 0) ctx.gate.Pass();
    if (ctx.flags.stopAnalysis.load() == 0) return false;
    ctx.stoppedBefore = next.id;
    return true;
  }
  void NodeRead() override { run_.observer_.Progress(++run_.ctx_.progressPosition); }
  void Folder(const NodeEntry& node, ItemRecord& record, PlannedFolder* folder) override {
    if (folder) run_.AddFolder(node, record, *folder);
  }
  void Message(const NodeEntry& node, ItemRecord& record, PlannedFolder& folder) override {
    run_.RouteMessage(node, record, folder);
  }

 private:
  AnalysisRun& run_;
};

void AnalysisRun::AddFolder(const NodeEntry& node, const ItemRecord& record, const PlannedFolder& folder) {
  if (CameFromScan(node)) ++ctx_.foldersFromScan;
  ctx_.currentFolderClass = folder.folderClass;
  if (IsMailFolderRecord(record)) {
    // This mutex is not recursive and also serves the walk as its plan lock, so the walk must not
    // hold it while calling AddFolder or RouteMessage.
    std::lock_guard<std::mutex> lock(ctx_.lists.mutex);
    MailFolderEntry entry;
    entry.folderNodeId = node.id;
    ctx_.lists.mailFolders.push_back(std::move(entry));
  }
  const RecoveryPlan& plan = ctx_.lists.plan;
  observer_.FolderAdded({folder.node, folder.parent, folder.label, folder.folderClass, plan.top()->node,
                         plan.top()->label});
  ++foldersAdded_;
}

void AnalysisRun::RouteMessage(const NodeEntry& node, ItemRecord& record, const PlannedFolder& folder) {
  if (CameFromScan(node)) ++ctx_.itemsFromScan;
  AnalysisLists& lists = ctx_.lists;
  const ItemClass what = Classify(record, &folder);
  // Counted before the listed test, so a task that is not listed still raises its counter. The
  // Task case below therefore does not count again.
  if (what.route == ItemRoute::Task) Count(kTasks);
  if (!what.listed) return;
  switch (what.route) {
    case ItemRoute::Task: {
      std::lock_guard<std::mutex> lock(lists.mutex);
      // The part and its node id are added under one lock, so index i means the same task in both
      // lists for a reader that holds it.
      lists.tasks.push_back(std::move(record.mail));
      lists.taskNodes.push_back(node.id);
      return;
    }
    case ItemRoute::Note: {
      Count(kNotes);
      NoteEntry note;
      note.nodeId = node.id;
      if (record.mail->subject) note.subject = record.mail->subject->text;
      note.body = std::move(record.mail->bodyText);
      note.deliveryTime = std::move(record.mail->deliveryTime);
      std::lock_guard<std::mutex> lock(lists.mutex);
      lists.notes.push_back(std::move(note));
      return;
    }
    case ItemRoute::Journal: {
      JournalEntry entry;
      entry.nodeId = node.id;
      if (record.mail) {
        if (record.mail->subject) entry.subject = record.mail->subject->text;
        entry.deliveryTime = std::move(record.mail->deliveryTime);
      }
      if (record.journal) entry.entryType = std::move(record.journal->entryType);
      {
        // The lock ends before Count, which calls the observer; an observer that takes this mutex
        // in its callback would otherwise deadlock.
        std::lock_guard<std::mutex> lock(lists.mutex);
        lists.journal.push_back(std::move(entry));
      }
      if (what.counter) Count(*what.counter);
      return;
    }
    case ItemRoute::Appointment: {
      CalendarEntry entry;
      entry.nodeId = node.id;
      if (record.appointment) entry.location = std::move(record.appointment->location);
      entry.mail = std::move(record.mail);
      {
        std::lock_guard<std::mutex> lock(lists.mutex);
        lists.calendarFolder = folder.node;
        lists.calendar.push_back(std::move(entry));
      }
      Count(kCalendar);
      return;
    }
    case ItemRoute::Contact: {
      {
        std::lock_guard<std::mutex> lock(lists.mutex);
        lists.contacts.push_back(std::move(record.contact));
        lists.contactNodes.push_back(node.id);
      }
      Count(kContacts);
      return;
    }
    case ItemRoute::Mail: break;
  }
  {
    std::lock_guard<std::mutex> lock(lists.mutex);
    // The entry of the mail's own folder. A folder whose class does not say
    // mail (an IMAP folder, say) gets its entry with its first mail.
    MailFolderEntry* entry = nullptr;
    // Searched from the newest entry back, since the entry wanted tends to be near the end; after
    // a subfolder, the entries added for it are passed over first.
    for (auto it = lists.mailFolders.rbegin(); it != lists.mailFolders.rend(); ++it)
      if (it->folderNodeId == folder.node) {
        entry = &*it;
        break;
      }
    if (!entry) {
      MailFolderEntry created;
      created.folderNodeId = folder.node;
      lists.mailFolders.push_back(std::move(created));
      entry = &lists.mailFolders.back();
    }
    // The 51st mail raises itemCount to 51 while kept stays at 50; its mail part is left with the
    // record.
    if (entry->kept.size() < kKeptMailsPerFolder) entry->kept.push_back(std::move(record.mail));
    entry->itemCount++;
  }
  if (what.counter) Count(*what.counter);
}

AnalysisOutcome AnalysisRun::Complete(AnalysisOutcome outcome) {
  // Read once, so a stop that arrives during these steps cannot pair the completion page with an
  // aborted outcome.
  const bool stopped = ctx_.flags.stopAnalysis.load() != 0;
  observer_.ShowPage(stopped ? PreviewPage::Abort : PreviewPage::Completed);
  ScreenControls done;
  done.saveEnabled = true;
  done.pauseEnabled = done.stopEnabled = false;
  done.progressVisible = false;
  done.backEnabled = true;
  done.selectDirectoryEnabled = false;
  done.logCommandsEnabled = true;
  done.saveShown = foldersAdded_ > 0;  // the tree holds an item once a folder path was added
  observer_.ControlsChanged(done);
  CloseSource(ctx_.source);
  // Only a completed walk turns into an aborted one; HighlyCorrupted keeps its outcome.
  if (outcome == AnalysisOutcome::Completed && stopped) outcome = AnalysisOutcome::Aborted;
  // The scan report is used after CloseSource, so closing has to leave it in place.
  if (ctx_.source.scan.ran) log_(DeepScanLogEntry(ctx_.source.scan, ctx_.foldersFromScan, ctx_.itemsFromScan));
  log_(SummaryBlock(ctx_.counters));
  observer_.Finished(outcome);
  return outcome;
}

AnalysisOutcome AnalysisRun::Run(const SourceChoice& choice) {
  ctx_.flags.stopSaving = 0;
  ctx_.flags.stopAnalysis = 0;
  ctx_.flags.savingPhase = 0;
  // The observer is not told of this reset; it gets its zeros just before the walk. The per-kind
  // lists are not emptied here, so a run appends to what they hold.
  for (auto& c : ctx_.counters.values) c = 0;
  ctx_.progressPosition = 0;
  ctx_.stoppedBefore = 0;

  foldersAdded_ = 0;
  ctx_.foldersFromScan = ctx_.itemsFromScan = 0;
  observer_.ControlsChanged(ScreenControls{});
  ctx_.effectivePath = EffectiveSourcePath(choice);
  observer_.SourcePathShown(ctx_.effectivePath);
  PstSource& src = ctx_.source;
  src.flags = &ctx_.flags;
  // Any result but 0 means the file did not open. This end skips Complete, so there is no page and
  // no summary block, and the controls stay as set above.
  if (OpenSource(src, ctx_.effectivePath) != 0) {
    observer_.ShowMessage(platform::OpenProblemMessage(platform::DiagnoseOpen(ctx_.effectivePath)));
    observer_.Finished(AnalysisOutcome::SourceInUse);
    return AnalysisOutcome::SourceInUse;
  }
  log_("\r\n");
  log_("Step2: Analysis PST File");
  LoadIndexesOrScan(src, ctx_.scanOptions);
  LoadNamedPropertyMap(src);

  std::unique_ptr<ItemRecord> store = ReadItem(src, src.firstTopNode);
  if (!store || !store->store) {
    // A stop during loading can also leave the store unread, so the flag decides which message and
    // outcome are given.
    const bool stopped = ctx_.flags.stopAnalysis.load() != 0;
    observer_.ShowMessage(stopped ? kMsgAbortedByUser : kMsgHighlyCorrupted);
    return Complete(stopped ? AnalysisOutcome::Aborted : AnalysisOutcome::HighlyCorrupted);
  }
  const NodeEntry* top = FindIpmSubtree(src, store.get());
  if (!top) {
    observer_.ShowMessage(kMsgCannotSearch);
    // Closed here because this end does not pass through Complete, which closes the source for the
    // later ones.
    CloseSource(src);
    observer_.Finished(AnalysisOutcome::CannotSearchPersonalFolder);
    return AnalysisOutcome::CannotSearchPersonalFolder;
  }
  // The store record has served its purpose once the top folder is found. The top node is used
  // further on, so it must not point into this record.
  store.reset();

  const NodeEntry* node = top->firstChild;
  if (!node) return Complete(AnalysisOutcome::Completed);
  observer_.ProgressRange(NodesToVisit(src, node, top) - 3);
  for (int c = 0; c < kCounterCount; ++c) observer_.CounterChanged(static_cast<Counter>(c), 0);
  // Gives mails lying directly in the top folder an entry ahead of those the walk adds for
  // subfolders.
  if (top->id != 0) {
    std::lock_guard<std::mutex> lock(ctx_.lists.mutex);
    MailFolderEntry entry;
    entry.folderNodeId = top->id;
    ctx_.lists.mailFolders.push_back(std::move(entry));
  }
  Walker walker(*this);
  walker.SetReadingThreads(readingThreads_);
  // Readers of the plan (a list fill) take the lists' lock, which the walk
  // holds while it adds to the plan.
  walker.SetPlanLock(&ctx_.lists.mutex);
  walker.Walk(src, top, ctx_.lists.plan);
  return Complete(AnalysisOutcome::Completed);
}

std::thread StartAnalysis(AnalysisContext& context, AnalysisObserver& observer, LogWriter log, SourceChoice choice) {
  // The context and the observer are captured by reference and have to outlive the thread. Run's
  // result is dropped, so the outcome arrives through the observer's Finished. The caller must
  // join or detach the returned thread before destroying it.
  return std::thread([&context, &observer, log = std::move(log), choice = std::move(choice)] {
    AnalysisRun(context, observer, log).Run(choice);
  });
}

}  // namespace kestrova
