#include "platform/app_paths.h"

namespace kestrova::platform {

std::filesystem::path ApplicationFolder() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) return program.parent_path();
  return std::filesystem::current_path(ec);
}

}  // namespace kestrova::platform
