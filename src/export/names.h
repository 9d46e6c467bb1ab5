// File and folder names made from the texts of items and folders: safe on
// every file system (no separators, no characters Windows refuses, no device
// names, no trailing dots or blanks, at most 120 bytes of UTF-8 cut at a
// character) and unique in their folder regardless of case.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace kestrova::exporting {

// `text` made safe; `fallback` when nothing of it is left. `extraUnsafe`
// lists more characters to replace (the Maildir++ separator, say).
std::string SafeName(std::string_view text, std::string_view fallback, std::string_view extraUnsafe = {});

// The names given out in one folder.
class NameSpace {
 public:
  // `stem` + `extension`, or `stem (2)` + `extension`, ... whichever is free;
  // the name is taken.
  std::string Unique(const std::string& stem, std::string_view extension = {});
  // Marks a name taken (one that something else put there).
  void Take(const std::string& name);

 private:
  std::set<std::string> taken_;  // case-folded
};

}  // namespace kestrova::exporting
