/*
 * Runs the recovery screen: an analysis starts on a worker thread, and its reports are queued to
 * the user-interface thread, where they fill the tree, the counters and the progress bar. A click
 * on a folder asks the fill worker for its rows; once the analysis has ended and the source could
 * be reopened, mail folders and previews are read from the file instead. Save gathers the ticked
 * folders, starts a runner and opens a status dialog, and the runner's queued end leads to the
 * closing dialog. Analysis, list and save share one analysis context, so their threads must end
 * before it is cleared or its source closed.
 */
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
#include <QApplication>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "browse/folder_items.h"
#include "browse/item_preview.h"
#include "desktop/recovery/damage_dialog.h"
#include "desktop/recovery/folder_tree_ctrl.h"
#include "desktop/recovery/item_preview_pane.h"
#include "desktop/recovery/item_table_model.h"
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
    // QProgressBar shows a busy animation when its range is 0 to 0, so a maximum of 0 is raised to
    // 1 and the bar stays an empty bar.
    Post([s = screen_, maximum] { s->progress_->setRange(0, std::max(maximum, 1)); });
  }
  void Progress(std::int32_t position) override {
    // QProgressBar ignores a value outside its range, so the position is capped: with a maximum of
    // 40, a position of 41 still fills the bar to 40.
    Post([s = screen_, position] { s->progress_->setValue(std::min(position, s->progress_->maximum())); });
  }
  void FolderAdded(const FolderAddition& folder) override {
    Post([s = screen_, folder] { s->tree_.AddFolder(folder); });
  }
  void ShowPage(PreviewPage page) override {
    // Any value other than Abort and Completed falls through to the progress page.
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
    // Queued delivery lets the analysis go on without waiting for the screen, and reports arrive
    // in the order they were posted. The functions therefore hold copies of their arguments,
    // because they run after the observer call has returned.
    QMetaObject::invokeMethod(screen_, std::move(f), Qt::QueuedConnection);
  }
  // Not owned. It is also the receiver of the queued calls, so Qt drops those still waiting when
  // the screen is destroyed.
  Repair_Recover* screen_;
};

namespace {

QLineEdit* ReadOnlyField() {
  auto* field = new QLineEdit;
  field->setReadOnly(true);
  return field;
}

// The widths of a column set; a column of width 0 is hidden.
void ApplyColumnWidths(QTableView* list, ColumnSet set) {
  // The position in the set is taken as the column number of the view, so the model has to be
  // loaded before this is called, as BuildScreen and ApplyFill do.
  const auto columns = ColumnsOf(set);
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    list->setColumnWidth(c, columns[static_cast<std::size_t>(c)].width);
    // Set in both directions, so that a column hidden by the set before comes back when the new
    // set gives it a width.
    list->setColumnHidden(c, columns[static_cast<std::size_t>(c)].width == 0);
  }
}

}  // namespace

// Builds the widgets, puts them into the state before any report, and only then starts the run.
// The forwarder and the fill worker are created before StartAnalysis because reports can come as
// soon as the thread runs. `items_` is bound to the lists inside `analysis_`, so `analysis_` must
// stay declared before it in the class.
Repair_Recover::Repair_Recover(AppContext& ctx, QWidget* parent, bool startPaused)
    : WizardScreen(ctx, "Step2.png", "Step 2: Analysis PST File",
                   "The file is read folder by folder. Click a folder to see its items; tick the folders to save.",
                   parent),
      items_(analysis_.lists) {
  setObjectName("Repair_Recover");
  treeIcons_ = LoadTreeIcons(ctx.Picture("TreeIcons.png"));
  BuildScreen();

  // Off until the run allows them: ApplyControls later switches Save and the three log commands,
  // and keeps the directory command off.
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
  // A finished fill comes back through the event queue, so ApplyFill touches the widgets on the
  // user-interface thread only.
  fill_ = std::make_unique<ListFillWorker>(items_, [this](ListFill fill) {
    QMetaObject::invokeMethod(this, [this, fill = std::move(fill)] { ApplyFill(fill); }, Qt::QueuedConnection);
  });
  // Set before the paused start, since PauseResume does nothing while this is false.
  running_ = true;
  // The gate is held before the thread exists, so the run meets a closed gate from its beginning.
  if (startPaused) PauseResume();
  // Must be set before StartAnalysis, which hands this context to the other thread.
  analysis_.scanOptions.keepDeleted = ctx_.session.recoverDeleted;
  // The log is captured by reference and used by the worker, so it has to outlive the join in the
  // destructor.
  worker_ = StartAnalysis(analysis_, *forwarder_, [&log = ctx_.log](std::string_view text) { log.Write(text); },
                          ctx_.session.choice);
}

Repair_Recover::~Repair_Recover() {
  // The list reads the source on a thread of its own: it ends before the source goes.
  listModel_->Release();
  // A save works on `analysis_`, so it is waited for before the analysis thread is dealt with and
  // the source is closed.
  if (saver_) saver_->Wait();
  if (worker_.joinable()) {
    // The stop flag is set before the gate opens, so a paused run that wakes up finds the request.
    // The gate is then released until it no longer reports itself held; otherwise the join below
    // would wait for a paused thread without end.
    analysis_.flags.stopAnalysis = 1;
    while (analysis_.gate.Held()) analysis_.gate.Release();
    worker_.join();
  }
  if (fill_) fill_->Wait();
  // Destroyed only after the wait, because its callback captures this screen.
  fill_.reset();
  // Closed last, when the list, the save and the analysis have all ended their work on it.
  CloseSource(analysis_.source);
}

// Lays out the tree on the left, the list above the preview on the right, and the damage line,
// counters, progress bar and buttons below. It must run before anything else uses the widget
// pointers, which have no value until then. Widgets made without a parent get one when they are
// added to a layout or splitter, which then deletes them.
void Repair_Recover::BuildScreen() {
  treeView_ = new CFolderTreeCtrl1(tree_, treeIcons_);
  treeView_->setMinimumWidth(240);

  listModel_ = new ItemTableModel(treeIcons_, this);
  listModel_->SetColumns(ColumnSet::kInitial);
  list_ = new QTableView;
  list_->setObjectName("ItemList");
  list_->setModel(listModel_);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setShowGrid(true);
  list_->verticalHeader()->hide();
  list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 8);
  list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list_->horizontalHeader()->setHighlightSections(false);
  list_->horizontalHeader()->setSectionsClickable(true);
  list_->setIconSize(QSize(16, 16));
  list_->horizontalHeader()->setStretchLastSection(true);
  list_->setWordWrap(false);
  ApplyColumnWidths(list_, ColumnSet::kInitial);
  // A click on a heading sorts by it; a second click turns the order round.
  connect(list_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    QHeaderView* header = list_->horizontalHeader();
    const bool same = header->isSortIndicatorShown() && header->sortIndicatorSection() == column;
    const Qt::SortOrder order =
        same && header->sortIndicatorOrder() == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, order);
    // The model may put the sort off until all pages of the folder are read, so the status line is
    // refreshed right after to say whether it is waiting.
    listModel_->sort(column, order);
    ShowListStatus();
  });
  connect(listModel_, &ItemTableModel::pageRead, this, [this] { ShowListStatus(); });
  connect(listModel_, &ItemTableModel::sorted, this, [this] {
    ShowListStatus();
    // Sorting can move the current row out of sight, so the list scrolls back to it.
    if (list_->currentIndex().isValid()) list_->scrollTo(list_->currentIndex());
  });
  connect(list_, &QTableView::clicked, this, [this](const QModelIndex& index) { ItemActivated(index.row()); });
  // Connected after setModel, which gives the view a new selection model; a connection made
  // earlier would be to the old one. A mouse press also changes the current row, so changes made
  // with the left button down are left to `clicked`; otherwise one click would load the item
  // twice.
  connect(list_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            // The keyboard moves the current row: the preview follows it.
            if (current.isValid() && !(QApplication::mouseButtons() & Qt::LeftButton)) ItemActivated(current.row());
          });
  listStatus_ = new QLabel;
  listStatus_->setObjectName("ListStatus");
  auto* listPane = new QWidget;
  auto* listLayout = new QVBoxLayout(listPane);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->setSpacing(4);
  listLayout->addWidget(list_, 1);
  listLayout->addWidget(listStatus_);

  previewPane_ = new ItemPreviewPane(ctx_);

  auto* right = new QSplitter(Qt::Vertical);
  right->addWidget(listPane);
  right->addWidget(previewPane_);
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

  damage_ = new QLabel;
  damage_->setObjectName("DamageLine");
  damage_->setWordWrap(true);
  // Rich text is needed for the link that ShowDamage may add, which is why the message is escaped
  // there.
  damage_->setTextFormat(Qt::RichText);
  damage_->setStyleSheet("#DamageLine { background: #fff4ce; color: #5c4400; padding: 6px; }");
  damage_->hide();
  connect(damage_, &QLabel::linkActivated, this, [this] { ShowDamageList(); });
  body()->addWidget(damage_);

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
    // Each counter takes two grid columns, label then field, six counters to a row. Counter 7 goes
    // to row 1 with its label in column 7 % 6 * 2 = 2 and its field in column 3.
    const int row = c / kPerRow, col = (c % kPerRow) * 2;
    grid->addWidget(label, row, col, Qt::AlignRight);
    grid->addWidget(counters_[c], row, col + 1);
  }
  // Only the label columns stretch; the fields keep their fixed width.
  for (int col = 0; col < kPerRow * 2; col += 2) grid->setColumnStretch(col, 1);
  body()->addWidget(counts);

  progress_ = new QProgressBar;
  progress_->setTextVisible(false);
  progress_->setFixedHeight(14);
  body()->addWidget(progress_);

  sourcePath_ = ReadOnlyField();
  back_ = new QPushButton("&Back");
  pause_ = new QPushButton("&Pause");
  stop_ = new QPushButton("S&top");
  save_ = new QPushButton("&Save");
  deleted_ = new QCheckBox("Recover &deleted items");
  deleted_->setToolTip("Also look for items that were deleted from the file; they are put under "
                       "\"Recovered Items\\Deleted\". The analysis runs again.");
  // Set before the `toggled` signal is connected below, so showing the stored choice does not
  // count as the user changing it.
  deleted_->setChecked(ctx_.session.recoverDeleted);
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(8);
  bottom->addWidget(new QLabel("Source Path :"));
  bottom->addWidget(sourcePath_, 1);
  bottom->addSpacing(16);
  bottom->addWidget(deleted_);
  saveAs_ = new QComboBox;
  // The order is a contract with `kExportFormats` in Save, which is looked up by the index of this
  // box: Maildir is 1, mbox 2, EML files 3. Both lists must change together.
  saveAs_->addItems({"PST file", "Maildir", "mbox", "EML files"});
  saveAs_->setToolTip("What Save writes: a new PST file, or the formats Linux mail programs open (mails as Maildir, "
                      "mbox or EML files; contacts as vCards, calendars, tasks and journal as iCalendar files)");
  bottom->addWidget(new QLabel("Save as:"));
  bottom->addWidget(saveAs_);
  for (QPushButton* b : {back_, pause_, stop_, save_}) {
    // In a dialog an auto-default button can take the Return key, so this is switched off to keep
    // Return from pausing, stopping or saving unasked.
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

// Also false while there is no fill worker, as during the first part of the constructor.
bool Repair_Recover::fillRunning() const { return fill_ && fill_->Running(); }

void Repair_Recover::ApplyControls(const ScreenControls& c) {
  save_->setEnabled(c.saveEnabled);
  save_->setVisible(c.saveShown);
  // The button can be hidden apart from being disabled, but the menu command has just one state
  // here, so it needs both conditions.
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
  // The thread is joined before the source is reopened, so the run can no longer be using it.
  if (worker_.joinable()) worker_.join();
  // The program ends without trying to reopen the source.
  if (outcome == AnalysisOutcome::SourceInUse) {
    ctx_.desktop->EndProgram(0);
    return;
  }
  // The analysis closed the file; it is opened again to read what the
  // analysis does not keep (every item of a folder, whole items).
  browsing_ = ReopenForBrowsing(analysis_.source);
  damageSummary_ = SummaryOfAnalysis(analysis_);
  // Comes after `browsing_` is set, because the damage line carries its link only when the file
  // can be read.
  ShowDamage();
  // A folder shown while the analysis ran now lists all its items.
  if (browsing_ && !shownFill_.path.empty() && !fillRunning()) ShowFolder(QString::fromStdString(shownFill_.path));
}

CWebBrowser2* Repair_Recover::preview() const { return previewPane_->browser(); }
QLineEdit* Repair_Recover::fromField() const { return previewPane_->fromField(); }
QLineEdit* Repair_Recover::toField() const { return previewPane_->toField(); }
QLineEdit* Repair_Recover::subjectField() const { return previewPane_->subjectField(); }

void Repair_Recover::ShowPage(Page page) {
  preview()->Navigate(QString::fromStdString(PagePath(ctx_.pageFolder, page).string()));
}

// Redraws the line from `damageSummary_`, which ApplyFinished creates and SaveFinished adds to. An
// empty text hides the line.
void Repair_Recover::ShowDamage() {
  const std::string text = DamageText(damageSummary_);
  if (text.empty()) {
    damage_->hide();
    return;
  }
  // The label reads its text as HTML, so a "<" or "&" in the message has to be escaped; the link
  // is added afterwards and stays markup.
  QString html = QString(EscapeHtml(text).c_str());
  if (browsing_) html += " <a href=\"list\">Show the list</a>";
  damage_->setText(html);
  damage_->show();
}

void Repair_Recover::ShowDamageList() {
  // The dialog is given the open source, so it is not shown before browsing is possible.
  if (!browsing_) return;
  DamageDialog dialog(analysis_.source, analysis_, QString::fromStdString(DamageText(damageSummary_)), this);
  dialog.exec();
}

void Repair_Recover::PauseResume() {
  if (!running_) return;
  // The button's own label is the state. "&Pause" without its "&" reads "Pause", so the click
  // holds the gate and the label becomes "&Resume"; the next click finds "Resume" and releases it.
  // Rewording the label means changing this comparison too.
  if (pause_->text().remove(QLatin1Char('&')) == "Pause") {
    pause_->setText("&Resume");
    analysis_.gate.Hold();
  } else {
    pause_->setText("&Pause");
    analysis_.gate.Release();
  }
}

void Repair_Recover::Stop() {
  if (!running_) return;
  // Holds the run while the question is open, so the analysis does not move on before the user has
  // answered.
  analysis_.gate.Hold();
  if (ctx_.AskYesNo(this, kStopQuestion)) {
    analysis_.flags.stopAnalysis = 1;
    stop_->setEnabled(false);
  } else {
    analysis_.flags.stopAnalysis = 0;
  }
  // Released only after the flag is set, so the run goes on already knowing the answer.
  analysis_.gate.Release();
}

// Only asks for the rows; they arrive later in ApplyFill. The preview is left alone when a fill is
// already under way. Both a click in the tree and the end of the analysis lead here.
void Repair_Recover::ShowFolder(const QString& path) {
  if (!fill_->Running()) previewPane_->Clear();
  fill_->Show(path.toStdString());
}

void Repair_Recover::ApplyFill(const ListFill& fill) {
  shownFill_ = fill;
  // New rows arrive in their own order, so the sort mark of the previous folder would be false.
  list_->horizontalHeader()->setSortIndicatorShown(false);
  std::uint32_t folderNode = 0;
  // `browsing_` is read when the fill arrives, not when it was asked for, so a fill requested
  // during the analysis and delivered after its end still lists the whole folder.
  if (browsing_ && fill.branch == ListBranch::kMail) {
    // The lists are shared with other threads. The lock covers just the lookup and is gone before
    // the file is read below.
    std::lock_guard<std::mutex> lock(analysis_.lists.mutex);
    if (const PlannedFolder* folder = analysis_.lists.FolderOfPath(fill.path)) folderNode = folder->node;
  }
  // Node 0 stands for no folder found, not a mail folder, or a source that is not open; the rows
  // that came with the fill are then shown.
  if (folderNode != 0) {
    // Every item of the folder, read from the file as the list shows them;
    // the first page at once.
    auto items = std::make_shared<FolderItems>(analysis_.source, folderNode);
    items->ReadPage(0);
    listModel_->SetFolder(std::move(items));
  } else {
    listModel_->SetFill(fill);
  }
  ApplyColumnWidths(list_, fill.columns);
  list_->setSelectionBehavior(fill.fullRowSelect ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
  ShowListStatus();
}

// Chooses among three texts: nothing before the first fill, the count with a note on a waiting
// sort for a paged folder, or how many of a folder's mails are listed while the rows are those the
// analysis kept.
void Repair_Recover::ShowListStatus() {
  if (shownFill_.path.empty()) {
    listStatus_->clear();
    return;
  }
  // Gives "1 item" for one and the plural otherwise, zero included: "0 items".
  auto items = [](std::size_t n) { return QString("%1 %2").arg(n).arg(n == 1 ? "item" : "items"); };
  const std::size_t shown = static_cast<std::size_t>(listModel_->rowCount());
  QString text = items(shown);
  if (listModel_->paged()) {
    if (listModel_->sortPending())
      text += QString("; sorting when all are read (%1 of %2 read)").arg(listModel_->rowsRead()).arg(shown);
  } else if (shownFill_.branch == ListBranch::kMail) {
    // While the analysis runs the list shows the mails it keeps; the folder may hold more.
    std::int32_t inFolder = 0;
    {
      // Held for the lookup only; the count is copied out before the text is built.
      std::lock_guard<std::mutex> lock(analysis_.lists.mutex);
      if (const PlannedFolder* folder = analysis_.lists.FolderOfPath(shownFill_.path)) inFolder = folder->items;
    }
    // With 30 rows shown and 50 counted in the folder, the text reads "30 of 50 items are listed;
    // ...". When the counts agree, the plain "30 items" stays.
    if (inFolder > static_cast<std::int32_t>(shown))
      text = QString("%1 of %2 are listed; all of them are listed when the analysis has ended")
                 .arg(shown)
                 .arg(items(static_cast<std::size_t>(inFolder)));
  }
  listStatus_->setText(text);
}

void Repair_Recover::ItemActivated(int row) {
  // While a fill runs the rows are about to be replaced, so a click on them is ignored.
  if (fillRunning() || row < 0) return;
  // Node 0 means the row cannot be read from the file. It then goes to MailClicked, which needs
  // the row's place in the fill rather than its place in the view.
  const std::uint32_t node = browsing_ ? listModel_->NodeAt(row) : 0;
  if (node != 0) PreviewNode(node, row);
  else MailClicked(listModel_->SourceRow(row));
}

// Reads the item from the file and shows it whole. When it cannot be read, the texts of its row go
// into the header fields and the neutral preview page is shown, so the item before does not stay
// on screen.
void Repair_Recover::PreviewNode(std::uint32_t node, int row) {
  auto item = ReadSourceItem(analysis_.source, node);
  if (!item) {
    auto cell = [&](int c) { return listModel_->data(listModel_->index(row, c), Qt::DisplayRole).toString(); };
    previewPane_->SetRowTexts(cell(0), cell(2), cell(1));
    preview()->Refresh();
    ShowPage(Page::kPreview);
    return;
  }
  auto owner = std::make_shared<SourceItem>(std::move(*item));
  // Points at the content but shares ownership of the whole item, so the pane can hold on to it
  // after this method returns.
  const ContentRef content(owner, &owner->content);
  const ItemPreview preview = BuildPreview(*content, owner->losses);
  previewPane_->ShowItem(content, preview);
  // An item without a body shows an empty page, not the page of the item before.
  if (WriteMailPage(ctx_.pageFolder, preview.page.empty() ? std::string(" ") : preview.page)) {
    // `this->` is needed because the local variable `preview` hides the method of that name.
    this->preview()->Refresh();
    ShowPage(Page::kMail);
  }
}

// Previews a row of a fill, where the fill worker supplies the page text. A negative row is passed
// on as no row at all. The result is ignored, treated as a special folder with an empty preview,
// or shown as a mail.
void Repair_Recover::MailClicked(int row) {
  FolderTreeItem* selected = tree_.Selected();
  const std::string treeText = selected ? selected->text() : std::string();
  const MailClickResult result =
      fill_->MailClick(treeText, row >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(row)) : std::nullopt);
  if (result.kind == MailClickResult::kIgnored) return;
  if (result.kind == MailClickResult::kSpecialFolder) {
    previewPane_->Clear();
    preview()->Refresh();
    ShowPage(Page::kPreview);
    return;
  }
  // The texts of the selected row (the rows of a fill keep its order).
  const QModelIndex current = list_->currentIndex();
  // The argument is a row of the fill, while the cells are read by their row in the view, so the
  // current index is preferred and the argument serves only when there is none.
  const int shown = current.isValid() ? current.row() : row;
  auto cell = [&](int c) { return listModel_->data(listModel_->index(shown, c), Qt::DisplayRole).toString(); };
  previewPane_->SetRowTexts(cell(0), cell(2), cell(1));
  // Without a page text the header fields are already updated and the page stays as it was.
  if (!result.pageText) return;
  if (WriteMailPage(ctx_.pageFolder, *result.pageText)) {
    preview()->Refresh();
    ShowPage(Page::kMail);
  }
}

// Drops all that belongs to the source before the screen closes. It joins the analysis without
// asking it to stop, so a caller that cuts a run short first sets the stop flag and opens the
// gate, as SetRecoverDeleted does. The threads and the list must be done before the lists are
// cleared and the sources discarded.
void Repair_Recover::Release() {
  if (worker_.joinable()) worker_.join();
  fill_->Wait();
  listModel_->Release();
  previewPane_->Clear();
  shownFill_ = ListFill{};
  browsing_ = false;
  analysis_.lists.Clear();
  // `items_` works on the lists cleared just before, so it is reset along with them.
  items_.Reset();
  DiscardSources(analysis_.source);
  selection_.clear();
}

void Repair_Recover::SetRecoverDeleted(bool on) {
  // Once a save has been started the choice is fixed, and setting the box to the value already
  // stored does not cause a new run.
  if (saver_ || on == ctx_.session.recoverDeleted) return;
  // Kept in the session because this screen is about to close; the constructor of the next one
  // reads it from there.
  ctx_.session.recoverDeleted = on;
  // The run in progress ends here; a new screen runs the analysis again.
  analysis_.flags.stopAnalysis = 1;
  while (analysis_.gate.Held()) analysis_.gate.Release();
  Release();
  // Tells the caller of exec() to run the analysis again instead of leaving the step.
  done(kRescan);
}

void Repair_Recover::Back() {
  // Cleared even when the answer is No; Save collects the ticked folders afresh each time.
  selection_.clear();
  if (!ctx_.AskYesNo(this, "Do you want to go to Previous Step ?")) return;
  Release();
  Leave();
}

bool Repair_Recover::CompanionProgramSaysNoOutlook() {
  // The companion program tries the mail writer component; exit code 0 means it cannot work.
  const fs::path program = ctx_.appFolder / kestrova::platform::kCompanionProgramName;
  std::error_code ec;
  // The error_code form returns false instead of throwing when the path cannot be examined.
  // Without the companion program there is no verdict, and saving goes on.
  if (!fs::is_regular_file(program, ec)) return false;
  return ctx_.desktop->Run(QString::fromStdString(program.string()), {QString()}) == 0;
}

// Checks the mail writer, the destination and the ticked folders in that order, and starts nothing
// when one of them fails or the user cancels. After that it fills a request, starts the runner and
// returns; the rest happens in RunSavingDialogs and SaveFinished.
void Repair_Recover::Save() {
  // Beside the PST file, the formats Linux mail programs open; they need
  // neither Outlook nor the writer components, and make a folder of their
  // own in the chosen one.
  static constexpr const char* kExportFormats[] = {"", "maildir", "mbox", "eml"};
  const int saveAs = saveAs_->currentIndex();
  // An index of -1, when the box has no choice, counts as the PST file just like 0, so the format
  // table is only read from 1 up.
  const bool pst = saveAs <= 0;
  if (pst && CompanionProgramSaysNoOutlook()) {
    ctx_.Inform(this,
                "Microsoft Outlook not found installed or corrupted. Please install Microsoft Outlook & re-run "
                "Application.",
                QMessageBox::Critical);
    ctx_.desktop->EndProgram(0);
    return;
  }
  if (pst) {
    ctx_.Log("\r\n");
    ctx_.Log("Step3: Saving PST File");
  }
  running_ = false;
  const QString folder = ctx_.prompts->ChooseFolder(this, "Select the Destination Path");
  if (folder.isEmpty()) return;
  std::error_code ec;
  if (!fs::is_directory(folder.toStdString(), ec)) {
    ctx_.Inform(this, "Saving path doesn't exist, select another path for saving ");
    return;
  }
  std::string destination = folder.toStdString();
  if (pst) {
    // "/home/u/out" becomes "/home/u/out/Repair" and "/mnt/" becomes "/mnt/Repair". The folder is
    // known not to be empty here, so `back()` is valid. The other formats get the folder as
    // chosen.
    if (destination.back() != '/') destination += '/';
    destination += "Repair";
    ctx_.Log("Target Path: " + destination);
  }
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
  request.selectedNodes = tree_.CollectSelectedNodes();
  request.log = [&log = ctx_.log](std::string_view text) { log.Write(text); };
  // Cleared before the runner starts, since RunSavingDialogs reads it to learn whether this save
  // is already over.
  saveEnded_ = false;
  // Changing this box would clear the analysis data that the runner is working on.
  deleted_->setEnabled(false);
  // The other formats have their own runner. For a PST file a factory in the context takes
  // precedence over the standard runner.
  saver_ = !pst                  ? MakeExportRunner(kExportFormats[saveAs])
           : ctx_.makeSaveRunner ? ctx_.makeSaveRunner()
                                 : MakeSaveRunner();
  SaveEvents events;
  // The parent of the message is chosen when the queued call runs, not when it is posted: the
  // status dialog if it is open by then, otherwise this screen.
  events.message = [this](const std::string& text) {
    QMetaObject::invokeMethod(this, [this, text] { ctx_.Inform(statusDialog_ ? static_cast<QWidget*>(statusDialog_) : this,
                                                              QString::fromStdString(text)); },
                              Qt::QueuedConnection);
  };
  events.finished = [this](SaveOutcome outcome) {
    QMetaObject::invokeMethod(this, [this, outcome] { SaveFinished(static_cast<int>(outcome)); }, Qt::QueuedConnection);
  };
  // The runner is given `analysis_` itself, so it must stay intact until the runner has been
  // waited for.
  saver_->Start(std::move(request), analysis_, std::move(events));
  // The status dialog opens once this click has been handled.
  QTimer::singleShot(0, this, &Repair_Recover::RunSavingDialogs);
}

void Repair_Recover::RunSavingDialogs() {
  // A short save can be over before this queued call runs; then no status dialog is opened that
  // nobody would close.
  if (!saver_ || saveEnded_) return;
  ListPSTFile dialog(ctx_, *saver_, analysis_.flags.stopSaving, this);
  // Points to a local object, so it is valid only during exec(). Its event loop delivers
  // SaveFinished, which uses this pointer to close or hide the dialog.
  statusDialog_ = &dialog;
  dialog.exec();
  statusDialog_ = nullptr;
}

void Repair_Recover::SaveFinished(int outcome) {
  saveEnded_ = true;
  // The runner has to be finished before its counts are read below.
  saver_->Wait();
  menu().save->setEnabled(false);
  ListPSTFile* status = statusDialog_;
  if (static_cast<SaveOutcome>(outcome) == SaveOutcome::EndedEarly) {
    // Closes through done() because the dialog's own reject() only asks whether to stop.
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
  // Hidden, not closed: its exec() is still running further up the call stack, and the closing
  // dialog is given a pointer to it.
  if (status) status->hide();
  const SaveCounts counts = saver_->Counts();
  // The losses of the save join those of the analysis, so the damage line and the closing dialog
  // tell of both.
  AddSaveCounts(damageSummary_, counts.failed, counts.losses, counts.itemsWithLosses);
  ShowDamage();
  std::function<void()> showList;
  // Stays empty when the file cannot be read, and the closing dialog then hides its list button.
  if (browsing_) showList = [this] { ShowDamageList(); };
  // What came through, in one line, before what could not.
  std::string losses = LossText(damageSummary_);
  // A summary S and a loss text L become "S.", a line break, then L. Without losses the string
  // stays empty, so the summary alone does not open the warning block.
  if (!losses.empty() && !counts.summary.empty()) losses = counts.summary + ".\n" + losses;
  Last_Saving_Dialog done(ctx_, analysis_.flags.stopSaving.load() != 0, status, this, QString::fromStdString(losses),
                          showList, counts.report);
  done.exec();
  // The program has ended; when a test keeps it alive, the status dialog closes too.
  if (statusDialog_) statusDialog_->done(QDialog::Accepted);
}

}  // namespace kestrova::gui
