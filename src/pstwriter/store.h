// The PST writer's messaging API: a new Unicode PST store with a display
// name, folders found by Outlook-style path and added by folder-type code,
// items added by item-type code with property puts, recipients and file
// attachments, each written to the file when saved. The file is complete
// once the store is closed.
//
// Every failure throws PstWriteError. Folder and item objects belong to
// their store and must not outlive it. A store is used from one thread at a
// time.
//
// An item whose save fails part-way leaves the blocks it had written as
// unused space in the file; the store stays usable. A failure of the file
// itself (no space left, an I/O error) is a PstFileError: every later write
// fails with it, and Close() completes the file with the items saved before
// it, named "NAME (incomplete).pst", when it can, else leaves NAME.pst.part.
// The file is NAME.pst.part until Close() has completed it (ndb.h).
#pragma once

#include <cstdint>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pstwriter/error.h"
#include "pstwriter/item_content.h"
#include "pstwriter/ltp.h"
#include "pstwriter/named.h"
#include "pstwriter/text.h"

namespace kestrova::pstwriter {

// Default folder types a new folder can have (Outlook's numbering).
namespace folder_type {
inline constexpr int kOther = 0;
inline constexpr int kOutbox = 4;
inline constexpr int kSentItems = 5;
inline constexpr int kInbox = 6;
inline constexpr int kCalendar = 9;
inline constexpr int kContacts = 10;
inline constexpr int kJournal = 11;
inline constexpr int kNotes = 12;
inline constexpr int kTasks = 13;
inline constexpr int kDrafts = 16;
inline constexpr int kConflicts = 19;
inline constexpr int kSyncIssues = 20;
inline constexpr int kLocalFailures = 21;
inline constexpr int kServerFailures = 22;
inline constexpr int kJunkEmail = 23;
}  // namespace folder_type

// Item types (Outlook's numbering).
namespace item_type {
inline constexpr int kMail = 0;
inline constexpr int kAppointment = 1;
inline constexpr int kContact = 2;
inline constexpr int kTask = 3;
inline constexpr int kJournal = 4;
inline constexpr int kNote = 5;
}  // namespace item_type

// Container class of a folder type ("IPF.Note" ...); throws for an unknown code.
std::string ContainerClassOf(int folderTypeCode);
// Message class of an item type ("IPM.Note" ...); throws for an unknown code.
std::string MessageClassOf(int itemTypeCode);

// FILETIME: 100-ns intervals since 1601-01-01 UTC.
std::uint64_t FileTimeFromUnixSeconds(std::int64_t seconds);
std::uint64_t FileTimeNow();

// Format codes of Item::ImportMessageFile.
namespace message_format {
inline constexpr int kInternetMessage = 1024;
}  // namespace message_format

namespace recipient_type {
inline constexpr int kTo = 1;
inline constexpr int kCc = 2;
inline constexpr int kBcc = 3;
}  // namespace recipient_type

struct Recipient {
  std::string name;
  std::string address;  // SMTP address; empty: taken from the name when it holds one
  int type = recipient_type::kTo;
};

class PstStore;
class Folder;
struct MessageWriter;
struct PreparedMessage;

class Item {
 public:
  Item(Item&&) noexcept;
  Item& operator=(Item&&) noexcept;
  ~Item();

  int typeCode() const { return type_; }
  bool saved() const { return saved_; }

  // Property puts. The tag's type must match the put; a put replaces any
  // earlier value with the same property id.
  void SetString(std::uint32_t tag, std::string_view utf8);  // type 0x001F (0x001E is stored as 0x001F)
  void SetBinary(std::uint32_t tag, ByteView data);
  void SetInt16(std::uint32_t tag, std::int16_t value);
  void SetInt32(std::uint32_t tag, std::int32_t value);
  void SetInt64(std::uint32_t tag, std::int64_t value);
  void SetDouble(std::uint32_t tag, double value);
  void SetBool(std::uint32_t tag, bool value);
  void SetTime(std::uint32_t tag, std::uint64_t fileTime);
  // Any tag with its value in stored form (little-endian fixed-size value,
  // UTF-16LE text, raw bytes).
  void SetProperty(std::uint32_t tag, Bytes stored);
  void RemoveProperty(std::uint32_t tag);
  bool HasProperty(std::uint32_t tag) const;

  // Common puts.
  void SetSubject(std::string_view subject);
  void SetBody(std::string_view text);
  void SetHtmlBody(std::string_view html);  // stored as UTF-8 bytes
  void SetSender(std::string_view name, std::string_view address);
  void SetUnread(bool unread);
  void SetDeliveryTime(std::uint64_t fileTime);
  void SetSubmitTime(std::uint64_t fileTime);

  // Appointment and task times, and the all-day flag. An appointment saved
  // with a start and no end ends a day after the start when it is an
  // all-day event, else half an hour after it.
  void SetStart(std::uint64_t fileTime);
  void SetEnd(std::uint64_t fileTime);
  void SetAllDayEvent(bool allDay);

  // The tag under which the store keeps a named property (see
  // PstStore::NamedPropertyTag); put values with it like any other tag.
  std::uint32_t NamedTag(const Guid& set, std::uint32_t number, std::uint16_t type);
  std::uint32_t NamedTag(const Guid& set, const std::string& name, std::uint16_t type);

  void AddRecipient(const Recipient& recipient);
  // One recipient from a text: a display name, an address, or
  // "Name <address>" (the name may be quoted).
  void AddRecipient(std::string_view text, int type = recipient_type::kTo);
  // Attaches a copy of a file (by value) under its own file name, or under
  // `fileName` when one is given; the MIME type follows the extension. The
  // file must be readable now and when the item is saved; its bytes are
  // read at save time.
  void AddAttachmentFromFile(const std::string& path, const std::string& fileName = "");
  // Attaches bytes held in memory. An empty MIME type follows the extension
  // of the file name; a content id marks an inline part of an HTML body.
  void AddAttachmentData(const std::string& fileName, Bytes data, const std::string& mimeType = "",
                         const std::string& contentId = "");

  // Fills the item from an Internet message file (format code 1024, RFC 5322
  // with MIME): sender, To/Cc/Bcc recipients, subject, date, message id,
  // the header block, the plain and HTML bodies and the attachments (parts
  // with a file name or of a kind that is not a body; attached messages as
  // .eml files). Only what the file holds is set: a file holding only a
  // "From:" line sets the sender alone. A sender text without an address
  // ("From: Jane Doe", "From: <Jane Doe>") becomes the sender's name.
  void ImportMessageFile(const std::string& path, int formatCode);

  // The source item this item is completed from when it is saved: the item
  // becomes its source — every property of the source (named ones through
  // this store's map), its recipient rows and attachments, attached messages
  // as message objects, objects (OLE) as stored — and of what the calls put,
  // only what every message needs and the source lacks stays (its class and
  // flags); the size and the display lists of the recipients are worked out.
  // Set by the folder (Folder::CompleteNextItem).
  void CompleteFrom(std::unique_ptr<ItemContent> source);
  bool completed() const { return source_ != nullptr || prepared_ != nullptr; }
  // Made ready ahead (PstStore::PrepareItem): Save writes the message as it
  // was made, and nothing the calls put is used.
  bool madeReady() const { return prepared_ != nullptr; }

  // Writes the item to the file and lists it in its folder. Once only.
  void Save();

 private:
  friend class Folder;
  Item(PstStore& store, Folder& folder, int type);
  void Put(std::uint32_t tag, Bytes stored);
  void CheckUnsaved() const;
  void CompleteAppointmentTimes(PropertyMap& props);

  struct Attachment {
    std::string path;  // empty: the bytes are in `data`
    std::string name;
    Bytes data;
    std::string mimeType;
    std::string contentId;
  };
  PstStore* store_;
  Folder* folder_;
  int type_;
  bool associated_ = false;  // one of the folder's associated (hidden) messages
  PropertyMap props_;
  std::vector<Recipient> recipients_;
  std::vector<Attachment> attachments_;
  std::unique_ptr<ItemContent> source_;
  std::unique_ptr<PreparedMessage> prepared_;  // a source made ready ahead (PstStore::PrepareItem)
  bool saved_ = false;
  void SavePrepared();
};

class Folder {
 public:
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::string& name() const { return name_; }
  int typeCode() const { return type_; }
  const std::string& containerClass() const { return containerClass_; }
  Folder* parent() const { return parent_; }
  std::uint32_t nid() const { return nid_; }
  std::uint32_t itemCount() const { return itemCount_; }
  std::uint32_t unreadCount() const { return unreadCount_; }
  std::uint32_t associatedCount() const { return associatedCount_; }
  // Completed from a source folder (see CompleteFrom).
  bool completed() const { return completed_; }
  // What CompleteFrom kept of a source folder, by property id.
  const PropertyMap& sourceProperties() const { return sourceProperties_; }
  std::size_t childCount() const { return children_.size(); }
  Folder& child(std::size_t index) const { return *children_.at(index); }
  // The child with this name (ASCII letters compared without case), or
  // null; found by its hash, whatever the number of children.
  Folder* FindChild(std::string_view name) const;

  // Adds a subfolder; an empty name, a name holding a backslash (which
  // separates the levels of a folder path) or the name of an existing
  // sibling is an error. The name is stored exactly as given.
  Folder& AddSubfolder(const std::string& name, int folderTypeCode = folder_type::kOther);
  // A new, unsaved item of the given type in this folder.
  Item AddItem(int itemTypeCode);
  // The same among the folder's associated contents: messages the folder
  // keeps for itself (views, rules, settings), listed in its associated
  // contents table and not counted as its items.
  Item AddAssociatedItem(int itemTypeCode);

  // The next item added to this folder is completed from this source item
  // when it is saved (see Item::CompleteFrom); null withdraws it.
  void CompleteNextItem(std::unique_ptr<ItemContent> source);
  // The same with a source made ready by PstStore::PrepareItem: the item is
  // written as it was made then. Throws when the bytes are not such a
  // source, or were made for another store; the next item must not be
  // among the associated contents.
  void CompleteNextItemPrepared(std::string_view prepared);
  // The same, keeping the bytes rather than a copy of them: `prepared` is
  // taken (left empty), or left as it was when it is refused.
  void CompleteNextItemPrepared(std::string&& prepared);
  // Keeps the properties of a source folder on this one: its comment,
  // container class and every other value, but the name it was made with,
  // its counts and whether it has subfolders stay the writer's own. A folder
  // completed from a source has a container class only when its source had
  // one.
  void CompleteFrom(const ItemContent& source);

 private:
  friend class PstStore;
  friend class Item;
  Folder(PstStore& store, Folder* parent, std::uint32_t nid, std::string name, int type, std::string containerClass);
  Folder& Adopt(std::unique_ptr<Folder> child);

  PstStore* store_;
  Folder* parent_;
  std::uint32_t nid_;
  std::string name_;
  int type_;
  std::string containerClass_;
  std::vector<std::unique_ptr<Folder>> children_;
  // The children by name; the keys are their own names, which never change.
  std::unordered_map<std::string_view, Folder*, FolderNameHash, FolderNameEqual> childByName_;
  std::unique_ptr<ItemContent> nextItemSource_;
  std::unique_ptr<PreparedMessage> nextPrepared_;
  void CompletePrepared(std::string_view bytes, std::string* owner);
  PropertyMap sourceProperties_;
  bool completed_ = false;
  std::uint32_t itemCount_ = 0;
  std::uint32_t unreadCount_ = 0;
  std::uint32_t associatedCount_ = 0;
};

// What makes two runs write the same bytes: a fixed seed for the store's
// record key and the items' search keys, and a fixed time for the creation
// and modification times the writer fills in itself.
struct StoreOptions {
  std::optional<std::uint64_t> seed;      // none: a random seed
  std::optional<std::uint64_t> fixedTime;  // FILETIME; none: the clock
  // Where the rows of the folders' contents tables wait for the close when
  // there are many (a file without a name); empty: $TMPDIR, else /tmp.
  std::string temporaryFolder;
};

class PstStore {
 public:
  // Creates a new PST file (an existing file is never replaced) holding an empty
  // store with this display name.
  static std::unique_ptr<PstStore> Create(const std::string& path, const std::string& displayName);
  static std::unique_ptr<PstStore> Create(const std::string& path, const std::string& displayName,
                                          const StoreOptions& options);
  // Completes the file when Close() was not called; errors are then lost,
  // so call Close() to learn of them.
  ~PstStore();
  PstStore(const PstStore&) = delete;
  PstStore& operator=(const PstStore&) = delete;

  const std::string& displayName() const { return displayName_; }
  const std::string& path() const { return path_; }
  // "Top of Personal Folders": the folder a path with no levels names.
  Folder& topFolder() { return *top_; }
  Folder& deletedItems() { return *deleted_; }

  // The folder an Outlook-style path names: two backslashes, the store's
  // display name, then folder names joined by backslashes. A path that names
  // no folder is an error.
  Folder& FolderFromPath(std::string_view path);

  // The tag under which this store keeps a named property (its id is
  // allocated on first use); put values on items with that tag.
  std::uint32_t NamedPropertyTag(const Guid& set, std::uint32_t number, std::uint16_t type);
  std::uint32_t NamedPropertyTag(const Guid& set, const std::string& name, std::uint16_t type);
  // The tag under which this store keeps a source item's property.
  std::uint32_t TagOf(const ContentProperty& property);

  // Makes the message of a source item (a message, not an associated one)
  // ready to be saved into this store, on any thread while the store is
  // used: what Item::Save would make of it, its blocks encoded and summed,
  // its row of the contents table, as bytes for
  // Folder::CompleteNextItemPrepared (whose next item then takes none of its
  // calls' values, as with CompleteFrom). The source's values are moved.
  // Empty when the source lacks a message class or flags (the calls' would
  // be kept), or the store is being closed. Throws what Item::Save would.
  std::string PrepareItem(ItemContent& source);
  // Whether the bytes are those of PrepareItem rather than an item source.
  static bool IsPreparedItem(std::string_view bytes);

  // Writes the folders, the store's own nodes, the indexes and the header.
  void Close();
  // The store will not hold all it was meant to: it takes nothing more, and
  // its close completes it under the name "PATH (incomplete)" and throws
  // PstFileError with the reason (see NodeDatabase::LeaveIncomplete).
  void LeaveIncomplete(const std::string& reason);
  // Completes the file as Close() does, on a thread of its own, and returns
  // at once, so that the caller goes on (with the next store) meanwhile. The
  // store takes no more calls. The completion's get() waits for it and
  // throws what Close() would have thrown; the store's destructor waits too.
  std::shared_future<void> CloseInBackground();
  bool closed() const { return closed_; }

 private:
  friend class Folder;
  friend class Item;
  friend struct MessageWriter;
  struct Impl;
  PstStore(const std::string& path, const std::string& displayName, const StoreOptions& options);
  void CheckOpen() const;

  std::string path_;
  std::string displayName_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Folder> root_;  // the root folder; top, search root and deleted items hang below
  Folder* top_ = nullptr;
  Folder* searchRoot_ = nullptr;
  Folder* deleted_ = nullptr;
  std::string lastPath_;  // the path FolderFromPath resolved last, and its folder
  Folder* lastFolder_ = nullptr;
  void Complete();
  bool closed_ = false;
  std::shared_future<void> completion_;  // of CloseInBackground
};

}  // namespace kestrova::pstwriter
