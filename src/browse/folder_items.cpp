/*
 * Reads the rows of a folder's item list page by page and sorts them. FolderItems takes the list
 * of node ids once, when it is built, and fills pages as ReadPage is called. PageReader calls
 * ReadPage on its own thread from a queue and then reports the page. FolderItems' mutex guards the
 * pages and PageReader's mutex guards the queue; where both are held, PageReader's is taken first.
 * The source must stay open and alive while pages are being read.
 */
#include "browse/folder_items.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "items/mapping.h"
#include "items/read_item.h"

namespace kestrova {

namespace {

constexpr std::int32_t kMessageFlagUnread = 0x01;  // MSGFLAG_READ: clear when unread
constexpr std::int32_t kMessageFlagHasAttachments = 0x10;

bool StartsWith(const Text& text, std::string_view prefix) { return text && text->rfind(prefix, 0) == 0; }

// Changes ASCII letters only. The bytes of longer UTF-8 characters lie outside A to Z and stay as
// they are.
std::string Folded(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool ReopenForBrowsing(PstSource& source) {
  if (source.IsOpen()) return true;
  if (source.path.empty()) return false;
  const int fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The loaded indexes hold positions within the file as it was, so a file of another size, or
  // something that is not a regular file, is refused and the descriptor closed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != source.fileSize) {
    ::close(fd);
    return false;
  }
  source.fd = fd;
  return true;
}

std::vector<std::uint32_t> FolderItemNodes(const PstSource& source, std::uint32_t folderNodeId) {
  std::vector<std::uint32_t> nodes;
  const NodeEntry* folder = FindNode(source, folderNodeId);
  if (!folder) return nodes;
  for (const NodeEntry* child = folder->firstChild; child; child = child->nextSibling)
    if ((child->id & 0x1F) == 0x04 && HasRecord(source, *child)) nodes.push_back(child->id);
  return nodes;
}

// The order decides. Task and note classes are tested before the kind, and contact values count
// only when neither the kind nor the class says mail. What matches nothing gets the mail icon.
ListIcon IconOfRecord(const ItemRecord& record) {
  if (StartsWith(record.classText, "IPM.Task")) return ListIcon::kTask;
  if (StartsWith(record.classText, "IPM.StickyNote")) return ListIcon::kNote;
  if (record.kind == kKindJournal) return ListIcon::kJournal;
  if (record.kind == kKindAppointment) return ListIcon::kCalendar;
  if (record.contact && record.kind != kKindMail && record.classText != "IPM.Note") return ListIcon::kContact;
  return ListIcon::kMailItem;
}

ItemRow ReadItemRow(const PstSource& source, const NodeEntry& node) {
  ItemRow row;
  row.nodeId = node.id;
  ItemRecord record;
  SubnodeList subnodes;
  // Loaded before the properties, because large property values are kept in subnodes and
  // ReadProperties needs the list to reach them.
  if (node.subnodeBlock) ReadSubnodes(source, node.subnodeBlock, subnodes);
  std::vector<PropRow> properties;
  if (node.dataBlock) properties = ReadProperties(source, node.dataBlock->id, &subnodes);
  if (properties.empty()) {
    // The row is still completed below from an empty record, so an unreadable item keeps its place
    // in the list.
    row.unreadable = true;
  } else {
    MapProperties(properties, &record, source.format != PstFormat::Ansi);
  }
  row.icon = IconOfRecord(record);
  MailPart none;
  const MailPart& mail = record.mail ? *record.mail : none;
  row.cells = MailRowCells(mail);
  // An item without a subject of its own is known by its display name (a contact's, say).
  if (!mail.subject && record.displayName && !record.displayName->empty())
    row.cells[1] = BlankMailControls(*record.displayName);
  row.time = FileTimeValue(mail.deliveryTime);
  row.hasAttachments = (mail.messageFlags & kMessageFlagHasAttachments) != 0;
  // A clear flag means unread, so a record without a mail part must be excluded explicitly.
  row.unread = record.mail && (mail.messageFlags & kMessageFlagUnread) == 0;
  return row;
}

// `nodes_` is initialised before the body asks for pageCount(). The two vectors keep this size for
// good, which is why their size may be read without the lock.
FolderItems::FolderItems(const PstSource& source, std::uint32_t folderNodeId)
    : source_(source), folderNodeId_(folderNodeId), nodes_(FolderItemNodes(source, folderNodeId)) {
  pages_.resize(pageCount());
  reading_.resize(pageCount());
}

const ItemRow* FolderItems::Row(std::size_t row) const {
  if (row >= nodes_.size()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& page = pages_[PageOf(row)];
  // The pointer stays valid after the lock is released, since a page is set once and never
  // replaced.
  return page ? &(*page)[row % kPageRows] : nullptr;
}

bool FolderItems::PageRead(std::size_t page) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return page < pages_.size() && pages_[page];
}

bool FolderItems::AllRead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pagesRead_ == pages_.size();
}

// The first thread to arrive marks the page in `reading_` and reads it. Others wait, then find it
// filled and return, so no page is read twice.
void FolderItems::ReadPage(std::size_t page) {
  if (page >= pages_.size()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    pageDone_.wait(lock, [&] { return !reading_[page]; });
    if (pages_[page]) return;
    reading_[page] = true;
  }
  // The read runs without the lock, so that a view can go on fetching finished rows meanwhile.
  auto rows = std::make_unique<std::vector<ItemRow>>();
  const std::size_t first = page * kPageRows;
  // The last page may be short: with 250 items, page 2 covers rows 200 to 249.
  const std::size_t last = std::min(nodes_.size(), first + kPageRows);
  rows->reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    const NodeEntry* node = FindNode(source_, nodes_[i]);
    if (node) {
      rows->push_back(ReadItemRow(source_, *node));
    } else {
      // A node that is not found still gets a row. Leaving it out would shift the later rows of
      // the page away from their node ids.
      ItemRow lost;
      lost.nodeId = nodes_[i];
      lost.cells = MailRowCells(MailPart{});
      lost.unreadable = true;
      rows->push_back(std::move(lost));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[page] = std::move(rows);
    reading_[page] = false;
    ++pagesRead_;
  }
  pageDone_.notify_all();
}

std::vector<std::size_t> FolderItems::SortedOrder(int column, bool ascending) const {
  std::vector<std::size_t> order(nodes_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Row() is dereferenced below without a null test, which holds only once every page is there.
  // Otherwise, or for an unknown column, the source's order is returned.
  if (!AllRead() || column < 0 || column > 3) return order;
  const bool byTime = column == 3;
  std::vector<std::string> keys;
  if (!byTime) {
    keys.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) keys.push_back(Folded(Row(i)->cells[static_cast<std::size_t>(column)]));
  }
  auto less = [&](std::size_t a, std::size_t b) {
    if (byTime) return Row(a)->time < Row(b)->time;
    return keys[a] < keys[b];
  };
  // Descending order swaps the arguments instead of reversing the result, so that equal keys keep
  // the source's order in both directions.
  if (ascending) std::stable_sort(order.begin(), order.end(), less);
  else std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(b, a); });
  return order;
}

// The thread is declared last in the class, so the mutex, conditions and queue exist before Run
// uses them.
PageReader::PageReader(Read read) : read_(std::move(read)), thread_(&PageReader::Run, this) {}

// Waiting requests are dropped, but a page being read is finished first. Must not run on the
// reader's own thread, which cannot join itself.
PageReader::~PageReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void PageReader::Request(const std::shared_ptr<FolderItems>& items, std::size_t page) {
  if (!items || page >= items->pageCount() || items->PageRead(page)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A page may be queued twice; Run skips it when it has been read by then.
    queue_.emplace_front(items, page);
  }
  wake_.notify_one();
}

void PageReader::RequestAll(const std::shared_ptr<FolderItems>& items) {
  if (!items) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t page = 0; page < items->pageCount(); ++page)
      if (!items->PageRead(page)) queue_.emplace_back(items, page);
  }
  wake_.notify_one();
}

// Must not be called from the `read` callback: `busy_` stays true until that callback returns, so
// the wait would never end.
void PageReader::Cancel() {
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.clear();
  idle_.wait(lock, [this] { return !busy_; });
}

void PageReader::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    auto [items, page] = std::move(queue_.front());
    queue_.pop_front();
    if (items->PageRead(page)) continue;
    busy_ = true;
    lock.unlock();
    items->ReadPage(page);
    if (read_) read_(items, page);
    // The reference is dropped before `busy_` is cleared, so that after Cancel returns this thread
    // no longer holds the folder.
    items.reset();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace kestrova
