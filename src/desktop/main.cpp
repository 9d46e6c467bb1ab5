// kestrova-gui: the desktop program.
#include <QApplication>

#include "desktop/velmora_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kestrova for Microsoft Outlook");
  return kestrova::gui::CVelmoraApp().Run();
}
