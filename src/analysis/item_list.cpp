/*
 * Turns a folder path into the rows and columns of the item list, and a click on a mail row into
 * an HTML page. Fill picks a branch from the path, builds the rows from the shared lists under
 * their lock, and remembers which mail folder it showed. MailAtRow looks a row up in that
 * remembered folder, so a row has a page only after a fill that found mails. ListFillWorker runs
 * the fills on a thread of its own, one at a time, and answers mail clicks only while none is
 * running. WriteMailPage stores the page text in a file that must already exist.
 */
#include "analysis/item_list.h"

#include <algorithm>

#include <array>
#include <cstdio>
#include <fstream>

#include "items/rtf.h"

namespace kestrova {

namespace {

constexpr std::array<ListColumn, 6> kInitialColumns{{
    {"From", 150}, {"E-mail Subject", 150}, {"To", 150}, {"Received", 150}, {"", 0}, {"", 0}}};
constexpr std::array<ListColumn, 4> kMailColumns{{
    {"From", 150}, {"E-mail Subject", 150}, {"Received", 150}, {"Date", 150}}};
constexpr std::array<ListColumn, 4> kContactColumns{{
    {"Contact Name", 150}, {"E-mail Address", 150}, {"Mobile Phone", 150}, {"Postal Address", 150}}};
constexpr std::array<ListColumn, 2> kTaskColumns{{{"Task Subject", 260}, {"Due Date", 260}}};
constexpr std::array<ListColumn, 2> kJournalColumns{{{"Journal Subject", 260}, {"Entry Type", 260}}};
constexpr std::array<ListColumn, 3> kNoteColumns{{{"Notes Subject", 150}, {"Text", 150}, {"Date", 150}}};
constexpr std::array<ListColumn, 3> kCalendarColumns{{
    {"Calendar Subject", 150}, {"Location", 150}, {"Date", 150}}};

// Compared as a whole, closing backslash included. Entry i belongs to entry i of kSpecialBranches,
// so both arrays must keep the same order.
constexpr std::array<std::string_view, 5> kSpecialPaths{
    "Personal Folders\\Contacts\\", "Personal Folders\\Tasks\\", "Personal Folders\\Journal\\",
    "Personal Folders\\Notes\\", "Personal Folders\\Calendar\\"};
constexpr std::array<ListBranch, 5> kSpecialBranches{ListBranch::kContacts, ListBranch::kTasks, ListBranch::kJournal,
                                                     ListBranch::kNotes, ListBranch::kCalendar};

// Characters the mail rows show as blanks. The list names Windows-1252 byte
// values; our texts are UTF-8, so each value stands for the character it
// denotes in that code page: 0x97 em dash, 0xCD I acute, 0x84 low double
// quote, 0x93 left double quote, 0x8A S caron, 0xE5 a ring, 0x9E z caron,
// 0x96 en dash, and the control characters below 0x20.
constexpr std::array<char32_t, 20> kMailBlanked{0x0A,   0x0D, 0x09,   0x03,   0x10,   0x1A, 0x17,   0x19,   0x2014, 0x00CD,
                                                0x201E, 0x201C, 0x0160, 0x00E5, 0x017E, 0x2013, 0x18, 0x0F, 0x11,   0x1B};

// A text of 254 characters stays whole; one of 255 is cut to 200 and ends at 203 with the dots. As
// 203 is below 255, cutting the same text again changes nothing.
constexpr std::size_t kCutFrom = 255;  // characters
constexpr std::size_t kCutTo = 200;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The static string gives an absent text something to refer to after the return. For a present
// text the result refers into the argument, which must outlive it.
const std::string& Or(const Text& text) {
  static const std::string empty;
  return text ? *text : empty;
}

std::string SubjectOf(const MailPart* mail) { return mail && mail->subject ? mail->subject->text : std::string(); }

// The row keeps the raw time value beside its text cells; it is 0 when no time is passed.
ListRow Row(ListIcon icon, std::vector<std::string> cells, std::uint32_t nodeId = 0, const Blob& time = std::nullopt) {
  return ListRow{icon, std::move(cells), nodeId, FileTimeValue(time)};
}

// The node ids stand in a list parallel to the items. If that list is the shorter one, the items
// past its end get node 0.
template <typename T>
std::uint32_t NodeAt(const std::vector<T>& nodes, std::size_t i) {
  return i < nodes.size() ? static_cast<std::uint32_t>(nodes[i]) : 0;
}

}  // namespace

// The spans point at constants that live as long as the program, so a caller may keep them.
std::span<const ListColumn> ColumnsOf(ColumnSet set) {
  switch (set) {
    case ColumnSet::kInitial: return kInitialColumns;
    case ColumnSet::kMail: return kMailColumns;
    case ColumnSet::kContacts: return kContactColumns;
    case ColumnSet::kTasks: return kTaskColumns;
    case ColumnSet::kJournal: return kJournalColumns;
    case ColumnSet::kNotes: return kNoteColumns;
    case ColumnSet::kCalendar: return kCalendarColumns;
  }
  return kMailColumns;
}

ColumnSet ColumnSetOf(ListBranch branch) {
  switch (branch) {
    case ListBranch::kMail: return ColumnSet::kMail;
    case ListBranch::kContacts: return ColumnSet::kContacts;
    case ListBranch::kTasks: return ColumnSet::kTasks;
    case ListBranch::kJournal: return ColumnSet::kJournal;
    case ListBranch::kNotes: return ColumnSet::kNotes;
    case ListBranch::kCalendar: return ColumnSet::kCalendar;
  }
  return ColumnSet::kMail;
}

// Only the five exact paths have a branch of their own: "Personal Folders\Contacts\" gives
// kContacts, while "Personal Folders\Contacts\Work\" falls through to kMail.
ListBranch BranchForPath(std::string_view path) {
  for (std::size_t i = 0; i < kSpecialPaths.size(); ++i) {
    if (path == kSpecialPaths[i]) return kSpecialBranches[i];
  }
  return ListBranch::kMail;
}

// Counts characters by skipping UTF-8 continuation bytes, so the cut never splits a character.
// cutAt is the byte where the character after the 200th begins: 255 two-byte letters fill 510
// bytes and are cut at byte 400.
bool CutLongText(std::string& text) {
  std::size_t characters = 0;
  std::size_t cutAt = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsContinuation(static_cast<unsigned char>(text[i]))) continue;
    if (characters == kCutTo) cutAt = i;
    ++characters;
  }
  if (characters < kCutFrom) return false;
  text.resize(cutAt);
  text += "...";
  return true;
}

// Each control character becomes one blank, so CR LF gives two and the length stays the same. The
// three are ASCII and cannot occur inside a longer UTF-8 sequence.
std::string BlankLineBreaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

// Decodes one character at a time and compares the code point, not the bytes, with kMailBlanked.
// The bytes E2 80 94 decode to 0x2014, the em dash, and the three of them become a single blank.
std::string BlankMailControls(std::string_view text) {
  auto blanked = [](char32_t c) { return std::find(kMailBlanked.begin(), kMailBlanked.end(), c) != kMailBlanked.end(); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // One character: its UTF-8 sequence, or a lone byte taken as it is.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence the text ends in the middle of is taken byte by byte, so nothing is read past the
    // end.
    if (i + length > text.size()) length = 1;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // A broken sequence gives up only its lead byte; the bytes after it are looked at afresh in
      // the next rounds.
      if (!IsContinuation(c)) {
        length = 1;
        cp = lead;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // A lone byte from 0x80 up is copied even when its value is in the list: a stray 0xCD is not
    // the character 0x00CD, which arrives as two bytes.
    if (blanked(cp) && (length > 1 || lead < 0x80)) out += ' ';
    else out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// Escapes the characters HTML gives a meaning to, so the text shows as written, and relies on the
// pre element to keep its line ends and runs of blanks.
std::string PlainTextPage(std::string_view text) {
  std::string page =
      "<html><head><meta charset=\"utf-8\"></head><body>"
      "<pre style=\"white-space: pre-wrap\">";
  // Only a first estimate that leaves room for some entities and the closing tags; a longer page
  // just allocates again.
  page.reserve(page.size() + text.size() + text.size() / 8 + 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (const char c = text[i]) {
      case '&': page += "&amp;"; break;
      case '<': page += "&lt;"; break;
      case '>': page += "&gt;"; break;
      case '"': page += "&quot;"; break;
      case '\r':  // CR LF and a lone CR end a line as LF does
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        page += '\n';
        break;
      default: page += c;
    }
  }
  return page + "</pre></body></html>";
}

// Rewrites control words before RtfToText sees them: \line and \row become \par, so they end a
// line, and \cell becomes \tab, so the cells of a table row stay apart.
std::string RtfTextWithLines(std::string_view rtf) {
  std::string marked;
  marked.reserve(rtf.size());
  for (std::size_t i = 0; i < rtf.size(); ++i) {
    if (rtf[i] != '\\' || i + 1 >= rtf.size()) {
      marked += rtf[i];
      continue;
    }
    std::size_t end = i + 1;
    while (end < rtf.size() && ((rtf[end] >= 'a' && rtf[end] <= 'z') || (rtf[end] >= 'A' && rtf[end] <= 'Z'))) ++end;
    const std::string_view word = rtf.substr(i + 1, end - i - 1);
    // Copying both characters at once keeps an escaped backslash from starting a word: in \\line
    // the letters after the pair are text and stay as they are.
    if (word.empty()) {  // a control symbol: it and the character it escapes stay
      marked += rtf[i];
      marked += rtf[++i];
      continue;
    }
    marked += '\\';
    marked += word == "line" || word == "row" ? std::string_view("par") : word == "cell" ? std::string_view("tab") : word;
    // The loop's own step then lands on the first character after the word, so a numeric parameter
    // or a delimiting blank is copied unchanged.
    i = end - 1;
  }
  std::string text;
  RtfToText(marked, text);
  return text;
}

// The first body present wins, in the order HTML, RTF, body text, plain body. An HTML body is used
// even when it is empty, while an RTF body that yields no text gives way to the next. Null means
// the mail has none of them.
std::optional<std::string> MailPageText(const MailPart& mail) {
  if (mail.htmlBody) {
    const Bytes& html = *mail.htmlBody;
    std::string page;
    for (std::uint8_t b : html) {
      // The page ends at the first zero byte; whatever the body holds after it is dropped.
      if (b == 0) break;
      page += static_cast<char>(b);
    }
    return page + ' ';
  }
  // An RTF body keeps its lines.
  if (mail.rtfWritten && !mail.rtf.empty()) {
    const std::string text = RtfTextWithLines(mail.rtf);
    if (!text.empty()) return PlainTextPage(text + ' ');
  }
  if (mail.bodyText) return PlainTextPage(*mail.bodyText + ' ');
  // A mail whose text is only its plain body shows that.
  if (mail.plainBody) return PlainTextPage(*mail.plainBody + ' ');
  return std::nullopt;
}

std::uint64_t FileTimeValue(const Blob& fileTime) {
  // A missing or short value counts as time 0; bytes after the eighth are ignored.
  if (!fileTime || fileTime->size() < 8) return 0;
  return LeReader(*fileTime).U64(0);
}

std::vector<std::string> MailRowCells(const MailPart& mail) {
  const std::string& to = Or(mail.toDisplay);
  return {mail.senderName ? BlankMailControls(*mail.senderName) : std::string("None"),
          mail.subject ? BlankMailControls(mail.subject->text) : std::string("Unspecified"),
          to.empty() ? std::string("None") : BlankMailControls(to), DateText(mail.deliveryTime)};
}

// Looks at the item's own text only, so a folder named "Notes" matches at any depth, unlike in
// BranchForPath, which needs the whole path.
bool IsSpecialFolderText(std::string_view treeItemText) {
  return treeItemText == "Calendar" || treeItemText == "Contacts" || treeItemText == "Journal" ||
         treeItemText == "Tasks" || treeItemText == "Notes";
}

ListFill ItemListModel::Fill(std::string_view path) {
  ListFill fill;
  fill.path = std::string(path);
  // The cursor and calendarRows carry results out of the block below. The model's own lock is
  // taken only after the lists' lock is released, so the two are never held together here.
  std::optional<std::size_t> cursor;
  bool calendarRows = false;
  {
    std::lock_guard<std::mutex> lock(lists_.mutex);
    ListBranch branch = BranchForPath(path);
    // Without contacts the path is treated as a mail folder's, and the branch and columns reported
    // to the view change with it.
    if (branch == ListBranch::kContacts && lists_.contacts.empty()) branch = ListBranch::kMail;
    fill.branch = branch;
    fill.columns = ColumnSetOf(branch);
    auto& rows = fill.rows;

    switch (branch) {
      case ListBranch::kContacts:
        for (std::size_t i = 0; i < lists_.contacts.size(); ++i) {
          const auto& contact = lists_.contacts[i];
          const std::string& name = Or(contact->fileUnder).empty() ? Or(contact->givenName) : Or(contact->fileUnder);
          rows.push_back(Row(ListIcon::kContact,
                             {BlankLineBreaks(name), Or(contact->emailAddress), Or(contact->mobilePhone),
                              BlankLineBreaks(Or(contact->postalAddress))},
                             NodeAt(lists_.contactNodes, i)));
        }
        break;

      case ListBranch::kTasks:
        // Each task is inserted at the top: the last task of the list shows first.
        for (std::size_t i = lists_.tasks.size(); i-- > 0;) {
          const MailPart* task = lists_.tasks[i].get();
          rows.push_back(Row(ListIcon::kTask, {SubjectOf(task), task ? DateText(task->deliveryTime) : std::string()},
                             NodeAt(lists_.taskNodes, i), task ? task->deliveryTime : std::nullopt));
        }
        break;

      case ListBranch::kJournal:
        for (auto& entry : lists_.journal) {
          // Cuts the entry in the shared list itself, so every later reader of the list sees the
          // shortened text too.
          if (entry.subject) CutLongText(*entry.subject);
          rows.push_back(Row(ListIcon::kJournal, {Or(entry.subject), Or(entry.entryType)}, entry.nodeId));
        }
        break;

      case ListBranch::kNotes:
        for (auto& entry : lists_.notes) {
          if (entry.body) CutLongText(*entry.body);
        }
        // Walks backwards, so the last note of the list takes the first row.
        for (auto it = lists_.notes.rbegin(); it != lists_.notes.rend(); ++it) {
          rows.push_back(Row(ListIcon::kNote,
                             {BlankLineBreaks(Or(it->subject)), BlankLineBreaks(Or(it->body)), DateText(it->deliveryTime)},
                             it->nodeId, it->deliveryTime));
        }
        break;

      case ListBranch::kCalendar:
        calendarRows = !lists_.calendar.empty();
        for (const auto& entry : lists_.calendar) {
          const MailPart* mail = entry.mail.get();
          rows.push_back(Row(ListIcon::kCalendar,
                             {SubjectOf(mail), Or(entry.location), mail ? DateText(mail->deliveryTime) : std::string()},
                             entry.nodeId, mail ? mail->deliveryTime : std::nullopt));
        }
        break;

      case ListBranch::kMail: {
        // The path is resolved to a node first, and the mail folders are then matched by node id.
        // A path that resolves to nothing leaves the list without rows.
        const PlannedFolder* shown = lists_.FolderOfPath(path);
        for (std::size_t i = 0; shown && i < lists_.mailFolders.size(); ++i) {
          const MailFolderEntry& folder = lists_.mailFolders[i];
          if (folder.folderNodeId != shown->node) continue;
          if (folder.kept.empty()) break;
          // Rows are added in the order of kept, which lets MailAtRow use the row number directly
          // as an index into it.
          cursor = i;
          for (const auto& mail : folder.kept)
            rows.push_back(Row(ListIcon::kMailItem, MailRowCells(*mail), 0, mail->deliveryTime));
          break;
        }
        break;
      }
    }
  }

  std::lock_guard<std::mutex> lock(mutex_);
  // A fill that showed no mails leaves the remembered folder as it was; only Reset clears it.
  if (cursor) cursorFolder_ = cursor;
  // Once calendar rows were shown, full row selection stays off for later fills of other folders
  // too, until Reset.
  if (calendarRows) fullRowSelect_ = false;
  fill.fullRowSelect = fullRowSelect_;
  return fill;
}

const MailPart* ItemListModel::MailAtRow(std::size_t row) const {
  std::optional<std::size_t> folder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folder = cursorFolder_;
  }
  if (!folder) return nullptr;
  std::lock_guard<std::mutex> lock(lists_.mutex);
  // The lists may have changed since the fill, so the remembered index is checked again under
  // their lock.
  if (*folder >= lists_.mailFolders.size()) return nullptr;
  const auto& kept = lists_.mailFolders[*folder].kept;
  return row < kept.size() ? kept[row].get() : nullptr;
}

std::optional<std::string> ItemListModel::PageTextForRow(std::size_t row) const {
  const MailPart* mail = MailAtRow(row);
  if (!mail) return std::nullopt;
  return MailPageText(*mail);
}

bool ItemListModel::FullRowSelect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fullRowSelect_;
}

void ItemListModel::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  cursorFolder_.reset();
  fullRowSelect_ = true;
}

ListFillWorker::~ListFillWorker() {
  // Destroying a joinable std::thread would end the program. The wait includes the finished_
  // callback, so what that callback uses must outlive the worker.
  if (thread_.joinable()) thread_.join();
}

// The path is recorded even while a fill runs, but no second fill is started then, and Run does
// not pick the new path up when it ends.
void ListFillWorker::Show(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  recorded_ = std::move(path);
  if (running_) return;
  // A finished fill has already let go of the lock; its thread is at its end.
  if (thread_.joinable()) thread_.join();
  // Set under the lock before the thread starts; Run needs the same lock to clear the flag, so it
  // cannot clear it too early.
  running_ = true;
  try {
    thread_ = std::thread(&ListFillWorker::Run, this, recorded_);
  } catch (...) {
    // Left set, the flag would keep later calls of Show from starting a fill and Wait from ever
    // returning.
    running_ = false;
    throw;
  }
}

// Works on its own copy of the path, since Show may replace recorded_ meanwhile. finished_ is
// called on this thread with the lock free but running_ still set: a Show from inside it only
// records, and a Wait from inside it would never return.
void ListFillWorker::Run(std::string path) {
  try {
    ListFill fill = model_.Fill(path);
    if (finished_) finished_(std::move(fill));
  } catch (...) {
    // Out of memory for the rows: the list stays as it is.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  ended_.notify_all();
}

bool ListFillWorker::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::string ListFillWorker::RecordedPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorded_;
}

void ListFillWorker::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return !running_; });
}

// The order of the checks matters: a running fill answers with the default result, a special
// folder is reported with or without a row, and only then does the row count. A kMail result may
// still lack page text.
MailClickResult ListFillWorker::MailClick(std::string_view treeItemText, std::optional<std::size_t> row) const {
  MailClickResult result;
  if (Running()) return result;
  if (IsSpecialFolderText(treeItemText)) {
    result.kind = MailClickResult::kSpecialFolder;
    return result;
  }
  if (!row) return result;
  result.kind = MailClickResult::kMail;
  result.pageText = model_.PageTextForRow(*row);
  return result;
}

std::filesystem::path PagePath(const std::filesystem::path& appFolder, Page page) {
  switch (page) {
    case Page::kProgress: return appFolder / "progress.html";
    case Page::kCompleted: return appFolder / "completed.html";
    case Page::kAbort: return appFolder / "abort.html";
    case Page::kPreview: return appFolder / "Preview.html";
    case Page::kMail: return appFolder / "~MO.html";
  }
  return appFolder;
}

// Replaces the content of an existing page and never creates one; a missing file gives false. The
// old content is gone once the file is opened, even if writing then fails.
bool WriteMailPage(const std::filesystem::path& appFolder, std::string_view pageText) {
  const std::filesystem::path file = PagePath(appFolder, Page::kMail);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  // A read-only page is made writable first.
  std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(pageText.data(), static_cast<std::streamsize>(pageText.size()));
  // Closing flushes the buffer, so a write error that appears only then still counts in the
  // result.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace kestrova
