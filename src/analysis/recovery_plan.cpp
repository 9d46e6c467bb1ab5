/*
 * Keeps the folder tree in one deque and indexes it by node, by parent and by the labels taken
 * under each parent; the indexes point into the deque. SetTop starts a plan, and Add then accepts
 * a folder only once its parent is in, so folders arrive from the top down. Add settles place,
 * label and mail counter before Insert files the folder. Paths are built by climbing the parent
 * ids, while Resolve and FindPath descend through the children by label. Classify uses no plan
 * state beyond the mail counter of the folder it is given.
 */
#include "analysis/recovery_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace kestrova {

namespace {

// Names compare as the PST writer compares them: ASCII letters without case.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The backslash separates the levels of every path; in a name it becomes the
// full-width reverse solidus, which reads the same.
constexpr std::string_view kBackslashStandIn = "\xEF\xBC\xBC";

std::string Displayable(std::string_view stored, std::uint32_t node, bool& renamed) {
  std::string label;
  label.reserve(stored.size());
  for (char c : stored) {
    if (c == '\\') {
      label += kBackslashStandIn;
      renamed = true;
    } else {
      label.push_back(c);
    }
  }
  // Empty and all-blank names both end up here, as find_first_not_of then finds nothing; node
  // 32834 becomes "Folder 0x8042".
  if (label.find_first_not_of(" \t") == std::string::npos) {
    char made[32];
    std::snprintf(made, sizeof made, "Folder 0x%X", node);
    label = made;
    renamed = true;
  }
  return label;
}

// The first matching entry wins, so table order matters if one prefix begins another. Since only
// the start is compared, a prefix "Inbox" would also match "Inbox (2)". Every prefix must begin
// with kPersonalFolders, whose length is cut off unchecked.
std::optional<Counter> MailCounterOf(std::string_view topLevelLabel) {
  // The tests on the folder path, "Personal Folders\Inbox" and so on, are
  // tests on the start of the top-level folder's name.
  const std::string_view top = kPersonalFolders;
  for (const MailPrefix& p : kMailPrefixes) {
    std::string_view prefix = p.prefix;
    prefix.remove_prefix(top.size());
    if (topLevelLabel.substr(0, prefix.size()) == prefix) return p.counter;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> NodeIdOf(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits: "12a" stops early and a value above 32 bits reports an error,
  // and both give none, leaving the text to be tried as a name.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Empty parts are dropped, so a trailing or doubled separator adds no level: "A\B\" gives A and B.
// The parts are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t cut = text.find(separator);
    const std::string_view part = text.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return parts;
}

// Edit distance without case, kept in a single row: `diagonal` saves the previous row's left
// neighbour before it is overwritten. "Wrk" to "Work" is one insertion, so 1.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// Ends the life of every folder pointer and label view handed out earlier.
void RecoveryPlan::Clear() {
  folders_.clear();
  byNode_.clear();
  children_.clear();
  taken_.clear();
  top_ = nullptr;
}

PlannedFolder& RecoveryPlan::Insert(PlannedFolder folder) {
  folders_.push_back(std::move(folder));
  // A deque does not move its elements when it grows at the end, so the pointers stored in the
  // indexes stay valid.
  PlannedFolder& added = folders_.back();
  byNode_[added.node] = &added;
  if (&added != top_) children_[added.parent].push_back(&added);
  return added;
}

PlannedFolder& RecoveryPlan::SetTop(std::uint32_t node) {
  Clear();
  PlannedFolder top;
  top.node = node;
  top.label = std::string(kPersonalFolders, std::string_view(kPersonalFolders).size() - 1);
  top.mailFolder = true;
  // Not added through Insert: top_ is not set yet, so Insert would file the top folder as a child
  // of node 0.
  folders_.push_back(std::move(top));
  top_ = &folders_.back();
  byNode_[node] = top_;
  return *top_;
}

// Reserves the label it returns, so each call takes a new name. With "Inbox" taken, "inbox"
// becomes "inbox (2)", or "inbox (3)" if that is taken as well.
std::string RecoveryPlan::UniqueLabel(std::uint32_t parent, std::string label) {
  auto& taken = taken_[parent];
  if (taken.insert(Folded(label)).second) return label;
  for (int n = 2;; ++n) {
    std::string candidate = label + " (" + std::to_string(n) + ")";
    if (taken.insert(Folded(candidate)).second) return candidate;
  }
}

// Also returns null when the node is already planned, so a folder met twice keeps its first place
// and label.
PlannedFolder* RecoveryPlan::Add(std::uint32_t node, std::uint32_t parent, std::string_view storedName,
                                 std::string folderClass) {
  PlannedFolder* under = Find(parent);
  if (!under || byNode_.count(node)) return nullptr;
  PlannedFolder folder;
  folder.node = node;
  folder.folderClass = std::move(folderClass);
  // Below the deepest level, a folder is placed beside its parent.
  if (under->depth >= kMaxFolderDepth) {
    // With the parent at depth 64, the folder goes under the grandparent at 63 and gets depth 64
    // itself. This must come before the label is made, which has to be unique among the siblings
    // it really gets.
    under = Find(under->parent);
    folder.flattened = true;
  }
  folder.parent = under->node;
  folder.depth = under->depth + 1;
  std::string label = Displayable(storedName, node, folder.renamed);
  std::string unique = UniqueLabel(folder.parent, label);
  folder.renamed = folder.renamed || unique != label;
  folder.label = std::move(unique);
  folder.mailCounter = folder.depth == 1 ? MailCounterOf(folder.label) : under->mailCounter;
  return &Insert(std::move(folder));
}

const PlannedFolder* RecoveryPlan::Find(std::uint32_t node) const {
  auto it = byNode_.find(node);
  return it == byNode_.end() ? nullptr : it->second;
}

PlannedFolder* RecoveryPlan::Find(std::uint32_t node) {
  auto it = byNode_.find(node);
  return it == byNode_.end() ? nullptr : it->second;
}

std::vector<const PlannedFolder*> RecoveryPlan::ChildrenOf(std::uint32_t node) const {
  auto it = children_.find(node);
  if (it == children_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Empty both for the top folder and for an unknown node; callers that must tell them apart also
// ask Find. The views point at the plan's own labels.
std::vector<std::string_view> RecoveryPlan::LevelsOf(std::uint32_t node) const {
  std::vector<std::string_view> levels;
  for (const PlannedFolder* f = Find(node); f && f != top_; f = Find(f->parent)) levels.push_back(f->label);
  std::reverse(levels.begin(), levels.end());
  return levels;
}

std::string RecoveryPlan::PathOf(std::uint32_t node) const {
  if (!Find(node)) return {};
  std::string path = kPersonalFolders;
  for (std::string_view level : LevelsOf(node)) {
    path += level;
    path += '\\';
  }
  return path;
}

std::string RecoveryPlan::TargetPathOf(std::uint32_t node, std::string_view storeDisplayName) const {
  std::string path = "\\\\";
  path += storeDisplayName;
  for (std::string_view level : LevelsOf(node)) {
    path += '\\';
    path += level;
  }
  return path;
}

const PlannedFolder* RecoveryPlan::ChildNamed(std::uint32_t parent, std::string_view label, bool ignoreCase) const {
  auto it = children_.find(parent);
  if (it == children_.end()) return nullptr;
  const std::string folded = ignoreCase ? Folded(label) : std::string();
  for (const PlannedFolder* child : it->second)
    if (ignoreCase ? Folded(child->label) == folded : child->label == label) return child;
  return nullptr;
}

namespace {

// The levels below the top a user's folder name gives; none when it names no
// folder of a tree ("Personal Folders\A\B" or "A/B").
std::optional<std::vector<std::string_view>> LevelsNamed(std::string_view text) {
  const std::string_view top = std::string_view(kPersonalFolders).substr(0, std::string_view(kPersonalFolders).size() - 1);
  std::vector<std::string_view> levels;
  if (text.find('\\') != std::string_view::npos || text == top) {
    levels = Split(text, '\\');
    if (levels.empty() || levels.front() != top) return std::nullopt;
    levels.erase(levels.begin());
  } else {
    levels = Split(text, '/');
  }
  return levels;
}

}  // namespace

bool RecoveryPlan::Names(std::uint32_t node, std::string_view text) const {
  if (auto id = NodeIdOf(text); id && *id == node && Find(node)) return true;
  const auto levels = LevelsNamed(text);
  if (!levels) return false;
  const std::vector<std::string_view> own = LevelsOf(node);
  // Without the Find test, an unknown node, which has no levels, would match a text naming the top
  // folder.
  if (own.size() != levels->size() || !Find(node)) return false;
  for (std::size_t i = 0; i < own.size(); ++i)
    if (Folded(own[i]) != Folded((*levels)[i])) return false;
  return true;
}

const PlannedFolder* RecoveryPlan::Resolve(std::string_view text) const {
  if (!top_) return nullptr;
  // A number that is no planned node falls through to the names, so a folder labelled "2021" can
  // still be found.
  if (auto id = NodeIdOf(text))
    if (const PlannedFolder* f = Find(*id)) return f;
  const auto named = LevelsNamed(text);
  if (!named) return nullptr;
  const std::vector<std::string_view>& levels = *named;
  // Each pass restarts at the top and applies one comparison to all levels; a level without a
  // match ends the pass.
  for (bool ignoreCase : {false, true}) {
    const PlannedFolder* at = top_;
    for (std::string_view level : levels) {
      at = ChildNamed(at->node, level, ignoreCase);
      if (!at) break;
    }
    if (at) return at;
  }
  return nullptr;
}

const PlannedFolder* RecoveryPlan::FindPath(std::string_view path) const {
  if (!top_) return nullptr;
  std::vector<std::string_view> levels = Split(path, '\\');
  if (levels.empty() || levels.front() != top_->label) return nullptr;
  const PlannedFolder* at = top_;
  for (std::size_t i = 1; at && i < levels.size(); ++i) at = ChildNamed(at->node, levels[i], false);
  return at;
}

// Only the last level is scored, against every label but the top's; equal distances are ordered by
// path. "Inbox/Wrk" looks for labels near "Wrk".
std::vector<std::string> RecoveryPlan::Closest(std::string_view text, std::size_t count) const {
  const std::vector<std::string_view> levels = Split(text, text.find('\\') != std::string_view::npos ? '\\' : '/');
  const std::string_view last = levels.empty() ? text : levels.back();
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const PlannedFolder& f : folders_) {
    if (&f == top_) continue;
    scored.emplace_back(Distance(last, f.label), PathOf(f.node));
  }
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < count; ++i) out.push_back(std::move(scored[i].second));
  return out;
}

// The order of the tests decides: the task and note classes win over the record's kind, and
// whatever matches nothing is mail. Classes are compared whole, so "IPM.Task.X" is not taken as a
// task here.
ItemClass Classify(const ItemRecord& record, const PlannedFolder* folder) {
  const bool hasClass = record.classText.has_value();
  // The conditional makes a temporary string in both cases, and the reference keeps it alive to
  // the end of the function.
  const std::string& cls = hasClass ? *record.classText : std::string();
  ItemClass out;
  if (hasClass && cls == "IPM.Task") {
    out.route = ItemRoute::Task;
    out.listed = record.mail != nullptr;
    out.counter = kTasks;  // a task counts even when it has nothing to list
    return out;
  }
  if (hasClass && cls == "IPM.StickyNote") {
    out.route = ItemRoute::Note;
    out.listed = record.mail != nullptr;
    if (out.listed) out.counter = kNotes;
    return out;
  }
  if (record.kind == kKindJournal) {
    out.route = ItemRoute::Journal;
    out.listed = record.mail || record.journal;
    // Listing and counting differ here: an entry with only a mail part, or without an entry type,
    // is listed but raises no counter.
    if (record.journal && record.journal->entryType) out.counter = kJournalCounter;
    return out;
  }
  if (record.kind == kKindAppointment) {
    out.route = ItemRoute::Appointment;
    out.listed = record.appointment || record.mail;
    if (out.listed) out.counter = kCalendar;
    return out;
  }
  // Contact data alone is not enough: a record of class "IPM.Note" or of the mail kind stays a
  // mail even when it carries some.
  if (record.contact && !(hasClass && cls == "IPM.Note") && record.kind != kKindMail) {
    out.route = ItemRoute::Contact;
    out.listed = true;
    out.counter = kContacts;
    return out;
  }
  out.route = ItemRoute::Mail;
  out.listed = record.mail != nullptr;
  // With no folder, or one without a mail counter, the mail is listed but counted nowhere.
  if (out.listed && folder) out.counter = folder->mailCounter;
  return out;
}

}  // namespace kestrova
