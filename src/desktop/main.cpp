// kestrova-gui [FILE]: the desktop program; FILE, a PST or OST file, is
// opened at once (as when it is chosen on the first screen and Repair pressed).
#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

#include "desktop/app_context.h"
#include "desktop/velmora_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(kestrova::gui::kAppTitle);
  QApplication::setApplicationVersion(kestrova::gui::kVersion);
  QApplication::setDesktopFileName("org.kestrova.Kestrova");
  QCommandLineParser options;
  options.setApplicationDescription("Gets mail back out of damaged Outlook PST and OST files.");
  options.addHelpOption();
  options.addVersionOption();
  options.addPositionalArgument("FILE", "A PST or OST file to open at once.", "[FILE]");
  options.process(app);
  const QStringList files = options.positionalArguments();
  if (files.size() > 1) {
    std::fprintf(stderr, "kestrova-gui: one FILE at most\n");
    return 2;
  }
  return kestrova::gui::CVelmoraApp().Run(files.isEmpty() ? QString() : files.front());
}
