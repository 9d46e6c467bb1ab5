// Text conversion between the API's UTF-8 and the file's UTF-16LE.
#pragma once

#include <cstddef>
#include <string_view>

#include "pstwriter/item_content.h"  // Utf16FromUtf8
#include "pstwriter/ndb.h"

namespace kestrova::pstwriter {

// Lower-cases ASCII letters only; folder names compare this way.
bool SameFolderName(std::string_view a, std::string_view b);

// A hash that agrees with SameFolderName, for folders found by name.
struct FolderNameHash {
  std::size_t operator()(std::string_view name) const;
};
struct FolderNameEqual {
  bool operator()(std::string_view a, std::string_view b) const { return SameFolderName(a, b); }
};

}  // namespace kestrova::pstwriter
