/*
 * Derives the component and data folders from the running program's own location. ComponentFolder
 * and DataFolder each look first for a marker beside the program, and fall back to the relative
 * install path only when it is missing.
 */
#include "platform/app_paths.h"

// Set by the build to the install folders, relative to the programs' folder.
#ifndef KESTROVA_COMPONENTS_FROM_PROGRAMS
#define KESTROVA_COMPONENTS_FROM_PROGRAMS "../lib/kestrova"
#endif
#ifndef KESTROVA_DATA_FROM_PROGRAMS
#define KESTROVA_DATA_FROM_PROGRAMS "../share/kestrova"
#endif

namespace kestrova::platform {

namespace fs = std::filesystem;

fs::path ApplicationFolder() {
  std::error_code ec;
  const auto program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) return program.parent_path();
  return fs::current_path(ec);
}

fs::path ComponentFolder() {
  const fs::path folder = ApplicationFolder();
  std::error_code ec;
  if (fs::exists(folder / kMailWriterLibraryName, ec)) return folder;
  // The join is textual: /opt/k/bin with ../lib/kestrova becomes /opt/k/lib/kestrova, whether or
  // not that folder exists.
  return (folder / KESTROVA_COMPONENTS_FROM_PROGRAMS).lexically_normal();
}

fs::path DataFolder() {
  const fs::path folder = ApplicationFolder();
  std::error_code ec;
  if (fs::is_directory(folder / "kestrova-data", ec)) return folder / "kestrova-data";
  return (folder / KESTROVA_DATA_FROM_PROGRAMS).lexically_normal();
}

}  // namespace kestrova::platform
