// kestrova export: one pass over the source, as the analysis reads it (the
// deep scan included), writing every item of the chosen folders as Maildir,
// mbox or EML files, vCards and iCalendar files.
//
// The walk here is the command's own, over the same pieces the save run uses
// (the hierarchy walk reading ahead on threads, the source item reader); the
// exporter behind it is a sink any walk can feed.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "analysis/analysis_run.h"
#include "analysis/hierarchy_walk.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "export/exporter.h"
#include "items/read_item.h"
#include "platform/activity_log.h"
#include "platform/open_problem.h"
#include "saving/item_source.h"

namespace kestrova::cli {

namespace {

namespace ex = exporting;

constexpr const char* kExportCompleted = "Export completed successfully";
constexpr const char* kExportAborted = "Export aborted";
constexpr const char* kExportFailed = "Export failed";

// An item read and made into its output on a reading thread.
struct PreparedItem : PreparedNode {
  std::optional<ex::RenderedItem> item;  // none: the item could not be read
  ItemLosses losses;  // what the reader could not read of it
  std::size_t size() const override { return item ? item->bytes.size() : 0; }
};

class ExportWalk : public HierarchyWalk {
 public:
  ExportWalk(const PstSource& source, ex::ExportSink& sink, const std::vector<std::string>& selected,
             const ControlFlags& flags, bool progress)
      : sink_(sink), selected_(selected), flags_(flags), progress_(progress), items_(source) {}

  void Run(const PstSource& source, const NodeEntry& top, const ItemRecord& topRecord) {
    const bool chosen = Selected(kPersonalFolders);
    if (!chosen) PassOver(top.id);
    sink_.BeginFolder({top.id, {}, topRecord.classText.value_or(""), chosen});
    open_.push_back({top.id, {}});
    Walk(source, top.firstChild);
    while (!open_.empty()) Close();
    sink_.Finish();
    if (progress_ && shown_ > 0) std::fprintf(stderr, "\n");
  }

  std::int64_t items() const { return items_read_; }
  std::int32_t foldersFromScan() const { return foldersFromScan_; }
  std::int32_t itemsFromScan() const { return itemsFromScan_; }
  std::int64_t unreadable() const { return unreadable_; }
  const ItemLosses& losses() const { return losses_; }
  std::int64_t itemsWithLosses() const { return itemsWithLosses_; }

 protected:
  bool StopBeforeNode() override { return flags_.stopSaving.load() != 0; }

  std::unique_ptr<PreparedNode> Prepare(const PstSource&, const NodeEntry& node, const ItemRecord&) const override {
    {
      std::lock_guard<std::mutex> lock(passedOverMutex_);
      if (node.parent && passedOver_.count(node.parent->id)) return nullptr;
    }
    return Render(node);
  }

  void Folder(const NodeEntry& node, ItemRecord& record) override {
    CloseUpTo(node.parent ? node.parent->id : 0);
    if (CameFromScan(node)) ++foldersFromScan_;
    const bool chosen = Selected(currentFolderPath());
    if (!chosen) PassOver(node.id);
    std::vector<std::string> levels = open_.empty() ? std::vector<std::string>{} : open_.back().levels;
    levels.push_back(record.displayName.value_or(""));
    sink_.BeginFolder({node.id, levels, record.classText.value_or(""), chosen});
    open_.push_back({node.id, std::move(levels)});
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
    if (progress_ && items_read_ % 50 == 0) {
      std::fprintf(stderr, "\rExporting... %lld items", static_cast<long long>(items_read_));
      std::fflush(stderr);
      ++shown_;
    }
  }

 private:
  struct Open {
    std::uint32_t id;
    std::vector<std::string> levels;
  };

  std::unique_ptr<PreparedItem> Render(const NodeEntry& node) const {
    auto out = std::make_unique<PreparedItem>();
    SourceItemReader reader(items_);
    if (auto content = reader.ReadMessage(node)) {
      out->item = ex::RenderItem(*content);
      out->losses = reader.lastLosses();
    }
    return out;
  }

  bool Selected(const std::string& path) const {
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

  ex::ExportSink& sink_;
  const std::vector<std::string>& selected_;
  const ControlFlags& flags_;
  bool progress_;
  // Never read through: each read is made by a copy of its own.
  const SourceItemReader items_;
  std::vector<Open> open_;
  mutable std::mutex passedOverMutex_;
  std::unordered_set<std::uint32_t> passedOver_;
  std::int64_t items_read_ = 0, unreadable_ = 0, itemsWithLosses_ = 0;
  ItemLosses losses_;
  int shown_ = 0;
  std::int32_t foldersFromScan_ = 0, itemsFromScan_ = 0;
};

nlohmann::ordered_json CountsJson(const ex::ExportCounts& c) {
  return {{"folders", c.folders},   {"mails", c.mails},     {"contacts", c.contacts},
          {"distributionLists", c.distributionLists},      {"appointments", c.appointments},
          {"tasks", c.tasks},       {"journal", c.journal}, {"notes", c.notes}};
}

std::string SummaryBlock(const ex::ExportCounts& c) {
  auto line = [](const char* label, std::int64_t value) { return std::string(label) + std::to_string(value) + "\r\n"; };
  return line("Folders    ", c.folders) + line("Mails    ", c.mails) + line("Contacts    ", c.contacts) +
         line("Distribution Lists    ", c.distributionLists) + line("Appointments    ", c.appointments) +
         line("Tasks    ", c.tasks) + line("Journal    ", c.journal) + line("Notes    ", c.notes) +
         line("Not carried    ", c.lost) + line("Unreadable items    ", c.failed);
}

}  // namespace

int Export(const ExportOptions& options) {
  const auto format = ex::ParseExportFormat(options.format);
  if (!format) {
    std::fprintf(stderr, "kestrova export: unknown format '%s' (maildir, mbox or eml)\n", options.format.c_str());
    return kExitUsage;
  }
  auto log = [](std::string_view text) { WriteLogEntry(text); };
  ControlFlags flags;
  StopOnSignals stopOnSignals(flags);
  // The folders to export: those named, else every folder.
  std::vector<std::string> selected;
  for (std::string f : options.folders) {
    if (f.empty() || f.back() != '\\') f += '\\';
    selected.push_back(f);
  }

  // One pass over the source reads, recovers and writes: the indexes (the
  // deep scan when they are damaged, or asked for), then the walk.
  std::string outcome, failure;
  std::vector<std::string> messages;
  PstSource source;
  source.flags = &flags;
  std::optional<ex::FileExporter> exporter;
  std::unique_ptr<ExportWalk> walk;
  const std::filesystem::path root =
      ex::FreshExportRoot(options.output, std::filesystem::path(options.file).filename().string());
  if (OpenSource(source, options.file) != 0) {
    const platform::OpenDiagnosis why = platform::DiagnoseOpen(options.file);
    messages.push_back(platform::OpenProblemMessage(why));
    outcome = why.problem == platform::OpenProblem::kInUse || why.problem == platform::OpenProblem::kNone
                  ? "source-in-use"
                  : "cannot-open-source";
  } else {
    log("\r\n");
    log(std::string("Step3: Exporting to ") + ex::ExportFormatName(*format));
    LoadIndexesOrScan(source, options.scan);
    LoadNamedPropertyMap(source);
    std::unique_ptr<ItemRecord> store = ReadItem(source, source.firstTopNode);
    const NodeEntry* top = store && store->store ? FindIpmSubtree(source, store.get()) : nullptr;
    std::unique_ptr<ItemRecord> topRecord = top ? ReadItem(source, top) : nullptr;
    if (!store || !store->store) {
      messages.push_back(kMsgHighlyCorrupted);
      outcome = "highly-corrupted";
    } else if (!top || !topRecord) {
      messages.push_back(kMsgCannotSearch);
      outcome = "cannot-search-personal-folder";
    } else {
      try {
        exporter.emplace(*format, root);
        walk = std::make_unique<ExportWalk>(source, *exporter, selected, flags,
                                            !options.json && !options.quiet && ::isatty(2));
        walk->SetReadingThreads(DefaultReadingThreads());
        walk->Run(source, *top, *topRecord);
      } catch (const ex::ExportError& e) {
        failure = e.what();
      }
    }
  }
  const bool aborted = StopOnSignals::signal() != 0 || flags.stopSaving.load() != 0;
  if (outcome.empty()) outcome = !failure.empty() ? "target-failed" : aborted ? "aborted" : "completed";
  const ex::ExportCounts counts = exporter ? exporter->counts() : ex::ExportCounts{};
  nlohmann::ordered_json scan = DescribeScan(source.scan);
  if (source.scan.ran) {
    scan["foldersFromScan"] = walk ? walk->foldersFromScan() : 0;
    scan["itemsFromScan"] = walk ? walk->itemsFromScan() : 0;
    log(DeepScanLogEntry(source.scan, walk ? walk->foldersFromScan() : 0, walk ? walk->itemsFromScan() : 0));
  }
  DiscardSources(source);
  const std::int64_t unreadable = counts.failed + (walk ? walk->unreadable() : 0);
  const ItemLosses losses = walk ? walk->losses() : ItemLosses{};
  if (losses.values > 0)
    log(std::to_string(losses.values) + " damaged values of " + std::to_string(walk->itemsWithLosses()) +
        " items could not be read; they were exported without them");
  const char* closing = outcome == "completed" ? kExportCompleted : outcome == "aborted" ? kExportAborted : nullptr;
  if (exporter) {
    std::string entry = SummaryBlock(counts) + "\r\n";
    entry += closing ? closing : std::string(kExportFailed) + ": " + failure;
    log(entry);
  }

  if (options.json) {
    nlohmann::ordered_json j;
    j["source"] = options.file;
    j["target"] = exporter ? root.string() : "";
    j["format"] = ex::ExportFormatName(*format);
    j["folders"] = selected;
    j["counts"] = CountsJson(counts);
    j["unreadable"] = unreadable;
    j["losses"] = {{"items", walk ? walk->itemsWithLosses() : 0},
                   {"values", losses.values},
                   {"attachments", losses.attachments},
                   {"textsNotConverted", losses.textsNotConverted},
                   {"notCarried", counts.lost}};
    j["outcome"] = outcome;
    if (!failure.empty()) j["error"] = failure;
    if (StopOnSignals::signal() != 0) j["signal"] = StopOnSignals::signal();
    j["messages"] = messages;
    j["deepScan"] = scan;
    std::cout << j.dump(2) << "\n";
  } else {
    for (const auto& m : messages) std::fprintf(stderr, "%s\n", m.c_str());
    PrintAnalysisScan(scan);
    if (exporter) {
      std::printf("Target: %s (%s)\n", root.c_str(), ex::ExportFormatName(*format));
      std::printf("Folders: %lld, mails: %lld, contacts: %lld, distribution lists: %lld, appointments: %lld, "
                  "tasks: %lld, journal entries: %lld, notes: %lld\n",
                  static_cast<long long>(counts.folders), static_cast<long long>(counts.mails),
                  static_cast<long long>(counts.contacts), static_cast<long long>(counts.distributionLists),
                  static_cast<long long>(counts.appointments), static_cast<long long>(counts.tasks),
                  static_cast<long long>(counts.journal), static_cast<long long>(counts.notes));
      if (losses.any() || counts.lost > 0 || unreadable > 0)
        std::printf("Not carried over: %lld values, %lld attachments' data, %lld texts in a code page that cannot be "
                    "converted; %lld parts the formats cannot hold; %lld items unreadable\n",
                    static_cast<long long>(losses.values), static_cast<long long>(losses.attachments),
                    static_cast<long long>(losses.textsNotConverted), static_cast<long long>(counts.lost),
                    static_cast<long long>(unreadable));
    }
    if (!failure.empty()) std::fprintf(stderr, "%s: %s\n", kExportFailed, failure.c_str());
    if (closing) std::printf("%s\n", closing);
  }
  if (outcome == "completed") return kExitDone;
  if (outcome == "aborted") return StopOnSignals::signal() != 0 ? 128 + StopOnSignals::signal() : kExitDone;
  return kExitFailed;
}

}  // namespace kestrova::cli
