// Step 1: the user picks the damaged file by browsing for it or through the
// search screen, then goes on to the recovery screen with Repair.
#pragma once

#include "desktop/wizard/wizard_screen.h"

class QLineEdit;
class QPushButton;

namespace kestrova::gui {

class DiskSelection : public WizardScreen {
  Q_OBJECT
 public:
  explicit DiskSelection(AppContext& ctx, QWidget* parent = nullptr);

  QLineEdit* pathField() const { return path_; }
  QPushButton* browseButton() const { return browse_; }
  QPushButton* searchButton() const { return search_; }
  QPushButton* repairButton() const { return repair_; }

  // The file named on the command line: chosen as by Browse, then Repair
  // once the screen runs; a file that cannot be opened is said so and stays
  // in the field.
  void OpenAtStart(const QString& file);

 public slots:
  void Browse();
  void Search();
  void Repair();

 protected:
  int NextFocusIndex(int index) const override;
  void TabPressed() override;
  bool EnterAt(int index) override;

 private:
  // The file in the path field (typed, pasted or chosen) becomes the source.
  void Choose(const QString& file);

  QLineEdit* path_;
  QPushButton* browse_;
  QPushButton* search_;
  QPushButton* repair_;
};

// The start banner of the activity log.
void WriteStartBanner(AppContext& ctx);

}  // namespace kestrova::gui
