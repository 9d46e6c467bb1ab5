/*
 * Turns the outcome of a save or an export into what people and programs read: fixed words for the
 * enums, sentences for each item, a one-line summary and a JSON report. OutcomeOf judges one item
 * as the save met it and drops those with nothing to tell; the items a report holds then go
 * through ReportJson, which puts the totals, folders and items into one object. ReportDocument
 * wraps such objects under a version, and WriteReport puts the document on disk. Nothing here
 * keeps state between calls; the functions work only from their arguments.
 */
#include "job/recovery_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova {

namespace {

// Only exactly 1 takes the singular, so 0 gives "0 items". Callers may put the verb into both
// forms ("recipient was", "recipients were") to keep the sentence in agreement.
std::string Count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Used for the whole report and for each item, so both carry the same four keys, zeros included.
// The ordered JSON type keeps them in the order written here.
nlohmann::ordered_json LossesJson(const ItemLosses& l) {
  return {{"values", l.values},
          {"attachments", l.attachments},
          {"recipients", l.recipients},
          {"textsNotConverted", l.textsNotConverted}};
}

}  // namespace

// These words end up in the report as an item's kind, so changing one changes what readers of the
// report must match. A value outside the enum falls through to "mail".
const char* RouteName(ItemRoute route) {
  switch (route) {
    case ItemRoute::Task: return "task";
    case ItemRoute::Note: return "note";
    case ItemRoute::Journal: return "journal";
    case ItemRoute::Appointment: return "appointment";
    case ItemRoute::Contact: return "contact";
    case ItemRoute::Mail: return "mail";
  }
  return "mail";
}

const char* FateName(ItemFate fate) {
  switch (fate) {
    case ItemFate::Saved: return "saved";
    case ItemFate::SavedWithLosses: return "saved-with-losses";
    case ItemFate::NotWritten: return "not-written";
    case ItemFate::NotRead: return "not-read";
    case ItemFate::NotReached: return "not-reached";
  }
  return "saved";
}

const char* SaveOutcomeName(SaveOutcome outcome) {
  switch (outcome) {
    case SaveOutcome::Completed: return "completed";
    case SaveOutcome::Aborted: return "aborted";
    case SaveOutcome::CannotReadSource: return "cannot-read-source";
    case SaveOutcome::FileAnalysisFailed: return "file-analysis-failed";
    case SaveOutcome::RootFolderNotFound: return "root-folder-not-found";
    case SaveOutcome::SetupFailed: return "setup-failed";
    case SaveOutcome::WriterNotConfigured: return "writer-not-configured";
    case SaveOutcome::TargetFailed: return "target-failed";
  }
  return "unknown";
}

// The fate comes from whether the item was written and what it lost; the reasons are gathered
// separately, so an item that was not written still lists its losses too.
std::optional<ItemOutcome> OutcomeOf(const SavedItem& item, bool inRecoveredItems) {
  ItemOutcome out;
  out.node = item.node;
  out.folder = item.folder;
  out.kind = RouteName(item.route);
  out.title = item.title;
  out.fromScan = item.fromScan;
  out.losses = item.losses;
  if (!item.written) {
    out.fate = ItemFate::NotWritten;
    out.why.push_back(item.failure.empty() ? "the writer could not write it" : item.failure);
  } else if (item.losses.any() || !item.sourceRead) {
    out.fate = ItemFate::SavedWithLosses;
  }
  const ItemLosses& l = item.losses;
  if (!item.sourceRead && item.written)
    out.why.push_back("its properties could not be read: it holds only what the index of the folder gave");
  // Lost attachments are taken out of the values count, since they get a sentence of their own
  // below. With 5 values and 2 attachments the reasons name 3 values and 2 attachments.
  const std::int64_t ownValues = l.values - l.attachments;
  if (ownValues > 0) out.why.push_back(Count(ownValues, "value", "values") + " could not be read");
  if (l.recipients > 0) out.why.push_back(Count(l.recipients, "recipient was", "recipients were") + " saved without some of their values");
  if (l.attachments > 0)
    out.why.push_back(Count(l.attachments, "attachment was", "attachments were") + " saved without its contents");
  if (l.textsNotConverted > 0)
    out.why.push_back(Count(l.textsNotConverted, "text is", "texts are") +
                      " in a code page this system cannot convert (kept as stored)");
  if (item.fromScan)
    out.why.push_back(inRecoveredItems ? "found only by the search of the whole file; its folder is lost, so it was placed "
                                         "in \"Recovered Items\""
                                       : "found only by the search of the whole file");
  // Checked last, once the fate is settled. A whole item found by the scan is kept with the fate
  // Saved, because its origin is worth telling.
  if (out.fate == ItemFate::Saved && !item.fromScan) return std::nullopt;
  return out;
}

// Parts with a zero count are left out. With 10 counted, 7 written (2 with losses), 1 failed and 3
// unreadable in a single folder, it gives "Saved 7 of 13 items (2 of them incomplete); 3 could not
// be read; 1 could not be written; 2 were not reached".
std::string SummaryLine(const JobReport& r) {
  std::string line = "Saved " + std::to_string(r.written) + " of " + Count(r.found(), "item", "items");
  if (r.withLosses > 0) line += " (" + std::to_string(r.withLosses) + " of them incomplete)";
  std::vector<std::string> parts;
  if (r.unreadable > 0) parts.push_back(std::to_string(r.unreadable) + " could not be read");
  if (r.failed > 0) parts.push_back(std::to_string(r.failed) + " could not be written");
  if (r.notReached() > 0) parts.push_back(std::to_string(r.notReached()) + " were not reached");
  if (r.foldersWithLosses > 0)
    parts.push_back(Count(r.foldersWithLosses, "folder", "folders") + " without some of its own values");
  for (const std::string& part : parts) line += "; " + part;
  return line;
}

// The scan total is counted from the listed items, so it relies on whole scan items being kept in
// that list. The "Recovered Items" total adds up what was found in those folders, whether or not
// it was saved.
nlohmann::ordered_json TotalsJson(const JobReport& r) {
  std::int32_t fromScan = 0, inRecoveredItems = 0;
  for (const ItemOutcome& i : r.items) fromScan += i.fromScan ? 1 : 0;
  for (const FolderOutcome& f : r.folders) inRecoveredItems += f.recoveredItems ? f.found() : 0;
  return {{"found", r.found()},
                 {"saved", r.written},
                 {"savedWhole", r.written - r.withLosses},
                 {"savedWithLosses", r.withLosses},
                 {"notRead", r.unreadable},
                 {"notWritten", r.failed},
                 {"notReached", r.notReached()},
                 {"fromScan", fromScan},
                 {"inRecoveredItems", inRecoveredItems},
                 {"foldersWithLosses", r.foldersWithLosses}};
}

nlohmann::ordered_json ReportJson(const JobReport& r) {
  nlohmann::ordered_json j;
  j["totals"] = TotalsJson(r);
  // The key is absent, not empty, when there is no reason to give.
  if (!r.notReachedWhy.empty()) j["notReachedWhy"] = r.notReachedWhy;
  j["losses"] = LossesJson(r.losses);
  auto folders = nlohmann::ordered_json::array();
  for (const FolderOutcome& f : r.folders)
    folders.push_back({{"node", f.node},
                       {"path", f.path},
                       {"found", f.found()},
                       {"saved", f.written},
                       {"savedWithLosses", f.withLosses},
                       {"notRead", f.unreadable},
                       {"notWritten", f.failed},
                       {"notReached", f.notReached()},
                       {"fromScan", f.fromScan},
                       {"recoveredItems", f.recoveredItems},
                       {"renamed", f.renamed},
                       {"flattened", f.flattened}});
  j["folders"] = folders;
  // Maps a folder's node to its path for the items below. The pointers refer to strings inside the
  // report, which must stay unchanged while the map is in use.
  std::unordered_map<std::uint32_t, const std::string*> paths;
  for (const FolderOutcome& f : r.folders) paths.emplace(f.node, &f.path);
  auto items = nlohmann::ordered_json::array();
  for (const ItemOutcome& i : r.items) {
    auto path = paths.find(i.folder);
    items.push_back({{"node", i.node},
                     {"folder", path == paths.end() ? std::string() : *path->second},
                     {"kind", i.kind.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(i.kind)},
                     {"title", i.title},
                     {"fate", FateName(i.fate)},
                     {"fromScan", i.fromScan},
                     {"losses", LossesJson(i.losses)},
                     {"why", i.why}});
  }
  j["items"] = items;
  return j;
}

nlohmann::ordered_json ReportDocument(std::vector<nlohmann::ordered_json> files) {
  nlohmann::ordered_json j;
  j["version"] = kReportVersion;
  j["files"] = std::move(files);
  return j;
}

// Returns an empty string on success, else the target's name and the system's error text.
std::string WriteReport(const std::string& file, const nlohmann::ordered_json& document) {
  // Titles and paths may hold bytes that are not valid UTF-8; they are replaced, where the default
  // handler would throw.
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Written beside it and renamed, so that a reader never meets half a report.
  const std::string temp = file + ".tmp" + std::to_string(::getpid());
  // O_EXCL refuses a temporary file that already exists, so the call fails without touching it.
  // The process id in the name keeps processes running at once apart.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return file + ": " + std::strerror(errno);
  std::size_t done = 0;
  int error = 0;
  // A write may take only part of the text, so the loop goes on from what was done; an interrupted
  // call is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a late write error, so it is checked before the rename; an earlier error is
  // kept as the cause. The rename happens only when all went well, so a failed write leaves an
  // existing report as it was.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return file + ": " + std::strerror(error);
  }
  return {};
}

}  // namespace kestrova
