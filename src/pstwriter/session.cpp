#include "pstwriter/session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>

#include "pstwriter/text.h"

namespace kestrova::pstwriter {
namespace {

// The stores open in the process, with the number of sessions counted in each.
class OpenStores {
 public:
  struct Entry {
    std::shared_ptr<PstStore> store;
    std::string file;  // the target path made absolute, to refuse a second store on it
    std::size_t users = 0;
  };

  // Closes what no session closed; a process that exits normally thus
  // leaves complete files even when a session was never ended, and waits
  // for those completed in the background.
  ~OpenStores() {
    for (Entry& e : entries_) CloseQuietly(*e.store);
  }

  static void CloseQuietly(PstStore& store) {
    try {
      if (!store.closed()) store.Close();
    } catch (const PstWriteError&) {
      // Nobody is left to tell.
    }
  }

  std::mutex mutex;
  std::vector<Entry> entries_;
  // Closed in the background, kept until complete.
  std::vector<std::pair<std::shared_ptr<PstStore>, std::shared_future<void>>> completing_;

  // Callers hold the mutex. A store closed directly through PstStore::Close()
  // leaves the set at the next look-up.
  void DropClosed() {
    std::erase_if(entries_, [](const Entry& e) { return e.store->closed(); });
    std::erase_if(completing_, [](const auto& c) {
      return c.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
  Entry* Find(std::string_view displayName) {
    DropClosed();
    for (Entry& e : entries_)
      if (SameFolderName(e.store->displayName(), displayName)) return &e;
    return nullptr;
  }
  Entry* Find(const PstStore* store) {
    for (Entry& e : entries_)
      if (e.store.get() == store) return &e;
    return nullptr;
  }
};

OpenStores& Registry() {
  static OpenStores stores;
  return stores;
}

std::string AbsoluteFile(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : absolute.string();
}

}  // namespace

Session::Session() { Registry(); }  // the set outlives every session made after it

Session::~Session() {
  try {
    End();
  } catch (const PstWriteError&) {
    // End() reports the same failure to callers that ask.
  }
}

void Session::Logon() { loggedOn_ = true; }

void Session::CheckLoggedOn() const {
  if (!loggedOn_) throw PstWriteError("the session is not logged on");
}

void Session::Use(const std::shared_ptr<PstStore>& store) {
  // Callers hold the registry's mutex.
  if (std::find(used_.begin(), used_.end(), store) != used_.end()) return;
  used_.push_back(store);
  if (OpenStores::Entry* e = Registry().Find(store.get())) e->users++;
}

PstStore& Session::AddPstStore(const std::string& path, int formatCode, const std::string& displayName) {
  CheckLoggedOn();
  if (formatCode != store_format::kUnicodePst)
    throw PstWriteError("unsupported store format code " + std::to_string(formatCode) + " (only 1, Unicode PST)");
  if (displayName.empty()) throw PstWriteError("a store needs a display name");
  if (displayName.find('\\') != std::string::npos)
    throw PstWriteError("a store display name cannot hold a backslash: " + displayName);
  if (path.empty()) throw PstWriteError("a store needs a file path");

  OpenStores& registry = Registry();
  std::lock_guard lock(registry.mutex);
  if (registry.Find(displayName)) throw PstWriteError("a store named " + displayName + " is already open");
  const std::string file = AbsoluteFile(path);
  for (const auto& e : registry.entries_)
    if (e.file == file) throw PstWriteError("an open store is already written to " + path);
  std::shared_ptr<PstStore> store = PstStore::Create(path, displayName);
  registry.entries_.push_back({store, file, 0});
  Use(store);
  return *store;
}

PstStore* Session::FindStore(std::string_view displayName) {
  CheckLoggedOn();
  OpenStores& registry = Registry();
  std::lock_guard lock(registry.mutex);
  OpenStores::Entry* e = registry.Find(displayName);
  if (!e) return nullptr;
  Use(e->store);
  return e->store.get();
}

Folder& Session::FolderFromPath(std::string_view path) {
  CheckLoggedOn();
  if (path.substr(0, 2) != "\\\\") throw PstWriteError("not a folder path: " + std::string(path));
  const std::string_view rest = path.substr(2);
  const std::string_view storeName = rest.substr(0, rest.find('\\'));
  PstStore* store = FindStore(storeName);
  if (!store) throw PstWriteError("no open store named in folder path: " + std::string(path));
  return store->FolderFromPath(path);
}

namespace {
ItemContent Decoded(std::string_view source) {
  std::optional<ItemContent> content = DecodeItemContent(source);
  if (!content) throw PstWriteError("the source item is not in the writer's form");
  return std::move(*content);
}
}  // namespace

void Session::CompleteNextItem(std::string_view folderPath, std::string_view source) {
  Folder& folder = FolderFromPath(folderPath);
  if (source.empty()) folder.CompleteNextItem(nullptr);
  else if (PstStore::IsPreparedItem(source)) folder.CompleteNextItemPrepared(source);
  else folder.CompleteNextItem(std::make_unique<ItemContent>(Decoded(source)));
}

void Session::CompleteNextItemTaking(std::string_view folderPath, std::string& source) {
  if (!PstStore::IsPreparedItem(source)) return CompleteNextItem(folderPath, source);
  FolderFromPath(folderPath).CompleteNextItemPrepared(std::move(source));
}

std::string Session::PrepareItem(std::string_view storeDisplayName, std::string_view source) {
  std::shared_ptr<PstStore> store;
  {
    // Without DropClosed: whether a store has closed is the thread's that
    // closes it to know; the store itself refuses once it is closing.
    OpenStores& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (const auto& e : registry.entries_)
      if (SameFolderName(e.store->displayName(), storeDisplayName)) store = e.store;
  }
  if (!store) return {};
  ItemContent content = Decoded(source);
  return store->PrepareItem(content);
}

void Session::CompleteFolder(std::string_view folderPath, std::string_view source) {
  FolderFromPath(folderPath).CompleteFrom(Decoded(source));
}

std::vector<std::string> Session::OpenStoreNames() const {
  CheckLoggedOn();
  OpenStores& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.DropClosed();
  std::vector<std::string> names;
  for (const auto& e : registry.entries_) names.push_back(e.store->displayName());
  return names;
}

void Session::LeaveStoreIncomplete(std::string_view displayName, const std::string& reason) {
  PstStore* store = FindStore(displayName);
  if (!store) throw PstWriteError("no open store named " + std::string(displayName));
  store->LeaveIncomplete(reason);
}

void Session::CloseStore(std::string_view displayName) {
  CheckLoggedOn();
  std::shared_ptr<PstStore> store;
  {
    OpenStores& registry = Registry();
    std::lock_guard lock(registry.mutex);
    OpenStores::Entry* e = registry.Find(displayName);
    if (!e) throw PstWriteError("no open store named " + std::string(displayName));
    store = e->store;
    std::erase_if(registry.entries_, [&](const OpenStores::Entry& x) { return x.store == store; });
  }
  store->Close();
}

std::shared_future<void> Session::CloseStoreInBackground(std::string_view displayName) {
  CheckLoggedOn();
  OpenStores& registry = Registry();
  std::lock_guard lock(registry.mutex);
  OpenStores::Entry* e = registry.Find(displayName);
  if (!e) throw PstWriteError("no open store named " + std::string(displayName));
  std::shared_ptr<PstStore> store = e->store;
  std::erase_if(registry.entries_, [&](const OpenStores::Entry& x) { return x.store == store; });
  std::shared_future<void> completion = store->CloseInBackground();
  // The store lives on (and the process waits for it) until it is complete.
  registry.completing_.emplace_back(store, completion);
  return completion;
}

void Session::End() {
  std::vector<std::shared_ptr<PstStore>> toClose;
  {
    OpenStores& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (const auto& store : used_) {
      OpenStores::Entry* e = registry.Find(store.get());
      if (!e || --e->users > 0) continue;
      toClose.push_back(store);
      std::erase_if(registry.entries_, [&](const OpenStores::Entry& x) { return x.store == store; });
    }
  }
  used_.clear();
  loggedOn_ = false;
  std::exception_ptr firstError;  // thrown as it was (a file failure stays one)
  for (const auto& store : toClose) {
    try {
      if (!store->closed()) store->Close();
    } catch (const PstWriteError&) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace kestrova::pstwriter
