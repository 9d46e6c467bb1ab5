/*
 * Shows a FolderTreeModel as a tree widget, with the model holding the checked, bold and expanded
 * states. The model reports through ItemInserted, ItemChanged and Cleared, which create, update
 * and drop the rows. A map leads from item to row, and a pointer stored in the row leads back.
 * Mouse clicks and keyboard moves meet in ClickItem, which asks the model first and emits
 * FolderClicked if the model says the folder is to be shown.
 */
#include "desktop/recovery/folder_tree_ctrl.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionViewItem>

namespace kestrova::gui {

// The pictures stand side by side, 16 pixels wide: icon 3 starts at x = 48. If the strip cannot be
// loaded, the list still has its full length, filled with empty icons.
std::vector<QIcon> LoadTreeIcons(const QString& strip) {
  std::vector<QIcon> icons;
  const QPixmap all(strip);
  for (int i = 0; i < kTreeIconCount; ++i)
    icons.emplace_back(all.isNull() ? QPixmap() : all.copy(i * 16, 0, 16, 16));
  return icons;
}

namespace {
constexpr int kItemRole = Qt::UserRole + 1;
}

CFolderTreeCtrl1::CFolderTreeCtrl1(FolderTreeModel& model, std::vector<QIcon> icons, QWidget* parent)
    : QTreeWidget(parent), model_(model), icons_(std::move(icons)) {
  setObjectName("CFolderTreeCtrl1");
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setIconSize(QSize(16, 16));
  setSelectionMode(QAbstractItemView::SingleSelection);
  model_.SetObserver(this);
  // The keyboard moved to another folder: shown as a click on its text would.
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
    // ClickItem and mousePressEvent change the current row themselves; without the clicking_ test
    // the model would get the same click twice. The current row is null when the tree is emptied.
    if (!clicking_ && current) ClickItem(ItemOf(current), false);
  });
}

// Detaches from the model, which must therefore outlive this control and would otherwise go on
// calling a destroyed observer.
CFolderTreeCtrl1::~CFolderTreeCtrl1() { model_.SetObserver(nullptr); }

QTreeWidgetItem* CFolderTreeCtrl1::WidgetOf(const FolderTreeItem* item) const {
  auto it = widgets_.find(item);
  return it == widgets_.end() ? nullptr : it->second;
}

FolderTreeItem* CFolderTreeCtrl1::ItemOf(QTreeWidgetItem* widget) const {
  // Null for a null widget, which is what a click on the empty area below the rows gives.
  return widget ? static_cast<FolderTreeItem*>(widget->data(0, kItemRole).value<void*>()) : nullptr;
}

// Text and icon are not touched here; they are set once, in ItemInserted. The font starts from the
// control's own each time, so bold can also be taken away again.
void CFolderTreeCtrl1::Apply(FolderTreeItem& item, QTreeWidgetItem* widget) {
  widget->setCheckState(0, item.checked() ? Qt::Checked : Qt::Unchecked);
  QFont font = this->font();
  font.setBold(item.bold());
  widget->setFont(0, font);
  widget->setExpanded(item.expanded());
}

void CFolderTreeCtrl1::ItemInserted(FolderTreeItem& item) {
  // A parent has to be reported before its children: with no row found for it, the new row would
  // belong to no tree.
  QTreeWidgetItem* widget = item.parent() ? new QTreeWidgetItem(WidgetOf(item.parent())) : new QTreeWidgetItem(this);
  widget->setText(0, QString::fromStdString(item.text()));
  widget->setData(0, kItemRole, QVariant::fromValue(static_cast<void*>(&item)));
  // As an unsigned value a negative image number becomes huge, so the one comparison below turns
  // away both ends and the row stays without an icon.
  const auto index = static_cast<std::size_t>(item.image());
  if (index < icons_.size()) widget->setIcon(0, icons_[index]);
  // The check box is drawn from the item's state; clicks on it go to the model.
  widget->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  widgets_[&item] = widget;
  Apply(item, widget);
}

void CFolderTreeCtrl1::ItemChanged(FolderTreeItem& item) {
  if (QTreeWidgetItem* widget = WidgetOf(&item)) Apply(item, widget);
}

void CFolderTreeCtrl1::Cleared() {
  // The map is emptied first, so that WidgetOf cannot return a row that clear() is deleting.
  widgets_.clear();
  clear();
}

void CFolderTreeCtrl1::ClickItem(FolderTreeItem* item, bool onCheckBox) {
  const bool show = model_.Click(item, onCheckBox);
  if (!item) return;
  clicking_ = true;
  setCurrentItem(WidgetOf(item));
  clicking_ = false;
  setFocus();
  if (show) emit FolderClicked(QString::fromStdString(model_.PathOf(item)), QString::fromStdString(item->text()));
}

void CFolderTreeCtrl1::mousePressEvent(QMouseEvent* event) {
  QTreeWidgetItem* widget = itemAt(event->position().toPoint());
  FolderTreeItem* item = ItemOf(widget);
  if (!item || event->button() != Qt::LeftButton) {
    if (item) QTreeWidget::mousePressEvent(event);
    return;
  }
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualItemRect(widget);
  // The general option knows nothing of a check box; with this feature set, the style works out
  // where the box lies in the row.
  option.features |= QStyleOptionViewItem::HasCheckIndicator;
  const QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
  // The box is widened by 2 pixels on each side to make it easier to hit: 13 by 13 becomes 17 by
  // 17.
  const bool onCheckBox = box.adjusted(-2, -2, 2, 2).contains(event->position().toPoint());
  clicking_ = true;
  // A click on the box skips the base class, leaving ClickItem to select the row. Elsewhere the
  // base class may make the row current, which clicking_ keeps from counting as a click of its
  // own.
  if (!onCheckBox) QTreeWidget::mousePressEvent(event);
  clicking_ = false;
  ClickItem(item, onCheckBox);
}

void CFolderTreeCtrl1::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
    // Space goes straight to SetChecked, so it ticks the folder without emitting FolderClicked
    // from here. Arrow keys go to the base class, and the change of current row then shows the
    // folder.
    if (FolderTreeItem* item = ItemOf(currentItem())) model_.SetChecked(item, !item->checked());
    event->accept();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

}  // namespace kestrova::gui
