// Helpers for the entry points a component library exports (see the end of
// platform/component.h): registering its class in the component registry,
// creating an object by ProgID, and the visibility mark of the entry points.
// Nothing here throws across the C boundary.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "platform/component.h"

#define KESTROVA_COMPONENT_EXPORT __attribute__((visibility("default")))

// Defines the library's kestrova_build_id entry point; once per library.
#define KESTROVA_COMPONENT_BUILD_ID \
  extern "C" KESTROVA_COMPONENT_EXPORT const char* kestrova_build_id() { return kestrova::platform::ProgramBuildId(); }

namespace kestrova::platform {

// The registry at `registryFile`, or the default registry for a null or empty text.
inline ComponentRegistry RegistryAt(const char* registryFile) {
  return registryFile && *registryFile ? ComponentRegistry(registryFile) : ComponentRegistry();
}

inline bool SameProgId(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// 0 when the class now names the library (made absolute) in the registry.
inline int RegisterComponentClass(std::string_view progId, const char* libraryPath, const char* registryFile) noexcept {
  try {
    if (!libraryPath || !*libraryPath) return 1;
    std::error_code ec;
    const auto library = std::filesystem::absolute(libraryPath, ec);
    if (ec) return 1;
    return RegistryAt(registryFile).Register(progId, library) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

inline int UnregisterComponentClass(std::string_view progId, const char* registryFile) noexcept {
  try {
    return RegistryAt(registryFile).Unregister(progId) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// A new T when `progId` is the class's own ProgID (compared without case), else null.
template <typename T>
DispatchObject* CreateComponentObject(const char* progId, std::string_view ownProgId) noexcept {
  if (!progId || !SameProgId(progId, ownProgId)) return nullptr;
  try {
    return new T();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace kestrova::platform
