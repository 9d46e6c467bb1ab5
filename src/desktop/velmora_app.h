// `CVelmoraApp`, the desktop program's start-up: one instance per user, the
// settings and the application folders, the companion library check, then the
// step-1 screen; the program ends when that screen closes.
#pragma once

#include <QString>

namespace kestrova::gui {

struct AppContext;

inline constexpr const char* kCompanionLibrary = "Dornel";
inline constexpr const char* kCompanionMissingText =
    "The companion library Dornel could not be loaded. Please reinstall Kestrova for Microsoft Outlook.";

class CVelmoraApp {
 public:
  // Runs the program; returns the process's exit code. `file`, when given,
  // is opened at once.
  int Run(const QString& file = {});

  // The program from its first screen on, with this context; returns when
  // that screen closes.
  static void RunScreens(AppContext& ctx, const QString& file = {});

  // True when the companion library beside the program can be loaded.
  static bool CompanionLibraryPresent(const QString& folder);
};

}  // namespace kestrova::gui
