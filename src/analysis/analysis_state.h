// What the analysis run builds and the folder tree, the item list and the
// save run read: the twelve category counters, the mail-folder list with its
// kept mails and the per-kind lists. Appending (the run) and a reading pass
// (a list fill) hold `mutex`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/counters.h"
#include "analysis/recovery_plan.h"
#include "items/item_record.h"

namespace kestrova {

inline constexpr std::size_t kKeptMailsPerFolder = 50;

// A mail folder met by the walk, with at most 50 of its mails kept. Its
// path is the plan's (AnalysisLists::plan.PathOf(folderNodeId)).
struct MailFolderEntry {
  std::vector<std::unique_ptr<MailPart>> kept;
  std::int32_t itemCount = 0;     // every mail attributed to the folder, kept or not
  std::uint32_t folderNodeId = 0;
};

struct NoteEntry {
  Text subject;
  Text body;
  Blob deliveryTime;
  std::uint32_t nodeId = 0;
};

struct JournalEntry {
  Text entryType;
  Text subject;
  Blob deliveryTime;
  std::uint32_t nodeId = 0;
};

struct CalendarEntry {
  Text location;
  std::unique_ptr<MailPart> mail;
  std::uint32_t nodeId = 0;
};

struct AnalysisLists {
  mutable std::mutex mutex;
  RecoveryPlan plan;                        // every folder met, by node id
  std::deque<MailFolderEntry> mailFolders;  // in creation order
  std::vector<std::unique_ptr<ContactPart>> contacts;
  std::vector<std::unique_ptr<MailPart>> tasks;
  // The node of each contact and task, in the same order.
  std::vector<std::uint32_t> contactNodes;
  std::vector<std::uint32_t> taskNodes;
  std::vector<NoteEntry> notes;
  std::vector<JournalEntry> journal;
  std::vector<CalendarEntry> calendar;
  std::uint32_t calendarFolder = 0;  // the folder of the last calendar entry

  // The folder of a display folder path ("Personal Folders\Inbox\"); null
  // when the plan has none. Call with the lock held.
  const PlannedFolder* FolderOfPath(std::string_view path) const { return plan.FindPath(path); }
  // The path of a mail folder entry. Call with the lock held.
  std::string PathOf(const MailFolderEntry& entry) const { return plan.PathOf(entry.folderNodeId); }

  // Releases everything (going back to the first screen).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    plan.Clear();
    mailFolders.clear();
    contacts.clear();
    tasks.clear();
    contactNodes.clear();
    taskNodes.clear();
    notes.clear();
    journal.clear();
    calendar.clear();
    calendarFolder = 0;
  }
};

}  // namespace kestrova
