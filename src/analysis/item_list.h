// The item list of the recovery screen without its widget: which columns a
// folder shows, the rows of texts a fill produces from the analysis lists, the
// mail a clicked row names and the page text of its preview. One fill runs at
// a time, on a worker thread of its own (ListFillWorker); the view applies the
// finished rows on its own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/analysis_state.h"
#include "items/file_time_text.h"

namespace kestrova {

// The list's image list, fifteen 16 x 16 icons.
enum class ListIcon : int {
  kCalendar = 0,
  kContact = 1,
  kDeletedItems = 2,
  kDrafts = 3,
  kInbox = 4,
  kJournal = 5,
  kJunkEmail = 6,
  kNote = 7,
  kOutbox = 8,
  kSentItems = 9,
  kTask = 10,
  kSyncIssues = 11,
  kSpare = 12,
  kMailItem = 13,
  kStoreRoot = 14,
};
inline constexpr int kListIconCount = 15;

struct ListColumn {
  std::string_view heading;
  int width;  // pixels; every column is left-aligned
};

// kInitial is what the list shows when the screen opens; each fill replaces
// it by one of the others.
enum class ColumnSet : int { kInitial = 0, kMail, kContacts, kTasks, kJournal, kNotes, kCalendar };
std::span<const ListColumn> ColumnsOf(ColumnSet set);

enum class ListBranch : int { kMail, kContacts, kTasks, kJournal, kNotes, kCalendar };
ColumnSet ColumnSetOf(ListBranch branch);

// The branch a tree path selects by itself: one of the five first-level
// special folders ("Personal Folders\Contacts\" ..., compared exactly), else
// the mail branch. (A fill still shows the contacts folder as a mail folder
// while the contact list is empty.)
ListBranch BranchForPath(std::string_view path);

// A text of 255 characters or more becomes its first 200 characters followed
// by "..."; true when it was cut. Characters are counted as code points.
bool CutLongText(std::string& text);
// Line feeds, carriage returns and tabs become blanks.
std::string BlankLineBreaks(std::string_view text);
// The characters the mail rows do not show become blanks (see item_list.cpp).
std::string BlankMailControls(std::string_view text);

struct ListRow {
  ListIcon icon = ListIcon::kMailItem;
  std::vector<std::string> cells;  // one per column of the fill's set
  std::uint32_t nodeId = 0;        // the item's node (0 when not known)
  std::uint64_t time = 0;          // the time its date column shows (a FILETIME), for sorting
};

// A FILETIME value as a number, 0 when missing or short.
std::uint64_t FileTimeValue(const Blob& fileTime);

// The cells of a mail row (column set 1): the sender name or "None", the
// subject or "Unspecified", the recipients' names or "None", the date text;
// the characters the mail rows do not show become blanks.
std::vector<std::string> MailRowCells(const MailPart& mail);

struct ListFill {
  std::string path;
  ListBranch branch = ListBranch::kMail;
  ColumnSet columns = ColumnSet::kMail;
  std::vector<ListRow> rows;  // in display order, top first
  // False from the first fill of a non-empty calendar list on: the list then
  // highlights only the first cell of a selected row.
  bool fullRowSelect = true;
};

// The preview of a mail: its HTML body up to the first zero byte, else its
// body text as a page of plain text, each followed by one blank; none when it
// has neither.
std::optional<std::string> MailPageText(const MailPart& mail);

// The text of an expanded RTF body with its lines kept: the line breaks the
// RTF reader does not know ("\line", the ends of table rows) end a line as
// "\par" does, and a table cell ends with a tab.
std::string RtfTextWithLines(std::string_view rtf);

// A page that shows `text` (UTF-8) as it is written: every character as
// itself, never as markup, with its line breaks and runs of blanks kept.
std::string PlainTextPage(std::string_view text);

// True for the tree item texts whose rows are not mails: a click on a row
// then shows the fixed preview page.
bool IsSpecialFolderText(std::string_view treeItemText);

class ItemListModel {
 public:
  explicit ItemListModel(AnalysisLists& lists) : lists_(lists) {}
  ItemListModel(const ItemListModel&) = delete;
  ItemListModel& operator=(const ItemListModel&) = delete;

  // One fill for the tree item with this path. Holds the lists' lock while it
  // reads them. Journal subjects and note texts of 255 characters or more are
  // cut in the stored entries, so the cut stays for later fills. A mail fill
  // that finds kept mails moves the mail-item cursor to its folder.
  ListFill Fill(std::string_view path);

  // The mail that row `row` of the last mail fill with rows names; null when
  // there is none. Valid until the lists are cleared.
  const MailPart* MailAtRow(std::size_t row) const;
  // MailPageText of that mail.
  std::optional<std::string> PageTextForRow(std::size_t row) const;

  bool FullRowSelect() const;

  // Forgets the cursor and the list style (the lists were released).
  void Reset();

 private:
  AnalysisLists& lists_;
  mutable std::mutex mutex_;                // guards the two members below
  std::optional<std::size_t> cursorFolder_;  // index into lists_.mailFolders
  bool fullRowSelect_ = true;
};

// What the view does for a click on a row of the list.
struct MailClickResult {
  enum Kind {
    kIgnored,        // a fill is running, or no row is under the mouse
    kSpecialFolder,  // clear From, To and Subject and show the fixed preview page
    kMail,           // show the row's cells in From, Subject and To, then the page text if any
  } kind = kIgnored;
  std::optional<std::string> pageText;
};

// Runs the fills: Show() starts a fill for the clicked folder unless one is
// running; a click during a fill only records the folder, and the fill that
// runs goes on for the folder it started with. When it ends, nothing more
// happens until the next click. The finished fill is handed to `finished` on
// the worker thread; the view moves it to its own thread (and must not wait
// for that thread there). Show, MailClick and Wait belong to the view's thread.
class ListFillWorker {
 public:
  using Finished = std::function<void(ListFill)>;

  ListFillWorker(ItemListModel& model, Finished finished) : model_(model), finished_(std::move(finished)) {}
  ~ListFillWorker();
  ListFillWorker(const ListFillWorker&) = delete;
  ListFillWorker& operator=(const ListFillWorker&) = delete;

  void Show(std::string path);
  bool Running() const;
  std::string RecordedPath() const;

  // A click on the list: `treeItemText` is the text of the tree's selected
  // item, `row` the row under the mouse.
  MailClickResult MailClick(std::string_view treeItemText, std::optional<std::size_t> row) const;

  // Waits for the running fill, if any, to end.
  void Wait();

 private:
  void Run(std::string path);

  ItemListModel& model_;
  Finished finished_;
  mutable std::mutex mutex_;
  std::string recorded_;
  bool running_ = false;
  std::condition_variable ended_;
  std::thread thread_;
};

// The pages of the preview pane, files in the application folder.
enum class Page { kProgress, kCompleted, kAbort, kPreview, kMail };
std::filesystem::path PagePath(const std::filesystem::path& appFolder, Page page);

// Overwrites the mail page with `pageText` when that file exists (it ships
// with the program); false when it is missing or cannot be written, and the
// pane then keeps the page it shows.
bool WriteMailPage(const std::filesystem::path& appFolder, std::string_view pageText);

}  // namespace kestrova
