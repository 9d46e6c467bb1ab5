/*
 * Supplies the real message boxes, choosers and process calls behind UserPrompts and Desktop, and
 * sets up the AppContext that the screens share. The constructor settles the folders once; prompts
 * and desktop start as null and must be set before Inform, AskYesNo or ExitQuestion is called.
 * OpenedCopiesFolder enters its temporary folder in a process-wide list, which EndProgram works
 * through because it leaves without running destructors.
 */
#include "desktop/app_context.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QProcess>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "desktop/save_hooks.h"
#include "platform/app_paths.h"

namespace kestrova::gui {

namespace fs = std::filesystem;

QMessageBox::StandardButton UserPrompts::Message(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                                 const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, caption, text, buttons, parent);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString UserPrompts::ChooseFile(QWidget* parent, const QString& caption, const QString& filter) {
  // ReadOnly keeps Qt's own chooser from renaming or deleting files while one is being picked.
  return QFileDialog::getOpenFileName(parent, caption, QString(), filter, nullptr, QFileDialog::ReadOnly);
}

QString UserPrompts::ChooseFolder(QWidget* parent, const QString& caption, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, caption, start);
}

QString UserPrompts::ChooseSaveFile(QWidget* parent, const QString& caption, const QString& suggested) {
  return QFileDialog::getSaveFileName(parent, caption, suggested);
}

namespace {
// The private folders the process removes when it ends.
std::vector<fs::path>& FoldersToRemoveAtEnd() {
  static std::vector<fs::path> folders;
  return folders;
}
}  // namespace

bool Desktop::Open(const QUrl& url) { return QDesktopServices::openUrl(url); }

int Desktop::Run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted()) return -1;
  // -1 waits without a time limit, where the default would give up after 30 seconds. The calling
  // thread is blocked meanwhile.
  process.waitForFinished(-1);
  // A crash also gives -1, so callers cannot tell it from a failed start.
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void Desktop::EndProgram(int code) {
  for (const fs::path& folder : FoldersToRemoveAtEnd()) {
    std::error_code ec;
    // With an error code nothing is thrown, so a folder that cannot be removed does not keep the
    // others from being tried.
    fs::remove_all(folder, ec);
  }
  // _exit skips the usual flushing of C streams, so buffered output would be lost without this.
  std::fflush(nullptr);
  ::_exit(code);
}

namespace {

bool Writable(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0;
}

// Copies the shipped pages to the per-user folder (once; the mail page is
// rewritten there on every mail click).
fs::path WritablePageFolder(const fs::path& shipped) {
  if (Writable(shipped)) return shipped;
  const fs::path user = UserDataFolder() / "pages";
  std::error_code ec;
  fs::create_directories(user, ec);
  for (const char* page : {"progress.html", "completed.html", "abort.html", "Preview.html", "~MO.html", "pages.css"}) {
    // Pages already there are kept, so a page rewritten in the user folder survives the next
    // start. A failed copy is passed over and the folder is returned all the same.
    if (!fs::exists(user / page, ec)) fs::copy_file(shipped / page, user / page, ec);
  }
  return user;
}

}  // namespace

fs::path InstalledDataFolder() {
  return kestrova::platform::DataFolder();
}

// The log is built from settings, so settings must stay declared before it. "FilePath" counts only
// when it names an existing folder. Pages and help then fall back to dataFolder separately: a
// FilePath with a help folder but no progress.html gives its own help and the pages of dataFolder.
// Pictures come from dataFolder in either case.
AppContext::AppContext(fs::path settingsFile, fs::path dataFolder)
    : settings(std::move(settingsFile)), log(LogFolder(settings)) {
  std::error_code ec;
  const std::string filePath = settings.Get("FilePath");
  appFolder = !filePath.empty() && fs::is_directory(filePath, ec) ? fs::path(filePath) : dataFolder;
  pageFolder = WritablePageFolder(fs::exists(appFolder / "progress.html", ec) ? appFolder : dataFolder);
  helpFolder = (fs::is_directory(appFolder / "help", ec) ? appFolder : dataFolder) / "help";
  pictureFolder = dataFolder / "pictures";
}

void AppContext::Inform(QWidget* parent, const QString& text, QMessageBox::Icon icon) const {
  prompts->Message(parent, icon, kAppTitle, text, QMessageBox::Ok);
}

bool AppContext::AskYesNo(QWidget* parent, const QString& text) const {
  return prompts->Message(parent, QMessageBox::Question, kAppTitle, text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

QString AppContext::Picture(const char* name) const {
  return QString::fromStdString((pictureFolder / name).string());
}

// The folder is made on the first call and reused afterwards. After a failure openedCopies stays
// empty, so the next call tries again, and only a folder that was made is listed for removal.
const fs::path& AppContext::OpenedCopiesFolder() {
  if (openedCopies.empty()) {
    openedCopies = platform::TempFolder("kestrova-open-");
    if (!openedCopies.empty()) FoldersToRemoveAtEnd().push_back(openedCopies.path());
  }
  return openedCopies.path();
}

bool AppContext::ExitQuestion(QWidget* parent) {
  // The message box runs its own event loop, so a second request to exit can arrive while it is
  // up. That one is answered false without another box.
  if (session.promptShowing) return false;
  session.promptShowing = true;
  const bool yes = AskYesNo(nullptr, "Do you want to exit ?");
  session.promptShowing = false;
  // The real EndProgram does not come back; true reaches the caller only when a replacement
  // returns.
  if (yes) desktop->EndProgram(0);
  return yes;
}

}  // namespace kestrova::gui
