// The folder-type codes FolderCreate gives new folders, by the folder's name.
#pragma once

#include <string_view>

namespace kestrova::mailwriter {

// The name FolderCreate never creates: every store has this folder already.
inline constexpr std::string_view kDeletedItemsName = "Deleted Items";

// The folder-type code of a new folder of this name (compared exactly, with
// case): Inbox 6, Calendar 9, Drafts 16 ...; any name not in the table gets 0.
int FolderTypeOfName(std::string_view name);

}  // namespace kestrova::mailwriter
