/*
 * Lets the user pick a folder, walks it for matching files and opens the recovery screen on the
 * chosen row. Browse fills in the folder and FindNow runs the finder synchronously; the finder
 * reports back through FinderEvent, which adds a row for a file found and drains the event queue
 * so the window stays alive. Handlers can therefore run in the middle of a search, and searching_
 * tells them so. The chosen file travels to the next screen in ctx_.session.
 */
#include "desktop/search/search_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "desktop/recovery/repair_recover.h"
#include "desktop/app_context.h"
#include "desktop/wizard/log_commands.h"

namespace kestrova::gui {

namespace fs = std::filesystem;

Settings::Settings(AppContext& ctx, QWidget* parent)
    : WizardScreen(ctx, "Step5.png", "Search for PST files",
                   "Pick a folder; every file below it whose name contains .pst is listed. Select one and press Repair.",
                   parent) {
  setObjectName("Settings");
  auto* group = new QGroupBox("Searching Information");
  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(14, 18, 14, 14);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  directory_ = new QLineEdit;
  directory_->setReadOnly(true);
  browse_ = new QPushButton("Bro&wse");
  find_ = new QPushButton("Fi&nd Now");
  subfolders_ = new QCheckBox;
  subfolders_->setChecked(true);
  auto* subLabel = new QLabel("Search in subdirectories");
  subLabel->setBuddy(subfolders_);
  grid->addWidget(new QLabel("Searching Directory"), 0, 0);
  grid->addWidget(directory_, 0, 1);
  grid->addWidget(browse_, 0, 2);
  grid->addWidget(find_, 0, 3);
  auto* subRow = new QHBoxLayout;
  subRow->setSpacing(6);
  subRow->addWidget(subfolders_);
  subRow->addWidget(subLabel);
  subRow->addStretch(1);
  grid->addLayout(subRow, 1, 1);
  grid->setColumnStretch(1, 1);
  body()->addWidget(group);

  list_ = new QTableWidget(0, 6);
  list_->setObjectName("ResultList");
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->verticalHeader()->hide();
  list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 8);
  list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list_->horizontalHeader()->setSectionsClickable(false);
  list_->horizontalHeader()->setStretchLastSection(false);
  list_->setWordWrap(false);
  const char* headers[] = {"Name", "In Folder", "Size", "Modified", "", ""};
  // A width of 0 marks a column to hide: the last two stay without header text or items. Column 1
  // is set to stretch and column 3 to 160 further down, so their widths here do not last.
  const int widths[] = {150, 300, 100, 120, 0, 0};
  for (int c = 0; c < 6; ++c) {
    list_->setHorizontalHeaderItem(c, new QTableWidgetItem(headers[c]));
    list_->setColumnWidth(c, widths[c]);
    list_->setColumnHidden(c, widths[c] == 0);
  }
  list_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  list_->setColumnWidth(3, 160);
  body()->addWidget(list_, 1);

  status_ = new QLabel(QString::fromStdString(SearchStatusText(0, nullptr)));
  back_ = new QPushButton("&Back");
  repair_ = new QPushButton("&Repair");
  QFont strong = repair_->font();
  strong.setBold(true);
  repair_->setFont(strong);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(status_, 1);
  bottom->addWidget(back_);
  bottom->addWidget(repair_);
  body()->addLayout(bottom);
  for (QPushButton* b : {browse_, find_, back_, repair_}) {
    b->setAutoDefault(false);
    b->setMinimumWidth(96);
  }

  ResetFocusIndex();
  finder_.Bind([](CFileFinder&, CFileFinder::Event e, void* user) { static_cast<Settings*>(user)->FinderEvent(e); },
               this);
  repair_->setEnabled(false);
  menu().selectFile->setEnabled(false);
  menu().save->setEnabled(false);
  // Route 1 marks a file chosen by search; the save run then keeps to the request's own
  // destination.
  ctx_.session.choice.route = 1;

  connect(browse_, &QPushButton::clicked, this, &Settings::Browse);
  connect(menu().selectDirectory, &QAction::triggered, this, &Settings::Browse);
  connect(find_, &QPushButton::clicked, this, &Settings::FindNow);
  connect(repair_, &QPushButton::clicked, this, &Settings::Repair);
  connect(back_, &QPushButton::clicked, this, &Settings::Back);
  connect(list_, &QTableWidget::cellClicked, this, &Settings::RowClicked);
  // A double-click opens the row's file, as Repair does.
  connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int row) {
    // Rows can be double-clicked while the walk is still running; opening the recovery screen then
    // would nest it inside Find().
    if (searching_) return;
    list_->setCurrentCell(row, 0);
    RowClicked();
    Repair();
  });
  resize(980, 620);
}

void Settings::Browse() {
  ResetFocusIndex();
  const QString folder = ctx_.prompts->ChooseFolder(this, "Select Directory for Searching PST Files");
  // A cancelled choice comes back empty and leaves the old folder in place.
  if (folder.isEmpty()) return;
  directory_->setText(folder);
  ctx_.session.destinationFolder = folder.toStdString();
  ctx_.Log("Select Path for Searching Files\r\n");
  ctx_.Log(folder.toStdString());
}

// Serves both Find Now and Stop. Find() blocks here while FinderEvent drains the queue, so a click
// on Stop re-enters this method inside the first call: the inner call asks the finder to stop and
// returns, and the outer one goes on after Find() to restore the buttons.
void Settings::FindNow() {
  back_->setEnabled(false);
  browse_->setEnabled(false);
  repair_->setEnabled(false);
  menu().selectDirectory->setEnabled(false);
  if (searching_) {
    finder_.Stop();
    return;
  }
  const std::string folder = directory_->text().toStdString();
  std::error_code ec;
  // The error_code overload makes a path that cannot be checked count as missing instead of
  // throwing.
  if (folder.empty() || !fs::exists(folder, ec)) {
    ctx_.prompts->Message(this, QMessageBox::Question, kAppTitle,
                          "Not a valid Directory, Please select another directory? ", QMessageBox::Ok);
    browse_->setEnabled(true);
    menu().selectDirectory->setEnabled(true);
    back_->setEnabled(true);
    return;
  }
  ctx_.Log("\r\n");
  ctx_.Log("Click the Search button for the Searching *.PST file");
  ctx_.Log(folder);
  list_->setRowCount(0);
  status_->setText(QString::fromStdString(SearchStatusText(0, nullptr)));
  searching_ = true;
  find_->setText("S&top");
  // Old results go together with the old rows, so row n and finder entry n stay the same file.
  finder_.ClearResults();
  finder_.Find({folder, kSourceSearchPattern, subfolders_->isChecked()});
  find_->setText("Fi&nd Now");
  searching_ = false;
  const int count = finder_.Count();
  status_->setText(QString::fromStdString(SearchStatusText(count, nullptr)));
  // A stopped walk ends here too, and one result is enough to enable Repair.
  if (count != 0) {
    repair_->show();
    repair_->setEnabled(true);
  }
  back_->show();
  back_->setEnabled(true);
  browse_->setEnabled(true);
  menu().selectDirectory->setEnabled(true);
}

void Settings::FinderEvent(CFileFinder::Event event) {
  // The newest result is the last one: on the third find Count() is 3 and Entry(2) is added.
  if (event == CFileFinder::kEntryFound) AppendRow(finder_.Entry(finder_.Count() - 1));
  if (event == CFileFinder::kEntryFound || event == CFileFinder::kFolderStarted)
    status_->setText(QString::fromStdString(SearchStatusText(finder_.Count(), &finder_.CurrentFolder())));
  if (onEvent) onEvent();
  // Without this the window would freeze until the walk ended, and Stop could not be clicked.
  QApplication::processEvents();
}

void Settings::AppendRow(const std::string& path) {
  const SearchRow row = SearchRowFor(path);
  const int r = list_->rowCount();
  list_->insertRow(r);
  const std::string* cells[] = {&row.name, &row.inFolder, &row.size, &row.modified};
  for (int c = 0; c < 4; ++c) list_->setItem(r, c, new QTableWidgetItem(QString::fromStdString(*cells[c])));
}

void Settings::RowClicked() {
  const int row = list_->currentRow();
  // Without a current row the choice is emptied rather than left at an earlier file.
  ctx_.session.choice.alternative =
      row >= 0 && list_->item(row, 1) ? list_->item(row, 1)->text().toStdString() : std::string();
}

void Settings::Repair() {
  const int row = list_->currentRow();
  if (row < 0 || !list_->item(row, 1)) {
    ctx_.Inform(this, "Please Select the File");
    return;
  }
  const std::string name = list_->item(row, 0)->text().toStdString();
  // The In Folder cell's text is used unchanged as the source path, so what AppendRow puts there
  // decides which file opens.
  const std::string path = list_->item(row, 1)->text().toStdString();
  // Set again here because moving to a row by keyboard does not emit cellClicked.
  ctx_.session.choice.alternative = path;
  ctx_.session.sourceFileName = name;
  // Paths keep their case here: file names are case-sensitive on this platform.
  ctx_.session.choice.primary = path;
  ctx_.Log("\r\n");
  ctx_.Log("Step1:");
  ctx_.Log("Select Source Path: " + path);
  HideWhileNextRuns();
  {
    // exec() blocks until the recovery screen closes; the inner scope destroys it before this
    // screen shows again.
    Repair_Recover screen(ctx_);
    screen.exec();
  }
  show();
}

void Settings::Back() {
  ctx_.Log("Press Back Button for select mode ");
  if (ctx_.AskYesNo(this, "Do you want to go to Previous Step ?")) Leave();
}

// Steps through positions 0 to 7 and wraps, so 7 gives 0. Position 5 is the report, skipped while
// none is available: 4 then gives 6.
int Settings::NextFocusIndex(int index) const {
  int next = index + 1;
  if (next == 5 && !ReportAvailable(ctx_)) ++next;
  return next > 7 ? 0 : next;
}

// Returns true when Enter was dealt with here. Outside positions 5 to 7, a focused push button
// yields false, and anything else, a check box or no focus included, leaves the screen.
bool Settings::EnterAt(int index) {
  switch (index) {
    case 5: ViewReport(ctx_); return true;
    case 6: ShowHelp(ctx_, kHelpTitleSearch); return true;
    case 7: ctx_.ExitQuestion(this); return true;
    default: break;
  }
  // Enter outside a button reaches the screen's default command, Back, without a question.
  if (!qobject_cast<QPushButton*>(QApplication::focusWidget())) {
    Leave();
    return true;
  }
  return false;
}

}  // namespace kestrova::gui
