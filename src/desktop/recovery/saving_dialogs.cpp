/*
 * Shows a save in progress and then its result, in two dialogs. The first polls the runner on a
 * timer and passes a wish to stop through a shared atomic flag; it does not close itself, so its
 * owner must call done(). The second shows what was lost, offers the list, the report and the log,
 * and ends the program when it closes.
 */
#include "desktop/recovery/saving_dialogs.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "desktop/app_context.h"
#include "desktop/save_hooks.h"
#include "desktop/wizard/log_commands.h"
#include "job/recovery_report.h"

namespace kestrova::gui {

namespace {
QLineEdit* ValueField() {
  auto* field = new QLineEdit;
  field->setReadOnly(true);
  field->setMinimumWidth(480);
  // Selectable with the mouse, but the dialog opens with the focus on Stop.
  field->setFocusPolicy(Qt::ClickFocus);
  return field;
}
}  // namespace

// The runner and the stop flag are kept as references, so both have to outlive the dialog.
ListPSTFile::ListPSTFile(AppContext& ctx, SaveRunner& runner, std::atomic<int>& stopSaving, QWidget* parent)
    : QDialog(parent), ctx_(ctx), runner_(runner), stopSaving_(stopSaving) {
  setObjectName("ListPSTFile");
  setWindowTitle(kAppTitle);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* group = new QGroupBox("Saving Status");
  auto* form = new QFormLayout(group);
  form->setContentsMargins(14, 18, 14, 14);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(8);
  destination_ = ValueField();
  folder_ = ValueField();
  count_ = ValueField();
  form->addRow("Destination Path :", destination_);
  form->addRow("Folder Name :", folder_);
  form->addRow("No. of Mails  :", count_);
  progress_ = new QProgressBar;
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  // The bar and the "in progress" label share one place; the bar stays hidden until Refresh
  // receives a folder name.
  progress_->hide();
  inProgress_ = new QLabel("Saving Process in Progress...");
  stop_ = new QPushButton("S&top");
  stop_->setAutoDefault(false);
  stop_->setMinimumWidth(96);
  stop_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(inProgress_, 1);
  bottom->addWidget(progress_, 1);
  bottom->addSpacing(12);
  bottom->addWidget(stop_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);
  layout->addWidget(group);
  layout->addLayout(bottom);

  // Runs the bar from 0 to 100 in 1.5 seconds at an even pace, so it stands at 50 after 750 ms.
  sweep_ = new QVariantAnimation(this);
  sweep_->setStartValue(0);
  sweep_->setEndValue(100);
  sweep_->setDuration(1500);
  connect(sweep_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { progress_->setValue(v.toInt()); });

  timer_ = new QTimer(this);
  // Single-shot: Refresh starts it again as its last step, so the refreshes cannot pile up when
  // one takes long.
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, &ListPSTFile::Refresh);
  // The Stop button takes the same way as Escape and the window's close button, so all three ask
  // the same question.
  connect(stop_, &QPushButton::clicked, this, &ListPSTFile::reject);
  timer_->start(kFirstStatusRefreshMs);
}

// Gives -1 when no refresh is waiting.
int ListPSTFile::timerInterval() const { return timer_->isActive() ? timer_->interval() : -1; }

void ListPSTFile::Refresh() {
  const SaveStatus status = runner_.Status();
  folder_->setText(QString::fromStdString(status.folder));
  count_->setText(QString::fromStdString(status.count));
  destination_->setText(QString::fromStdString(status.target));
  // One way only: a later status without a folder name does not bring the label back.
  if (!status.folder.empty()) {
    progress_->show();
    inProgress_->hide();
  }
  // The bar shows activity, not a fraction: one sweep per refresh.
  sweep_->stop();
  // The sweep is stopped first because start() does nothing on an animation that is still running.
  sweep_->start();
  ++refreshes_;
  timer_->start(kStatusRefreshMs);
}

// Asks whether to stop the save and leaves the dialog open whatever the answer, as QDialog::reject
// is not called. Once the runner has ended there is nothing left to ask.
void ListPSTFile::reject() {
  if (!runner_.Running()) return;
  // The save is held while the question is open, so it does not write on before the answer.
  runner_.Hold();
  const bool yes = ctx_.AskYesNo(this, "Do you want to stop Saving ?");
  stopSaving_ = yes ? 1 : 0;
  if (yes) stop_->setEnabled(false);
  // Released after the flag is set, so the runner goes on with the answer already in place.
  runner_.Release();
}

void ListPSTFile::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open; the question decides only whether the save stops.
  event->ignore();
  reject();
}

// The loss text, the list callback and the report are each optional: an empty one hides the part
// that depends on it.
Last_Saving_Dialog::Last_Saving_Dialog(AppContext& ctx, bool aborted, QWidget* statusDialog, QWidget* parent,
                                       const QString& losses, std::function<void()> showList, std::string report)
    : QDialog(parent), ctx_(ctx), statusDialog_(statusDialog), report_(std::move(report)) {
  setObjectName("Last_Saving_Dialog");
  setWindowTitle(kAppTitle);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* group = new QGroupBox("Open Log Path");
  auto* inner = new QVBoxLayout(group);
  inner->setContentsMargins(14, 18, 14, 14);
  inner->setSpacing(10);
  result_ = new QLabel(aborted ? "Saving aborted" : "Saving Completed Sucessfully");
  QFont strong = result_->font();
  strong.setBold(true);
  strong.setPointSizeF(strong.pointSizeF() * 1.15);
  result_->setFont(strong);
  viewLog_ = new QCheckBox("&View Log File");
  // What could not be saved whole, when anything: said here, not only in the log.
  losses_ = new QLabel(losses);
  losses_->setObjectName("LossText");
  losses_->setWordWrap(true);
  losses_->setStyleSheet("#LossText { background: #fff4ce; color: #5c4400; padding: 6px; }");
  losses_->setVisible(!losses.isEmpty());
  inner->addWidget(result_);
  inner->addWidget(losses_);
  inner->addWidget(viewLog_);
  ok_ = new QPushButton("OK");
  ok_->setDefault(true);
  ok_->setMinimumWidth(96);
  list_ = new QPushButton("&Show the List...");
  list_->setAutoDefault(false);
  // Needs both something to list and a callback to show it.
  list_->setVisible(!losses.isEmpty() && showList != nullptr);
  // The callback is copied into the connection, so it does not depend on the constructor's
  // argument.
  if (showList) connect(list_, &QPushButton::clicked, this, [showList] { showList(); });
  // The report of what came through, for the user's records or a helpdesk.
  saveReport_ = new QPushButton("Save &Report...");
  saveReport_->setAutoDefault(false);
  saveReport_->setVisible(!report_.empty());
  connect(saveReport_, &QPushButton::clicked, this, [this] { SaveReport(); });
  auto* row = new QHBoxLayout;
  row->addWidget(list_);
  row->addWidget(saveReport_);
  row->addStretch(1);
  row->addWidget(ok_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);
  layout->addWidget(group);
  layout->addLayout(row);
  // Wider when there is a loss text, which wraps over several lines.
  setMinimumWidth(losses.isEmpty() ? 400 : 520);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
}

void Last_Saving_Dialog::SaveReport() {
  const QString file = ctx_.prompts->ChooseSaveFile(this, "Save the recovery report", "kestrova-report.json");
  // An empty name means that the user cancelled.
  if (file.isEmpty()) return;
  // With exceptions switched off, text that is not valid JSON gives a discarded value instead of
  // throwing out of this slot. WriteReport answers with an empty string when there is no problem
  // to show.
  const std::string problem =
      WriteReport(file.toStdString(), nlohmann::ordered_json::parse(report_, nullptr, false));
  if (!problem.empty())
    ctx_.prompts->Message(this, QMessageBox::Warning, kAppTitle,
                          "The report could not be saved: " + QString::fromStdString(problem), QMessageBox::Ok);
}

// OK, Escape and the close button all end here, because QDialog sends accept and reject through
// done().
void Last_Saving_Dialog::done(int result) {
  // Viewing the log or ending the program may lead back here; a second call then returns at once,
  // so the program is ended once.
  if (ending_) return;
  ending_ = true;
  // Only OK opens the log; closing the dialog in another way skips it even with the box ticked.
  if (result == QDialog::Accepted && viewLog_->isChecked()) {
    ViewLog(ctx_, this);
    if (statusDialog_) statusDialog_->hide();
  }
  QDialog::done(result);
  // However the dialog is closed, the program ends here.
  ctx_.desktop->EndProgram(0);
}

}  // namespace kestrova::gui
