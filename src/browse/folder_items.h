// Every item of one folder, read from the source when it is wanted: the item
// list of a folder that holds more than the analysis keeps. A folder is known
// by its node id; its items are its message nodes in the source's order. The
// rows are read a page at a time (a view asks for the pages it shows, on a
// thread of its own), so that a folder of 100,000 mails opens at once and
// each page costs the same wherever it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <condition_variable>
#include <deque>
#include <vector>

#include "analysis/item_list.h"
#include "items/item_record.h"
#include "reader/pst.h"

namespace kestrova {

// Opens the analysed file again for reading, after the analysis closed it;
// its indexes stay as the analysis loaded them. No lock is taken, so that the
// save run (which opens the file on its own) is not refused. False when the
// file cannot be opened or is no longer the size it was.
bool ReopenForBrowsing(PstSource& source);

// The message nodes of a folder in the source's order: its children that are
// normal messages (not the folder's associated contents) with a record to read.
std::vector<std::uint32_t> FolderItemNodes(const PstSource& source, std::uint32_t folderNodeId);

// The icon of an item in the list, by what it is.
ListIcon IconOfRecord(const ItemRecord& record);

// One row of a folder's list: the mail column set (From, E-mail Subject,
// Received, Date), filled for a mail as the analysis's rows are
// (MailRowCells) and for an item of another kind from the same values.
struct ItemRow {
  std::uint32_t nodeId = 0;
  ListIcon icon = ListIcon::kMailItem;
  std::vector<std::string> cells;
  std::uint64_t time = 0;        // the delivery time (a FILETIME), 0 without one: the Date column sorts by it
  bool hasAttachments = false;   // the message says it has attachments
  bool unread = false;
  bool unreadable = false;       // the node's properties could not be read
};

// The row of one node; reads its own properties only (not its attachments).
ItemRow ReadItemRow(const PstSource& source, const NodeEntry& node);

// The rows of one folder. Thread-safe: pages may be read on any thread while
// a view reads the rows already there.
class FolderItems {
 public:
  static constexpr std::size_t kPageRows = 100;

  FolderItems(const PstSource& source, std::uint32_t folderNodeId);
  FolderItems(const FolderItems&) = delete;
  FolderItems& operator=(const FolderItems&) = delete;

  std::uint32_t folderNodeId() const { return folderNodeId_; }
  std::size_t size() const { return nodes_.size(); }
  std::size_t pageCount() const { return (nodes_.size() + kPageRows - 1) / kPageRows; }
  static std::size_t PageOf(std::size_t row) { return row / kPageRows; }
  std::uint32_t nodeAt(std::size_t row) const { return row < nodes_.size() ? nodes_[row] : 0; }

  // The row once its page has been read, else null. A row stays where it is
  // as long as this object lives.
  const ItemRow* Row(std::size_t row) const;
  bool PageRead(std::size_t page) const;
  bool AllRead() const;
  // Reads the page unless it has been read; blocks while another thread reads it.
  void ReadPage(std::size_t page);

  // The rows in the order of `column` (the Date column by time, the others
  // by their text, ignoring the case of ASCII letters; equal keys keep the
  // source's order). Every page must have been read; the rows' indexes.
  std::vector<std::size_t> SortedOrder(int column, bool ascending) const;

 private:
  const PstSource& source_;
  std::uint32_t folderNodeId_;
  std::vector<std::uint32_t> nodes_;
  mutable std::mutex mutex_;
  std::condition_variable pageDone_;
  std::vector<std::unique_ptr<const std::vector<ItemRow>>> pages_;
  std::vector<bool> reading_;
  std::size_t pagesRead_ = 0;
};

// Reads pages of a folder on a thread of its own, the page asked for last
// first (a view that jumps to the end gets those rows before the ones it
// passed). `read` is called on that thread after each page.
class PageReader {
 public:
  using Read = std::function<void(const std::shared_ptr<FolderItems>& items, std::size_t page)>;

  explicit PageReader(Read read);
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  void Request(const std::shared_ptr<FolderItems>& items, std::size_t page);
  // Asks for every page not read yet, in order (after those asked for before).
  void RequestAll(const std::shared_ptr<FolderItems>& items);
  // Forgets what was asked for and waits for the page being read.
  void Cancel();

 private:
  void Run();

  Read read_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<std::shared_ptr<FolderItems>, std::size_t>> queue_;  // taken from the front
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestrova
