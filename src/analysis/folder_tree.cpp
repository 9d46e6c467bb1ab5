/*
 * Keeps a tree of folders with their icons, check marks, bold marks and expansion, and tells an
 * optional observer of changes. Folders arrive through AddFolder, matched by node id, or
 * AddFolderPath, matched by text level by level; both create items through Insert. Each item is
 * owned by its parent's child list or the top-level list, while the node index, the parent links
 * and the selection are plain pointers to those items. Ticking marks a whole subtree and then
 * works out its ancestors again, and the Collect methods turn the ticks into paths or node ids.
 */
#include "analysis/folder_tree.h"

#include <algorithm>
#include <tuple>

namespace kestrova {

namespace {

// The levels of a path: the texts between backslashes. Empty texts (two
// backslashes in a row, a leading backslash) are not levels.
std::vector<std::string_view> SplitLevels(std::string_view path) {
  // The levels are views into the path, so its text has to outlive them. "Personal Folders\Inbox\"
  // gives two levels, the closing backslash adding none.
  std::vector<std::string_view> levels;
  while (!path.empty()) {
    const std::size_t cut = path.find('\\');
    const std::string_view level = path.substr(0, cut);
    if (!level.empty()) levels.push_back(level);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return levels;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; bytes of other characters pass through as
    // they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

FolderTreeItem* FindChild(const std::vector<std::unique_ptr<FolderTreeItem>>& children, std::string_view text) {
  for (const auto& child : children) {
    // The match is exact and case-sensitive, and the first of several equal names wins.
    if (child->text() == text) return child.get();
  }
  return nullptr;
}

}  // namespace

std::pair<TreeIcon, TreeIcon> FolderTreeModel::IconsFor(std::string_view text, std::string_view folderClass,
                                                        bool topLevel) {
  const std::string n = Upper(text);
  const std::string c = Upper(folderClass);
  std::pair<TreeIcon, TreeIcon> icons = topLevel ? std::pair{TreeIcon::kDeletedItems, TreeIcon::kDeletedItems}
                                                 : std::pair{TreeIcon::kFolder, TreeIcon::kFolderSelected};
  // Sets both icons alike; only the plain folder default has a separate selected icon.
  auto use = [&icons](TreeIcon icon) { icons = {icon, icon}; };

  // Each rule in turn; a later match replaces an earlier one.
  if (n == "CALENDAR" || c == "IPF.APPOINTMENT") {
    use(TreeIcon::kCalendar);
  } else if (n == "PERSONAL FOLDERS") {
    use(TreeIcon::kStoreRoot);
  }
  // An "Inbox" of class IPF.Contact gets the contacts icon here and then the inbox icon from the
  // next group, which is the one it keeps. Reordering the groups changes such results.
  if (n == "CONTACTS" || c == "IPF.CONTACT") use(TreeIcon::kContacts);
  if (n == "JOURNAL" || c == "IPF.JOURNAL") {
    use(TreeIcon::kJournal);
  } else if (n == "INBOX") {
    use(TreeIcon::kInbox);
  } else if (n == "DRAFTS") {
    use(TreeIcon::kDrafts);
  } else if (n == "DELETED ITEMS") {
    use(TreeIcon::kDeletedItems);
  }
  if (n == "NOTES" || c == "IPF.STICKYNOTE") {
    use(TreeIcon::kNotes);
  } else if (n == "JUNK E-MAILS") {
    use(TreeIcon::kJunkEmail);
  }
  if (n == "TASKS" || c == "IPF.TASK") {
    use(TreeIcon::kTasks);
  } else if (n == "SENT ITEMS") {
    use(TreeIcon::kSentItems);
  } else if (n == "OUTBOX") {
    use(TreeIcon::kOutbox);
  }
  if (n == "SYNC ISSUES") use(TreeIcon::kSyncIssues);
  return icons;
}

void FolderTreeModel::Clear() {
  // The items die here, so the node index and the selection have to be emptied along with them.
  // The observer is told last and can no longer use item pointers it kept.
  topLevel_.clear();
  byNode_.clear();
  count_ = 0;
  selected_ = nullptr;
  if (observer_) observer_->Cleared();
}

FolderTreeItem* FolderTreeModel::Insert(FolderTreeItem* parent, std::string_view text, std::uint32_t node,
                                        std::string& folderClass) {
  auto& siblings = parent ? parent->children_ : topLevel_;
  auto item = std::make_unique<FolderTreeItem>();
  item->text_ = std::string(text);
  item->node_ = node;
  std::tie(item->image_, item->selectedImage_) = IconsFor(text, folderClass, parent == nullptr);
  item->parent_ = parent;
  FolderTreeItem* added = item.get();
  // The list may move its owning pointers as it grows, but the items stay where they are, so the
  // parent links and the index remain valid.
  siblings.push_back(std::move(item));
  // Node 0 means no node: such items stay out of the index and FindNode(0) gives null.
  if (node) byNode_[node] = added;
  ++count_;
  // The class is used up by the first item created. When AddFolderPath creates two levels in one
  // call, the outer one gets the class and the inner one takes its icon from its text alone.
  folderClass.clear();
  if (observer_) observer_->ItemInserted(*added);
  return added;
}

FolderTreeItem* FolderTreeModel::AddFolderPath(std::string_view path, std::string& currentFolderClass) {
  FolderTreeItem* current = nullptr;
  // Levels already in the tree are reused and only the missing ones are created, with node 0. A
  // path without levels leaves current null, which is also the result.
  for (std::string_view level : SplitLevels(path)) {
    FolderTreeItem* found = FindChild(current ? current->children_ : topLevel_, level);
    if (!found) found = Insert(current, level, 0, currentFolderClass);
    current = found;
    Expand(current);
  }
  if (current) {
    UpdateAncestors(current);
    Expand(current);
  }
  return current;
}

FolderTreeItem* FolderTreeModel::AddFolder(const FolderAddition& folder) {
  // Insert clears the class it is given, so it works on a copy and the caller's addition stays
  // untouched.
  std::string cls = folder.folderClass;
  FolderTreeItem* top = FindNode(folder.top);
  if (!top) top = Insert(nullptr, folder.topLabel, folder.top, cls);
  Expand(top);
  if (folder.node == folder.top) return top;
  FolderTreeItem* parent = FindNode(folder.parent);
  // A folder whose parent is not in the tree is hung under the top folder rather than dropped.
  if (!parent) parent = top;
  FolderTreeItem* item = FindNode(folder.node);
  // A node added a second time gives back its existing item, with label, icons and place
  // unchanged.
  if (!item) item = Insert(parent, folder.label, folder.node, cls);
  Expand(parent);
  // A new item starts without a tick, so a ticked parent loses its own tick here but stays bold
  // while another child is bold.
  UpdateAncestors(item);
  Expand(item);
  return item;
}

FolderTreeItem* FolderTreeModel::FindNode(std::uint32_t node) const {
  auto it = byNode_.find(node);
  return it == byNode_.end() ? nullptr : it->second;
}

void FolderTreeModel::SetChecked(FolderTreeItem* item, bool checked) {
  if (!item) return;
  // The subtree comes first because the ancestors' marks are worked out from their children's.
  CheckSubtree(item, checked);
  UpdateAncestors(item);
}

bool FolderTreeModel::Click(FolderTreeItem* item, bool onCheckBox) {
  if (!item) return false;
  selected_ = item;
  // A folder that is bold but not ticked, with only part of its subfolders chosen, becomes fully
  // ticked on a click.
  if (onCheckBox) SetChecked(item, !item->checked_);
  return true;
}

std::string FolderTreeModel::PathOf(const FolderTreeItem* item) const {
  std::vector<const FolderTreeItem*> chain;
  for (const FolderTreeItem* it = item; it; it = it->parent_) chain.push_back(it);
  std::string path;
  // The chain was gathered from the item up, so it is read backwards. Each level ends in a
  // backslash, as in "Personal Folders\Inbox\"; a null item gives an empty path.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += (*it)->text_;
    path += '\\';
  }
  return path;
}

FolderTreeItem* FolderTreeModel::Find(std::string_view path) const {
  FolderTreeItem* current = nullptr;
  for (std::string_view level : SplitLevels(path)) {
    current = FindChild(current ? current->children_ : topLevel_, level);
    if (!current) return nullptr;
  }
  return current;
}

template <typename Visit>
void FolderTreeModel::VisitChecked(Visit visit) const {
  // Depth first in display order, with an explicit stack: folder trees of
  // damaged files can be deep.
  std::vector<const FolderTreeItem*> stack;
  for (const auto& top : topLevel_) {
    // A ticked top folder stands for its own items too: they are saved with
    // the rest rather than lost.
    if (top->checked_) visit(top.get());
    // Children are pushed last to first so that the first is popped first: with A holding A1, and
    // B after A, the visits run A, A1, B. Items without a tick are still opened, since a ticked
    // folder may lie below them.
    for (auto it = top->children_.rbegin(); it != top->children_.rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
      const FolderTreeItem* item = stack.back();
      stack.pop_back();
      if (item->checked_) visit(item);
      for (auto it = item->children_.rbegin(); it != item->children_.rend(); ++it) stack.push_back(it->get());
    }
  }
}

std::vector<std::string> FolderTreeModel::CollectSelection() const {
  std::vector<std::string> selection;
  VisitChecked([&](const FolderTreeItem* item) { selection.push_back(PathOf(item)); });
  return selection;
}

std::vector<std::uint32_t> FolderTreeModel::CollectSelectedNodes() const {
  std::vector<std::uint32_t> selection;
  VisitChecked([&](const FolderTreeItem* item) {
    // Items made from a path have no node id and are left out, so this list can be shorter than
    // the one CollectSelection gives.
    if (item->node_) selection.push_back(item->node_);
  });
  return selection;
}

void FolderTreeModel::SetMarks(FolderTreeItem* item, bool checked) {
  // Both marks are compared because a partly chosen folder is bold without a tick; clearing it
  // must still remove the bold mark.
  if (item->checked_ == checked && item->bold_ == checked) return;
  item->checked_ = checked;
  item->bold_ = checked;
  Changed(item);
}

void FolderTreeModel::CheckSubtree(FolderTreeItem* item, bool checked) {
  // The stack takes siblings last to first, which does no harm because each item is marked
  // independently of the others.
  std::vector<FolderTreeItem*> stack{item};
  while (!stack.empty()) {
    FolderTreeItem* it = stack.back();
    stack.pop_back();
    SetMarks(it, checked);
    for (const auto& child : it->children_) stack.push_back(child.get());
  }
}

void FolderTreeModel::UpdateAncestors(FolderTreeItem* item) {
  // First the check boxes, nearest ancestor first: checked when every child is.
  for (FolderTreeItem* a = item->parent_; a; a = a->parent_) {
    // Each ancestor has at least the child the loop came from, so all_of does not run on an empty
    // list and tick a folder for nothing.
    const bool all = std::all_of(a->children_.begin(), a->children_.end(),
                                 [](const auto& child) { return child->checked_; });
    // This sets bold along with the tick. Unticking B beside a ticked A takes both marks from
    // their parent, and the pass below makes it bold again because of A, so the observer may hear
    // of the parent twice.
    SetMarks(a, all);
  }
  // Then the bold marks: an ancestor with a bold child is bold too.
  for (FolderTreeItem* a = item->parent_; a; a = a->parent_) {
    if (a->bold_) continue;
    // Going upwards lets each ancestor see the bold mark its child has just received.
    const bool anyBold = std::any_of(a->children_.begin(), a->children_.end(),
                                     [](const auto& child) { return child->bold_; });
    if (anyBold) {
      a->bold_ = true;
      Changed(a);
    }
  }
}

void FolderTreeModel::Expand(FolderTreeItem* item) {
  // Repeated calls are harmless: the observer hears only of the first expansion.
  if (item->expanded_) return;
  item->expanded_ = true;
  Changed(item);
}

void FolderTreeModel::Changed(FolderTreeItem* item) {
  if (observer_) observer_->ItemChanged(*item);
}

}  // namespace kestrova
