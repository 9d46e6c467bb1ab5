// `CFolderTreeCtrl1`: the recovery screen's folder tree, a view of the
// FolderTreeModel with check boxes, bold marks and the seventeen icons.
// Clicks go to the model; a click on a folder asks the item list to show it.
// From the keyboard: the arrow keys move to a folder and the list follows;
// Space ticks the current folder (or unticks it).
#pragma once

#include <QIcon>
#include <QTreeWidget>

#include <unordered_map>
#include <vector>

#include "analysis/folder_tree.h"

namespace kestrova::gui {

// The seventeen tree icons cut from the picture strip "TreeIcons.png".
std::vector<QIcon> LoadTreeIcons(const QString& strip);

class CFolderTreeCtrl1 : public QTreeWidget, public FolderTreeObserver {
  Q_OBJECT
 public:
  CFolderTreeCtrl1(FolderTreeModel& model, std::vector<QIcon> icons, QWidget* parent = nullptr);
  ~CFolderTreeCtrl1() override;

  QTreeWidgetItem* WidgetOf(const FolderTreeItem* item) const;
  FolderTreeItem* ItemOf(QTreeWidgetItem* widget) const;
  // A click as the user makes it: on the item's check box or on its text.
  void ClickItem(FolderTreeItem* item, bool onCheckBox);

 signals:
  // The item list is to show the folder with this path.
  void FolderClicked(const QString& path, const QString& text);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ItemInserted(FolderTreeItem& item) override;
  void ItemChanged(FolderTreeItem& item) override;
  void Cleared() override;
  void Apply(FolderTreeItem& item, QTreeWidgetItem* widget);

  FolderTreeModel& model_;
  std::vector<QIcon> icons_;
  std::unordered_map<const FolderTreeItem*, QTreeWidgetItem*> widgets_;
  bool clicking_ = false;  // a click of ours moves the current item
};

}  // namespace kestrova::gui
