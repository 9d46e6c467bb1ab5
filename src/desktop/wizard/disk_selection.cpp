/*
 * Lets the user name the damaged file and starts its recovery. Typing, browsing and the start-up
 * file all end in the same two session fields, and Repair reads choice.primary from there, not the
 * text field. Search and Repair hide this screen, run the next one to its end and show this one
 * again. The Tab and Enter overrides supply the focus order that the base class's key filter asks
 * for.
 */
#include "desktop/wizard/disk_selection.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>

#include "desktop/recovery/repair_recover.h"
#include "desktop/search/search_screen.h"
#include "desktop/app_context.h"
#include "desktop/wizard/log_commands.h"
#include "platform/open_problem.h"

namespace kestrova::gui {

namespace {

// A path as it was typed or pasted: without the blanks and quotes around it,
// a file: URL as its local path, "~/" as the home folder.
QString CleanPath(QString text) {
  // Each step works on the result of the one before: a quoted "~/a.pst" loses its quotes first and
  // only then has its ~ replaced. The length test keeps a lone quote mark from being taken as a
  // pair.
  text = text.trimmed();
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    text = text.mid(1, text.size() - 2);
  if (text.startsWith("file:", Qt::CaseInsensitive)) text = QUrl(text).toLocalFile();
  if (text == "~" || text.startsWith("~/")) text = QDir::homePath() + text.mid(1);
  return text;
}

}  // namespace

void WriteStartBanner(AppContext& ctx) {
  ctx.Log("*******************************START LOG FILE *******************************");
  ctx.Log(kAppTitle);
  ctx.Log(kVersionText);
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[64];
  // tm_mon counts from 0 and tm_year from 1900, hence the additions. Fields are not padded, so
  // seven minutes and three seconds past nine reads 9:7:3.
  std::snprintf(stamp, sizeof stamp, "%d-%d-%d %d:%d:%d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                t.tm_min, t.tm_sec);
  ctx.Log(stamp);
  ctx.Log("\r\n");
}

DiskSelection::DiskSelection(AppContext& ctx, QWidget* parent)
    : WizardScreen(ctx, "Step1.png", "Step 1: Select the PST file",
                   "Choose the damaged Outlook data file (PST or OST), or search a folder for one.", parent) {
  setObjectName("DiskSelection");
  auto* group = new QGroupBox("Select PST File To Repair");
  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(14, 18, 14, 14);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  auto* label = new QLabel("S&ource file:");
  path_ = new QLineEdit;
  path_->setMinimumWidth(420);
  path_->setPlaceholderText("Type or paste the path of a PST or OST file, or press Browse");
  path_->setClearButtonEnabled(true);
  label->setBuddy(path_);
  browse_ = new QPushButton("&Browse...");
  search_ = new QPushButton("&Search");
  repair_ = new QPushButton("&Repair");
  for (QPushButton* b : {browse_, search_, repair_}) {
    // Enter is dealt with in the base class's key filter, so no button may become the dialog's
    // automatic default.
    b->setAutoDefault(false);
    b->setMinimumWidth(96);
  }
  QFont strong = repair_->font();
  strong.setBold(true);
  repair_->setFont(strong);
  grid->addWidget(label, 0, 0);
  grid->addWidget(path_, 0, 1);
  grid->addWidget(browse_, 0, 2);
  auto* hint = new QLabel("Don't know where the file is? Search a folder and its subfolders for PST files.");
  hint->setWordWrap(true);
  grid->addWidget(hint, 1, 1);
  grid->addWidget(search_, 1, 2);
  grid->setColumnStretch(1, 1);
  body()->addWidget(group);
  body()->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(repair_);
  body()->addLayout(buttons);

  // A path typed or pasted is the source as a chosen one is.
  connect(path_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // textEdited fires for the user's edits and not for setText, so Choose does not run this a
    // second time. The session follows each keystroke while the field keeps the text as typed.
    const QString path = CleanPath(text);
    ctx_.session.choice.primary = path.toStdString();
    ctx_.session.sourceFileName = QFileInfo(path).fileName().toStdString();
  });
  connect(browse_, &QPushButton::clicked, this, &DiskSelection::Browse);
  connect(search_, &QPushButton::clicked, this, &DiskSelection::Search);
  connect(repair_, &QPushButton::clicked, this, &DiskSelection::Repair);
  connect(menu().selectFile, &QAction::triggered, this, &DiskSelection::Browse);
  menu().save->setEnabled(false);
  menu().selectDirectory->setEnabled(false);
  resize(760, 320);

  WriteStartBanner(ctx_);
}

void DiskSelection::Browse() {
  const QString file = ctx_.prompts->ChooseFile(this, "Open", "PST (*.pst *.PST *.ost *.OST)");
  if (file.isEmpty()) return;
  Choose(file);
}

// Sets the field and the session together and logs the choice; a typed path sets the same session
// fields without a log entry. Nothing is checked here: Repair does that.
void DiskSelection::Choose(const QString& file) {
  // Paths keep their case, here and in the log: file names are case-sensitive on this platform.
  path_->setText(file);
  ctx_.session.choice.primary = file.toStdString();
  ctx_.session.sourceFileName = QFileInfo(file).fileName().toStdString();
  ctx_.Log("\r\n");
  ctx_.Log("Step1:");
  ctx_.Log("Select Source Path: " + file.toStdString());
}

void DiskSelection::OpenAtStart(const QString& file) {
  Choose(QFileInfo(CleanPath(file)).absoluteFilePath());
  // A zero timer fires once an event loop runs, so Repair starts inside the exec() that RunScreens
  // calls next, not before it.
  QTimer::singleShot(0, this, &DiskSelection::Repair);
}

void DiskSelection::Search() {
  ctx_.Log("\r\n");
  ctx_.Log("Click The Search Button");
  HideWhileNextRuns();
  Settings screen(ctx_);
  screen.exec();
  show();
}

void DiskSelection::Repair() {
  const QString path = QString::fromStdString(ctx_.session.choice.primary).toUpper();
  if (path.size() < 3 || (!path.endsWith("PST") && !path.endsWith("OST"))) {
    ctx_.Inform(this, "Not a valid PST File");
    return;
  }
  // A file that is not there (a path typed wrong) is said so here; the
  // program goes on. A file another program holds is the analysis's to say.
  const auto problem = platform::DiagnoseOpen(ctx_.session.choice.primary);
  if (problem.problem != platform::OpenProblem::kNone && problem.problem != platform::OpenProblem::kInUse) {
    ctx_.Inform(this, QString::fromStdString(platform::OpenProblemMessage(problem)), QMessageBox::Warning);
    return;
  }
  // Reset once per press of Repair, outside the loop, so a rescan does not reset it again.
  ctx_.session.choice.route = 0;
  HideWhileNextRuns();
  // The recovery screen closes to run again when what to recover changes.
  while (Repair_Recover(ctx_).exec() == Repair_Recover::kRescan) {
  }
  show();
}

// Gives the cycle 1 to 6: the first Tab moves the starting 0 to 1, and 6 goes back to 1.
int DiskSelection::NextFocusIndex(int index) const { return index >= 6 ? 1 : index + 1; }

void DiskSelection::TabPressed() {
  // The index has already moved: 2 shows the second picture, 1 and 4 to 6 the first, and 3 leaves
  // the current one.
  if (focusIndex() == 2) SetStepPicture("Step2.png");
  else if (focusIndex() > 3 || focusIndex() == 1) SetStepPicture("Step1.png");
}

// False hands Enter back to the key filter, which clicks the control if it is a button; true stops
// it there.
bool DiskSelection::EnterAt(int index) {
  switch (index) {
    case 3: return false;
    case 4: ViewReport(ctx_); return true;
    case 5: ShowHelp(ctx_, kHelpTitleContents); return true;
    case 6: ctx_.ExitQuestion(this); return true;
    default: return false;
  }
}

}  // namespace kestrova::gui
