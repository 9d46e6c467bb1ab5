// `Settings`, the search screen: finds every file below a folder whose name
// contains ".pst", lists it with its size and time, and hands the chosen row
// to the recovery screen. The walk runs on this thread; the screen keeps
// painting and takes clicks (Stop among them) between the finder's events.
#pragma once

#include <functional>

#include "search/file_finder.h"
#include "desktop/wizard/wizard_screen.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace kestrova::gui {

class Settings : public WizardScreen {
  Q_OBJECT
 public:
  explicit Settings(AppContext& ctx, QWidget* parent = nullptr);

  QLineEdit* directoryField() const { return directory_; }
  QCheckBox* subfoldersBox() const { return subfolders_; }
  QTableWidget* resultList() const { return list_; }
  QLabel* statusLine() const { return status_; }
  QPushButton* browseButton() const { return browse_; }
  QPushButton* findButton() const { return find_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* repairButton() const { return repair_; }
  bool searching() const { return searching_; }
  // Called between the finder's events, before the queue is drained (tests use it).
  std::function<void()> onEvent;

 public slots:
  void Browse();
  void FindNow();
  void Repair();
  void Back();

 protected:
  int NextFocusIndex(int index) const override;
  bool EnterAt(int index) override;

 private:
  void FinderEvent(CFileFinder::Event event);
  void AppendRow(const std::string& path);
  void RowClicked();

  CFileFinder finder_;
  bool searching_ = false;
  QLineEdit* directory_;
  QCheckBox* subfolders_;
  QTableWidget* list_;
  QLabel* status_;
  QPushButton* browse_;
  QPushButton* find_;
  QPushButton* back_;
  QPushButton* repair_;
};

}  // namespace kestrova::gui
