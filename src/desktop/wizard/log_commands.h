// The activity-log commands of the wizard menus: View Log, Clear Log, Change
// Path (the `Cchangelog` dialog) and View Report. Viewing opens the file with
// the desktop's handler for text files; when the desktop has none, the log is
// shown in a window of the program's own.
#pragma once

#include <QDialog>

class QLineEdit;

namespace kestrova::gui {

struct AppContext;

void ViewLog(AppContext& ctx, QWidget* parent = nullptr);
// Asks "Do you want to clear log file ?" first.
void ClearLog(AppContext& ctx, QWidget* parent);
// Opens the report named by "RPTFile"; nothing when it is empty.
void ViewReport(AppContext& ctx);
// True when "RPTFile" names an existing file.
bool ReportAvailable(const AppContext& ctx);

class Cchangelog : public QDialog {
  Q_OBJECT
 public:
  Cchangelog(AppContext& ctx, QWidget* parent = nullptr);
  QLineEdit* pathField() const { return path_; }

 private slots:
  void Browse();
  void Apply();

 private:
  AppContext& ctx_;
  QLineEdit* path_;
};

}  // namespace kestrova::gui
