// `Repair_Recover`, the recovery screen: the analysis run fills the folder tree
// and the twelve counters while the user browses folders, reads mails in the
// preview pane and ticks the folders to save. The run reports from its own
// thread; every report is applied here, on the user-interface thread.
#pragma once

#include <QIcon>

#include <memory>
#include <thread>
#include <vector>

#include "analysis/analysis_run.h"
#include "browse/damage_summary.h"
#include "analysis/folder_tree.h"
#include "analysis/item_list.h"
#include "desktop/wizard/wizard_screen.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;

namespace kestrova::gui {

class CFolderTreeCtrl1;
class CWebBrowser2;
class ItemPreviewPane;
class ItemTableModel;
class ListPSTFile;
class SaveRunner;

class Repair_Recover : public WizardScreen {
  Q_OBJECT
 public:
  // `startPaused`: the run starts as if Pause had been pressed before its first node.
  explicit Repair_Recover(AppContext& ctx, QWidget* parent = nullptr, bool startPaused = false);
  // exec() result when the screen closed to run the analysis again with
  // another choice of what to recover (the deleted-items box).
  static constexpr int kRescan = 2;
  ~Repair_Recover() override;

  AnalysisContext& analysis() { return analysis_; }
  FolderTreeModel& treeModel() { return tree_; }
  CFolderTreeCtrl1* tree() const { return treeView_; }
  QTableView* itemList() const { return list_; }
  ItemTableModel* itemModel() const { return listModel_; }
  // The line above the list: how many items the folder holds.
  QLabel* listStatus() const { return listStatus_; }
  ItemPreviewPane* previewPane() const { return previewPane_; }
  CWebBrowser2* preview() const;
  QLineEdit* fromField() const;
  QLineEdit* toField() const;
  QLineEdit* subjectField() const;
  // What the analysis (and a save) met of damage; hidden when there is none.
  QLabel* damageLine() const { return damage_; }
  const DamageSummary& damage() const { return damageSummary_; }
  // Every item of a folder can be read from the file (the analysis has ended).
  bool browsing() const { return browsing_; }
  // The folder path the list shows (empty before the first fill).
  const std::string& shownFolder() const { return shownFill_.path; }
  QLineEdit* counterField(Counter c) const { return counters_[c]; }
  QProgressBar* progressBar() const { return progress_; }
  QLineEdit* sourcePathField() const { return sourcePath_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* pauseButton() const { return pause_; }
  QPushButton* stopButton() const { return stop_; }
  QPushButton* saveButton() const { return save_; }
  QComboBox* saveAsBox() const { return saveAs_; }
  QCheckBox* deletedItemsBox() const { return deleted_; }
  ListPSTFile* statusDialog() const { return statusDialog_; }
  bool analysisRunning() const { return running_; }
  bool fillRunning() const;
  std::vector<std::string> selectedFolders() const { return selection_; }

 public slots:
  void Back();
  void PauseResume();
  void Stop();
  void Save();
  // Recovers deleted items too (or no longer): the analysis runs again.
  void SetRecoverDeleted(bool on);
  // The item of a row of the list in the preview (a click, or the keyboard
  // moving the current row).
  void ItemActivated(int row);
  // The list of the items that did not come back whole.
  void ShowDamageList();

 protected:
  int NextFocusIndex(int index) const override { return index >= 7 ? 0 : index + 1; }

 private:
  class Forwarder;
  void BuildScreen();
  void ApplyControls(const ScreenControls& controls);
  void ApplyFinished(AnalysisOutcome outcome);
  void ShowPage(Page page);
  void ShowFolder(const QString& path);
  void ApplyFill(const ListFill& fill);
  void MailClicked(int row);
  void PreviewNode(std::uint32_t node, int row);
  void ShowListStatus();
  void ShowDamage();
  bool CompanionProgramSaysNoOutlook();
  void RunSavingDialogs();
  void SaveFinished(int outcome);
  void Release();

  AnalysisContext analysis_;
  FolderTreeModel tree_;
  ItemListModel items_;
  bool browsing_ = false;
  ListFill shownFill_;  // the last fill applied (its rows, when the list shows them)
  DamageSummary damageSummary_;
  std::unique_ptr<Forwarder> forwarder_;
  std::unique_ptr<ListFillWorker> fill_;
  std::thread worker_;
  bool running_ = false;  // the worker reference names the analysis thread
  bool saveEnded_ = false;
  std::vector<std::string> selection_;
  std::unique_ptr<SaveRunner> saver_;
  ListPSTFile* statusDialog_ = nullptr;
  std::vector<QIcon> treeIcons_;

  CFolderTreeCtrl1* treeView_;
  QTableView* list_;
  ItemTableModel* listModel_;
  QLabel* listStatus_;
  ItemPreviewPane* previewPane_;
  QLabel* damage_;
  QLineEdit* counters_[kCounterCount];
  QProgressBar* progress_;
  QLineEdit* sourcePath_;
  QPushButton* back_;
  QPushButton* pause_;
  QPushButton* stop_;
  QPushButton* save_;
  QComboBox* saveAs_;
  QCheckBox* deleted_;
};

}  // namespace kestrova::gui
