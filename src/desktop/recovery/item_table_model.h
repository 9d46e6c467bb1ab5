// The item list's model: either the rows a list fill made (the kept mails of a
// folder while the analysis runs, the per-kind lists of the special folders),
// or every item of a folder read from the source a page at a time as the view
// shows them. A click on a column heading sorts the rows; a folder read on
// demand is read whole first.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>

#include <memory>
#include <optional>
#include <vector>

#include "browse/folder_items.h"
#include "analysis/item_list.h"

namespace kestrova::gui {

// The item list's icon of a row: the tree icons cut from the strip.
QIcon ListIconOf(const std::vector<QIcon>& treeIcons, ListIcon icon);
// The paper clip beside the subject of an item with attachments.
QIcon AttachmentIcon();

class ItemTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit ItemTableModel(std::vector<QIcon> treeIcons, QObject* parent = nullptr);
  ~ItemTableModel() override;

  // The column headings only, no rows (the screen opening).
  void SetColumns(ColumnSet set);
  // The rows of a list fill, in its order.
  void SetFill(const ListFill& fill);
  // Every item of a folder, in the source's order (column set 1).
  void SetFolder(std::shared_ptr<FolderItems> items);
  // Stops reading and forgets the folder (the sources are released).
  void Release();

  bool paged() const { return items_ != nullptr; }
  const std::shared_ptr<FolderItems>& folder() const { return items_; }
  // The item's node of a row in the view's order (0 when not known), and the
  // row's index in the fill's or the folder's own order.
  std::uint32_t NodeAt(int row) const;
  int SourceRow(int row) const;
  // The view's row of a node; -1 when absent.
  int RowOfNode(std::uint32_t node) const;
  // True while a sort waits for the folder's rows to be read.
  bool sortPending() const { return pendingSort_.has_value(); }
  // Rows whose page has been read (every row of a fill).
  std::size_t rowsRead() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  void sort(int column, Qt::SortOrder order) override;

 signals:
  // Rows of a page were read (for the status line).
  void pageRead(std::size_t read, std::size_t total);
  // The rows are in their new order.
  void sorted();

 private:
  void PageRead(const std::shared_ptr<FolderItems>& items, std::size_t page);
  void ApplySort(int column, Qt::SortOrder order);
  bool TimeColumn(int column) const;

  std::vector<QIcon> treeIcons_;
  QIcon clip_;
  ColumnSet columns_ = ColumnSet::kInitial;
  std::vector<ListRow> rows_;  // a fill's rows
  std::shared_ptr<FolderItems> items_;
  std::vector<std::size_t> order_;  // view row -> source row; empty: the source's order
  std::optional<std::pair<int, Qt::SortOrder>> pendingSort_;
  std::unique_ptr<PageReader> reader_;
};

}  // namespace kestrova::gui
