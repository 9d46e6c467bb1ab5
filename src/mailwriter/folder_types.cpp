/*
 * Looks a folder name up in a fixed table, so that a new folder gets its type from its name alone.
 */
#include "mailwriter/folder_types.h"

#include <utility>

#include "pstwriter/store.h"

namespace kestrova::mailwriter {

namespace ft = pstwriter::folder_type;

int FolderTypeOfName(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kFolderTypes[] = {
      {"Inbox", ft::kInbox},
      {"Calendar", ft::kCalendar},
      {"Contacts", ft::kContacts},
      {"Journal", ft::kJournal},
      {"Junk E-mail", ft::kJunkEmail},
      {"Notes", ft::kNotes},
      {"Tasks", ft::kTasks},
      {"Sent Items", ft::kSentItems},
      {"Outbox", ft::kOutbox},
      {"Drafts", ft::kDrafts},
      {"Sync Issues", ft::kSyncIssues},
      {"Conflicts", ft::kConflicts},
      {"Local Failures", ft::kLocalFailures},
      {"Server Failures", ft::kServerFailures},
  };
  // The comparison covers the whole name, so "inbox" and "Inbox 2" both miss the entry "Inbox" and
  // end at kOther.
  for (const auto& [folderName, code] : kFolderTypes)
    if (name == folderName) return code;
  return ft::kOther;
}

}  // namespace kestrova::mailwriter
