// The application folder (the folder of the running program) and the names
// of the files installed there beside the `kestrova` program: the component
// libraries, the registration program and the companion program.
#pragma once

#include <filesystem>

namespace kestrova::platform {

inline constexpr const char* kMailWriterLibraryName = "libTarnwick.so";
inline constexpr const char* kPstSessionLibraryName = "libKestrovaPstSession.so";
inline constexpr const char* kRegistrationProgramName = "kestrova-regsvr";
inline constexpr const char* kCompanionProgramName = "kestrova-companion";

// The folder holding the running program's executable, or the current
// folder when the executable cannot be found.
std::filesystem::path ApplicationFolder();

}  // namespace kestrova::platform
