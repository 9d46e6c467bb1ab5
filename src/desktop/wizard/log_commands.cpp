/*
 * Carries out the log and report commands of the menus and holds the dialog that moves the log.
 * The log's place comes from ctx.log and the report's from the RPTFile setting, both read anew at
 * each call. Cchangelog fills its field from the LogPath setting and writes to that setting and to
 * the running log only when Apply accepts the path.
 */
#include "desktop/wizard/log_commands.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "desktop/app_context.h"

namespace kestrova::gui {

namespace fs = std::filesystem;

namespace {
void OpenFile(AppContext& ctx, const fs::path& file) {
  ctx.desktop->Open(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}
}  // namespace

void ViewLog(AppContext& ctx, QWidget* parent) {
  const fs::path file = ctx.log.File();
  std::error_code ec;
  // Errors land in ec and are ignored, so a log whose mode cannot be changed still goes on to be
  // shown.
  if (fs::exists(file, ec)) fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
  if (ctx.desktop->Open(QUrl::fromLocalFile(QString::fromStdString(file.string())))) return;
  // No program for text files: the log in a window of ours.
  QDialog viewer(parent);
  viewer.setObjectName("LogViewer");
  viewer.setWindowTitle(QString("Activity Log - ") + kAppTitle);
  auto* text = new QPlainTextEdit;
  text->setReadOnly(true);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFile log(QString::fromStdString(file.string()));
  // The \r\n line ends become \n for the text view. A file that cannot be opened leaves the view
  // empty but for the placeholder.
  if (log.open(QIODevice::ReadOnly)) text->setPlainText(QString::fromUtf8(log.readAll()).replace("\r\n", "\n"));
  else text->setPlaceholderText("The activity log " + QString::fromStdString(file.string()) + " is empty.");
  text->moveCursor(QTextCursor::End);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &viewer, &QDialog::reject);
  auto* layout = new QVBoxLayout(&viewer);
  layout->addWidget(new QLabel(QString::fromStdString(file.string())));
  layout->addWidget(text, 1);
  layout->addWidget(buttons);
  viewer.resize(760, 520);
  viewer.exec();
}

void ClearLog(AppContext& ctx, QWidget* parent) {
  if (ctx.AskYesNo(parent, "Do you want to clear log file ?")) ctx.log.Clear();
}

// False for an empty setting, a folder or a failed lookup; the ec overload reports trouble without
// throwing.
bool ReportAvailable(const AppContext& ctx) {
  const std::string report = ctx.settings.Get("RPTFile");
  std::error_code ec;
  return !report.empty() && fs::is_regular_file(report, ec);
}

// Stops only at an empty setting; whether the file is there is ReportAvailable's question.
void ViewReport(AppContext& ctx) {
  const std::string report = ctx.settings.Get("RPTFile");
  if (!report.empty()) OpenFile(ctx, report);
}

Cchangelog::Cchangelog(AppContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {
  setWindowTitle("Change Log Path");
  auto* group = new QGroupBox("Activity log folder");
  path_ = new QLineEdit;
  path_->setMinimumWidth(360);
  auto* browse = new QPushButton("Browse...");
  auto* row = new QHBoxLayout(group);
  row->addWidget(path_, 1);
  row->addWidget(browse);
  auto* buttons = new QDialogButtonBox;
  auto* apply = buttons->addButton("Apply", QDialogButtonBox::AcceptRole);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  apply->setDefault(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);

  // The log folder setting when it names something that exists, else the application folder.
  const std::string logPath = ctx_.settings.Get("LogPath");
  std::error_code ec;
  const std::string shown = !logPath.empty() && fs::exists(logPath, ec) ? logPath : ctx_.appFolder.string();
  path_->setText(QString::fromStdString(shown));

  connect(browse, &QPushButton::clicked, this, &Cchangelog::Browse);
  // Apply hangs on the button, not on the box's accepted signal, and calls accept() itself, so a
  // refused path leaves the dialog open.
  connect(apply, &QPushButton::clicked, this, &Cchangelog::Apply);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Starts from the folder now in the field; an empty answer leaves it alone, and nothing is stored
// before Apply.
void Cchangelog::Browse() {
  const QString folder = ctx_.prompts->ChooseFolder(this, "Select Folder:", path_->text());
  if (!folder.isEmpty()) path_->setText(folder);
}

void Cchangelog::Apply() {
  const std::string text = path_->text().toStdString();
  std::error_code ec;
  if (text.empty() || !fs::exists(text, ec)) {
    ctx_.Inform(this, "Path Does't exists", QMessageBox::Critical);
    return;
  }
  // The setting keeps the folder and SetFolder moves the running log, so the two stay in step.
  ctx_.settings.Set("LogPath", text);
  ctx_.log.SetFolder(text);
  accept();
}

}  // namespace kestrova::gui
