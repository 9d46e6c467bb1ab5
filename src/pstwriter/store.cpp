#include "pstwriter/store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "pstwriter/memory_files.h"
#include "pstwriter/row_spill.h"
#include "pstwriter/tags.h"
#include "pstwriter/templates.h"
#include "pstwriter/text.h"

namespace kestrova::pstwriter {
namespace {

constexpr std::uint32_t kRootFolderNid = 0x122;
constexpr std::uint32_t kMessageStoreNid = 0x21;
constexpr std::uint32_t kNameToIdMapNid = 0x61;
constexpr std::uint32_t kSearchManagementQueueNid = 0x1E1;
constexpr std::uint32_t kSearchActivityListNid = 0x201;
constexpr std::uint32_t kSpamFolderIndex = 0x111;  // the spam search folder 0x2223 and its nodes
constexpr std::uint32_t kMessageFlagRead = 0x01;
constexpr std::uint32_t kMessageFlagHasAttachments = 0x10;
constexpr std::uint32_t kMessageFlagAssociated = 0x40;
constexpr std::uint32_t kAssociatedContentCount = 0x36170003;
constexpr std::size_t kFileChunk = 64 * 1024;

// The low `width` bytes of the value, lowest first; higher bytes are dropped. Le(0x1234, 4) gives
// 34 12 00 00.
Bytes Le(std::uint64_t value, unsigned width) {
  Bytes out(width);
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// Reads at most the first eight bytes. Shorter data counts as if zeros followed it, so an empty
// value reads as 0.
std::uint64_t ReadLe(const Bytes& data) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < data.size() && i < 8; ++i) v |= std::uint64_t{data[i]} << (8 * i);
  return v;
}

// The last member is the subnode holding the value; 0 says that the bytes are in `data` itself.
PropertyValue Value(std::uint32_t tag, Bytes data) { return {TagType(tag), std::move(data), 0}; }
// The map is keyed by the property id without its type, so a value set under the same id with
// another type replaces the first one.
void Set(PropertyMap& props, std::uint32_t tag, Bytes data) { props[TagId(tag)] = Value(tag, std::move(data)); }
void SetText(PropertyMap& props, std::uint32_t tag, std::string_view text) { Set(props, tag, Utf16FromUtf8(text)); }
void SetInt(PropertyMap& props, std::uint32_t tag, std::uint32_t value) { Set(props, tag, Le(value, 4)); }
void SetFlag(PropertyMap& props, std::uint32_t tag, bool value) { Set(props, tag, {static_cast<std::uint8_t>(value)}); }
// A property present under the same id with a different type counts as absent, so callers can read
// the value in the form the tag promises.
bool Has(const PropertyMap& props, std::uint32_t tag) {
  auto it = props.find(TagId(tag));
  return it != props.end() && it->second.type == TagType(tag);
}

// The copy of a property's value a table row needs, when the property is set.
void CopyCell(const PropertyMap& props, std::uint32_t tag, TableRow& row) {
  auto it = props.find(TagId(tag));
  // A value that lives in a subnode has no bytes here to copy, so its cell is left out instead of
  // being written empty.
  if (it != props.end() && it->second.type == TagType(tag) && it->second.subnode == 0) row.cells[tag] = it->second.data;
}

// Entry id of an SMTP address that belongs to no address book.
Bytes OneOffEntryId(std::string_view name, std::string_view address) {
  // A fixed prefix of 24 bytes; the variable part follows it as three UTF-16 strings, in the order
  // name, address type, address.
  Bytes id = {0, 0, 0, 0, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
              0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0x00, 0x00, 0x01, 0x80};
  for (std::string_view part : {name, std::string_view("SMTP"), address}) {
    Bytes text = Utf16FromUtf8(part);
    id.insert(id.end(), text.begin(), text.end());
    // Two zero bytes end each string. They are needed even after an empty one, because a reader
    // finds the next string by them.
    id.insert(id.end(), {0, 0});
  }
  return id;
}

// ASCII letters are raised to upper case, so two spellings of an address that differ in case give
// the same key. Other bytes pass unchanged, and a single zero byte ends the key.
Bytes SearchKeyOf(std::string_view address) {
  Bytes key = {'S', 'M', 'T', 'P', ':'};
  for (char c : address) key.push_back(static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  key.push_back(0);
  return key;
}

// Expects the extension with its dot, as std::filesystem gives it, and lowers ASCII letters in its
// own copy: ".PDF" finds application/pdf. An empty or unlisted extension falls through to the
// general binary type.
std::string MimeTypeOf(std::string extension) {
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const std::pair<const char*, const char*> kTypes[] = {
      {".txt", "text/plain"},       {".htm", "text/html"},        {".html", "text/html"},
      {".csv", "text/csv"},         {".xml", "text/xml"},         {".pdf", "application/pdf"},
      {".zip", "application/zip"},  {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".png", "image/png"},        {".gif", "image/gif"},        {".bmp", "image/bmp"},
      {".eml", "message/rfc822"},   {".ics", "text/calendar"},    {".vcf", "text/vcard"},
      {".doc", "application/msword"}, {".xls", "application/vnd.ms-excel"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (const auto& [ext, type] : kTypes)
    if (extension == ext) return type;
  return "application/octet-stream";
}

// "Name <address>" or a bare address fills in a missing address.
Recipient Resolve(Recipient r) {
  // An address given separately wins; the name is then left exactly as it came, even if it has
  // angle brackets.
  if (!r.address.empty()) return r;
  const auto open = r.name.rfind('<');
  const auto close = r.name.rfind('>');
  // The last bracket pair counts, it must enclose at least one character, and an @ has to lie
  // inside it. A name that merely uses brackets for something else thus stays a name.
  if (open != std::string::npos && close != std::string::npos && close > open + 1 &&
      r.name.find('@', open) < close) {
    r.address = r.name.substr(open + 1, close - open - 1);
    std::string display = r.name.substr(0, open);
    while (!display.empty() && (display.back() == ' ' || display.back() == '"')) display.pop_back();
    while (!display.empty() && (display.front() == ' ' || display.front() == '"')) display.erase(0, 1);
    // With nothing but spaces and quotes before the bracket, the address serves as the name as
    // well, so the recipient is still shown with some text.
    r.name = display.empty() ? r.address : display;
  } else if (r.name.find('@') != std::string::npos && r.name.find(' ') == std::string::npos) {
    // The whole name is taken as the address when it has an @ and no space; the name keeps the
    // same text.
    r.address = r.name;
  }
  return r;
}

}  // namespace

// An unknown code throws, which lets AddSubfolder refuse it before a node id is spent on the
// folder.
std::string ContainerClassOf(int code) {
  switch (code) {
    case folder_type::kOther:
    case folder_type::kOutbox:
    case folder_type::kSentItems:
    case folder_type::kInbox:
    case folder_type::kDrafts:
    case folder_type::kConflicts:
    case folder_type::kSyncIssues:
    case folder_type::kLocalFailures:
    case folder_type::kServerFailures:
    case folder_type::kJunkEmail: return "IPF.Note";
    case folder_type::kCalendar: return "IPF.Appointment";
    case folder_type::kContacts: return "IPF.Contact";
    case folder_type::kJournal: return "IPF.Journal";
    case folder_type::kNotes: return "IPF.StickyNote";
    case folder_type::kTasks: return "IPF.Task";
    default: throw PstWriteError("unknown folder type code " + std::to_string(code));
  }
}

// Called from the Item constructor, so an unknown item type fails there and no half-made item
// reaches the caller.
std::string MessageClassOf(int code) {
  switch (code) {
    case item_type::kMail: return "IPM.Note";
    case item_type::kAppointment: return "IPM.Appointment";
    case item_type::kContact: return "IPM.Contact";
    case item_type::kTask: return "IPM.Task";
    case item_type::kJournal: return "IPM.Activity";
    case item_type::kNote: return "IPM.StickyNote";
    default: throw PstWriteError("unknown item type code " + std::to_string(code));
  }
}

// FILETIME counts 100-nanosecond ticks from 1601. Second 0 becomes 116444736000000000 and second 1
// adds 10000000 to it; times before 1601 cannot be expressed and become 0.
std::uint64_t FileTimeFromUnixSeconds(std::int64_t seconds) {
  constexpr std::int64_t kEpochDifference = 11644473600;  // 1601-01-01 to 1970-01-01
  if (seconds < -kEpochDifference) return 0;
  return static_cast<std::uint64_t>(seconds + kEpochDifference) * 10000000ull;
}

// Adds the clock's ticks to the tick count of 1970 directly, since going through whole seconds
// would lose the fraction.
std::uint64_t FileTimeNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return FileTimeFromUnixSeconds(0) + static_cast<std::uint64_t>(ticks);
}

// ---- Store -------------------------------------------------------------------

struct PstStore::Impl {
  // A given seed makes the random keys repeatable and a fixed time does the same for the time
  // stamps filled in; together they let two runs with the same calls agree on these values.
  Impl(const std::string& path, const StoreOptions& options)
      : db(path), fixedTime(options.fixedTime), contentRows(options.temporaryFolder) {
    if (options.seed) {
      rng.seed(*options.seed);
    } else {
      std::random_device device;
      // The standard lets random_device be deterministic, so the current time is mixed in to make
      // seeds differ from run to run even then.
      rng.seed((std::uint64_t{device()} << 32) ^ device() ^ static_cast<std::uint64_t>(FileTimeNow()));
    }
    // Drawn first after seeding, so with a given seed the record key does not depend on what is
    // saved later.
    recordKey = RandomKey();
  }

  std::uint64_t Now() const { return fixedTime ? *fixedTime : FileTimeNow(); }

  // Two 64-bit draws make the 16 bytes. The generator has no lock, so this belongs to the thread
  // that uses the store and must not be reached from PrepareItem.
  Bytes RandomKey() {
    Bytes key(16);
    for (std::size_t i = 0; i < 16; i += 8) {
      const std::uint64_t v = rng();
      for (std::size_t k = 0; k < 8; ++k) key[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return key;
  }

  // Four zero bytes, the store's 16-byte record key and the node id make 24 bytes. Readers match
  // the key with the store's own, so the record key must not change once an entry id has been
  // made.
  Bytes EntryId(std::uint32_t nid) const {
    Bytes id(4, 0);
    id.insert(id.end(), recordKey.begin(), recordKey.end());
    const Bytes n = Le(nid, 4);
    id.insert(id.end(), n.begin(), n.end());
    return id;
  }

  // A folder's tables have the folder's index with another type in the low five bits, so the three
  // ids are reserved with it. Folder 0x8022 has index 0x401 and thus tables 0x802D, 0x802E and
  // 0x802F.
  std::uint32_t NewFolderNid() {
    const std::uint32_t nid = db.NewNid(nid_type::kNormalFolder);
    for (std::uint8_t t : {nid_type::kHierarchyTable, nid_type::kContentsTable, nid_type::kAssocContentsTable})
      db.ReserveNid(MakeNid(t, NidIndex(nid)));
    return nid;
  }

  // An empty table node with a standard layout.
  void WriteEmptyTable(std::uint32_t nid, const TableLayout& layout) { WriteTable(nid, layout, {}); }

  void WriteTable(std::uint32_t nid, const TableLayout& layout, const std::vector<TableRow>& rows) {
    SubnodeCollector subnodes(db);
    // The builder may put large values into the collector, so the blocks are built first and
    // subnodes.Write() comes after; in the other order those values would be left out of the
    // subnode tree.
    const std::uint64_t data = db.WriteBlocks(BuildTableContext(layout, rows, subnodes));
    db.AddNode(nid, data, subnodes.Write(), 0);
  }

  // Same order as in WriteTable: the property context first, then the subnodes it has added.
  // `parent` is the node id recorded as the owner, 0 for nodes that hang below no folder.
  void WriteProperties(std::uint32_t nid, const PropertyMap& props, std::uint32_t parent) {
    SubnodeCollector subnodes(db);
    const std::uint64_t data = db.WriteBlocks(BuildPropertyContext(props, subnodes));
    db.AddNode(nid, data, subnodes.Write(), parent);
  }

  // Declared before itemBlocks, which keeps a reference to it: members are built in this order and
  // destroyed in the reverse one.
  NodeDatabase db;
  NodeBlocks itemBlocks{db, /*placeAsItGrows=*/true};  // of the item being saved
  std::optional<std::uint64_t> fixedTime;
  SpilledRows contentRows;  // of the contents and associated contents tables, by table node
  // Named property ids are handed out to items made ready on other
  // threads too (PrepareItem).
  std::mutex namesMutex;
  // Touched under namesMutex once the store is built; the PstStore constructor fills in the first
  // names without it.
  NameIdMap names;
  std::atomic<bool> closing{false};  // Close() has begun: nothing more is made ready
  // Goes into the bytes PrepareItem makes, and CompleteNextItemPrepared compares it, since block
  // names and named property ids hold for one store alone.
  std::uint64_t serial = NextSerial();  // tells the stores of the process apart
  std::mt19937_64 rng;
  Bytes recordKey;

  // Atomic because stores may be created on several threads. The first store gets 1, which leaves
  // 0 free as a number no store has.
  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
};

// A message made ready by PstStore::PrepareItem, as Folder::CompleteNextItemPrepared reads it back.
struct PreparedMessage {
  explicit PreparedMessage(NodeDatabase& db) : blocks(db) {}
  // Kept beside the blocks so that SavePrepared can count an unread message without parsing its
  // property context again.
  std::uint32_t flags = 0;
  std::uint64_t dataBid = 0;     // as `blocks` names them
  std::uint64_t subnodeBid = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> cells;  // of its contents-table row
  NodeBlocks blocks;
};

std::unique_ptr<PstStore> PstStore::Create(const std::string& path, const std::string& displayName) {
  return Create(path, displayName, StoreOptions{});
}

std::unique_ptr<PstStore> PstStore::Create(const std::string& path, const std::string& displayName,
                                           const StoreOptions& options) {
  return std::unique_ptr<PstStore>(new PstStore(path, displayName, options));
}

PstStore::PstStore(const std::string& path, const std::string& displayName, const StoreOptions& options)
    : path_(path), displayName_(displayName), impl_(std::make_unique<Impl>(path, options)) {
  // The root is built by hand: it has a fixed node id and no parent, and Complete later records it
  // as its own parent.
  root_.reset(new Folder(*this, nullptr, kRootFolderNid, "", folder_type::kOther, ""));
  // Goes to Adopt directly, past AddSubfolder, because these folders need classes of their own:
  // the top folder has an empty one, where AddSubfolder would derive IPF.Note from the type code.
  // The order of the calls decides the node ids.
  auto add = [&](Folder& parent, const std::string& name, const std::string& cls) -> Folder& {
    return parent.Adopt(
        std::unique_ptr<Folder>(new Folder(*this, &parent, impl_->NewFolderNid(), name, folder_type::kOther, cls)));
  };
  // Outlook's numbering of the fixed folders: 0x8022, 0x8042, 0x8062.
  top_ = &add(*root_, "Top of Personal Folders", "");
  searchRoot_ = &add(*root_, "Search Root", "");
  deleted_ = &add(*top_, "Deleted Items", "IPF.Note");

  // Names every store carries, whether or not an item uses them yet.
  NameIdMap& names = impl_->names;
  // The returned ids are dropped; the calls are made for the entries they leave in the map. No
  // lock is taken, as no other thread can hold the store before its constructor ends.
  names.IdOf(property_set::kCommon, 0x8516);       // common start
  names.IdOf(property_set::kCommon, 0x8517);       // common end
  names.IdOf(property_set::kAppointment, 0x820D);  // appointment start
  names.IdOf(property_set::kAppointment, 0x820E);  // appointment end
  names.IdOf(property_set::kAppointment, 0x8215);  // all-day event
  names.IdOf(property_set::kPublicStrings, "Keywords");
}

// The id fills the upper 16 bits and the type the lower ones: id 0x8001 with type 0x0040 gives the
// tag 0x80010040. The lock is needed because threads in PrepareItem ask for ids through TagOf at
// the same time.
std::uint32_t PstStore::NamedPropertyTag(const Guid& set, std::uint32_t number, std::uint16_t type) {
  CheckOpen();
  std::lock_guard lock(impl_->namesMutex);
  return std::uint32_t{impl_->names.IdOf(set, number)} << 16 | type;
}

std::uint32_t PstStore::NamedPropertyTag(const Guid& set, const std::string& name, std::uint16_t type) {
  CheckOpen();
  std::lock_guard lock(impl_->namesMutex);
  return std::uint32_t{impl_->names.IdOf(set, name)} << 16 | type;
}

std::uint32_t PstStore::TagOf(const ContentProperty& p) {
  // An unnamed property has the same id in every store, so its own tag serves without the lock and
  // without a look at the map.
  if (!p.named) return p.tag();
  // Called on other threads too (PrepareItem): the store's own flag, not closed_.
  if (impl_->closing.load()) throw PstWriteError("the PST store " + displayName_ + " is already closed");
  std::lock_guard lock(impl_->namesMutex);
  // An empty name marks a property known by its number. `duplicate` is handed on so that
  // properties sharing one name can be told apart.
  const std::uint16_t id = p.name.empty() ? impl_->names.IdOf(p.set, p.number, p.duplicate)
                                          : impl_->names.IdOf(p.set, p.name, p.duplicate);
  return std::uint32_t{id} << 16 | p.type;
}

PstStore::~PstStore() {
  // The background close works on this object, so it has to finish before any member is destroyed.
  // Its failure stays in the shared future for whoever holds it; wait() does not throw it here.
  if (completion_.valid()) completion_.wait();
  if (closed_) return;
  try {
    Close();
  } catch (const PstWriteError&) {
    // Nobody is left to tell; Close() reports the same error to callers that ask.
  }
}

// Has to come before the close, since a closed store refuses it. The file goes on being written as
// usual; the reason is kept by the node database until it finishes.
void PstStore::LeaveIncomplete(const std::string& reason) {
  CheckOpen();
  impl_->db.LeaveIncomplete(reason);
}

void PstStore::CheckOpen() const {
  if (closed_) throw PstWriteError("the PST store " + displayName_ + " is already closed");
}

Folder& PstStore::FolderFromPath(std::string_view path) {
  CheckOpen();
  // The folder of the last call again (a writer's calls come folder by
  // folder); otherwise each level is found by its hash below the one before:
  // the work is the length of the path, however many folders lie beside it.
  if (lastFolder_ && path == lastPath_) return *lastFolder_;
  const auto text = [&] { return std::string(path); };
  if (path.substr(0, 2) != "\\\\") throw PstWriteError("not a folder path: " + text());
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(2);
  for (;;) {
    const auto slash = rest.find('\\');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // The size test keeps the one empty part of a path that is just two backslashes, so that
  // parts.front() below has something to read.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing backslash
  if (!SameFolderName(parts.front(), displayName_)) throw PstWriteError("no store named in folder path: " + text());
  Folder* folder = top_;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // An empty part in the middle comes from two backslashes in a row and is refused like an
    // unknown folder.
    folder = parts[i].empty() ? nullptr : folder->FindChild(parts[i]);
    if (!folder) throw PstWriteError("no folder at path: " + text());
  }
  lastPath_.assign(path);  // folders are never removed: the path names it for good
  lastFolder_ = folder;
  return *folder;
}

namespace {

// A folder's container class as stored: the source folder's when it had one.
std::optional<Bytes> ContainerClassValue(const Folder& f) {
  if (Has(f.sourceProperties(), tag::kContainerClass)) return f.sourceProperties().at(TagId(tag::kContainerClass)).data;
  // A folder completed from a source that had no class is stored without one, so that the class
  // derived from its type code is not passed off as the source's. An empty class is left out too.
  if (f.completed() || f.containerClass().empty()) return std::nullopt;
  return Utf16FromUtf8(f.containerClass());
}

// The row id is the child's node id, by which a reader gets from the table to the folder. The
// counts are read at this moment, so the row must be made after the last item is saved.
TableRow HierarchyRow(const Folder& f) {
  TableRow row;
  row.rowId = f.nid();
  row.cells[tag::kDisplayName] = Utf16FromUtf8(f.name());
  row.cells[tag::kContentCount] = Le(f.itemCount(), 4);
  row.cells[tag::kContentUnreadCount] = Le(f.unreadCount(), 4);
  row.cells[tag::kSubfolders] = {static_cast<std::uint8_t>(f.childCount() > 0)};
  if (auto cls = ContainerClassValue(f)) row.cells[tag::kContainerClass] = std::move(*cls);
  return row;
}

// Starts from a copy of the source's properties and sets the structural values over them, so name,
// counts and the subfolder flag agree with the tree and with HierarchyRow whatever the source
// said.
PropertyMap FolderProperties(const Folder& f) {
  PropertyMap props = f.sourceProperties();
  SetText(props, tag::kDisplayName, f.name());
  SetInt(props, tag::kContentCount, f.itemCount());
  SetInt(props, tag::kContentUnreadCount, f.unreadCount());
  SetFlag(props, tag::kSubfolders, f.childCount() > 0);
  if (auto cls = ContainerClassValue(f)) Set(props, tag::kContainerClass, std::move(*cls));
  if (f.associatedCount() > 0 || props.count(TagId(kAssociatedContentCount)))
    SetInt(props, kAssociatedContentCount, f.associatedCount());
  return props;
}

}  // namespace

void PstStore::Close() {
  CheckOpen();
  closed_ = true;  // a failed close is not tried again
  // Seen by threads in PrepareItem, which must not read the plain closed_ flag: from here on they
  // get an empty result or an error from TagOf.
  impl_->closing = true;
  Complete();
}

std::shared_future<void> PstStore::CloseInBackground() {
  CheckOpen();
  closed_ = true;
  impl_->closing = true;
  // std::launch::async forces a thread of its own; a deferred task would not start until someone
  // asked for the result. closed_ is already set, so the calls that check it cannot change the
  // tree while Complete walks it. An exception ends up in the future.
  completion_ = std::async(std::launch::async, [this] { Complete(); }).share();
  return completion_;
}

// Runs once, from Close or on the background thread. Folders come first because their tables empty
// the spill file; the name map and the fixed nodes follow, and Finish ends the file.
void PstStore::Complete() {
  Impl& m = *impl_;
  m.db.BeginClosing();

  // The first folder of each default type directly below the top is the
  // store's default folder of that type.
  std::map<int, const Folder*> defaults;
  // emplace leaves an entry that is already there, so with two calendars below the top the one
  // added first stays the default.
  for (std::size_t i = 0; i < top_->childCount(); ++i) defaults.emplace(top_->child(i).typeCode(), &top_->child(i));
  auto defaultOf = [&](int code) -> const Folder* {
    auto it = defaults.find(code);
    return it == defaults.end() || code == folder_type::kOther ? nullptr : it->second;
  };

  // Folders, children before parents so that every count is final.
  std::vector<TableRow> spamRows;
  // Recursive, hence a std::function that can name itself. A parent's hierarchy table needs one
  // row for each child, so the children are written and described before the parent's own nodes
  // are made.
  std::function<void(Folder&)> writeFolder = [&](Folder& f) {
    std::vector<TableRow> hierarchy;
    for (auto& child : f.children_) {
      writeFolder(*child);
      hierarchy.push_back(HierarchyRow(*child));
    }
    const std::uint32_t index = NidIndex(f.nid());
    PropertyMap props = FolderProperties(f);
    if (&f == root_.get()) {
      // The spam search folder hangs below the root as well.
      TableRow spam;
      // The node this row points at is written after the folder walk, under the same type and
      // index.
      spam.rowId = MakeNid(nid_type::kSearchFolder, kSpamFolderIndex);
      spam.cells[tag::kDisplayName] = Utf16FromUtf8("SPAM Search Folder 2");
      spam.cells[tag::kContentCount] = Le(0, 4);
      spam.cells[tag::kContentUnreadCount] = Le(0, 4);
      spam.cells[tag::kSubfolders] = {0};
      hierarchy.push_back(spam);
      SetFlag(props, tag::kSubfolders, true);
      const std::pair<int, std::uint32_t> special[] = {
          {folder_type::kCalendar, tag::kIpmAppointmentEntryId}, {folder_type::kContacts, tag::kIpmContactEntryId},
          {folder_type::kJournal, tag::kIpmJournalEntryId},      {folder_type::kNotes, tag::kIpmNoteEntryId},
          {folder_type::kTasks, tag::kIpmTaskEntryId},           {folder_type::kDrafts, tag::kIpmDraftsEntryId}};
      // The root carries the entry ids of these default folders. A type with no folder below the
      // top gets no property, so readers do not follow an id to a folder that is not there.
      for (const auto& [code, t] : special)
        if (const Folder* d = defaultOf(code)) Set(props, t, m.EntryId(d->nid()));
    }
    m.WriteTable(MakeNid(nid_type::kHierarchyTable, index), HierarchyTableLayout(), hierarchy);
    // The contents and associated contents rows, waiting by table node.
    for (const auto& [type, layout] : {std::pair{nid_type::kContentsTable, &ContentsTableLayout()},
                                       std::pair{nid_type::kAssocContentsTable, &AssocContentsTableLayout()}}) {
      SubnodeCollector subnodes(m.db);
      TableBuilder table(*layout, subnodes);
      // Together with TakeEach, which loads one piece at a time, this keeps memory use from
      // growing with the number of messages in a folder.
      table.WriteAsItGrows();
      const std::uint32_t nid = MakeNid(type, index);
      // The list number is the table's node id, built from the folder's index exactly as Save and
      // SavePrepared build it. A difference between the two places would leave the table empty.
      m.contentRows.TakeEach(nid, [&](const TableRow& row) { table.Add(row); });
      // Finishing the table can still add subnodes, so the collector is written after it.
      const std::uint64_t data = table.Write();
      m.db.AddNode(nid, data, subnodes.Write(), 0);
    }
    // The root has no parent and names itself, which is how a reader walking upwards recognises
    // the top.
    m.WriteProperties(f.nid(), props, f.parent_ ? f.parent_->nid() : f.nid());
  };
  writeFolder(*root_);

  // The spam search folder: its properties, update queue, criteria and contents.
  {
    PropertyMap props;
    SetText(props, tag::kDisplayName, "SPAM Search Folder 2");
    SetInt(props, tag::kContentCount, 0);
    SetInt(props, tag::kContentUnreadCount, 0);
    SetFlag(props, tag::kSubfolders, false);
    m.WriteProperties(MakeNid(nid_type::kSearchFolder, kSpamFolderIndex), props, kRootFolderNid);
    // An empty queue is a node with neither data nor subnodes, hence the zeros.
    m.db.AddNode(MakeNid(nid_type::kSearchUpdateQueue, kSpamFolderIndex), 0, 0, 0);
    PropertyMap criteria;
    SetInt(criteria, tag::kSearchFolderState, 0);
    m.WriteProperties(MakeNid(nid_type::kSearchCriteria, kSpamFolderIndex), criteria, 0);
    m.WriteEmptyTable(MakeNid(nid_type::kSearchContentsTable, kSpamFolderIndex), SearchContentsTableLayout());
  }

  // The message store.
  {
    PropertyMap props;
    Set(props, tag::kRecordKey, m.recordKey);
    SetText(props, tag::kDisplayName, displayName_);
    Set(props, tag::kIpmSubtreeEntryId, m.EntryId(top_->nid()));
    Set(props, tag::kIpmWastebasketEntryId, m.EntryId(deleted_->nid()));
    Set(props, tag::kFinderEntryId, m.EntryId(searchRoot_->nid()));
    // One bit for each entry id stored: 0x01 for the subtree, 0x08 for the wastebasket and 0x80
    // for the search root set above. An outbox adds 0x04 and a sent folder 0x10, so a store with
    // both ends at 0x9D. A bit must not be set without its entry id.
    std::uint32_t mask = 0x01 | 0x08 | 0x80;
    if (const Folder* outbox = defaultOf(folder_type::kOutbox)) {
      Set(props, tag::kIpmOutboxEntryId, m.EntryId(outbox->nid()));
      mask |= 0x04;
    }
    if (const Folder* sent = defaultOf(folder_type::kSentItems)) {
      Set(props, tag::kIpmSentMailEntryId, m.EntryId(sent->nid()));
      mask |= 0x10;
    }
    SetInt(props, tag::kValidFolderMask, mask);
    SetInt(props, tag::kPstPassword, 0);
    SetFlag(props, tag::kPstLrNoRestrictions, true);
    SetInt(props, tag::kLatestPstEnsure, 0x000E0011);
    m.WriteProperties(kMessageStoreNid, props, 0);
  }

  // Built after the folders and items, when the ids in use have been handed out; an id left out
  // here would leave properties that no reader could name. The lock covers a PrepareItem that is
  // still running.
  PropertyMap names;
  {
    std::lock_guard lock(m.namesMutex);
    names = m.names.Build();
  }
  m.WriteProperties(kNameToIdMapNid, names, 0);

  // Templates for empty tables at fixed ids: index 0x30 shifted left by five bits is 0x600, and
  // the table's type in the low bits makes it 0x60D.
  m.WriteEmptyTable(MakeNid(nid_type::kHierarchyTable, 0x30), HierarchyTableLayout());           // 0x60D
  m.WriteEmptyTable(MakeNid(nid_type::kContentsTable, 0x30), ContentsTableLayout());             // 0x60E
  m.WriteEmptyTable(MakeNid(nid_type::kAssocContentsTable, 0x30), AssocContentsTableLayout());   // 0x60F
  m.WriteEmptyTable(MakeNid(nid_type::kSearchContentsTable, 0x30), SearchContentsTableLayout()); // 0x610
  m.WriteEmptyTable(MakeNid(nid_type::kAttachmentTable, 0x33), AttachmentTableLayout());         // 0x671
  m.WriteEmptyTable(MakeNid(nid_type::kRecipientTable, 0x34), RecipientTemplateLayout());        // 0x692
  m.db.AddNode(kSearchManagementQueueNid, 0, 0, 0);
  m.db.AddNode(kSearchActivityListNid, 0, 0, 0);

  // Last, because a node added afterwards would not be part of the finished file.
  m.db.Finish();
}

// ---- Folders -------------------------------------------------------------------

Folder::Folder(PstStore& store, Folder* parent, std::uint32_t nid, std::string name, int type, std::string containerClass)
    : store_(&store), parent_(parent), nid_(nid), name_(std::move(name)), type_(type),
      containerClass_(std::move(containerClass)) {}

Folder::~Folder() = default;

Folder* Folder::FindChild(std::string_view name) const {
  const auto it = childByName_.find(name);
  return it == childByName_.end() ? nullptr : it->second;
}

// The reference is taken before the pointer moves. It stays valid as children_ grows, since the
// vector moves its unique_ptrs and not the folders. emplace would keep an earlier folder of the
// same name, so callers make sure the name is new.
Folder& Folder::Adopt(std::unique_ptr<Folder> child) {
  Folder& adopted = *child;
  children_.push_back(std::move(child));
  childByName_.emplace(adopted.name_, &adopted);
  return adopted;
}

Folder& Folder::AddSubfolder(const std::string& name, int folderTypeCode) {
  store_->CheckOpen();
  // The checks from here on come before NewFolderNid, so a refused folder uses up no node id and
  // leaves the tree unchanged.
  std::string cls = ContainerClassOf(folderTypeCode);
  if (name.empty()) throw PstWriteError("a folder needs a name");
  if (name.find('\\') != std::string::npos)
    throw PstWriteError("a folder name cannot hold a backslash (it separates the levels of a path): " + name);
  if (FindChild(name)) throw PstWriteError("a folder named " + name + " already exists in " + name_);
  return Adopt(std::unique_ptr<Folder>(
      new Folder(*store_, this, store_->impl_->NewFolderNid(), name, folderTypeCode, std::move(cls))));
}

Item Folder::AddItem(int itemTypeCode) {
  store_->CheckOpen();
  // An unknown type throws here, before the waiting source is taken, so the source stays for the
  // next item added to this folder.
  Item item(*store_, *this, itemTypeCode);
  if (nextItemSource_) item.CompleteFrom(std::move(nextItemSource_));
  nextItemSource_.reset();
  // At most one of source and prepared message is waiting, because setting either of them clears
  // the other.
  item.prepared_ = std::move(nextPrepared_);
  return item;
}

Item Folder::AddAssociatedItem(int itemTypeCode) {
  // A prepared message carries the flags and the row of an ordinary one and cannot be turned into
  // an associated one. It is dropped before the throw, so that it does not slip into the next item
  // by surprise.
  if (nextPrepared_) {
    nextPrepared_.reset();
    throw PstWriteError("a message made ready ahead cannot be among the associated contents");
  }
  Item item = AddItem(itemTypeCode);
  // Set after AddItem has made the item; Save reads it to choose the node type, the table and the
  // counter.
  item.associated_ = true;
  return item;
}

void Folder::CompleteNextItem(std::unique_ptr<ItemContent> source) {
  store_->CheckOpen();
  // A null source takes back one that no item used. The prepared message goes too, so the last
  // call decides what the next item is made from.
  nextItemSource_ = std::move(source);
  nextPrepared_.reset();
}

void Folder::CompleteFrom(const ItemContent& source) {
  store_->CheckOpen();
  // Remembered apart from the properties, since even a source without any changes how the
  // container class is stored.
  completed_ = true;
  // The writer keeps the folder's structure consistent itself.
  static constexpr std::uint32_t kOwn[] = {tag::kDisplayName, tag::kContentCount, tag::kContentUnreadCount,
                                           tag::kSubfolders, kAssociatedContentCount,
                                           tag::kPstHiddenCount, tag::kPstHiddenUnread};
  for (const ContentProperty& p : source.properties) {
    // An unnamed id from 0x8000 up was handed out by the source store's name map and would mean
    // something else here, so it is skipped, as are values that cannot be stored in their type.
    if ((!p.named && p.id >= 0x8000) || !IsStorableValue(p.type, p.value)) continue;
    const std::uint32_t t = store_->TagOf(p);
    // Compared by id alone: a source holding one of these under another type must not get past
    // either, as both would land in the same place of the map.
    if (std::find_if(std::begin(kOwn), std::end(kOwn), [&](std::uint32_t own) { return TagId(own) == TagId(t); }) !=
        std::end(kOwn))
      continue;
    // ContainerClassValue looks for a Unicode string. Another type kept under this id would be
    // taken for no class at all.
    if (TagId(t) == TagId(tag::kContainerClass) && TagType(t) != prop_type::kString) continue;
    Set(sourceProperties_, t, p.value);
  }
}

// ---- Items -----------------------------------------------------------------------

Item::Item(PstStore& store, Folder& folder, int type) : store_(&store), folder_(&folder), type_(type) {
  SetText(props_, tag::kMessageClass, MessageClassOf(type));
  // A new item counts as read until SetUnread(true) clears the bit.
  SetInt(props_, tag::kMessageFlags, kMessageFlagRead);
}

Item::Item(Item&&) noexcept = default;
Item& Item::operator=(Item&&) noexcept = default;
Item::~Item() = default;

void Item::CheckUnsaved() const {
  if (saved_) throw PstWriteError("the item is already saved");
  store_->CheckOpen();
}

// The typed setters, SetProperty and SetSubject end here, so the check for a saved item or a
// closed store and the rule for completed items hold for them alike. A later value for the same id
// replaces the earlier one.
void Item::Put(std::uint32_t tag, Bytes stored) {
  CheckUnsaved();
  // An item completed from a source keeps of the calls' values only its
  // class and flags (see Save): the rest is not kept at all.
  if (completed() && TagId(tag) != TagId(tag::kMessageClass) && TagId(tag) != TagId(tag::kMessageFlags)) return;
  props_[TagId(tag)] = Value(tag, std::move(stored));
}

namespace {
// The listed types are those whose stored form fits the value at hand; a mismatch throws with the
// tag in hexadecimal, and the property map is left as it was.
void RequireType(std::uint32_t tag, std::initializer_list<std::uint16_t> types) {
  for (std::uint16_t t : types)
    if (TagType(tag) == t) return;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", tag);
  throw PstWriteError(std::string("property ") + text + " does not have the type of the value put");
}
}  // namespace

void Item::SetString(std::uint32_t tag, std::string_view utf8) {
  RequireType(tag, {prop_type::kString, prop_type::kString8});
  // An 8-bit string tag is accepted but stored as its Unicode twin: 0x0037001E becomes 0x0037001F,
  // matching the UTF-16 bytes put under it.
  Put((tag & 0xFFFF0000u) | prop_type::kString, Utf16FromUtf8(utf8));
}
void Item::SetBinary(std::uint32_t tag, ByteView data) {
  RequireType(tag, {prop_type::kBinary});
  Put(tag, Bytes(data.begin(), data.end()));
}
void Item::SetInt16(std::uint32_t tag, std::int16_t value) {
  RequireType(tag, {prop_type::kInt16});
  Put(tag, Le(static_cast<std::uint16_t>(value), 2));
}
void Item::SetInt32(std::uint32_t tag, std::int32_t value) {
  RequireType(tag, {prop_type::kInt32});
  Put(tag, Le(static_cast<std::uint32_t>(value), 4));
}
void Item::SetInt64(std::uint32_t tag, std::int64_t value) {
  RequireType(tag, {prop_type::kInt64, prop_type::kCurrency});
  Put(tag, Le(static_cast<std::uint64_t>(value), 8));
}
void Item::SetDouble(std::uint32_t tag, double value) {
  RequireType(tag, {prop_type::kFloat64, prop_type::kFloatingTime});
  std::uint64_t bits;
  // Copies the bit pattern without converting the number: 1.0 is stored as 00 00 00 00 00 00 F0
  // 3F.
  std::memcpy(&bits, &value, sizeof bits);
  Put(tag, Le(bits, 8));
}
void Item::SetBool(std::uint32_t tag, bool value) {
  RequireType(tag, {prop_type::kBoolean});
  Put(tag, {static_cast<std::uint8_t>(value)});
}
void Item::SetTime(std::uint32_t tag, std::uint64_t fileTime) {
  RequireType(tag, {prop_type::kTime});
  Put(tag, Le(fileTime, 8));
}
// Takes bytes already in their stored form, numbers low byte first and text as UTF-16. An object
// value needs a subnode besides its bytes, so it cannot come in this way.
void Item::SetProperty(std::uint32_t tag, Bytes stored) {
  const std::uint16_t type = TagType(tag);
  if (type <= 0x0001 || type == prop_type::kObject) throw PstWriteError("property type cannot be put directly");
  const std::size_t fixed = FixedSize(type);
  // FixedSize gives 0 for types of variable length, which may have any size. Two bytes for a
  // 32-bit integer, for example, are refused.
  if (fixed != 0 && stored.size() != fixed) throw PstWriteError("property value of the wrong size for its type");
  Put(tag, std::move(stored));
}
void Item::RemoveProperty(std::uint32_t tag) {
  CheckUnsaved();
  props_.erase(TagId(tag));
}
bool Item::HasProperty(std::uint32_t tag) const { return Has(props_, tag); }

// The subject is stored the way Outlook stores it: U+0001, the length of the
// prefix ("RE: ") plus one, the prefix, then the subject proper. Readers that
// guess a prefix from the text itself then have nothing to guess.
void Item::SetSubject(std::string_view subject) {
  const Bytes text = Utf16FromUtf8(subject);
  const std::size_t units = text.size() / 2;
  auto unit = [&](std::size_t i) { return static_cast<std::uint16_t>(text[2 * i] | text[2 * i + 1] << 8); };
  std::size_t prefix = 0;
  // Looks for a colon after one to three characters with no space or digit among them. "RE: Hi"
  // has it at 2, while "10: x" stops at the 1 and "Notes: x" has its colon too far in; both keep a
  // prefix of 0.
  for (std::size_t i = 0; i < units && i < 4; ++i) {
    const std::uint16_t u = unit(i);
    if (u == ':' && i > 0) {
      // The colon and the spaces after it belong to the prefix: in "RE: Hi" it grows from 3 to 4.
      prefix = i + 1;
      while (prefix < units && unit(prefix) == ' ') ++prefix;
      break;
    }
    if (u == ' ' || (u >= '0' && u <= '9')) break;
  }
  // For "RE: Hi" the header is 01 00 05 00; without a prefix it is 01 00 01 00. The full text,
  // prefix included, follows it.
  Bytes stored = {0x01, 0x00, static_cast<std::uint8_t>(prefix + 1), 0x00};
  stored.insert(stored.end(), text.begin(), text.end());
  Put(tag::kSubject, std::move(stored));
  // Without the prefix, so that a message and its replies share one topic. Two bytes are skipped
  // for each UTF-16 unit.
  Put(tag::kConversationTopic, Bytes(text.begin() + 2 * static_cast<std::ptrdiff_t>(prefix), text.end()));
}
void Item::SetBody(std::string_view text) { SetString(tag::kBody, text); }
void Item::SetHtmlBody(std::string_view html) {
  SetBinary(tag::kHtml, ByteView(reinterpret_cast<const std::uint8_t*>(html.data()), html.size()));
  // The bytes are stored as given and 65001 declares them to be UTF-8, so the caller must hand
  // over UTF-8 whatever charset the markup itself names.
  SetInt32(tag::kInternetCodepage, 65001);
}
void Item::SetSender(std::string_view name, std::string_view address) {
  SetString(tag::kSenderName, name);
  SetString(tag::kSentRepresentingName, name);
  // Without an address there is nothing to build an entry id or a search key from; the names alone
  // are kept.
  if (address.empty()) return;
  for (std::uint32_t t : {tag::kSenderAddressType, tag::kSentRepresentingAddressType}) SetString(t, "SMTP");
  for (std::uint32_t t : {tag::kSenderEmailAddress, tag::kSentRepresentingEmailAddress, tag::kSenderSmtpAddress,
                          tag::kSentRepresentingSmtpAddress})
    SetString(t, address);
  const Bytes entry = OneOffEntryId(name, address);
  SetBinary(tag::kSenderEntryId, entry);
  SetBinary(tag::kSentRepresentingEntryId, entry);
  const Bytes key = SearchKeyOf(address);
  SetBinary(tag::kSenderSearchKey, key);
  SetBinary(tag::kSentRepresentingSearchKey, key);
}
// Changes the one bit and writes the rest of the flags back. Should the flags have been removed,
// they start again from 0.
void Item::SetUnread(bool unread) {
  auto it = props_.find(TagId(tag::kMessageFlags));
  std::uint32_t flags = it != props_.end() ? static_cast<std::uint32_t>(ReadLe(it->second.data)) : 0;
  flags = unread ? flags & ~kMessageFlagRead : flags | kMessageFlagRead;
  SetInt32(tag::kMessageFlags, static_cast<std::int32_t>(flags));
}
void Item::SetDeliveryTime(std::uint64_t fileTime) { SetTime(tag::kMessageDeliveryTime, fileTime); }
void Item::SetSubmitTime(std::uint64_t fileTime) { SetTime(tag::kClientSubmitTime, fileTime); }

void Item::AddRecipient(const Recipient& recipient) {
  CheckUnsaved();
  // The checks run before the completed() test, so a wrong recipient is reported even for an item
  // whose source will replace the list.
  if (recipient.type < recipient_type::kTo || recipient.type > recipient_type::kBcc)
    throw PstWriteError("unknown recipient type");
  if (recipient.name.empty() && recipient.address.empty()) throw PstWriteError("a recipient needs a name or address");
  if (completed()) return;  // the source's recipients replace them
  recipients_.push_back(Resolve(recipient));
}

void Item::AddRecipient(std::string_view text, int type) {
  AddRecipient(Recipient{std::string(text), "", type});
}

void Item::AddAttachmentFromFile(const std::string& path, const std::string& fileName) {
  CheckUnsaved();
  const std::string name = fileName.empty() ? std::filesystem::path(path).filename().string() : fileName;
  if (const auto kept = FileInMemory(path)) {
    // The source's attachments replace those of a completed item.
    if (!completed()) attachments_.push_back({"", name, Bytes(kept->begin(), kept->end()), "", ""});
    return;
  }
  std::error_code ec;
  // A file on disk is only checked here and opened to see that it can be; its bytes are read
  // during Save. It must stay in place until then, and what it holds at that time is what gets
  // stored.
  if (!std::filesystem::is_regular_file(path, ec)) throw PstWriteError("not a readable file: " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PstWriteError("cannot open attachment file " + path);
  attachments_.push_back({path, name, {}, "", ""});
}

// An empty mimeType is filled in by Save from the extension of the file name.
void Item::AddAttachmentData(const std::string& fileName, Bytes data, const std::string& mimeType,
                             const std::string& contentId) {
  CheckUnsaved();
  if (fileName.empty()) throw PstWriteError("an attachment needs a file name");
  attachments_.push_back({"", fileName, std::move(data), mimeType, contentId});
}

std::uint32_t Item::NamedTag(const Guid& set, std::uint32_t number, std::uint16_t type) {
  return store_->NamedPropertyTag(set, number, type);
}
std::uint32_t Item::NamedTag(const Guid& set, const std::string& name, std::uint16_t type) {
  return store_->NamedPropertyTag(set, name, type);
}

namespace {
constexpr std::uint32_t kCommonStart = 0x8516, kCommonEnd = 0x8517;
constexpr std::uint32_t kAppointmentStartWhole = 0x820D, kAppointmentEndWhole = 0x820E;
constexpr std::uint32_t kAppointmentDuration = 0x8213, kAppointmentSubType = 0x8215;
constexpr std::uint32_t kTaskStartDate = 0x8104, kTaskDueDate = 0x8105;
// 60 seconds of 10000000 ticks.
constexpr std::uint64_t kMinute = 600000000;  // in FILETIME ticks
}  // namespace

// The same time goes to the plain property and to the named ones calendar readers look at: the
// common start for each item type, and one more for an appointment or a task.
void Item::SetStart(std::uint64_t fileTime) {
  CheckUnsaved();
  SetTime(tag::kStartDate, fileTime);
  SetTime(NamedTag(property_set::kCommon, kCommonStart, prop_type::kTime), fileTime);
  if (type_ == item_type::kAppointment)
    SetTime(NamedTag(property_set::kAppointment, kAppointmentStartWhole, prop_type::kTime), fileTime);
  if (type_ == item_type::kTask) SetTime(NamedTag(property_set::kTask, kTaskStartDate, prop_type::kTime), fileTime);
}

void Item::SetEnd(std::uint64_t fileTime) {
  CheckUnsaved();
  SetTime(tag::kEndDate, fileTime);
  SetTime(NamedTag(property_set::kCommon, kCommonEnd, prop_type::kTime), fileTime);
  if (type_ == item_type::kAppointment)
    SetTime(NamedTag(property_set::kAppointment, kAppointmentEndWhole, prop_type::kTime), fileTime);
  if (type_ == item_type::kTask) SetTime(NamedTag(property_set::kTask, kTaskDueDate, prop_type::kTime), fileTime);
}

void Item::SetAllDayEvent(bool allDay) {
  SetBool(NamedTag(property_set::kAppointment, kAppointmentSubType, prop_type::kBoolean), allDay);
}

// An appointment needs an end and a duration once it has a start.
void Item::CompleteAppointmentTimes(PropertyMap& props) {
  if (type_ != item_type::kAppointment) return;
  auto timeOf = [&](std::uint32_t t) -> std::optional<std::uint64_t> {
    if (!Has(props, t)) return std::nullopt;
    return ReadLe(props[TagId(t)].data);
  };
  const std::uint32_t startTag = NamedTag(property_set::kAppointment, kAppointmentStartWhole, prop_type::kTime);
  const std::uint32_t endTag = NamedTag(property_set::kAppointment, kAppointmentEndWhole, prop_type::kTime);
  const auto start = timeOf(startTag);
  if (!start) return;
  auto end = timeOf(endTag);
  if (!end) {
    const std::uint32_t allDayTag = NamedTag(property_set::kAppointment, kAppointmentSubType, prop_type::kBoolean);
    const bool allDay = Has(props, allDayTag) && !props[TagId(allDayTag)].data.empty() && props[TagId(allDayTag)].data[0];
    // Half an hour, or a whole day for an all-day event: 18000000000 or 864000000000 ticks after
    // the start. The end found goes to the three places SetEnd uses for an appointment.
    end = *start + (allDay ? 24 * 60 : 30) * kMinute;
    for (std::uint32_t t : {tag::kEndDate, endTag, NamedTag(property_set::kCommon, kCommonEnd, prop_type::kTime)})
      Set(props, t, Le(*end, 8));
  }
  // An end at or before the start gives 0, where the unsigned subtraction would wrap to a huge
  // number. A start at 10:00 with an end at 10:30 gives 30; the cap keeps the result a positive
  // 32-bit value.
  const std::uint64_t minutes = *end > *start ? (*end - *start) / kMinute : 0;
  Set(props, NamedTag(property_set::kAppointment, kAppointmentDuration, prop_type::kInt32),
      Le(std::min<std::uint64_t>(minutes, 0x7FFFFFFF), 4));
}

// Writes message objects for Item::Save, with the store's node database.
struct MessageWriter {
  using Store = PstStore::Impl;
};

// Values put before this call stay in props_, but Save uses just their class and flags.
void Item::CompleteFrom(std::unique_ptr<ItemContent> source) {
  CheckUnsaved();
  source_ = std::move(source);
}

namespace {

// A message object as it is written: its properties, recipient rows and
// attachments; attached messages are message objects of their own.
struct AttachmentParts;
struct MessageParts {
  PropertyMap props;
  std::vector<TableRow> recipients;
  std::vector<AttachmentParts> attachments;
  bool fromSource = false;  // a source item's: nothing is filled in that it did not hold
};
struct AttachmentParts {
  PropertyMap props;        // every property but the data
  std::string path;         // the bytes: from this file,
  // A view without ownership: the bytes belong to the item's attachment list or to the source, and
  // these have to outlive the writing. Save therefore clears them at its very end.
  ByteView data;            // else these,
  bool hasData = true;      // unless there are none (an attachment by reference)
  bool dataIsObject = false;  // the bytes are an object's (OLE), stored as an object value
  bool fromSource = false;
  std::unique_ptr<MessageParts> message;  // an attached message instead of bytes
};

constexpr std::uint32_t kAttachDataObject = 0x3701000D;
constexpr std::uint32_t kMaxRecipientColumns = 250;  // a table holds at most 255

// Puts a source's values over `props` (they are moved); named ones take this
// store's ids.
void PutContent(PstStore& store, PropertyMap& props, ContentProperties& values) {
  for (ContentProperty& p : values) {
    // The rule of Folder::CompleteFrom: an unnamed id from 0x8000 up has no meaning outside the
    // source's own store.
    if ((!p.named && p.id >= 0x8000) || !IsStorableValue(p.type, p.value)) continue;
    const std::uint32_t t = store.TagOf(p);
    props[TagId(t)] = Value(t, std::move(p.value));
  }
}

TableRow ContentRow(PstStore& store, ContentProperties& values) {
  PropertyMap cells;
  PutContent(store, cells, values);
  TableRow row;
  // Goes through a PropertyMap so that named columns get this store's ids and a repeated id keeps
  // its last value; the column tag is then put together again from id and type.
  for (auto& [id, v] : cells) row.cells[std::uint32_t{id} << 16 | v.type] = std::move(v.data);
  return row;
}

TableRow RecipientRow(const Recipient& r) {
  // Without a name the address is shown, so the three display columns are filled either way.
  const std::string& shown = r.name.empty() ? r.address : r.name;
  TableRow row;
  row.cells[tag::kRecipientType] = Le(static_cast<std::uint32_t>(r.type), 4);
  row.cells[tag::kResponsibility] = {0};
  row.cells[tag::kObjectType] = Le(6, 4);  // a mail user
  row.cells[tag::kDisplayType] = Le(0, 4);
  row.cells[tag::kDisplayName] = Utf16FromUtf8(shown);
  row.cells[tag::kSevenBitDisplayName] = Utf16FromUtf8(shown);
  row.cells[tag::kRecipientDisplayName] = Utf16FromUtf8(shown);
  row.cells[tag::kSendRichInfo] = {0};
  // A recipient known by name alone gets no address columns, since an empty address would look
  // like one that could be used.
  if (!r.address.empty()) {
    row.cells[tag::kAddressType] = Utf16FromUtf8("SMTP");
    row.cells[tag::kEmailAddress] = Utf16FromUtf8(r.address);
    row.cells[tag::kSmtpAddress] = Utf16FromUtf8(r.address);
    row.cells[tag::kEntryId] = OneOffEntryId(shown, r.address);
    row.cells[tag::kSearchKey] = SearchKeyOf(r.address);
  }
  return row;
}

MessageParts ContentParts(PstStore& store, ItemContent& content, int depth);

AttachmentParts ContentAttachment(PstStore& store, AttachmentContent& a, int depth) {
  AttachmentParts out;
  out.fromSource = true;
  PutContent(store, out.props, a.properties);
  // The bytes travel in `data` or `message` and are written anew by WriteMessageParts; a leftover
  // value here could contradict them.
  out.props.erase(TagId(tag::kAttachDataBinary));
  // Messages nested deeper than the limit are not followed, which bounds the recursion. Such an
  // attachment falls back to its data, or to having none.
  if (a.message && depth < kMaxContentDepth) {
    out.message = std::make_unique<MessageParts>(ContentParts(store, *a.message, depth + 1));
  } else if (a.data) {
    out.data = *a.data;
    out.dataIsObject = a.dataIsObject;
  } else {
    out.hasData = false;
  }
  return out;
}

// The parts of a source item; its values are moved into them, its bytes stay
// where they are.
MessageParts ContentParts(PstStore& store, ItemContent& content, int depth) {
  MessageParts parts;
  parts.fromSource = true;
  PutContent(store, parts.props, content.properties);
  for (ContentProperties& row : content.recipients) {
    parts.recipients.push_back(ContentRow(store, row));
    // A recipient's display name is a column every reader asks for: one that
    // could not be read is there, empty.
    parts.recipients.back().cells.try_emplace(tag::kDisplayName);
  }
  for (AttachmentContent& a : content.attachments) parts.attachments.push_back(ContentAttachment(store, a, depth));
  return parts;
}

// "; "-joined display names of the recipients of one type, as UTF-16.
Bytes DisplayList(const std::vector<TableRow>& rows, std::uint32_t type) {
  static const Bytes kSeparator = Utf16FromUtf8("; ");
  Bytes joined;
  for (const TableRow& row : rows) {
    auto t = row.cells.find(tag::kRecipientType);
    // The low four bits give the kind of recipient; higher bits may carry other marks and are
    // ignored. A row without a usable type goes into no list.
    if (t == row.cells.end() || t->second.size() < 4 || (ReadLe(t->second) & 0x0F) != type) continue;
    auto name = row.cells.find(tag::kDisplayName);
    // An empty name falls back to the e-mail address. Names A and B are joined as "A; B", and no
    // recipients of this kind leave the list empty.
    if (name == row.cells.end() || name->second.empty()) name = row.cells.find(tag::kEmailAddress);
    if (name == row.cells.end()) continue;
    if (!joined.empty()) joined.insert(joined.end(), kSeparator.begin(), kSeparator.end());
    joined.insert(joined.end(), name->second.begin(), name->second.end());
  }
  return joined;
}

// What every message object carries, where the calls and the source left it
// out. A source item's message gets only what it cannot do without: a
// class, flags that agree with its attachments, and the display lists of its
// recipients; what it did not hold is not made up.
std::uint32_t FillFlagsAndLists(PropertyMap& props, const MessageParts& parts);

std::uint32_t FillMessageDefaults(MessageWriter::Store& m, PropertyMap& props, const MessageParts& parts, std::uint64_t now) {
  if (!Has(props, tag::kMessageClass)) SetText(props, tag::kMessageClass, "IPM.Note");
  // The return comes before RandomKey for a reason beyond leaving the source as it was:
  // PrepareItem gets here on other threads, and the generator is not locked. The messages it
  // makes, attached ones included, are marked fromSource.
  if (parts.fromSource) return FillFlagsAndLists(props, parts);
  if (!Has(props, tag::kCreationTime)) Set(props, tag::kCreationTime, Le(now, 8));
  if (!Has(props, tag::kLastModificationTime)) Set(props, tag::kLastModificationTime, Le(now, 8));
  if (!Has(props, tag::kSearchKey)) Set(props, tag::kSearchKey, m.RandomKey());
  if (!Has(props, tag::kImportance)) SetInt(props, tag::kImportance, 1);
  if (!Has(props, tag::kSensitivity)) SetInt(props, tag::kSensitivity, 0);
  if (!Has(props, tag::kMessageStatus)) SetInt(props, tag::kMessageStatus, 0);
  // Tells readers which body is the original: 3 for HTML, 1 for plain text. HTML wins when both
  // are there, and without a body the property is left out.
  if (!Has(props, tag::kNativeBody)) {
    if (Has(props, tag::kHtml)) SetInt(props, tag::kNativeBody, 3);
    else if (Has(props, tag::kBody)) SetInt(props, tag::kNativeBody, 1);
  }
  return FillFlagsAndLists(props, parts);
}

std::uint32_t FillFlagsAndLists(PropertyMap& props, const MessageParts& parts) {
  std::uint32_t flags = Has(props, tag::kMessageFlags)
                            ? static_cast<std::uint32_t>(ReadLe(props[TagId(tag::kMessageFlags)].data))
                            : kMessageFlagRead;
  // The bit follows the attachments actually written, whatever the calls or the source said: flags
  // 0x01 with one attachment become 0x11, and 0x11 without any goes back to 0x01.
  flags = parts.attachments.empty() ? flags & ~kMessageFlagHasAttachments : flags | kMessageFlagHasAttachments;
  SetInt(props, tag::kMessageFlags, flags);
  // A stored "has attachments" follows the table too.
  constexpr std::uint32_t kHasAttachments = 0x0E1B000B;
  if (props.count(TagId(kHasAttachments))) SetFlag(props, kHasAttachments, !parts.attachments.empty());
  const std::pair<std::uint32_t, std::uint32_t> lists[] = {
      {recipient_type::kTo, tag::kDisplayTo}, {recipient_type::kCc, tag::kDisplayCc}, {recipient_type::kBcc, tag::kDisplayBcc}};
  for (const auto& [type, t] : lists)
    if (!Has(props, t)) Set(props, t, DisplayList(parts.recipients, type));
  return flags;
}

// Declared ahead because this function and WriteMessageParts call each other for attached
// messages.
SubnodeEntry WriteMessageObject(MessageWriter::Store& m, BlockSink& sink, MessageParts& parts, std::uint32_t nid,
                                std::uint64_t now, std::uint64_t& size);

// Writes the recipient table, the attachment table and the attachments of a
// message as its subnodes; returns the bytes they add to its size.
std::uint64_t WriteMessageParts(MessageWriter::Store& m, MessageParts& parts, SubnodeCollector& messageSubnodes,
                                std::uint64_t now) {
  // Everything goes through the collector's sink, so the same code serves a message being saved
  // and one prepared on another thread.
  BlockSink& db = messageSubnodes.sink();
  std::uint64_t size = 0;
  if (!parts.attachments.empty()) {
    std::vector<TableRow> rows;
    for (std::size_t k = 0; k < parts.attachments.size(); ++k) {
      AttachmentParts& a = parts.attachments[k];
      const std::uint32_t nid = db.NewNid(nid_type::kAttachment);
      SubnodeCollector attachmentSubnodes(db);
      PropertyMap& ap = a.props;
      std::uint64_t dataSize = 0;
      constexpr std::uint32_t kEmbeddedMessage = 5, kOleObject = 6;
      // An attached message that could not be read keeps its properties and
      // an empty data value: it is no message any more.
      if (!a.message && Has(ap, tag::kAttachMethod) && ReadLe(ap[TagId(tag::kAttachMethod)].data) == kEmbeddedMessage)
        SetInt(ap, tag::kAttachMethod, 1);
      if (a.message) {
        std::uint64_t messageSize = 0;
        const std::uint32_t messageNid = db.NewNid(nid_type::kNormalMessage);
        // Writes the attached message with its own tables below this attachment and returns its
        // size through messageSize, which the object value needs next.
        attachmentSubnodes.Add(WriteMessageObject(m, db, *a.message, messageNid, now, messageSize));
        dataSize = messageSize;
        // The node id in the low four bytes and the size in the high four: id 0x200024 with size
        // 0x1000 is stored as 24 00 20 00 00 10 00 00. The size is capped so that it cannot lose
        // its upper bits.
        Set(ap, kAttachDataObject, Le(std::uint64_t{messageNid} | std::min<std::uint64_t>(messageSize, 0xFFFFFFFF) << 32, 8));
        if (!Has(ap, tag::kAttachMethod)) SetInt(ap, tag::kAttachMethod, 5);
      } else if (a.hasData && a.dataIsObject && !a.data.empty()) {
        // An object (an OLE compound file) as stored: its bytes in a subnode
        // that the object value names with its size.
        StreamWriter stream(db);
        for (std::size_t at = 0; at < a.data.size(); at += kFileChunk)
          stream.Append(a.data.subspan(at, std::min(kFileChunk, a.data.size() - at)));
        dataSize = a.data.size();
        const std::uint32_t objectNid = db.NewNid(nid_type::kLtp);
        attachmentSubnodes.Add({objectNid, stream.Finish(), 0});
        Set(ap, kAttachDataObject, Le(std::uint64_t{objectNid} | std::min<std::uint64_t>(dataSize, 0xFFFFFFFF) << 32, 8));
        if (!Has(ap, tag::kAttachMethod)) SetInt(ap, tag::kAttachMethod, kOleObject);
      } else if (a.hasData) {
        // The data: straight from the file or the bytes to the blocks.
        StreamWriter stream(db);
        Bytes head;
        auto take = [&](ByteView piece) {
          // Data that fits a heap item is gathered in `head` and stays inside the property
          // context. The test on stream.size() keeps a short last piece from landing there once
          // streaming has begun.
          if (head.size() + piece.size() <= kMaxHeapItem && stream.size() == 0) {
            head.insert(head.end(), piece.begin(), piece.end());
          } else {
            if (!head.empty()) {
              // The bytes gathered so far go first, so the stream keeps their order when a later
              // piece brings the total over the limit.
              stream.Append(head);
              head.clear();
            }
            stream.Append(piece);
          }
        };
        if (a.path.empty()) {
          for (std::size_t at = 0; at < a.data.size(); at += kFileChunk)
            take(a.data.subspan(at, std::min(kFileChunk, a.data.size() - at)));
        } else {
          std::ifstream in(a.path, std::ios::binary);
          if (!in) throw PstWriteError("cannot open attachment file " + a.path);
          std::vector<char> chunk(kFileChunk);
          while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // The last read usually falls short and puts the stream in a failed state, but gcount
            // still tells how much arrived. A file of 100000 bytes comes as 65536 and 34464, and
            // the loop then ends.
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            take(ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), got));
          }
          // Reaching the end of the file is the normal way out; bad() singles out a real read
          // error, which must not pass as a shorter attachment.
          if (in.bad()) throw PstWriteError("cannot read attachment file " + a.path);
        }
        dataSize = head.size();
        if (stream.size() > 0) {
          dataSize = stream.size();
          const std::uint32_t valueNid = db.NewNid(nid_type::kLtp);
          attachmentSubnodes.Add({valueNid, stream.Finish(), 0});
          // The property names the subnode in place of its bytes, which is why CopyCell and
          // ContentsRow test for a subnode before they copy.
          ap[TagId(tag::kAttachDataBinary)] = {prop_type::kBinary, {}, valueNid};
        } else {
          Set(ap, tag::kAttachDataBinary, std::move(head));
        }
      }
      // Method 1, an attachment by value, for whatever the branches above left without one.
      if (!Has(ap, tag::kAttachMethod)) SetInt(ap, tag::kAttachMethod, 1);
      // The property is a signed 32-bit integer, so larger sizes are stored as its greatest value.
      SetInt(ap, tag::kAttachSize, static_cast<std::uint32_t>(std::min<std::uint64_t>(dataSize, 0x7FFFFFFF)));
      SetInt(ap, tag::kAttachNumber, static_cast<std::uint32_t>(k));
      if (!Has(ap, tag::kRenderingPosition)) SetInt(ap, tag::kRenderingPosition, 0xFFFFFFFF);
      SetInt(ap, tag::kObjectType, 7);
      if (!a.fromSource) {
        if (!Has(ap, tag::kCreationTime)) Set(ap, tag::kCreationTime, Le(now, 8));
        if (!Has(ap, tag::kLastModificationTime)) Set(ap, tag::kLastModificationTime, Le(now, 8));
      }
      // The property context comes after the last change to `ap`, and the subnodes after the
      // context, which may add some of its own.
      const std::uint64_t data = db.WriteBlocks(BuildPropertyContext(ap, attachmentSubnodes));
      messageSubnodes.Add({nid, data, attachmentSubnodes.Write()});
      size += dataSize;

      TableRow row;
      // Row and attachment share the node id, by which a reader finds the attachment's subnode
      // from the table.
      row.rowId = nid;
      for (std::uint32_t t : {tag::kAttachSize, tag::kAttachFilename, tag::kAttachMethod, tag::kRenderingPosition})
        CopyCell(ap, t, row);
      rows.push_back(std::move(row));
    }
    SubnodeCollector tableSubnodes(db);
    const std::uint64_t data = db.WriteBlocks(BuildTableContext(AttachmentTableLayout(), rows, tableSubnodes));
    // Written inside the attachment test: a message without attachments has no attachment table at
    // all, unlike the recipient table below.
    messageSubnodes.Add({MakeNid(nid_type::kAttachmentTable, 0x33), data, tableSubnodes.Write()});
  }

  // Recipients: a table, even when empty; the standard columns, and every
  // other column a row brings.
  {
    auto inLayout = [](const TableLayout& layout, std::uint32_t t) {
      return std::any_of(layout.columns.begin(), layout.columns.end(), [t](const TableColumn& c) { return c.tag == t; });
    };
    std::vector<std::uint32_t> extra;
    for (const TableRow& row : parts.recipients)
      for (const auto& cell : row.cells)
        if (!inLayout(RecipientTableLayout(), cell.first)) extra.push_back(cell.first);
    // Several rows may bring the same column; sorting puts equal tags side by side so that unique
    // can drop the repeats, and gives the same layout whatever the order of the rows.
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    TableLayout wide;
    if (!extra.empty()) {
      std::vector<std::uint32_t> tags;
      for (const TableColumn& c : RecipientTableLayout().columns) tags.push_back(c.tag);
      tags.insert(tags.end(), extra.begin(), extra.end());
      // The standard columns stand first in the list, so the cut falls on the extra ones at its
      // end.
      if (tags.size() > kMaxRecipientColumns) tags.resize(kMaxRecipientColumns);
      wide = MakeTableLayout(tags);
    }
    const TableLayout& layout = extra.empty() ? RecipientTableLayout() : wide;
    for (std::size_t i = 0; i < parts.recipients.size(); ++i) {
      TableRow& row = parts.recipients[i];
      // Row ids count from 1 while the row number column counts from 0: the third recipient has id
      // 3 and number 2. A number from the source is kept.
      row.rowId = static_cast<std::uint32_t>(i + 1);
      if (!row.cells.count(tag::kRowId)) row.cells[tag::kRowId] = Le(i, 4);
      // The table builder gets no cell without a column: those cut off above are removed here,
      // before they could count towards the size.
      std::erase_if(row.cells, [&](const auto& cell) { return !inLayout(layout, cell.first); });
      for (const auto& [t, value] : row.cells) size += 8 + value.size();
    }
    SubnodeCollector tableSubnodes(db);
    const std::uint64_t data = db.WriteBlocks(BuildTableContext(layout, parts.recipients, tableSubnodes));
    messageSubnodes.Add({MakeNid(nid_type::kRecipientTable, 0x34), data, tableSubnodes.Write()});
  }
  return size;
}

// An attached message: a subnode holding its property context, with its own
// recipient table, attachment table and attachments among its subnodes.
SubnodeEntry WriteMessageObject(MessageWriter::Store& m, BlockSink& sink, MessageParts& parts, std::uint32_t nid,
                                std::uint64_t now, std::uint64_t& size) {
  // The defaults come first because they add properties that count towards the size; the size is
  // stored before the property context is built, since the context is what goes into the file.
  FillMessageDefaults(m, parts.props, parts, now);
  SubnodeCollector subnodes(sink);
  size = WriteMessageParts(m, parts, subnodes, now);
  // A property counts as its bytes plus 8. An attachment value already sits in the size that
  // WriteMessageParts returned.
  for (const auto& [id, v] : parts.props) size += v.data.size() + 8;
  SetInt(parts.props, tag::kMessageSize, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0x7FFFFFFF)));
  const std::uint64_t data = sink.WriteBlocks(BuildPropertyContext(parts.props, subnodes));
  return {nid, data, subnodes.Write()};
}

// The cells of a message's row in its folder's contents table.
std::vector<RowCell> ContentsRow(const PropertyMap& props, const TableLayout& layout) {
  std::vector<RowCell> cells;
  for (const TableColumn& c : layout.columns) {
    auto it = props.find(TagId(c.tag));
    if (it != props.end() && it->second.type == TagType(c.tag) && it->second.subnode == 0)
      cells.push_back({c.tag, it->second.data});
  }
  return cells;
}

// Leading bytes by which Session::CompleteNextItem tells a prepared message from an encoded
// source.
constexpr char kPreparedMagic[4] = {'K', 'P', 'M', '1'};

void PutLe(std::string& out, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Returns false and leaves `in` as it was when too few bytes remain. The cast to an unsigned byte
// keeps a char above 0x7F from spreading its sign over the higher bits.
bool TakeLe(std::string_view& in, unsigned width, std::uint64_t& value) {
  if (in.size() < width) return false;
  value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(in[i])} << (8 * i);
  in.remove_prefix(width);
  return true;
}

}  // namespace

// substr shortens itself to what is there, so empty or very short input compares unequal instead
// of failing.
bool PstStore::IsPreparedItem(std::string_view bytes) {
  return bytes.substr(0, sizeof kPreparedMagic) == std::string_view(kPreparedMagic, sizeof kPreparedMagic);
}

// Does the work of Save up to the blocks, but into a string, so it can run on another thread. An
// empty result tells the caller to hand over the plain source instead. The values of `source` are
// moved out along the way, even when the result is empty.
std::string PstStore::PrepareItem(ItemContent& source) {
  Impl& m = *impl_;
  if (m.closing.load()) return {};
  const std::uint64_t now = m.Now();
  // As Item::Save makes a message completed from its source.
  MessageParts parts = ContentParts(*this, source, 0);
  PropertyMap& props = parts.props;
  // Save would take a missing class or missing flags from the item's own calls, and those are not
  // known here, so such a message is left to Save.
  if (!Has(props, tag::kMessageClass) || !Has(props, tag::kMessageFlags)) return {};
  const std::uint32_t flags = FillMessageDefaults(m, props, parts, now);
  NodeBlocks blocks(m.db);
  SubnodeCollector messageSubnodes(blocks);
  std::uint64_t size = WriteMessageParts(m, parts, messageSubnodes, now);
  for (const auto& [id, v] : props) size += v.data.size() + 8;
  SetInt(props, tag::kMessageSize, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0x7FFFFFFF)));
  const std::uint64_t data = blocks.WriteBlocks(BuildPropertyContext(props, messageSubnodes));
  const std::uint64_t subnodes = messageSubnodes.Write();
  // A message of much data is made as it is saved, placed as it grows.
  if (blocks.heldBytes() > NodeBlocks::kHeld) return {};

  // The layout that CompleteNextItemPrepared reads: mark, store serial (8 bytes), flags (4), data
  // and subnode block names (8 each), cell count (4), then for each cell its tag, length and
  // bytes, and the blocks at the end. A change here needs the same change there.
  std::string out(kPreparedMagic, sizeof kPreparedMagic);
  PutLe(out, m.serial, 8);
  PutLe(out, flags, 4);
  PutLe(out, data, 8);
  PutLe(out, subnodes, 8);
  const std::vector<RowCell> cells = ContentsRow(props, ContentsTableLayout());
  PutLe(out, cells.size(), 4);
  for (const RowCell& c : cells) {
    PutLe(out, c.tag, 4);
    PutLe(out, c.value.size(), 4);
    out.append(reinterpret_cast<const char*>(c.value.data()), c.value.size());
  }
  blocks.AppendTo(out);
  return out;
}

void Folder::CompleteNextItemPrepared(std::string_view bytes) { CompletePrepared(bytes, nullptr); }

void Folder::CompleteNextItemPrepared(std::string&& bytes) { CompletePrepared(bytes, &bytes); }

void Folder::CompletePrepared(std::string_view bytes, std::string* owner) {
  store_->CheckOpen();
  nextItemSource_.reset();
  nextPrepared_.reset();
  auto prepared = std::make_unique<PreparedMessage>(store_->impl_->db);
  std::uint64_t serial = 0, flags = 0, count = 0;
  std::string_view in = bytes;
  const bool ours = PstStore::IsPreparedItem(in);
  in.remove_prefix(ours ? sizeof kPreparedMagic : in.size());
  bool ok = ours && TakeLe(in, 8, serial) && TakeLe(in, 4, flags) && TakeLe(in, 8, prepared->dataBid) &&
            TakeLe(in, 8, prepared->subnodeBid) && TakeLe(in, 4, count) && count <= in.size() / 8;
  for (std::uint64_t i = 0; ok && i < count; ++i) {
    std::uint64_t t = 0, length = 0;
    ok = TakeLe(in, 4, t) && TakeLe(in, 4, length) && length <= in.size();
    if (!ok) break;
    const auto* at = reinterpret_cast<const std::uint8_t*>(in.data());
    prepared->cells.emplace_back(static_cast<std::uint32_t>(t), Bytes(at, at + length));
    in.remove_prefix(static_cast<std::size_t>(length));
  }
  const bool thisStore = serial == store_->impl_->serial;
  // The blocks end the bytes; taken, they stay where they are (and only
  // bytes this store will take are taken).
  if (owner && ok && !thisStore) throw PstWriteError("the source item was made ready for another store");
  ok = ok && (owner ? prepared->blocks.Take(in, *owner) : prepared->blocks.Take(in)) && in.empty();
  if (!ok) throw PstWriteError("the source item is not in the writer's form");
  if (!thisStore) throw PstWriteError("the source item was made ready for another store");
  prepared->flags = static_cast<std::uint32_t>(flags);
  nextPrepared_ = std::move(prepared);
}

void Item::SavePrepared() {
  PstStore::Impl& m = *store_->impl_;
  m.contentRows.MakeRoom();  // the folder's row has its place before anything is written
  const std::uint32_t nid = m.db.NewNid(nid_type::kNormalMessage);
  // The database places the prepared blocks in the file and takes the two block names as these
  // blocks know them.
  m.db.AddNode(nid, prepared_->blocks, prepared_->dataBid, prepared_->subnodeBid, folder_->nid_);
  std::vector<RowCell> cells;
  for (const auto& [t, value] : prepared_->cells) cells.push_back({t, value});
  // The list is the node id of the folder's contents table, which Complete asks for under the same
  // number.
  m.contentRows.Add(MakeNid(nid_type::kContentsTable, NidIndex(folder_->nid_)), nid, cells);
  folder_->itemCount_++;
  // The flags come from the prepared bytes. Values put on the item itself do not count for a
  // prepared message.
  if (!(prepared_->flags & kMessageFlagRead)) folder_->unreadCount_++;
  saved_ = true;
  props_.clear();
  recipients_.clear();
  attachments_.clear();
  prepared_.reset();
}

void Item::Save() {
  CheckUnsaved();
  if (prepared_) return SavePrepared();
  NodeDatabase& db = store_->impl_->db;
  MessageWriter::Store& m = *store_->impl_;
  m.contentRows.MakeRoom();  // the folder's row has its place before anything is written
  const std::uint64_t now = m.Now();

  MessageParts parts;
  // A copy, so an item without a source still has its values if the writing throws before saved_
  // is set.
  parts.props = props_;
  for (const Recipient& r : recipients_) parts.recipients.push_back(RecipientRow(r));
  for (const Attachment& a : attachments_) {
    AttachmentParts out;
    out.path = a.path;
    out.data = a.data;
    // Taken from the name the attachment is given and not from the file's path, so the MIME type
    // fits what the recipient sees.
    const std::string extension = std::filesystem::path(a.name).extension().string();
    PropertyMap& ap = out.props;
    SetInt(ap, tag::kAttachMethod, 1);
    SetInt(ap, tag::kAttachFlags, 0);
    SetText(ap, tag::kDisplayName, a.name);
    SetText(ap, tag::kAttachFilename, a.name);
    SetText(ap, tag::kAttachLongFilename, a.name);
    if (!extension.empty()) SetText(ap, tag::kAttachExtension, extension);
    SetText(ap, tag::kAttachMimeTag, a.mimeType.empty() ? MimeTypeOf(extension) : a.mimeType);
    if (!a.contentId.empty()) SetText(ap, tag::kAttachContentId, a.contentId);
    parts.attachments.push_back(std::move(out));
  }
  if (source_) {
    // The item is its source: its values, its tables, its attachments. Of
    // the calls' values only the class and the flags stay, where the source
    // lacks them.
    MessageParts source = ContentParts(*store_, *source_, 0);
    for (std::uint32_t t : {tag::kMessageClass, tag::kMessageFlags})
      if (!Has(source.props, t) && Has(parts.props, t)) source.props[TagId(t)] = std::move(parts.props[TagId(t)]);
    // Replaces recipients and attachments as well, so whatever the calls added to them is left
    // out.
    parts = std::move(source);
  } else {
    CompleteAppointmentTimes(parts.props);
  }
  PropertyMap& props = parts.props;
  std::uint32_t flags = FillMessageDefaults(m, props, parts, now);
  if (associated_) {
    // The defaults have already stored flags without this bit, so they are written a second time.
    flags |= kMessageFlagAssociated;
    SetInt(props, tag::kMessageFlags, flags);
  }

  // The message's blocks are made first, then placed in the file with it.
  NodeBlocks& blocks = m.itemBlocks;
  // One set of blocks is reused for each saved item. Clearing it at the start also drops what a
  // Save that threw may have left behind.
  blocks.Clear();
  SubnodeCollector messageSubnodes(blocks);
  std::uint64_t size = WriteMessageParts(m, parts, messageSubnodes, now);
  for (const auto& [id, v] : props) size += v.data.size() + 8;
  // Set before the property context is built, since afterwards the message's bytes are fixed.
  SetInt(props, tag::kMessageSize, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0x7FFFFFFF)));
  const std::uint32_t nid = db.NewNid(associated_ ? nid_type::kAssocMessage : nid_type::kNormalMessage);
  const std::uint64_t data = blocks.WriteBlocks(BuildPropertyContext(props, messageSubnodes));
  const std::uint64_t subnodes = messageSubnodes.Write();
  // Block names from `blocks` get their place in the file here. The row and the counters follow,
  // so if this throws, the folder does not list a message that is not there.
  db.AddNode(nid, blocks, data, subnodes, folder_->nid_);

  // The folder's row: the values of its table's columns.
  const std::vector<RowCell> cells = ContentsRow(props, associated_ ? AssocContentsTableLayout() : ContentsTableLayout());
  const std::uint8_t table = associated_ ? nid_type::kAssocContentsTable : nid_type::kContentsTable;
  m.contentRows.Add(MakeNid(table, NidIndex(folder_->nid_)), nid, cells);
  if (associated_) {
    // Associated items have a count of their own and stay out of the item and unread counts shown
    // for the folder.
    folder_->associatedCount_++;
  } else {
    folder_->itemCount_++;
    if (!(flags & kMessageFlagRead)) folder_->unreadCount_++;
  }
  // Reached after the last step that writes. From here on CheckUnsaved refuses changes and a
  // second Save, and the contents can be let go to free their memory.
  saved_ = true;
  props_.clear();
  recipients_.clear();
  attachments_.clear();
  source_.reset();
}

}  // namespace kestrova::pstwriter
