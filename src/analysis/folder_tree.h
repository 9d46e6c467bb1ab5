// The folder tree of the recovery screen without its widget: the folders the
// analysis run found, each with a check box, a bold mark and an icon, and the
// selection the save run works from. `CFolderTreeCtrl1` shows this model and
// forwards clicks to it.
//
// Threads: the model is used from one thread only. The analysis run reports
// the folders it meets; the user-interface thread applies those reports here,
// and the view reads and clicks on the same thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrova {

// The tree's image list, seventeen 16 x 16 icons. kCalendar .. kSyncIssues are
// the same pictures as the item list's icons 0 .. 11.
enum class TreeIcon : int {
  kFolder = 0,
  kFolderSelected = 1,
  kStoreRoot = 2,
  kCalendar = 3,
  kContacts = 4,
  kDeletedItems = 5,
  kDrafts = 6,
  kInbox = 7,
  kJournal = 8,
  kJunkEmail = 9,
  kNotes = 10,
  kOutbox = 11,
  kSentItems = 12,
  kTasks = 13,
  kSyncIssues = 14,
  kSpare = 15,     // not used by the tree
  kMailItem = 16,  // not used by the tree
};
inline constexpr int kTreeIconCount = 17;

// Check box state images.
inline constexpr int kStateUnchecked = 1;
inline constexpr int kStateChecked = 2;

class FolderTreeModel;

// A folder the analysis met, as the tree takes it: its node, the folder it
// lies in, its name, its class; and the top of the hierarchy it hangs from.
struct FolderAddition {
  std::uint32_t node = 0;
  std::uint32_t parent = 0;
  std::string label;
  std::string folderClass;
  std::uint32_t top = 0;
  std::string topLabel;
};

// One folder of the tree. Items are owned by the model and keep their address
// until Clear(), so a view can use the pointer as the handle of its widget.
class FolderTreeItem {
 public:
  const std::string& text() const { return text_; }
  TreeIcon image() const { return image_; }
  TreeIcon selectedImage() const { return selectedImage_; }
  bool checked() const { return checked_; }
  int stateImage() const { return checked_ ? kStateChecked : kStateUnchecked; }
  bool bold() const { return bold_; }
  bool expanded() const { return expanded_; }
  FolderTreeItem* parent() const { return parent_; }  // null for a top-level item
  std::uint32_t node() const { return node_; }  // the source folder's node id (0 for items made from a path)
  std::size_t childCount() const { return children_.size(); }
  FolderTreeItem* child(std::size_t i) const { return children_[i].get(); }

 private:
  friend class FolderTreeModel;

  std::string text_;
  std::uint32_t node_ = 0;
  TreeIcon image_ = TreeIcon::kFolder;
  TreeIcon selectedImage_ = TreeIcon::kFolderSelected;
  bool checked_ = false;
  bool bold_ = false;
  bool expanded_ = false;
  FolderTreeItem* parent_ = nullptr;
  std::vector<std::unique_ptr<FolderTreeItem>> children_;  // in display order
};

// Told about every change, so that a view can follow the model without
// rebuilding itself. All calls come from the model's thread.
class FolderTreeObserver {
 public:
  virtual ~FolderTreeObserver() = default;
  // A new item, already the last child of its parent (or the last top-level item).
  virtual void ItemInserted(FolderTreeItem& item) {}
  // The check box, the bold mark or the expanded flag of an item changed.
  virtual void ItemChanged(FolderTreeItem& item) {}
  // Every item is gone; handles held so far are invalid.
  virtual void Cleared() {}
};

class FolderTreeModel {
 public:
  FolderTreeModel() = default;
  FolderTreeModel(const FolderTreeModel&) = delete;
  FolderTreeModel& operator=(const FolderTreeModel&) = delete;

  void SetObserver(FolderTreeObserver* observer) { observer_ = observer; }

  // Deletes all items (the recovery screen opening).
  void Clear();

  // Adds a folder path such as "Personal Folders\Inbox\Work\": creates the
  // missing levels as last children, expands every level on the way and
  // recomputes the marks of the last level's ancestors. The first level
  // inserted takes its icon from `currentFolderClass` too, which is emptied
  // afterwards, so a folder class names one new item at most. Returns the
  // item of the last level (null for a path without levels).
  FolderTreeItem* AddFolderPath(std::string_view path, std::string& currentFolderClass);

  // Adds one folder below the item of its parent node, the top-level item of
  // the hierarchy's top first when there is none yet; as AddFolderPath does
  // with a path of those levels (the first item inserted takes the folder's
  // class for its icon). The work is the same at any depth.
  FolderTreeItem* AddFolder(const FolderAddition& folder);
  // The item of a node; null when the tree has none.
  FolderTreeItem* FindNode(std::uint32_t node) const;

  // Checks or unchecks the item and all its descendants, then recomputes the
  // marks of its ancestors.
  void SetChecked(FolderTreeItem* item, bool checked);

  // A left click on the tree. `item` is the item under the cursor (null for
  // empty space, which changes nothing and returns false). The item becomes
  // the selected item; when the click hit its check box, the box is toggled
  // as by SetChecked. Returns true when the item list is to show the item.
  bool Click(FolderTreeItem* item, bool onCheckBox);

  FolderTreeItem* Selected() const { return selected_; }

  // "Personal Folders\" for the top-level item, its child Inbox
  // "Personal Folders\Inbox\", and so on.
  std::string PathOf(const FolderTreeItem* item) const;

  // The item a path names, levels compared exactly; null when absent.
  FolderTreeItem* Find(std::string_view path) const;

  // The paths of the checked items in tree order (depth first, children in
  // display order). Top-level items are never included, checked or not.
  std::vector<std::string> CollectSelection() const;
  // The node ids of the same items, in the same order.
  std::vector<std::uint32_t> CollectSelectedNodes() const;

  std::size_t ItemCount() const { return count_; }
  std::size_t TopLevelCount() const { return topLevel_.size(); }
  FolderTreeItem* TopLevel(std::size_t i) const { return topLevel_[i].get(); }

  // The image and selected image of a new item named `text` (at the top level
  // or not) while the current folder class is `folderClass`.
  static std::pair<TreeIcon, TreeIcon> IconsFor(std::string_view text, std::string_view folderClass, bool topLevel);

 private:
  void SetMarks(FolderTreeItem* item, bool checked);
  void CheckSubtree(FolderTreeItem* item, bool checked);
  void UpdateAncestors(FolderTreeItem* item);
  void Expand(FolderTreeItem* item);
  void Changed(FolderTreeItem* item);
  FolderTreeItem* Insert(FolderTreeItem* parent, std::string_view text, std::uint32_t node, std::string& folderClass);
  template <typename Visit>
  void VisitChecked(Visit visit) const;

  std::vector<std::unique_ptr<FolderTreeItem>> topLevel_;
  std::size_t count_ = 0;
  FolderTreeItem* selected_ = nullptr;
  FolderTreeObserver* observer_ = nullptr;
  std::unordered_map<std::uint32_t, FolderTreeItem*> byNode_;
};

}  // namespace kestrova
