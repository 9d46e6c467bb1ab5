// The application folder (the folder of the running program) and where the
// program's other files lie: the component libraries, the registration
// program and the companion program; the desktop program's pages, help and
// pictures. In a build tree they lie in the application folder beside the
// `kestrova` program; once installed, in folders of their own found from the
// application folder (`bin/../lib/kestrova`, `bin/../share/kestrova`), so an
// installed tree works from any prefix and never reaches into the build tree.
#pragma once

#include <filesystem>

namespace kestrova::platform {

inline constexpr const char* kMailWriterLibraryName = "libTarnwick.so";
inline constexpr const char* kPstSessionLibraryName = "libKestrovaPstSession.so";
// The export's formats, loaded by the command line when it exports.
inline constexpr const char* kFormatsLibraryName = "libKestrovaFormats.so";
inline constexpr const char* kRegistrationProgramName = "kestrova-regsvr";
inline constexpr const char* kCompanionProgramName = "kestrova-companion";

// The folder holding the running program's executable, or the current
// folder when the executable cannot be found.
std::filesystem::path ApplicationFolder();

// The folder of the component libraries, the registration program and the
// companion program: the application folder when the mail writer library lies
// there, else the installed component folder relative to it.
std::filesystem::path ComponentFolder();

// The folder of the pages, the help and the pictures: "kestrova-data" in the
// application folder when it is there, else the installed data folder
// relative to it.
std::filesystem::path DataFolder();

}  // namespace kestrova::platform
