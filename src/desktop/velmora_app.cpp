/*
 * Starts the desktop program and hands control to the step-1 screen. Run takes the per-user lock,
 * builds the context with its prompts, desktop and save-runner hooks, tests the companion library,
 * and only then calls RunScreens, which blocks until the first screen closes.
 */
#include "desktop/velmora_app.h"

#include <QApplication>
#include <QLibrary>
#include <QMessageBox>

#include "desktop/app_context.h"
#include "desktop/wizard/disk_selection.h"
#include "desktop/save_hooks.h"
#include "desktop/single_instance.h"
#include "platform/app_paths.h"

namespace kestrova::gui {

bool CVelmoraApp::CompanionLibraryPresent(const QString& folder) {
  QLibrary library(folder + "/" + kCompanionLibrary);
  return library.load();
}

void CVelmoraApp::RunScreens(AppContext& ctx, const QString& file) {
  // The step-1 screen hides while the recovery screen is up: the program
  // ends when that screen closes, not when its last window is hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  DiskSelection screen(ctx);
  if (!file.isEmpty()) screen.OpenAtStart(file);
  screen.exec();
}

int CVelmoraApp::Run(const QString& file) {
  // Kept as a local for the whole of Run, so the lock lasts until RunScreens has returned.
  InstanceLock lock;
  if (!lock.Held()) {
    QMessageBox box(QMessageBox::Information, kAlreadyRunningCaption, kAlreadyRunningText, QMessageBox::Ok);
    box.exec();
    return 0;
  }
  // Declared before ctx, which is given pointers to both, so they outlive it.
  UserPrompts prompts;
  Desktop desktop;
  AppContext ctx(kestrova::Settings::DefaultFile(), InstalledDataFolder());
  ctx.prompts = &prompts;
  ctx.desktop = &desktop;
  ctx.makeSaveRunner = [] { return MakeSaveRunner(); };
  QApplication::setWindowIcon(QIcon(ctx.Picture("Kestrova.png")));
  if (!CompanionLibraryPresent(QString::fromStdString(kestrova::platform::ComponentFolder().string()))) {
    ctx.Inform(nullptr, kCompanionMissingText, QMessageBox::Critical);
    return 1;
  }
  RunScreens(ctx, file);
  return 0;
}

}  // namespace kestrova::gui
