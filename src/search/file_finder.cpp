/*
 * Collects the paths of matching entries from a folder tree and turns them into result rows. Find
 * clears the stop flag and starts a recursive walk, which tests names with the wildcard matcher,
 * appends hits to one shared list and raises an event after each append, so the callback can read
 * the new entry at once. The row helpers need only a path and read the file's data themselves.
 */
#include "search/file_finder.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace kestrova {

bool MatchesPattern(std::string_view name, std::string_view pattern) {
  // Splits at the first semicolon and recurses for the rest: "a;b;c" tries "a", then "b;c".
  if (const std::size_t semicolon = pattern.find(';'); semicolon != std::string_view::npos)
    return MatchesPattern(name, pattern.substr(0, semicolon)) || MatchesPattern(name, pattern.substr(semicolon + 1));
  if (pattern == "*.*") return true;
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], name[n])))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // Lets the last star take one more character and retries: for "aab" and "*ab" the second "a"
      // fails against "b", so matching restarts at that "a" and succeeds.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string CFileFinder::Entry(int index) const {
  if (index < 0 || index >= Count()) return {};
  return found_[static_cast<std::size_t>(index)];
}

void CFileFinder::Raise(Event event) {
  if (callback_) callback_(*this, event, user_);
}

int CFileFinder::Find(FindOptions options) {
  // A stop asked for before this call is forgotten.
  stop_ = false;
  Walk(options);
  return Count();
}

void CFileFinder::Walk(const FindOptions& options) {
  namespace fs = std::filesystem;
  std::string base = options.baseFolder;
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
  std::error_code ec;

  if (options.includeSubfolders) {
    fs::directory_iterator it(base, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (stop_) break;
      // Symbolic links to folders are not followed, so a link loop cannot trap the walk.
      std::error_code typeError;
      if (!it->is_symlink(typeError) && it->is_directory(typeError)) {
        FindOptions sub = options;
        sub.baseFolder = base + it->path().filename().string();
        Walk(sub);
      }
    }
  }

  // Set only now, because the walks of the subfolders overwrite it.
  current_ = base;
  Raise(kFolderStarted);
  ec.clear();
  fs::directory_iterator it(base, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (stop_) break;
    const std::string name = it->path().filename().string();
    if (!MatchesPattern(name, options.pattern)) continue;
    std::string full = base + name;
    std::error_code typeError;
    // This test follows links, so a link to a folder also gets the slash although the walk does
    // not enter it.
    if (it->is_directory(typeError)) full += '/';
    found_.push_back(std::move(full));
    Raise(kEntryFound);
  }
}

std::string SizeText(unsigned long long bytes) {
  // Whole kilobytes, rounded down: 10239 bytes give 9 and show as "10239 B", 10240 show as "10
  // KB".
  const unsigned long long kb = bytes / 1024;
  return kb >= 10 ? std::to_string(kb) + " KB" : std::to_string(bytes) + " B";
}

std::string ModifiedText(long long secondsSinceEpoch) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm fields{};
  // tm_year counts from 1900, so an earlier year, like a failed conversion, falls back to the
  // epoch.
  if (!gmtime_r(&t, &fields) || fields.tm_year < 0) {
    t = 0;
    gmtime_r(&t, &fields);
  }
  char text[64];
  std::strftime(text, sizeof text, "%d-%m-%Y %I:%M %p", &fields);
  return text;
}

SearchRow SearchRowFor(const std::string& fullPath) {
  SearchRow row;
  const auto slash = fullPath.find_last_of('/');
  row.name = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
  row.inFolder = fullPath;
  struct stat info {};
  long long size = 0, modified = 0;
  if (::stat(fullPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    size = static_cast<long long>(info.st_size);
    modified = static_cast<long long>(info.st_mtime);
  }
  row.size = SizeText(static_cast<unsigned long long>(size));
  row.modified = ModifiedText(modified);
  return row;
}

std::string SearchStatusText(int count, const std::string* folder) {
  if (folder) return "(" + std::to_string(count) + ") - " + *folder;
  return std::to_string(count) + " items found";
}

}  // namespace kestrova
