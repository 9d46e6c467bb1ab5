// kestrova analyze / kestrova list: the analysis run without a display.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "analysis/analysis_run.h"
#include "browse/folder_items.h"
#include "analysis/folder_tree.h"
#include "analysis/item_list.h"
#include "cli/commands.h"
#include "platform/activity_log.h"

namespace kestrova::cli {

namespace {

// Gives the stable text that Report writes as each folder's "icon". An icon without a case of its
// own comes out as "folder".
const char* IconRole(TreeIcon icon) {
  switch (icon) {
    case TreeIcon::kStoreRoot: return "store-root";
    case TreeIcon::kCalendar: return "calendar";
    case TreeIcon::kContacts: return "contacts";
    case TreeIcon::kDeletedItems: return "deleted-items";
    case TreeIcon::kDrafts: return "drafts";
    case TreeIcon::kInbox: return "inbox";
    case TreeIcon::kJournal: return "journal";
    case TreeIcon::kJunkEmail: return "junk-email";
    case TreeIcon::kNotes: return "notes";
    case TreeIcon::kOutbox: return "outbox";
    case TreeIcon::kSentItems: return "sent-items";
    case TreeIcon::kTasks: return "tasks";
    case TreeIcon::kSyncIssues: return "sync-issues";
    default: return "folder";
  }
}

}  // namespace

// The returned text is both the "outcome" field of the report and the code handed to Fail, so
// changing a string changes what callers of the command parse.
const char* AnalysisOutcomeName(AnalysisOutcome outcome) {
  switch (outcome) {
    case AnalysisOutcome::Completed: return "completed";
    case AnalysisOutcome::Aborted: return "aborted";
    case AnalysisOutcome::HighlyCorrupted: return "highly-corrupted";
    case AnalysisOutcome::SourceInUse: return "source-in-use";
    case AnalysisOutcome::CannotReadInformation: return "cannot-read-information";
    case AnalysisOutcome::CannotSearchPersonalFolder: return "cannot-search-personal-folder";
  }
  // Reached only by a value outside the cases above. Having no default in the switch lets the
  // compiler warn when an enumerator is added without a name.
  return "unknown";
}

// Builds the object in Counter order, which PrintReport relies on to pair each value with its
// screen label.
nlohmann::ordered_json CountersJson(const CategoryCounters& counters) {
  // Indexed by the numeric value of Counter, so the order here must follow that enum. Too many
  // names do not compile, but too few leave null pointers at the end.
  static constexpr const char* kKeys[kCounterCount] = {"deletedItems", "inbox",    "outbox",   "journal",
                                                       "tasks",        "drafts",   "contacts", "notes",
                                                       "calendar",     "junkEmails", "sentItems", "syncIssues"};
  nlohmann::ordered_json j;
  for (int c = 0; c < kCounterCount; ++c) j[kKeys[c]] = counters[static_cast<Counter>(c)];
  return j;
}

// Only exactly 1 takes the singular: 1 gives "1 mail", 0 gives "0 mails".
std::string Counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {

// Applies the run's reports to a folder tree and shows progress on a terminal.
class CliObserver : public AnalysisObserver {
 public:
  explicit CliObserver(bool progress) : progress_(progress) {}

  // The tree grows as the run reports folders; Report walks it once the run has returned.
  void FolderAdded(const FolderAddition& folder) override { tree.AddFolder(folder); }
  void ProgressRange(std::int32_t maximum) override { maximum_ = maximum; }
  void Progress(std::int32_t position) override {
    // The second test also guards the division below until a positive range has been reported.
    if (!progress_ || maximum_ <= 0) return;
    // The product is taken in 64 bits because position * 100 passes the 32-bit limit from about
    // 21.5 million on. The cap keeps a position beyond the maximum at 100, so the bar never
    // outgrows its 25 cells.
    const int percent = static_cast<int>(std::min<std::int64_t>(100, std::int64_t{position} * 100 / maximum_));
    // Redraws only when the whole percentage changes, so a long run does not flood the terminal.
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    // One cell stands for 4 percent: at 50 percent, 12 marks are followed by 13 blanks. The
    // carriage return makes each bar overwrite the last one.
    const int filled = percent / 4;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "#########################", 25 - filled, "", percent);
    std::fflush(stderr);
  }
  // Messages are kept in order instead of printed, because the report lists them and
  // FailedAnalysis takes the first as the cause.
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void Finished(AnalysisOutcome) override {
    // Ends the bar's line, but only if a bar was drawn; otherwise a stray blank line would appear.
    if (progress_ && lastPercent_ >= 0) std::fprintf(stderr, "\n");
  }

  FolderTreeModel tree;
  std::vector<std::string> messages;

 private:
  bool progress_;
  std::int32_t maximum_ = 0;
  // Starts below any real percentage so that a first position of 0 percent is still drawn.
  int lastPercent_ = -1;
};

// Holds what must outlive the AnalysisRun: the context with its lists and counters, and the
// observer with the tree and messages. Both are passed to the run by reference.
struct Analysis {
  AnalysisContext context;
  std::unique_ptr<CliObserver> observer;
  AnalysisOutcome outcome{};
};

// Runs the analysis to its end and returns the results whatever the outcome; callers must test it
// with Succeeded before using the lists.
std::unique_ptr<Analysis> Analyze(const std::string& file, bool quiet, const DeepScanOptions& scan) {
  auto a = std::make_unique<Analysis>();
  a->context.scanOptions = scan;
  // Progress goes to standard error, so that is the stream tested for being a terminal.
  // Redirecting standard output therefore keeps both the bar and a clean report or JSON text.
  a->observer = std::make_unique<CliObserver>(!quiet && ::isatty(2));
  AnalysisRun run(a->context, *a->observer, [](std::string_view text) { WriteLogEntry(text); });
  a->outcome = run.Run(SourceChoice{file, "", 0});
  return a;
}

// An aborted run counts as success, so what it gathered is still reported, with "aborted" as the
// outcome.
bool Succeeded(AnalysisOutcome outcome) {
  return outcome == AnalysisOutcome::Completed || outcome == AnalysisOutcome::Aborted;
}

// Visits parents before children and siblings in tree order, using its own stack instead of
// recursion. Children are pushed last to first so the first is popped next: with A (child A1) and
// B at the top, the visits are A, A1, B.
void VisitTree(const FolderTreeModel& tree, const std::function<void(const FolderTreeItem&, int)>& visit) {
  std::vector<std::pair<const FolderTreeItem*, int>> stack;
  for (std::size_t i = tree.TopLevelCount(); i-- > 0;) stack.push_back({tree.TopLevel(i), 0});
  while (!stack.empty()) {
    auto [item, depth] = stack.back();
    stack.pop_back();
    visit(*item, depth);
    for (std::size_t i = item->childCount(); i-- > 0;) stack.push_back({item->child(i), depth + 1});
  }
}

// Gathers the whole result as JSON. The --json output dumps it and PrintReport reads it, so both
// forms show the same figures.
nlohmann::ordered_json Report(const Analysis& a) {
  const AnalysisContext& ctx = a.context;
  nlohmann::ordered_json j;
  j["source"] = ctx.effectivePath;
  j["outcome"] = AnalysisOutcomeName(a.outcome);
  j["messages"] = a.observer->messages;
  auto folders = nlohmann::ordered_json::array();
  // Indexes the mail entries by node id for the lookup per tree folder. If a node id occurs twice,
  // emplace keeps the first entry.
  std::map<std::uint32_t, const MailFolderEntry*> mailFolders;
  for (const MailFolderEntry& e : ctx.lists.mailFolders) mailFolders.emplace(e.folderNodeId, &e);
  VisitTree(a.observer->tree, [&](const FolderTreeItem& item, int) {
    // A tree folder may have no entry in the plan; it is then listed with 0 items.
    const PlannedFolder* planned = ctx.lists.plan.Find(item.node());
    nlohmann::ordered_json f;
    f["path"] = a.observer->tree.PathOf(&item);
    f["node"] = item.node();
    f["icon"] = IconRole(item.image());
    f["items"] = planned ? planned->items : 0;
    auto mail = mailFolders.find(item.node());
    // A folder without a mail entry gets null, which differs from a mail folder holding 0 mails.
    if (mail != mailFolders.end()) f["mails"] = mail->second->itemCount;
    else f["mails"] = nullptr;
    folders.push_back(std::move(f));
  });
  // Copied, not moved, because folders.size() is still needed for the totals below.
  j["folders"] = folders;
  j["counters"] = CountersJson(ctx.counters);
  // Two different figures: kept counts the mails held in memory, mails sums the item counts of the
  // folders.
  std::size_t kept = 0;
  std::int64_t mails = 0;
  for (const MailFolderEntry& e : ctx.lists.mailFolders) {
    kept += e.kept.size();
    mails += e.itemCount;
  }
  // Every item of every folder, by kind (the counters cover the well-known folders only).
  std::int64_t items = 0;
  for (const PlannedFolder& f : ctx.lists.plan.folders()) items += f.items;
  j["totals"] = {{"folders", folders.size()},   {"items", items},
                 {"mails", mails},              {"contacts", ctx.lists.contacts.size()},
                 {"calendar", ctx.lists.calendar.size()}, {"tasks", ctx.lists.tasks.size()},
                 {"notes", ctx.lists.notes.size()},       {"journal", ctx.lists.journal.size()}};
  j["lists"] = {{"mailFolders", ctx.lists.mailFolders.size()}, {"keptMails", kept},
                {"contacts", ctx.lists.contacts.size()},       {"tasks", ctx.lists.tasks.size()},
                {"notes", ctx.lists.notes.size()},             {"journal", ctx.lists.journal.size()},
                {"calendar", ctx.lists.calendar.size()}};
  j["deepScan"] = DescribeAnalysisScan(ctx);
  return j;
}

// Reads only the JSON built by Report, so a key renamed or removed there must be changed here too.
void PrintReport(const nlohmann::ordered_json& j) {
  std::printf("Source Path : %s\n", j["source"].get<std::string>().c_str());
  for (const auto& m : j["messages"]) std::printf("%s\n", m.get<std::string>().c_str());
  std::printf("Folders:\n");
  for (const auto& f : j["folders"]) {
    std::printf("  %-48s %-14s items %d", f["path"].get<std::string>().c_str(), f["icon"].get<std::string>().c_str(),
                f["items"].get<int>());
    // The null test must come first, since get<int> throws on null.
    if (!f["mails"].is_null()) std::printf("  mails %d", f["mails"].get<int>());
    std::printf("\n");
  }
  std::printf("Counters:\n");
  // Walks kCounterInfo in step with the counters. This works because ordered_json keeps insertion
  // order; a sorted JSON object would put values under the wrong labels.
  int c = 0;
  for (const auto& [key, value] : j["counters"].items())
    std::printf("  %-14s %d\n", kCounterInfo[c++].screenLabel, value.get<int>());
  const auto& l = j["lists"];
  std::printf("Lists: %s (%s kept), %s, %s, %s, %s, %s\n",
              Counted(l["mailFolders"].get<int>(), "mail folder", "mail folders").c_str(),
              Counted(l["keptMails"].get<int>(), "mail", "mails").c_str(),
              Counted(l["contacts"].get<int>(), "contact", "contacts").c_str(),
              Counted(l["tasks"].get<int>(), "task", "tasks").c_str(), Counted(l["notes"].get<int>(), "note", "notes").c_str(),
              Counted(l["journal"].get<int>(), "journal entry", "journal entries").c_str(),
              Counted(l["calendar"].get<int>(), "calendar entry", "calendar entries").c_str());
  const auto& t = j["totals"];
  std::printf("Total: %s, %s: %s, %s, %s, %s, %s, %s\n", Counted(t["folders"].get<int>(), "folder", "folders").c_str(),
              Counted(t["items"].get<int>(), "item", "items").c_str(), Counted(t["mails"].get<int>(), "mail", "mails").c_str(),
              Counted(t["contacts"].get<int>(), "contact", "contacts").c_str(),
              Counted(t["calendar"].get<int>(), "calendar entry", "calendar entries").c_str(),
              Counted(t["tasks"].get<int>(), "task", "tasks").c_str(), Counted(t["notes"].get<int>(), "note", "notes").c_str(),
              Counted(t["journal"].get<int>(), "journal entry", "journal entries").c_str());
  PrintAnalysisScan(j["deepScan"]);
  std::printf("Outcome: %s\n", j["outcome"].get<std::string>().c_str());
}

}  // namespace

// The two scan figures exist only when the scan ran, which is why PrintAnalysisScan tests "ran"
// before reading them.
nlohmann::ordered_json DescribeAnalysisScan(const AnalysisContext& ctx) {
  nlohmann::ordered_json j = DescribeScan(ctx.source.scan);
  if (ctx.source.scan.ran) {
    j["foldersFromScan"] = ctx.foldersFromScan;
    j["itemsFromScan"] = ctx.itemsFromScan;
  }
  return j;
}

void PrintAnalysisScan(const nlohmann::ordered_json& j) {
  // A missing "ran" is treated as false, and nothing is printed.
  if (!j.value("ran", false)) return;
  std::printf("Deep scan: %d folders and %d items came from the scan (%llu intact blocks, %llu index pages)\n",
              j["foldersFromScan"].get<int>(), j["itemsFromScan"].get<int>(),
              j["blocks"]["intact"].get<unsigned long long>(),
              j["pages"]["blockIndex"]["intact"].get<unsigned long long>() +
                  j["pages"]["nodeIndex"]["intact"].get<unsigned long long>());
}

// An analysis that could not walk the file, as the commands report it.
int FailedAnalysis(const Analysis& a, const std::string& file, bool json) {
  // Prefers the first message of the run as the cause and falls back on the outcome's name when
  // there was none.
  const std::string cause = a.observer->messages.empty() ? AnalysisOutcomeName(a.outcome) : a.observer->messages.front();
  return Fail(json, file, cause, AnalysisOutcomeName(a.outcome), kExitFailed);
}

int Analyze(const AnalyzeOptions& options) {
  if (auto failed = FailOnSource(options.file, options.json)) return *failed;
  auto a = Analyze(options.file, options.quiet, options.scan);
  if (!Succeeded(a->outcome)) return FailedAnalysis(*a, options.file, options.json);
  const nlohmann::ordered_json report = Report(*a);
  // The replace handler turns invalid UTF-8 from the file into replacement characters; the default
  // handler would throw and lose the whole report.
  if (options.json) std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  else PrintReport(report);
  return Succeeded(a->outcome) ? kExitDone : kExitFailed;
}

// Lists one folder: runs the analysis, resolves the folder's path, fills rows from the kept lists,
// and for a mail folder takes the full count, or every row, from the file itself.
int List(const ListOptions& options) {
  if (auto failed = FailOnSource(options.file, options.json)) return *failed;
  // Always quiet, so no progress bar is drawn for a listing.
  auto a = Analyze(options.file, true, options.scan);
  if (!Succeeded(a->outcome)) return FailedAnalysis(*a, options.file, options.json);
  AnalysisContext& ctx = a->context;
  // The folder as recover and export name it (a tree path, a path with "/", a node id).
  std::string path = options.folderPath;
  {
    std::lock_guard<std::mutex> lock(ctx.lists.mutex);
    // A resolved folder is replaced by the plan's own path for it. An unresolved name is an error
    // only if it falls in the mail branch; other names go on as typed. The branch test adds a
    // closing backslash when it is absent, as is done to the path itself below.
    if (const PlannedFolder* folder = ctx.lists.plan.Resolve(path)) path = ctx.lists.plan.PathOf(folder->node);
    else if (BranchForPath(path + (path.empty() || path.back() != '\\' ? "\\" : "")) == ListBranch::kMail) {
      ReportUnknownFolders({UnknownFolder{options.folderPath, ctx.lists.plan.Closest(options.folderPath)}});
      return kExitUsage;
    }
  }
  if (path.empty() || path.back() != '\\') path += '\\';
  ItemListModel model(ctx.lists);
  ListFill fill = model.Fill(path);
  // A mail folder holds more than the analysis keeps: its items are counted,
  // and with --all read from the file, by the folder's node.
  std::size_t total = fill.rows.size();
  // 0 means that no folder node was found, and the listing then stays with the kept rows.
  std::uint32_t folderNode = 0;
  if (fill.branch == ListBranch::kMail) {
    std::lock_guard<std::mutex> lock(ctx.lists.mutex);
    if (const PlannedFolder* folder = ctx.lists.FolderOfPath(path)) folderNode = folder->node;
  }
  // If the source cannot be reopened, the rows and total from the analysis stand.
  if (folderNode != 0 && ReopenForBrowsing(ctx.source)) {
    FolderItems items(ctx.source, folderNode);
    // Set even without --all, so the closing line can tell that more exists: 200 kept rows of 5000
    // give "200 of 5000 items listed".
    total = items.size();
    if (options.all) {
      // The kept rows are dropped first, since the file supplies them again and they would appear
      // twice.
      fill.rows.clear();
      // All pages are read before the loop below fetches rows from them.
      for (std::size_t page = 0; page < items.pageCount(); ++page) items.ReadPage(page);
      for (std::size_t r = 0; r < items.size(); ++r) {
        const ItemRow* row = items.Row(r);
        fill.rows.push_back(ListRow{row->icon, row->cells, row->nodeId, row->time});
      }
    }
  }
  std::vector<std::string> headings;
  for (const ListColumn& c : ColumnsOf(fill.columns)) headings.emplace_back(c.heading);
  if (options.json) {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["columns"] = headings;
    j["total"] = total;
    auto rows = nlohmann::ordered_json::array();
    for (const ListRow& r : fill.rows) rows.push_back({{"icon", static_cast<int>(r.icon)}, {"cells", r.cells}});
    j["rows"] = rows;
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }
  // The tab goes before every column but the first, so lines have no trailing tab.
  for (std::size_t i = 0; i < headings.size(); ++i) std::printf("%s%s", i ? "\t" : "", headings[i].c_str());
  std::printf("\n");
  for (const ListRow& r : fill.rows) {
    for (std::size_t i = 0; i < r.cells.size(); ++i) std::printf("%s%s", i ? "\t" : "", r.cells[i].c_str());
    std::printf("\n");
  }
  if (fill.rows.size() < total)
    std::printf("%zu of %zu items listed (--all lists every item)\n", fill.rows.size(), total);
  else
    std::printf("%zu %s\n", total, total == 1 ? "item" : "items");
  return 0;
}

}  // namespace kestrova::cli
