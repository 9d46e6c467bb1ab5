// Moves decoded properties into an item record.
#pragma once

#include <string_view>
#include <vector>

#include "items/item_record.h"
#include "reader/pst.h"

namespace kestrova {

// Maps every row in list order into the record. Unicode strings are decoded
// from UTF-16, 8-bit strings from the item's code page (PR_MESSAGE_CODEPAGE or
// PR_INTERNET_CPID, else `fallbackCodePage`: the store's, else
// Windows-1252). Returns 0, or -1 for a null record. `subnodeValuesUnread`:
// the values read from subnodes are taken as not read (an attachment's data
// then keeps the id of the subnode that holds it, to be streamed from there).
int MapProperties(const std::vector<PropRow>& rows, ItemRecord* record, bool unicodeFile, int fallbackCodePage = 1252,
                  bool subnodeValuesUnread = false);

// The code page of an object's 8-bit texts: its own (PR_MESSAGE_CODEPAGE),
// else its Internet code page, else `fallback`.
int CodePageOfRows(const std::vector<PropRow>& rows, int fallback);

// Message-class comparison: equal over the first min(n + 1, |known|, |cls|)
// characters, ignoring case (so any beginning of `known`, even the empty
// text, is equal).
bool ClassEquals(std::string_view known, std::string_view cls, std::size_t n);

ItemKind KindFromMessageClass(std::string_view cls);
ItemKind KindFromContainerClass(std::string_view cls);

}  // namespace kestrova
