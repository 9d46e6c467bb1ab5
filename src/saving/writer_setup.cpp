/*
 * Joins the application folder with three file names to give the saving engine its paths, without
 * checking here that the files exist.
 */
#include "saving/writer_setup.h"

#include "platform/app_paths.h"

namespace kestrova {

EngineOptions DefaultEngineOptions() {
  const std::filesystem::path folder = platform::ComponentFolder();
  EngineOptions o;
  o.componentLibrary = folder / platform::kMailWriterLibraryName;
  o.sessionLibrary = folder / platform::kPstSessionLibraryName;
  o.registrationProgram = folder / platform::kRegistrationProgramName;
  return o;
}

}  // namespace kestrova
