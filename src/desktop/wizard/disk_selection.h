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

 public slots:
  void Browse();
  void Search();
  void Repair();

 protected:
  int NextFocusIndex(int index) const override;
  void TabPressed() override;
  bool EnterAt(int index) override;

 private:
  QLineEdit* path_;
  QPushButton* browse_;
  QPushButton* search_;
  QPushButton* repair_;
};

// The start banner of the activity log.
void WriteStartBanner(AppContext& ctx);

}  // namespace kestrova::gui
