// Where the writers of a save are found: the component libraries and the
// registration program in the application folder (platform/app_paths.h).
#pragma once

#include <filesystem>

#include "saving/save_engine.h"

namespace kestrova {

// Options for the saving engine with the libraries of the application folder.
EngineOptions DefaultEngineOptions();

}  // namespace kestrova
