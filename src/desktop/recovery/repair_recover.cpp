#include "desktop/recovery/repair_recover.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "desktop/recovery/folder_tree_ctrl.h"
#include "desktop/recovery/web_browser.h"
#include "platform/app_paths.h"
#include "desktop/app_context.h"
#include "desktop/save_hooks.h"
#include "desktop/recovery/saving_dialogs.h"

namespace kestrova::gui {

namespace fs = std::filesystem;

// Moves each report of the analysis run to the screen's thread.
class Repair_Recover::Forwarder : public AnalysisObserver {
 public:
  explicit Forwarder(Repair_Recover* screen) : screen_(screen) {}

  void SourcePathShown(const std::string& path) override {
    Post([s = screen_, path] { s->sourcePath_->setText(QString::fromStdString(path)); });
  }
  void CounterChanged(Counter counter, std::int32_t value) override {
    Post([s = screen_, counter, value] { s->counters_[counter]->setText(QString::number(value)); });
  }
  void ProgressRange(std::int32_t maximum) override {
    Post([s = screen_, maximum] { s->progress_->setRange(0, std::max(maximum, 1)); });
  }
  void Progress(std::int32_t position) override {
    Post([s = screen_, position] { s->progress_->setValue(std::min(position, s->progress_->maximum())); });
  }
  void FolderPathAdded(const std::string& path, const std::string& folderClass) override {
    Post([s = screen_, path, folderClass] {
      std::string cls = folderClass;
      s->tree_.AddFolderPath(path, cls);
    });
  }
  void ShowPage(PreviewPage page) override {
    Post([s = screen_, page] {
      s->ShowPage(page == PreviewPage::Abort ? Page::kAbort
                  : page == PreviewPage::Completed ? Page::kCompleted
                                                   : Page::kProgress);
    });
  }
  void ControlsChanged(const ScreenControls& controls) override {
    Post([s = screen_, controls] { s->ApplyControls(controls); });
  }
  void ShowMessage(const std::string& text) override {
    Post([s = screen_, text] { s->ctx_.Inform(s, QString::fromStdString(text)); });
  }
  void Finished(AnalysisOutcome outcome) override {
    Post([s = screen_, outcome] { s->ApplyFinished(outcome); });
  }

 private:
  template <typename F>
  void Post(F f) {
    QMetaObject::invokeMethod(screen_, std::move(f), Qt::QueuedConnection);
  }
  Repair_Recover* screen_;
};

namespace {

QLineEdit* ReadOnlyField() {
  auto* field = new QLineEdit;
  field->setReadOnly(true);
  return field;
}

// The list's icons are tree icons 3 .. 14, 15, 16 and 2.
int TreeIconOfListIcon(ListIcon icon) {
  const int i = static_cast<int>(icon);
  if (i < 12) return i + 3;
  if (i == 12) return 15;
  if (i == 13) return 16;
  return 2;
}

}  // namespace

Repair_Recover::Repair_Recover(AppContext& ctx, QWidget* parent, bool startPaused)
    : WizardScreen(ctx, "Step2.png", "Step 2: Analysis PST File",
                   "The file is read folder by folder. Click a folder to see its items; tick the folders to save.",
                   parent),
      items_(analysis_.lists) {
  setObjectName("Repair_Recover");
  treeIcons_ = LoadTreeIcons(ctx.Picture("TreeIcons.png"));
  BuildScreen();

  for (QAction* a : {menu().selectFile, menu().save, menu().viewLog, menu().clearLog, menu().changePath,
                     menu().selectDirectory})
    a->setEnabled(false);
  connect(menu().save, &QAction::triggered, this, &Repair_Recover::Save);
  ResetFocusIndex();
  save_->setEnabled(false);
  progress_->setValue(0);
  tree_.Clear();
  ShowPage(Page::kProgress);
  back_->setEnabled(false);

  forwarder_ = std::make_unique<Forwarder>(this);
  fill_ = std::make_unique<ListFillWorker>(items_, [this](ListFill fill) {
    QMetaObject::invokeMethod(this, [this, fill = std::move(fill)] { ApplyFill(fill); }, Qt::QueuedConnection);
  });
  running_ = true;
  if (startPaused) PauseResume();
  analysis_.scanOptions.keepDeleted = ctx_.session.recoverDeleted;
  worker_ = StartAnalysis(analysis_, *forwarder_, [&log = ctx_.log](std::string_view text) { log.Write(text); },
                          ctx_.session.choice);
}

Repair_Recover::~Repair_Recover() {
  if (saver_) saver_->Wait();
  if (worker_.joinable()) {
    analysis_.flags.stopAnalysis = 1;
    while (analysis_.gate.Held()) analysis_.gate.Release();
    worker_.join();
  }
  if (fill_) fill_->Wait();
  fill_.reset();
  CloseSource(analysis_.source);
}

void Repair_Recover::BuildScreen() {
  treeView_ = new CFolderTreeCtrl1(tree_, treeIcons_);
  treeView_->setMinimumWidth(240);

  list_ = new QTableWidget;
  list_->setObjectName("ItemList");
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setShowGrid(true);
  list_->verticalHeader()->hide();
  list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 8);
  list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list_->horizontalHeader()->setHighlightSections(false);
  list_->setIconSize(QSize(16, 16));
  list_->horizontalHeader()->setStretchLastSection(true);
  list_->setWordWrap(false);
  const auto initial = ColumnsOf(ColumnSet::kInitial);
  list_->setColumnCount(static_cast<int>(initial.size()));
  for (int c = 0; c < static_cast<int>(initial.size()); ++c) {
    list_->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromUtf8(initial[c].heading.data(),
                                                                             static_cast<int>(initial[c].heading.size()))));
    list_->setColumnWidth(c, initial[c].width);
    list_->setColumnHidden(c, initial[c].width == 0);
  }
  connect(list_, &QTableWidget::cellClicked, this, [this](int row, int) { MailClicked(row); });

  from_ = ReadOnlyField();
  to_ = ReadOnlyField();
  subject_ = ReadOnlyField();
  auto* header = new QFormLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->setHorizontalSpacing(10);
  header->setVerticalSpacing(6);
  header->addRow("From :", from_);
  header->addRow("To :", to_);
  header->addRow("Subject :", subject_);
  preview_ = new CWebBrowser2;
  auto* previewPane = new QWidget;
  auto* previewLayout = new QVBoxLayout(previewPane);
  previewLayout->setContentsMargins(0, 6, 0, 0);
  previewLayout->setSpacing(8);
  previewLayout->addLayout(header);
  previewLayout->addWidget(preview_, 1);

  auto* right = new QSplitter(Qt::Vertical);
  right->addWidget(list_);
  right->addWidget(previewPane);
  right->setStretchFactor(0, 2);
  right->setStretchFactor(1, 3);
  right->setChildrenCollapsible(false);
  auto* main = new QSplitter(Qt::Horizontal);
  main->addWidget(treeView_);
  main->addWidget(right);
  main->setStretchFactor(0, 1);
  main->setStretchFactor(1, 3);
  main->setChildrenCollapsible(false);
  main->setSizes({280, 900});
  body()->addWidget(main, 1);

  auto* counts = new QGroupBox("Items found");
  auto* grid = new QGridLayout(counts);
  grid->setContentsMargins(12, 14, 12, 10);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(6);
  constexpr int kPerRow = 6;
  for (int c = 0; c < kCounterCount; ++c) {
    auto* label = new QLabel(kCounterInfo[c].screenLabel);
    counters_[c] = ReadOnlyField();
    counters_[c]->setObjectName(QString("Counter%1").arg(c));
    counters_[c]->setAlignment(Qt::AlignRight);
    counters_[c]->setFixedWidth(72);
    counters_[c]->setText("0");
    const int row = c / kPerRow, col = (c % kPerRow) * 2;
    grid->addWidget(label, row, col, Qt::AlignRight);
    grid->addWidget(counters_[c], row, col + 1);
  }
  for (int col = 0; col < kPerRow * 2; col += 2) grid->setColumnStretch(col, 1);
  body()->addWidget(counts);

  progress_ = new QProgressBar;
  progress_->setTextVisible(false);
  progress_->setFixedHeight(14);
  body()->addWidget(progress_);

  sourcePath_ = ReadOnlyField();
  back_ = new QPushButton("Back");
  pause_ = new QPushButton("Pause");
  stop_ = new QPushButton("Stop");
  save_ = new QPushButton("Save");
  deleted_ = new QCheckBox("Recover deleted items");
  deleted_->setToolTip("Also look for items that were deleted from the file; they are put under "
                       "\"Recovered Items\\Deleted\". The analysis runs again.");
  deleted_->setChecked(ctx_.session.recoverDeleted);
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(8);
  bottom->addWidget(new QLabel("Source Path :"));
  bottom->addWidget(sourcePath_, 1);
  bottom->addSpacing(16);
  bottom->addWidget(deleted_);
  saveAs_ = new QComboBox;
  saveAs_->addItems({"PST file", "Maildir", "mbox", "EML files"});
  saveAs_->setToolTip("What Save writes: a new PST file, or the formats Linux mail programs open (mails as Maildir, "
                      "mbox or EML files; contacts as vCards, calendars, tasks and journal as iCalendar files)");
  bottom->addWidget(new QLabel("Save as:"));
  bottom->addWidget(saveAs_);
  for (QPushButton* b : {back_, pause_, stop_, save_}) {
    b->setAutoDefault(false);
    b->setMinimumWidth(88);
    bottom->addWidget(b);
  }
  QFont strong = save_->font();
  strong.setBold(true);
  save_->setFont(strong);
  body()->addLayout(bottom);

  connect(back_, &QPushButton::clicked, this, &Repair_Recover::Back);
  connect(pause_, &QPushButton::clicked, this, &Repair_Recover::PauseResume);
  connect(stop_, &QPushButton::clicked, this, &Repair_Recover::Stop);
  connect(save_, &QPushButton::clicked, this, &Repair_Recover::Save);
  connect(deleted_, &QCheckBox::toggled, this, &Repair_Recover::SetRecoverDeleted);
  connect(treeView_, &CFolderTreeCtrl1::FolderClicked, this, [this](const QString& path) { ShowFolder(path); });
  resize(1240, 760);
}

bool Repair_Recover::fillRunning() const { return fill_ && fill_->Running(); }

void Repair_Recover::ApplyControls(const ScreenControls& c) {
  save_->setEnabled(c.saveEnabled);
  save_->setVisible(c.saveShown);
  menu().save->setEnabled(c.saveShown && c.saveEnabled);
  pause_->setEnabled(c.pauseEnabled);
  stop_->setEnabled(c.stopEnabled);
  progress_->setVisible(c.progressVisible);
  back_->setEnabled(c.backEnabled);
  menu().selectDirectory->setEnabled(false);
  for (QAction* a : {menu().viewLog, menu().clearLog, menu().changePath}) a->setEnabled(c.logCommandsEnabled);
}

void Repair_Recover::ApplyFinished(AnalysisOutcome outcome) {
  running_ = false;
  if (worker_.joinable()) worker_.join();
  if (outcome == AnalysisOutcome::SourceInUse) ctx_.desktop->EndProgram(0);
}

void Repair_Recover::ShowPage(Page page) {
  preview_->Navigate(QString::fromStdString(PagePath(ctx_.pageFolder, page).string()));
}

void Repair_Recover::PauseResume() {
  if (!running_) return;
  if (pause_->text().compare("Pause", Qt::CaseInsensitive) == 0) {
    pause_->setText("Resume");
    analysis_.gate.Hold();
  } else {
    pause_->setText("Pause");
    analysis_.gate.Release();
  }
}

void Repair_Recover::Stop() {
  if (!running_) return;
  analysis_.gate.Hold();
  if (ctx_.AskYesNo(this, kStopQuestion)) {
    analysis_.flags.stopAnalysis = 1;
    stop_->setEnabled(false);
  } else {
    analysis_.flags.stopAnalysis = 0;
  }
  analysis_.gate.Release();
}

void Repair_Recover::ShowFolder(const QString& path) {
  if (!fill_->Running()) {
    from_->clear();
    to_->clear();
    subject_->clear();
  }
  fill_->Show(path.toStdString());
}

void Repair_Recover::ApplyFill(const ListFill& fill) {
  const auto columns = ColumnsOf(fill.columns);
  list_->setRowCount(0);
  list_->setColumnCount(static_cast<int>(columns.size()));
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    list_->setHorizontalHeaderItem(
        c, new QTableWidgetItem(QString::fromUtf8(columns[c].heading.data(), static_cast<int>(columns[c].heading.size()))));
    list_->setColumnWidth(c, columns[c].width);
    list_->setColumnHidden(c, false);
  }
  list_->setSelectionBehavior(fill.fullRowSelect ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
  list_->setRowCount(static_cast<int>(fill.rows.size()));
  for (int r = 0; r < static_cast<int>(fill.rows.size()); ++r) {
    const ListRow& row = fill.rows[r];
    for (int c = 0; c < static_cast<int>(row.cells.size()) && c < list_->columnCount(); ++c) {
      auto* cell = new QTableWidgetItem(QString::fromStdString(row.cells[c]));
      if (c == 0) {
        const auto icon = static_cast<std::size_t>(TreeIconOfListIcon(row.icon));
        if (icon < treeIcons_.size()) cell->setIcon(treeIcons_[icon]);
      }
      list_->setItem(r, c, cell);
    }
  }
}

void Repair_Recover::MailClicked(int row) {
  FolderTreeItem* selected = tree_.Selected();
  const std::string treeText = selected ? selected->text() : std::string();
  const MailClickResult result =
      fill_->MailClick(treeText, row >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(row)) : std::nullopt);
  if (result.kind == MailClickResult::kIgnored) return;
  if (result.kind == MailClickResult::kSpecialFolder) {
    from_->clear();
    to_->clear();
    subject_->clear();
    preview_->Refresh();
    ShowPage(Page::kPreview);
    return;
  }
  const int current = list_->currentRow() >= 0 ? list_->currentRow() : row;
  auto cell = [&](int c) { return list_->item(current, c) ? list_->item(current, c)->text() : QString(); };
  from_->setText(cell(0));
  subject_->setText(cell(1));
  to_->setText(cell(2));
  if (!result.pageText) return;
  if (WriteMailPage(ctx_.pageFolder, *result.pageText)) {
    preview_->Refresh();
    ShowPage(Page::kMail);
  }
}

void Repair_Recover::Release() {
  if (worker_.joinable()) worker_.join();
  fill_->Wait();
  analysis_.lists.Clear();
  items_.Reset();
  DiscardSources(analysis_.source);
  selection_.clear();
}

void Repair_Recover::SetRecoverDeleted(bool on) {
  if (saver_ || on == ctx_.session.recoverDeleted) return;
  ctx_.session.recoverDeleted = on;
  // The run in progress ends here; a new screen runs the analysis again.
  analysis_.flags.stopAnalysis = 1;
  while (analysis_.gate.Held()) analysis_.gate.Release();
  Release();
  done(kRescan);
}

void Repair_Recover::Back() {
  selection_.clear();
  if (!ctx_.AskYesNo(this, "Do you want to go to Previous Step ?")) return;
  Release();
  Leave();
}

bool Repair_Recover::CompanionProgramSaysNoOutlook() {
  // The companion program tries the mail writer component; exit code 0 means it cannot work.
  const fs::path program = ctx_.appFolder / kestrova::platform::kCompanionProgramName;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return false;
  return ctx_.desktop->Run(QString::fromStdString(program.string()), {QString()}) == 0;
}

void Repair_Recover::Save() {
  // Beside the PST file, the formats Linux mail programs open; they need
  // neither Outlook nor the writer components.
  static constexpr const char* kExportFormats[] = {"", "maildir", "mbox", "eml"};
  const int saveAs = saveAs_->currentIndex();
  if (saveAs > 0) return Export(kExportFormats[saveAs]);
  if (CompanionProgramSaysNoOutlook()) {
    ctx_.Inform(this,
                "Microsoft Outlook not found installed or corrupted. Please install Microsoft Outlook & re-run "
                "Application.",
                QMessageBox::Critical);
    ctx_.desktop->EndProgram(0);
    return;
  }
  ctx_.Log("\r\n");
  ctx_.Log("Step3: Saving PST File");
  running_ = false;
  const QString folder = ctx_.prompts->ChooseFolder(this, "Select the Destination Path");
  if (folder.isEmpty()) return;
  std::error_code ec;
  if (!fs::is_directory(folder.toStdString(), ec)) {
    ctx_.Inform(this, "Saving path doesn't exist, select another path for saving ");
    return;
  }
  std::string destination = folder.toStdString();
  if (destination.back() != '/') destination += '/';
  destination += "Repair";
  ctx_.Log("Target Path: " + destination);
  selection_ = tree_.CollectSelection();
  if (selection_.empty()) {
    ctx_.Inform(this, "Please Select Any Folder", QMessageBox::Warning);
    return;
  }

  SaveRequest request;
  request.choice = ctx_.session.choice;
  request.sourceFileName = ctx_.session.sourceFileName;
  request.destination = destination;
  request.searchDestination = ctx_.session.destinationFolder;
  request.selectedFolders = selection_;
  request.log = [&log = ctx_.log](std::string_view text) { log.Write(text); };
  saveEnded_ = false;
  deleted_->setEnabled(false);
  saver_ = ctx_.makeSaveRunner ? ctx_.makeSaveRunner() : MakeSaveRunner();
  SaveEvents events;
  events.message = [this](const std::string& text) {
    QMetaObject::invokeMethod(this, [this, text] { ctx_.Inform(statusDialog_ ? static_cast<QWidget*>(statusDialog_) : this,
                                                              QString::fromStdString(text)); },
                              Qt::QueuedConnection);
  };
  events.finished = [this](SaveOutcome outcome) {
    QMetaObject::invokeMethod(this, [this, outcome] { SaveFinished(static_cast<int>(outcome)); }, Qt::QueuedConnection);
  };
  saver_->Start(std::move(request), analysis_, std::move(events));
  // The status dialog opens once this click has been handled.
  QTimer::singleShot(0, this, &Repair_Recover::RunSavingDialogs);
}

void Repair_Recover::Export(const char* format) {
  running_ = false;
  const QString folder = ctx_.prompts->ChooseFolder(this, "Select the Destination Path");
  if (folder.isEmpty()) return;
  std::error_code ec;
  if (!fs::is_directory(folder.toStdString(), ec)) {
    ctx_.Inform(this, "Saving path doesn't exist, select another path for saving ");
    return;
  }
  selection_ = tree_.CollectSelection();
  if (selection_.empty()) {
    ctx_.Inform(this, "Please Select Any Folder", QMessageBox::Warning);
    return;
  }
  SaveRequest request;
  request.choice = ctx_.session.choice;
  request.sourceFileName = ctx_.session.sourceFileName;
  request.destination = folder.toStdString();  // the export makes its own folder in it
  request.selectedFolders = selection_;
  request.log = [&log = ctx_.log](std::string_view text) { log.Write(text); };
  saveEnded_ = false;
  deleted_->setEnabled(false);
  saver_ = MakeExportRunner(format);
  SaveEvents events;
  events.message = [this](const std::string& text) {
    QMetaObject::invokeMethod(this, [this, text] { ctx_.Inform(statusDialog_ ? static_cast<QWidget*>(statusDialog_) : this,
                                                              QString::fromStdString(text)); },
                              Qt::QueuedConnection);
  };
  events.finished = [this](SaveOutcome outcome) {
    QMetaObject::invokeMethod(this, [this, outcome] { SaveFinished(static_cast<int>(outcome)); }, Qt::QueuedConnection);
  };
  saver_->Start(std::move(request), analysis_, std::move(events));
  QTimer::singleShot(0, this, &Repair_Recover::RunSavingDialogs);
}

void Repair_Recover::RunSavingDialogs() {
  if (!saver_ || saveEnded_) return;
  ListPSTFile dialog(ctx_, *saver_, analysis_.flags.stopSaving, this);
  statusDialog_ = &dialog;
  dialog.exec();
  statusDialog_ = nullptr;
}

void Repair_Recover::SaveFinished(int outcome) {
  saveEnded_ = true;
  saver_->Wait();
  menu().save->setEnabled(false);
  ListPSTFile* status = statusDialog_;
  if (static_cast<SaveOutcome>(outcome) == SaveOutcome::EndedEarly) {
    if (status) status->done(QDialog::Rejected);
    return;
  }
  // A target that could not be written: its message was shown, nothing
  // claims success, and the user may save again elsewhere.
  if (static_cast<SaveOutcome>(outcome) == SaveOutcome::Failed) {
    if (status) status->done(QDialog::Rejected);
    menu().save->setEnabled(true);
    return;
  }
  if (status) status->hide();
  Last_Saving_Dialog done(ctx_, analysis_.flags.stopSaving.load() != 0, status, this);
  done.exec();
  // The program has ended; when a test keeps it alive, the status dialog closes too.
  if (statusDialog_) statusDialog_->done(QDialog::Accepted);
}

}  // namespace kestrova::gui
