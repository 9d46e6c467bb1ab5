#include "saving/writer_setup.h"

#include <system_error>

namespace kestrova {

std::filesystem::path ApplicationFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

EngineOptions DefaultEngineOptions() {
  const std::filesystem::path folder = ApplicationFolder();
  EngineOptions o;
  o.componentLibrary = folder / "libTarnwick.so";
  o.sessionLibrary = folder / "libKestrovaPstSession.so";
  o.registrationProgram = folder / "kestrova-regsvr";
  return o;
}

}  // namespace kestrova
