// The list of the items a recovery could not give back as the file held them:
// each with its folder, its subject and what happened to it. The items are
// read on a thread of its own while the list shows how far it got.
#pragma once

#include <QDialog>

#include <atomic>
#include <thread>
#include <vector>

#include "browse/damage_summary.h"

class QLabel;
class QProgressBar;
class QTableWidget;

namespace kestrova::gui {

class DamageDialog : public QDialog {
  Q_OBJECT
 public:
  // `source` and `context` stay as they are while the dialog is open (the
  // source open for reading).
  DamageDialog(const PstSource& source, const AnalysisContext& context, const QString& summary, QWidget* parent = nullptr);
  ~DamageDialog() override;

  QTableWidget* table() const { return table_; }
  QLabel* statusLine() const { return status_; }
  bool reading() const { return !done_; }

 private:
  void Progress(int done, int total);
  void Finished(const std::vector<DamagedItem>& items);

  QTableWidget* table_;
  QLabel* status_;
  QProgressBar* progress_;
  std::atomic<bool> stop_{false};
  bool done_ = false;
  std::thread reader_;
};

}  // namespace kestrova::gui
