/*
 * Serves the item list from one of two sources: rows copied from a fill, or a folder whose pages
 * are read on demand. A non-null items_ selects the folder, and order_ maps view rows to source
 * rows for both. When the view asks for an unread row, data() requests its page, and the reader's
 * callback is queued to PageRead, which announces the change. Sorting a partly read folder waits
 * until PageRead finds it complete. Each change of source cancels reading and drops the old order
 * and any waiting sort.
 */
#include "desktop/recovery/item_table_model.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <numeric>

namespace kestrova::gui {

// Icon 5 becomes tree icon 8, for example. If the strip gave too few icons the result is a null
// icon, and the row shows none.
QIcon ListIconOf(const std::vector<QIcon>& treeIcons, ListIcon icon) {
  // The list's icons are tree icons 3 .. 14, 15, 16 and 2.
  const int i = static_cast<int>(icon);
  const int tree = i < 12 ? i + 3 : i == 12 ? 15 : i == 13 ? 16 : 2;
  return static_cast<std::size_t>(tree) < treeIcons.size() ? treeIcons[static_cast<std::size_t>(tree)] : QIcon();
}

QIcon AttachmentIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(70, 70, 70), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath clip;
  clip.moveTo(10.5, 5);
  clip.lineTo(10.5, 11.5);
  // arcTo takes a bounding rectangle, a start angle and a sweep; a negative sweep runs clockwise.
  // This one starts at (10.5, 11.5), where the line ended, and rounds the bottom to (5.5, 11.5).
  clip.arcTo(5.5, 9, 5, 5, 0, -180);
  clip.lineTo(5.5, 3.5);
  clip.arcTo(5.5, 1.5, 3.5, 3.5, 180, -180);
  clip.lineTo(9, 11);
  clip.arcTo(7, 10, 2, 2, 0, -180);
  clip.lineTo(7, 5);
  p.drawPath(clip);
  return QIcon(pixmap);
}

ItemTableModel::ItemTableModel(std::vector<QIcon> treeIcons, QObject* parent)
    : QAbstractTableModel(parent), treeIcons_(std::move(treeIcons)), clip_(AttachmentIcon()) {}

// The reader's callback refers to this model, so the reader is dropped before the other members.
ItemTableModel::~ItemTableModel() { reader_.reset(); }

void ItemTableModel::SetColumns(ColumnSet set) {
  beginResetModel();
  if (reader_) reader_->Cancel();
  columns_ = set;
  rows_.clear();
  items_.reset();
  order_.clear();
  pendingSort_.reset();
  endResetModel();
}

// Copies the rows, so the fill need not outlive the call.
void ItemTableModel::SetFill(const ListFill& fill) {
  beginResetModel();
  if (reader_) reader_->Cancel();
  columns_ = fill.columns;
  rows_ = fill.rows;
  items_.reset();
  order_.clear();
  pendingSort_.reset();
  endResetModel();
}

// The reader is made for the first folder and reused for later ones, until Release destroys it.
void ItemTableModel::SetFolder(std::shared_ptr<FolderItems> items) {
  beginResetModel();
  if (reader_) reader_->Cancel();
  columns_ = ColumnSet::kMail;
  rows_.clear();
  items_ = std::move(items);
  order_.clear();
  pendingSort_.reset();
  if (!reader_)
    reader_ = std::make_unique<PageReader>([this](const std::shared_ptr<FolderItems>& items, std::size_t page) {
      // Queued, so PageRead runs from the event loop of the model's thread, whichever thread
      // reads. The captured pointer keeps the folder alive meanwhile and lets PageRead recognise a
      // late page.
      QMetaObject::invokeMethod(this, [this, items, page] { PageRead(items, page); }, Qt::QueuedConnection);
    });
  endResetModel();
}

// Destroys the reader instead of only cancelling it, then resets the model with its present
// headings. A later SetFolder makes a new reader.
void ItemTableModel::Release() {
  reader_.reset();
  SetColumns(columns_);
}

// The last page may be short: were a page 100 rows, a folder of 250 would count 50 for its third
// page.
std::size_t ItemTableModel::rowsRead() const {
  if (!items_) return rows_.size();
  std::size_t read = 0;
  for (std::size_t page = 0; page < items_->pageCount(); ++page)
    if (items_->PageRead(page))
      read += std::min(FolderItems::kPageRows, items_->size() - page * FolderItems::kPageRows);
  return read;
}

void ItemTableModel::PageRead(const std::shared_ptr<FolderItems>& items, std::size_t page) {
  if (items != items_) return;  // a folder shown before
  emit pageRead(rowsRead(), items_->size());
  if (pendingSort_ && items_->AllRead()) {
    const auto [column, order] = *pendingSort_;
    // Cleared before sorting, so that slots on sorted() no longer see a sort pending.
    pendingSort_.reset();
    ApplySort(column, order);
    return;
  }
  if (!order_.empty()) return;  // sorted: every row was read before
  const int first = static_cast<int>(page * FolderItems::kPageRows);
  const int last = static_cast<int>(std::min(items_->size(), (page + 1) * FolderItems::kPageRows)) - 1;
  emit dataChanged(index(first, 0), index(last, columnCount() - 1));
}

// With order_ {2, 0, 1}, view row 0 is source row 2. An empty order_ means no sort, and the row
// passes through unchanged.
int ItemTableModel::SourceRow(int row) const {
  if (row < 0 || row >= rowCount()) return -1;
  return order_.empty() ? row : static_cast<int>(order_[static_cast<std::size_t>(row)]);
}

std::uint32_t ItemTableModel::NodeAt(int row) const {
  const int source = SourceRow(row);
  if (source < 0) return 0;
  if (items_) return items_->nodeAt(static_cast<std::size_t>(source));
  return rows_[static_cast<std::size_t>(source)].nodeId;
}

int ItemTableModel::RowOfNode(std::uint32_t node) const {
  // NodeAt gives 0 for a node that is not known, so searching for 0 would match such a row.
  if (node == 0) return -1;
  for (int row = 0; row < rowCount(); ++row)
    if (NodeAt(row) == node) return row;
  return -1;
}

int ItemTableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(items_ ? items_->size() : rows_.size());
}

int ItemTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(ColumnsOf(columns_).size());
}

QVariant ItemTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int source = SourceRow(index.row());
  if (source < 0) return {};
  const auto column = static_cast<std::size_t>(index.column());
  if (items_) {
    // A null row means its page is still unread. Only the display text of column 0 triggers the
    // request, so painting a row does not ask again for every cell and role; a view that hides
    // that column would not start the reading.
    const ItemRow* row = items_->Row(static_cast<std::size_t>(source));
    if (!row) {
      // Not read yet: its page is asked for, and the row fills in when it comes.
      if (role == Qt::DisplayRole && column == 0) reader_->Request(items_, FolderItems::PageOf(static_cast<std::size_t>(source)));
      return {};
    }
    switch (role) {
      case Qt::DisplayRole: return column < row->cells.size() ? QString::fromStdString(row->cells[column]) : QString();
      case Qt::DecorationRole:
        if (column == 0) return ListIconOf(treeIcons_, row->icon);
        if (column == 1 && row->hasAttachments) return clip_;
        return {};
      case Qt::FontRole:
        if (row->unread) {
          QFont bold;
          bold.setBold(true);
          return bold;
        }
        return {};
      case Qt::ToolTipRole:
        if (row->unreadable) return QStringLiteral("This item could not be read from the file.");
        if (column == 1 && row->hasAttachments) return QStringLiteral("Has attachments");
        return column < row->cells.size() ? QString::fromStdString(row->cells[column]) : QString();
      default: return {};
    }
  }
  const ListRow& row = rows_[static_cast<std::size_t>(source)];
  switch (role) {
    case Qt::DisplayRole: return column < row.cells.size() ? QString::fromStdString(row.cells[column]) : QString();
    case Qt::ToolTipRole: return column < row.cells.size() ? QString::fromStdString(row.cells[column]) : QString();
    case Qt::DecorationRole: return column == 0 ? QVariant(ListIconOf(treeIcons_, row.icon)) : QVariant();
    default: return {};
  }
}

QVariant ItemTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  const auto columns = ColumnsOf(columns_);
  if (section < 0 || static_cast<std::size_t>(section) >= columns.size()) return {};
  // The heading is a string_view, which need not end in a zero, so its length is passed along.
  const std::string_view heading = columns[static_cast<std::size_t>(section)].heading;
  return QString::fromUtf8(heading.data(), static_cast<int>(heading.size()));
}

// Recognised by the heading text: renaming such a column would make fills sort it as text instead
// of by time.
bool ItemTableModel::TimeColumn(int column) const {
  const QString heading = headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
  return heading == "Date" || heading == "Due Date";
}

void ItemTableModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= columnCount()) return;
  // Sorting needs every row, so the request is kept and the rest is read first. Another click
  // meanwhile replaces it, and the latest column and direction win.
  if (items_ && !items_->AllRead()) {
    pendingSort_ = {column, order};
    reader_->RequestAll(items_);
    return;
  }
  ApplySort(column, order);
}

void ItemTableModel::ApplySort(int column, Qt::SortOrder order) {
  const bool ascending = order == Qt::AscendingOrder;
  emit layoutAboutToBeChanged();
  const QModelIndexList before = persistentIndexList();
  // Source rows must be noted before order_ is overwritten, since SourceRow answers from the old
  // order.
  std::vector<int> sourceRows;
  for (const QModelIndex& i : before) sourceRows.push_back(SourceRow(i.row()));
  if (items_) {
    order_ = items_->SortedOrder(column, ascending);
  } else {
    order_.resize(rows_.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    const bool byTime = TimeColumn(column);
    const auto c = static_cast<std::size_t>(column);
    auto key = [&](std::size_t r) {
      QString text = c < rows_[r].cells.size() ? QString::fromStdString(rows_[r].cells[c]) : QString();
      return text.toCaseFolded();
    };
    // Case-folded keys are built once per row, not in every comparison, and not at all when
    // sorting by time. A missing cell counts as empty text.
    std::vector<QString> keys;
    if (!byTime)
      for (std::size_t r = 0; r < rows_.size(); ++r) keys.push_back(key(r));
    auto less = [&](std::size_t a, std::size_t b) { return byTime ? rows_[a].time < rows_[b].time : keys[a] < keys[b]; };
    // Descending swaps the arguments instead of reversing the result, so equal rows keep their
    // source order in both directions.
    if (ascending) std::stable_sort(order_.begin(), order_.end(), less);
    else std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return less(b, a); });
  }
  // The rows the view holds on to follow their items.
  std::vector<int> rowOf(order_.size());
  // Inverts order_: {2, 0, 1} gives rowOf {1, 2, 0}, so a selection on source row 0 moves to view
  // row 1. This relies on order_ naming each source row once.
  for (std::size_t r = 0; r < order_.size(); ++r) rowOf[order_[r]] = static_cast<int>(r);
  QModelIndexList after;
  for (std::size_t k = 0; k < before.size(); ++k)
    after.push_back(sourceRows[k] >= 0 ? index(rowOf[static_cast<std::size_t>(sourceRows[k])], before[k].column()) : QModelIndex());
  changePersistentIndexList(before, after);
  emit layoutChanged();
  emit sorted();
}

}  // namespace kestrova::gui
