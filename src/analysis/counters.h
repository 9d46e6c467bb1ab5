// The twelve category counters of the recovery screen and the summary, and
// the folder-path prefixes that raise the mail counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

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

struct CategoryCounters {
  std::array<std::atomic<std::int32_t>, kCounterCount> values{};
  std::int32_t operator[](Counter c) const { return values[c].load(); }
};

}  // namespace kestrova
