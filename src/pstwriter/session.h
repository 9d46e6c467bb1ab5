// Sessions over the PST writer: a session logs on, adds new PST stores and
// finds folders by Outlook-style path in any store open in the process.
//
// The set of open stores is shared by every session of the process and is
// safe to use from several threads; a store found through it, its folders
// and items are still used by one thread at a time.
//
// When a store is complete:
//  - Session::CloseStore() completes it at once, for every session; later
//    uses of it from any session fail.
//  - Otherwise each store counts the sessions that added it or used it (a
//    FolderFromPath or FindStore into it). When the last of them ends (is
//    destroyed, or End() is called), the store is closed and leaves the set.
//  - Stores still open when the process exits normally are closed then.
// So a process that ends its sessions leaves complete files, and a session
// made per contact that finds a folder of the store another session added
// does not close that store when it ends.
//
// Display names of open stores are unique (compared as folder names are:
// ASCII letters without case), since a folder path names its store by them.
// Every failure throws PstWriteError.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pstwriter/store.h"

namespace kestrova::pstwriter {

// Format codes of AddPstStore.
namespace store_format {
inline constexpr int kUnicodePst = 1;
}  // namespace store_format

class Session {
 public:
  Session();
  // Ends the session (see End()); a close failure is then lost.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the session usable; every other call fails before it. Logging on
  // again does nothing.
  void Logon();
  bool loggedOn() const { return loggedOn_; }

  // Creates a new, empty PST file at `path` (an existing file is never replaced)
  // holding a store with this display name, open to every session. Format
  // code 1 (Unicode PST) is the only one supported. An empty display name,
  // one holding a backslash, or one an open store already has is an error,
  // as is a path an open store is written to.
  PstStore& AddPstStore(const std::string& path, int formatCode, const std::string& displayName);

  // The folder an Outlook-style path names: two backslashes, the display
  // name of an open store, then folder names joined by single backslashes
  // ("\\Personal Folders\Inbox\2024"); the store alone names its top folder.
  // A path naming no open store or no folder is an error.
  Folder& FolderFromPath(std::string_view path);

  // The next item added to the folder at this path is completed from the
  // source item (EncodeItemContent, or what PrepareItem made of it) when it
  // is saved; an empty text withdraws a source no item took. Malformed
  // bytes are an error.
  void CompleteNextItem(std::string_view folderPath, std::string_view source);
  // The same, keeping the bytes of a message PrepareItem made rather than
  // a copy of them: `source` is then taken (left empty); any other source,
  // or one refused, is left as it was.
  void CompleteNextItemTaking(std::string_view folderPath, std::string& source);
  // Keeps a source folder's properties (EncodeItemContent) on the folder at
  // this path.
  void CompleteFolder(std::string_view folderPath, std::string_view source);
  // A source item (EncodeItemContent) made ready for the open store with this
  // display name (PstStore::PrepareItem), to be handed to CompleteNextItem in
  // its place; empty when the store does not make it ready, or has closed.
  // Safe to call from any thread, beside the session's other calls; it
  // counts as no use of the store.
  static std::string PrepareItem(std::string_view storeDisplayName, std::string_view source);

  // The open store with this display name, or null.
  PstStore* FindStore(std::string_view displayName);

  // Display names of the stores open in the process, in the order added.
  std::vector<std::string> OpenStoreNames() const;

  // Completes the named open store's file now and removes it from the set.
  void CloseStore(std::string_view displayName);
  // The named open store will not hold all it was meant to: when it is
  // completed, its file is named "PATH (incomplete)" and the close reports
  // the reason (PstStore::LeaveIncomplete).
  void LeaveStoreIncomplete(std::string_view displayName, const std::string& reason);
  // Removes the named open store from the set and completes its file on a
  // thread of its own (PstStore::CloseInBackground): the completion's get()
  // reports the failure. A process that exits normally waits for it.
  std::shared_future<void> CloseStoreInBackground(std::string_view displayName);

  // Ends the session: it logs off, and every store it added or used that no
  // other session uses is closed. Reports the first failure of such a close
  // (the other stores are still closed). The session may log on again.
  void End();

 private:
  void CheckLoggedOn() const;
  void Use(const std::shared_ptr<PstStore>& store);

  bool loggedOn_ = false;
  std::vector<std::shared_ptr<PstStore>> used_;  // stores this session counts in
};

}  // namespace kestrova::pstwriter
