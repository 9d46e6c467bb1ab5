// The recursive file finder: walks a folder tree depth first and collects the
// full paths of the entries whose names match a wildcard pattern, reporting
// each folder it starts and each entry it finds through one callback. It runs
// on the caller's thread; the callback may ask it to stop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct FindOptions {
  std::string baseFolder;
  // "*" any run of characters, "?" one character, compared without regard to
  // case; "*.*" takes every entry, with or without a dot; ";" separates
  // patterns of which any may match.
  std::string pattern = "*.*";
  bool includeSubfolders = true;
};

// True when `name` matches `pattern` (see FindOptions::pattern).
bool MatchesPattern(std::string_view name, std::string_view pattern);

class CFileFinder {
 public:
  enum Event : int { kEntryFound = 0, kFolderStarted = 2 };
  using Callback = std::function<void(CFileFinder& finder, Event event, void* user)>;

  void Bind(Callback callback, void* user) {
    callback_ = std::move(callback);
    user_ = user;
  }
  void ClearResults() { found_.clear(); }

  // Walks the tree and returns the number of entries in the found list, which
  // it appends to. Subfolders are walked before the folder's own entries, so
  // the base folder's matches come last. Directories are listed with a
  // trailing "/". A folder that cannot be read contributes nothing.
  int Find(FindOptions options);

  // Ends a running walk at its next check, at every level.
  void Stop() { stop_ = true; }

  int Count() const { return static_cast<int>(found_.size()); }
  // Empty for an index out of range.
  std::string Entry(int index) const;
  // The folder (with its trailing "/") whose entries are enumerated now or were last.
  const std::string& CurrentFolder() const { return current_; }

 private:
  void Walk(const FindOptions& options);
  void Raise(Event event);

  std::vector<std::string> found_;
  bool stop_ = false;
  Callback callback_;
  void* user_ = nullptr;
  std::string current_;
};

// One row of the search screen's result list.
struct SearchRow {
  std::string name;      // the last path component (empty for a folder)
  std::string inFolder;  // the full path
  std::string size;      // "%ld KB" from 10 KB on, else "%ld B"
  std::string modified;  // last write, "%d-%m-%Y %I:%M %p" in UTC
};

// The row for a path the finder reported. A file whose information cannot be
// read shows 0 B and 01-01-1970 12:00 AM.
SearchRow SearchRowFor(const std::string& fullPath);
std::string SizeText(unsigned long long bytes);
std::string ModifiedText(long long secondsSinceEpoch);

// Names that contain ".pst".
inline constexpr const char* kPstSearchPattern = "**.pst*";
// The pattern the search screen uses: names that contain ".pst" or ".ost",
// the two kinds of file the program opens.
inline constexpr const char* kSourceSearchPattern = "**.pst*;**.ost*";

// The status line: "(%d) - %s" while a folder is walked, "%d items found" at the end.
std::string SearchStatusText(int count, const std::string* folder);

}  // namespace kestrova
