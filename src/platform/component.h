// Components loaded at run time: the program's own component libraries, a
// registry (ProgID -> shared library) in the user's configuration folder,
// creation by ProgID, and late-bound calls by dispatch id. A failed call
// arrives at the caller as a ComponentError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::platform {

class DispatchObject;
using Object = std::shared_ptr<DispatchObject>;

// A value crossing a dispatch call: nothing, a UTF-8 string, an integer, a
// flag, a number, or an object.
using Variant = std::variant<std::monostate, std::string, std::int16_t, std::int32_t, bool, double, Object>;

// Result codes a failed call carries, as a dispatch interface reports them.
namespace hresult {
inline constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005);  // E_FAIL: the call failed
// STG_E_WRITEFAULT: a file the callee writes cannot be written (no space, an
// I/O error, no permission); that file takes nothing more.
inline constexpr std::int32_t kWriteFault = static_cast<std::int32_t>(0x8003001D);
}  // namespace hresult

class ComponentError : public std::runtime_error {
 public:
  explicit ComponentError(const std::string& message, std::int32_t code = hresult::kFail)
      : std::runtime_error(message), code_(code) {}
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

// An object reached late-bound. Arguments are passed by reference, as a
// dispatch interface passes them: a callee may change them.
class DispatchObject {
 public:
  virtual ~DispatchObject() = default;
  // Calls the member with this dispatch id; throws ComponentError.
  virtual Variant Invoke(std::int32_t dispatchId, std::vector<Variant*> arguments) = 0;
  // The dispatch id of a member named late-bound ("Folders", "Subject" ...);
  // throws ComponentError for an unknown name.
  virtual std::int32_t IdOfName(std::string_view name) = 0;
  // Convenience: call by name.
  Variant InvokeByName(std::string_view name, std::vector<Variant*> arguments) {
    return Invoke(IdOfName(name), std::move(arguments));
  }
};

// Text and object of a variant, or a ComponentError.
const std::string& AsString(const Variant& v);
Object AsObject(const Variant& v);

// The component registry: an INI file "components.ini" in the user's
// configuration folder, one "ProgID=library path" line per class.
class ComponentRegistry {
 public:
  static std::filesystem::path DefaultFile();
  explicit ComponentRegistry(std::filesystem::path file = DefaultFile());
  std::optional<std::filesystem::path> Lookup(std::string_view progId) const;
  bool Register(std::string_view progId, const std::filesystem::path& library);
  bool Unregister(std::string_view progId);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The id of the build this code belongs to; a component library answers
// with the id of its own build (kestrova_build_id) and is loaded only when
// the two are the same.
const char* ProgramBuildId();

// Names a registry file that is asked before the program's own components:
// the one explicit way to use a component of another build location.
inline constexpr const char* kComponentRegistryOverride = "KESTROVA_COMPONENT_REGISTRY";

// Creates an object by ProgID. In this order: the registry that
// KESTROVA_COMPONENT_REGISTRY names, when set; the program's own component
// libraries (platform::ComponentFolder()); the user's registry. Throws
// ComponentError when no library serves the class or a library cannot be
// loaded or belongs to another build (the message names the library, the
// registry and what to do).
Object CreateObject(std::string_view progId);
// Creates an object from the library this registry names, and only there.
Object CreateObject(std::string_view progId, const ComponentRegistry& registry);

// Loads the program's own component libraries (those CreateObject looks at
// after the registry KESTROVA_COMPONENT_REGISTRY names) ahead of their first
// use, with the libraries they need: a thread of its own may, while other
// work goes on. They stay loaded, as CreateObject leaves them; what cannot be
// loaded is left for CreateObject to report.
void LoadComponentsAhead();

// Registers a component library silently with our registration program
// (`kestrova-regsvr /s LIBRARY`) and waits for it; false when the library
// file does not exist or the program could not be run.
bool RegisterLibrary(const std::filesystem::path& library, const std::filesystem::path& registrationProgram);

}  // namespace kestrova::platform

// Entry points every component library exports.
extern "C" {
// Adds the library's classes to the registry at `registryFile` (an empty
// text: the default registry); 0 on success.
int kestrova_register_server(const char* libraryPath, const char* registryFile);
int kestrova_unregister_server(const char* registryFile);
// The id of the build that made the library (see ProgramBuildId).
const char* kestrova_build_id();
// A new object of the class with this ProgID, or null.
kestrova::platform::DispatchObject* kestrova_create_object(const char* progId);
void kestrova_destroy_object(kestrova::platform::DispatchObject* object);
}
