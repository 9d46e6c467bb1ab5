// The saving status dialog (`ListPSTFile`), open for the whole save run, and
// the completion dialog (`Last_Saving_Dialog`), whose OK ends the program.
#pragma once

#include <QDialog>

#include <atomic>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVariantAnimation;

namespace kestrova::gui {

struct AppContext;
class SaveRunner;

inline constexpr int kFirstStatusRefreshMs = 100;
inline constexpr int kStatusRefreshMs = 2000;

class ListPSTFile : public QDialog {
  Q_OBJECT
 public:
  ListPSTFile(AppContext& ctx, SaveRunner& runner, std::atomic<int>& stopSaving, QWidget* parent = nullptr);

  QLineEdit* destinationField() const { return destination_; }
  QLineEdit* folderField() const { return folder_; }
  QLineEdit* countField() const { return count_; }
  QProgressBar* progressBar() const { return progress_; }
  QLabel* inProgressLabel() const { return inProgress_; }
  QPushButton* stopButton() const { return stop_; }
  int refreshes() const { return refreshes_; }
  int timerInterval() const;

  // Stop, Cancel, Escape and the close box: the Stop question.
  void reject() override;

 private slots:
  void Refresh();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  AppContext& ctx_;
  SaveRunner& runner_;
  std::atomic<int>& stopSaving_;
  QLineEdit* destination_;
  QLineEdit* folder_;
  QLineEdit* count_;
  QProgressBar* progress_;
  QLabel* inProgress_;
  QPushButton* stop_;
  QTimer* timer_;
  QVariantAnimation* sweep_;
  int refreshes_ = 0;
};

class Last_Saving_Dialog : public QDialog {
  Q_OBJECT
 public:
  // `aborted`: the stop-saving flag was set. `losses`: what could not be
  // saved whole (empty when nothing was lost); `showList` opens the list of
  // those items (none: no way to); `report`: the recovery report as a JSON
  // document, offered to be saved to a file (empty: no such offer).
  Last_Saving_Dialog(AppContext& ctx, bool aborted, QWidget* statusDialog, QWidget* parent = nullptr,
                     const QString& losses = {}, std::function<void()> showList = {}, std::string report = {});

  QLabel* resultLabel() const { return result_; }
  QLabel* lossLabel() const { return losses_; }
  QPushButton* listButton() const { return list_; }
  QPushButton* reportButton() const { return saveReport_; }
  QCheckBox* viewLogBox() const { return viewLog_; }
  QPushButton* okButton() const { return ok_; }

  // OK, and also Escape and the close box: the program ends.
  void done(int result) override;

 private:
  void SaveReport();

  AppContext& ctx_;
  QWidget* statusDialog_;
  QLabel* result_;
  QLabel* losses_;
  QCheckBox* viewLog_;
  QPushButton* ok_;
  QPushButton* list_;
  QPushButton* saveReport_;
  std::string report_;
  bool ending_ = false;
};

}  // namespace kestrova::gui
