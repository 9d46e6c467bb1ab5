// What every screen of the desktop program shares: the settings, the activity
// log, the application and picture folders, the source chosen so far, and the
// three ways the program reaches the user's desktop (message boxes and
// choosers, opening files and links, ending the process). Tests replace the
// last three so that nothing blocks and nothing ends the test process.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "analysis/analysis_run.h"
#include "platform/activity_log.h"
#include "platform/settings.h"
#include "platform/temp_folder.h"

class QWidget;

namespace kestrova::gui {

inline constexpr const char* kAppTitle = "Kestrova for Microsoft Outlook";
// One version, the build's, everywhere it is shown.
inline constexpr const char* kVersion = KESTROVA_VERSION;
inline constexpr const char* kVersionText = "Version " KESTROVA_VERSION;

class SaveRunner;

// Message boxes and choosers.
class UserPrompts {
 public:
  virtual ~UserPrompts() = default;
  virtual QMessageBox::StandardButton Message(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                              const QString& text, QMessageBox::StandardButtons buttons);
  // Empty when cancelled.
  virtual QString ChooseFile(QWidget* parent, const QString& caption, const QString& filter);
  virtual QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start = {});
  // A file to save to (`suggested`: folder and name to start from); the user
  // has agreed to replace it when it exists.
  virtual QString ChooseSaveFile(QWidget* parent, const QString& caption, const QString& suggested);
};

// Opening files and links with the desktop's handlers, starting the companion
// program, ending the process.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool Open(const QUrl& url);
  // Starts a program and waits for it; -1 when it could not be started.
  virtual int Run(const QString& program, const QStringList& arguments);
  // Ends the process at once with `code`; only the program's private
  // temporary folders are removed first. Test doubles record it.
  virtual void EndProgram(int code);
};

// The source chosen on the first screen and the search screen, and the
// destination picked there.
struct SessionState {
  SourceChoice choice;
  std::string sourceFileName;
  std::string destinationFolder;  // chosen with the search screen's Browse
  bool promptShowing = false;     // an exit question is up
  bool recoverDeleted = false;    // the recovery screen's "Recover deleted items" box
  std::string saveFolder;         // where attachments were saved last
};

struct AppContext {
  AppContext(std::filesystem::path settingsFile, std::filesystem::path dataFolder);

  kestrova::Settings settings;
  ActivityLog log;
  // "FilePath": pages, help and the companion program. When it is not
  // writable, the pages are copied to the per-user folder and read there.
  std::filesystem::path appFolder;
  std::filesystem::path pageFolder;
  std::filesystem::path helpFolder;
  std::filesystem::path pictureFolder;
  SessionState session;

  UserPrompts* prompts = nullptr;
  Desktop* desktop = nullptr;
  // Makes the save run for the Save button.
  std::function<std::unique_ptr<SaveRunner>()> makeSaveRunner;
  platform::TempFolder openedCopies;

  bool Log(std::string_view text) const { return log.Write(text); }
  // Caption: the application title.
  void Inform(QWidget* parent, const QString& text, QMessageBox::Icon icon = QMessageBox::Information) const;
  bool AskYesNo(QWidget* parent, const QString& text) const;
  QString Picture(const char* name) const;
  // A folder of the program's own, readable by the user alone, for the
  // copies of attachments opened with other programs; removed when the
  // program ends. Empty when it cannot be made.
  const std::filesystem::path& OpenedCopiesFolder();
  // The exit question of every screen; true when the user said Yes (the
  // program has then been ended).
  bool ExitQuestion(QWidget* parent);
};

// The folder beside the program that holds its pages, help and pictures.
std::filesystem::path InstalledDataFolder();

}  // namespace kestrova::gui
