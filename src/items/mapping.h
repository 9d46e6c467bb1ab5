// Moves decoded properties into an item record.
#pragma once

#include <string_view>
#include <vector>

#include "items/item_record.h"
#include "reader/pst.h"

namespace kestrova {

// Maps every row in list order into the record. Unicode strings are decoded
// from UTF-16, 8-bit strings from the item's code page (PR_MESSAGE_CODEPAGE or
// PR_INTERNET_CPID, else Windows-1252). Returns 0, or -1 for a null record.
int MapProperties(const std::vector<PropRow>& rows, ItemRecord* record, bool unicodeFile);

// Message-class comparison: equal over the first min(n + 1, |known|, |cls|)
// characters, ignoring case (so any beginning of `known`, even the empty
// text, is equal).
bool ClassEquals(std::string_view known, std::string_view cls, std::size_t n);

ItemKind KindFromMessageClass(std::string_view cls);
ItemKind KindFromContainerClass(std::string_view cls);

}  // namespace kestrova
