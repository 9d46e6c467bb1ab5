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
#include <vector>

#include "items/item_record.h"

namespace kestrova {

enum Counter : int {
  kDeletedItems,
  kInbox,
  kOutbox,
  kJournalCounter,
  kTasks,
  kDrafts,
  kContacts,
  kNotes,
  kCalendar,
  kJunkEmails,
  kSentItems,
  kSyncIssues,
  kCounterCount
};

struct CounterInfo {
  const char* screenLabel;   // beside the value on the recovery screen
  const char* summaryLabel;  // in the summary block of the activity log, with its trailing blanks
};

inline constexpr std::array<CounterInfo, kCounterCount> kCounterInfo{{
    {"Deleted Items ", "Deleted Items    "},
    {"Inbox", "Inbox    "},
    {"Outbox", "Outbox    "},
    {"Journal", "Journal    "},
    {"Tasks", "Tasks    "},
    {"Drafts", "Drafts    "},
    {"Contacts", "Contacts Items    "},
    {"Notes", "Notes    "},
    {"Calendar", "Calendar    "},
    {"Junk E-mails", "Junk E-mails    "},
    {"Sent Items", "Sent Items    "},
    {"Sync Issues", "Sync Issues    "},
}};

inline constexpr const char* kPersonalFolders = "Personal Folders\\";

// The mail counters and the folder-path prefixes that raise them, in the
// order the tests are made (plain, case-sensitive starts-with tests, so a
// subfolder counts with its top folder).
struct MailPrefix {
  const char* prefix;
  Counter counter;
};
inline constexpr MailPrefix kMailPrefixes[] = {
    {"Personal Folders\\Inbox", kInbox},
    {"Personal Folders\\Drafts", kDrafts},
    {"Personal Folders\\Outbox", kOutbox},
    {"Personal Folders\\Sent Items", kSentItems},
    {"Personal Folders\\Sync Issues", kSyncIssues},
    {"Personal Folders\\Deleted Items", kDeletedItems},
    {"Personal Folders\\Junk E-mail", kJunkEmails},
};
inline constexpr std::size_t kKeptMailsPerFolder = 50;

// A mail folder met by the walk, with at most 50 of its mails kept.
struct MailFolderEntry {
  std::vector<std::unique_ptr<MailPart>> kept;
  std::int32_t itemCount = 0;     // every mail attributed to the folder, kept or not
  std::string path;               // "Personal Folders\" + one name and a backslash per level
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
  std::deque<MailFolderEntry> mailFolders;  // in creation order
  std::vector<std::unique_ptr<ContactPart>> contacts;
  std::vector<std::unique_ptr<MailPart>> tasks;
  // The node of each contact and task, in the same order.
  std::vector<std::uint32_t> contactNodes;
  std::vector<std::uint32_t> taskNodes;
  std::vector<NoteEntry> notes;
  std::vector<JournalEntry> journal;
  std::vector<CalendarEntry> calendar;
  std::string calendarFolderPath;

  // Releases everything (going back to the first screen).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    mailFolders.clear();
    contacts.clear();
    tasks.clear();
    contactNodes.clear();
    taskNodes.clear();
    notes.clear();
    journal.clear();
    calendar.clear();
    calendarFolderPath.clear();
  }
};

struct CategoryCounters {
  std::array<std::atomic<std::int32_t>, kCounterCount> values{};
  std::int32_t operator[](Counter c) const { return values[c].load(); }
};

}  // namespace kestrova
