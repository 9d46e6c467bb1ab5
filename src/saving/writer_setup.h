// Where the writers of a save are found: the component libraries and the
// registration program beside the running program.
#pragma once

#include <filesystem>

#include "saving/save_engine.h"

namespace kestrova {

// The folder of the running program.
std::filesystem::path ApplicationFolder();

// Options for the saving engine with the libraries of the application folder.
EngineOptions DefaultEngineOptions();

}  // namespace kestrova
