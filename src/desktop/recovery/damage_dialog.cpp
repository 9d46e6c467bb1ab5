/*
 * Lists damaged items in a table that a worker thread supplies, so the window stays usable during
 * a long read. The constructor builds the widgets and starts the thread; the thread touches no
 * widget but posts Progress and Finished to the dialog's own thread. Finished fills the table in
 * one go, and the destructor stops and joins a read that is still running.
 */
#include "desktop/recovery/damage_dialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/app_context.h"

namespace kestrova::gui {

DamageDialog::DamageDialog(const PstSource& source, const AnalysisContext& context, const QString& summary,
                           QWidget* parent)
    : QDialog(parent) {
  setObjectName("DamageDialog");
  setWindowTitle(QString("Damaged items - ") + kAppTitle);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* text = new QLabel(summary);
  text->setWordWrap(true);
  // There are no rows until Finished sets them; during the read only the status line and the bar
  // change.
  table_ = new QTableWidget(0, 3);
  table_->setHorizontalHeaderLabels({"Folder", "Item", "What happened"});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setColumnWidth(0, 220);
  table_->setColumnWidth(1, 260);
  table_->setWordWrap(false);
  status_ = new QLabel("Reading the items...");
  progress_ = new QProgressBar;
  progress_->setTextVisible(false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addWidget(table_, 1);
  layout->addWidget(status_);
  layout->addWidget(progress_);
  layout->addWidget(buttons);
  resize(860, 480);

  // Source and context are captured by reference, so both must live until the thread has been
  // joined.
  reader_ = std::thread([this, &source, &context] {
    auto items = ListDamagedItems(source, context, [this](std::size_t done, std::size_t total) {
      // Posting each count would flood the event queue. A done of 128 is posted, 130 is not, and
      // the total is posted even when it is no multiple of 64.
      if (done % 64 == 0 || done == total)
        QMetaObject::invokeMethod(this, [this, done, total] { Progress(static_cast<int>(done), static_cast<int>(total)); },
                                  Qt::QueuedConnection);
      // Turns false once the destructor has set stop_.
      return !stop_.load();
    });
    // The list moves into the posted call and so outlives the thread's function. Qt drops calls
    // still queued for a dialog that has been destroyed.
    QMetaObject::invokeMethod(this, [this, items = std::move(items)] { Finished(items); }, Qt::QueuedConnection);
  });
}

// The flag has to be set before the join, or closing would wait for the whole read. Destroying a
// thread that is still joinable would end the program.
DamageDialog::~DamageDialog() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void DamageDialog::Progress(int done, int total) {
  // A range of 0 to 0 would turn the bar into a busy indicator, so a total of 0 is shown as 0 to
  // 1.
  progress_->setRange(0, std::max(total, 1));
  progress_->setValue(done);
  status_->setText(QString("Reading the items: %1 of %2").arg(done).arg(total));
}

void DamageDialog::Finished(const std::vector<DamagedItem>& items) {
  // Posting this call was the thread's last step, so the join hardly waits; the destructor then
  // finds nothing left to join.
  if (reader_.joinable()) reader_.join();
  done_ = true;
  progress_->hide();
  // The rows must exist before setItem can place cells in them. The table owns the cells.
  table_->setRowCount(static_cast<int>(items.size()));
  for (int r = 0; r < static_cast<int>(items.size()); ++r) {
    const DamagedItem& item = items[static_cast<std::size_t>(r)];
    table_->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(item.folder)));
    table_->setItem(r, 1, new QTableWidgetItem(item.item.empty() ? QString("(no subject)") : QString::fromStdString(item.item)));
    table_->setItem(r, 2, new QTableWidgetItem(QString::fromStdString(item.what)));
  }
  status_->setText(items.empty() ? QString("Every item was read whole.")
                                 : QString("%1 %2").arg(items.size()).arg(items.size() == 1 ? "item" : "items"));
}

}  // namespace kestrova::gui
