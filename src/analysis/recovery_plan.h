// The recovery plan: every folder the walk meets, known by its source node
// id from the analysis to the save, with the name it is shown and written
// under, and the one rule that says what an item is and what it counts for.
//
// A folder's name is made once, when the walk meets it: never empty (an
// unnamed folder is named after its node), without the backslash that
// separates the levels of a path, and unique among its siblings ("Inbox (2)")
// the way the PST writer compares names. Both runs walk the same tree and so
// make the same plan; the save looks its folders up by node id. Paths
// ("Personal Folders\A\B\", or the target's "\\Store\A\B") are made from the
// names on request, for the interfaces that speak in paths.
//
// Folders deeper than kMaxFolderDepth are placed under the deepest level
// allowed (marked `flattened`), which keeps every path, and the work of
// making one, bounded.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/counters.h"
#include "items/item_record.h"

namespace kestrova {

inline constexpr int kMaxFolderDepth = 64;

struct PlannedFolder {
  std::uint32_t node = 0;
  std::uint32_t parent = 0;  // the folder it is placed under (0 for the top folder)
  std::string label;         // its name in the tree and in the target
  std::string folderClass;
  int depth = 0;             // 0: the top folder ("Personal Folders"); 1: below it ...
  // The mail counter its mails raise (the prefixes of the folder path: a
  // subfolder counts with its top-level folder); none for most folders.
  std::optional<Counter> mailCounter;
  bool renamed = false;      // the label is not the stored name (none, a backslash, a sibling of that name)
  bool flattened = false;    // deeper than kMaxFolderDepth: placed under the deepest level
  bool fromScan = false;     // the deep scan gave it back
  bool mailFolder = false;   // its record says it holds mail
  std::int32_t items = 0;    // items the walk met directly in it
};

class RecoveryPlan {
 public:
  RecoveryPlan() = default;
  RecoveryPlan(const RecoveryPlan&) = delete;
  RecoveryPlan& operator=(const RecoveryPlan&) = delete;

  void Clear();

  // The top folder of the hierarchy, "Personal Folders".
  PlannedFolder& SetTop(std::uint32_t node);
  // A folder the walk met directly in `parent` (a folder of the plan),
  // named from its stored name. Null when the parent is not in the plan.
  PlannedFolder* Add(std::uint32_t node, std::uint32_t parent, std::string_view storedName, std::string folderClass);

  const PlannedFolder* Find(std::uint32_t node) const;
  PlannedFolder* Find(std::uint32_t node);
  const PlannedFolder* top() const { return top_; }
  // Folders in the order the walk met them (the top first).
  const std::deque<PlannedFolder>& folders() const { return folders_; }
  std::vector<const PlannedFolder*> ChildrenOf(std::uint32_t node) const;

  // "Personal Folders\A\B\" (the folder path the screens and the mail writer use); empty for a node not in the plan.
  std::string PathOf(std::uint32_t node) const;
  // The target's folder path: "\\" + the store's display name, then the
  // levels below the top, joined by single backslashes.
  std::string TargetPathOf(std::uint32_t node, std::string_view storeDisplayName) const;
  // The labels from the top's child down to the folder.
  std::vector<std::string_view> LevelsOf(std::uint32_t node) const;

  // The folder a user names: its node id ("0x8042" or "32834"), its path as
  // the analysis prints it ("Personal Folders\Inbox\Work", with or without
  // the trailing backslash), or the same with "/" between the levels and
  // without the top folder ("Inbox/Work"). Names compare exactly first, then
  // without regard to ASCII case.
  const PlannedFolder* Resolve(std::string_view text) const;
  // Whether `text` names this folder, as Resolve would name it (with the
  // folders met so far).
  bool Names(std::uint32_t node, std::string_view text) const;
  // The folder of a display folder path, its levels compared exactly.
  const PlannedFolder* FindPath(std::string_view path) const;
  // The labels closest to a name that resolves to nothing, for a message.
  std::vector<std::string> Closest(std::string_view text, std::size_t count = 3) const;

 private:
  PlannedFolder& Insert(PlannedFolder folder);
  std::string UniqueLabel(std::uint32_t parent, std::string label);
  const PlannedFolder* ChildNamed(std::uint32_t parent, std::string_view label, bool ignoreCase) const;

  std::deque<PlannedFolder> folders_;
  std::unordered_map<std::uint32_t, PlannedFolder*> byNode_;
  std::unordered_map<std::uint32_t, std::vector<PlannedFolder*>> children_;
  // Labels taken below each folder, as the writer compares them.
  std::unordered_map<std::uint32_t, std::unordered_set<std::string>> taken_;
  PlannedFolder* top_ = nullptr;
};

// What an item is, for the runs that count and write it.
enum class ItemRoute { Task, Note, Journal, Appointment, Contact, Mail };

struct ItemClass {
  ItemRoute route = ItemRoute::Mail;
  // The record has what the route's own writer and list need; an item
  // without it is still written (whole, from its source) but not listed.
  bool listed = false;
  std::optional<Counter> counter;  // the counter it raises
};

// One rule for the analysis and the save: the item's route by its class and
// kind, and the counter it raises (mails: their folder's mail counter).
ItemClass Classify(const ItemRecord& record, const PlannedFolder* folder);

}  // namespace kestrova
