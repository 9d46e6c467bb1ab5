/*
 * Turns a ProgID into a live object from a shared library, and keeps the ini file that maps
 * ProgIDs to libraries. Without a given registry, CreateObject tries the registry named by the
 * environment, then the program's own libraries, then the default registry. A source that does not
 * know the ProgID yields null and the search goes on; a library that is found but unusable throws
 * ComponentError and ends it. RegisterLibrary leaves the registry to a separate program, which it
 * runs and waits for.
 */
#include "platform/component.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "platform/app_paths.h"
#include "platform/settings.h"

extern char** environ;

namespace kestrova::platform {

namespace {

// A file that cannot be opened gives an empty map, so a first Register starts from nothing. Lines
// split at their first '=', so a path may contain one: "a=b=c" gives key "a" and value "b=c". Of
// duplicate keys the last wins.
std::map<std::string, std::string> ReadIni(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '[' || line[0] == ';' || eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Writes a temporary file beside the target and renames it over, so a reader meets the old
// contents or the new, not half a file. The process id keeps two processes off the same temporary
// file. Only the pairs survive a rewrite; comment lines are dropped.
bool WriteIni(const std::filesystem::path& file, const std::map<std::string, std::string>& values) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path temp = file.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "[Components]\n";
    for (const auto& [k, v] : values) out << k << "=" << v << "\n";
    if (!out) return false;
  }
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

// ProgIDs compare without case, as class names are looked up on the original platform.
std::string Key(std::string_view progId) {
  std::string key(progId);
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

std::mutex gLoadMutex;

using CreateEntry = DispatchObject* (*)(const char*);
using DestroyEntry = void (*)(DispatchObject*);
using BuildIdEntry = const char* (*)();

struct Library {
  CreateEntry create = nullptr;
  DestroyEntry destroy = nullptr;
};

// Loads a component library of this build; `registry` names where the
// library was found, for the message. Libraries stay loaded for the life of
// the process, like in-process servers.
Library Load(const std::filesystem::path& library, const std::string& foundIn) {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  // RTLD_NOW makes an unresolved symbol fail here, as a ComponentError, rather than at some later
  // call.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw ComponentError("cannot load " + library.string() + " (" + foundIn + "): " + ::dlerror());
  Library entries;
  entries.create = reinterpret_cast<CreateEntry>(::dlsym(handle, "kestrova_create_object"));
  entries.destroy = reinterpret_cast<DestroyEntry>(::dlsym(handle, "kestrova_destroy_object"));
  if (!entries.create || !entries.destroy)
    throw ComponentError(library.string() + " (" + foundIn + ") is not a component library");
  // Objects cross the library boundary as C++ types, whose layout must agree on both sides, so a
  // different or absent id is refused before create is called.
  const auto buildId = reinterpret_cast<BuildIdEntry>(::dlsym(handle, "kestrova_build_id"));
  const char* id = buildId ? buildId() : nullptr;
  if (!id || std::string_view(id) != ProgramBuildId())
    throw ComponentError(library.string() + " (" + foundIn + ") belongs to another build of Kestrova (" +
                         (id ? "build " + std::string(id) : "no build id") + ", this program is build " +
                         ProgramBuildId() + "); remove that registration or register this program's own library with " +
                         kRegistrationProgramName);
  return entries;
}

Object Create(const Library& library, std::string_view progId) {
  // The copy supplies the terminating null a string_view may lack. The object is paired with its
  // own library's destroy, so the code that made it also frees it.
  DispatchObject* object = library.create(std::string(progId).c_str());
  return object ? Object(object, library.destroy) : nullptr;
}

// The program's own component libraries that are there.
std::vector<std::filesystem::path> OwnLibraries() {
  const std::filesystem::path folder = ComponentFolder();
  std::vector<std::filesystem::path> libraries;
  for (const char* name : {kMailWriterLibraryName, kPstSessionLibraryName}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / name, ec)) libraries.push_back(folder / name);
  }
  return libraries;
}

// Null means only that the registry has no entry; a registered library that does not make the
// object throws.
Object CreateFrom(std::string_view progId, const ComponentRegistry& registry) {
  const auto library = registry.Lookup(progId);
  if (!library) return nullptr;
  Object object = Create(Load(*library, "registered in " + registry.file().string()), progId);
  if (!object) throw ComponentError("cannot create " + std::string(progId) + " from " + library->string());
  return object;
}

}  // namespace

const char* ProgramBuildId() { return KESTROVA_BUILD_ID; }

const std::string& AsString(const Variant& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  throw ComponentError("a text was expected");
}

Object AsObject(const Variant& v) {
  // A null Object is refused too, so callers can dereference the result.
  if (const auto* o = std::get_if<Object>(&v); o && *o) return *o;
  throw ComponentError("an object was expected");
}

std::filesystem::path ComponentRegistry::DefaultFile() { return Settings::DefaultFile().parent_path() / "components.ini"; }

ComponentRegistry::ComponentRegistry(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::filesystem::path> ComponentRegistry::Lookup(std::string_view progId) const {
  // The file is read anew each time, so an entry another process has just registered is found.
  auto values = ReadIni(file_);
  auto it = values.find(Key(progId));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return std::filesystem::path(it->second);
}

bool ComponentRegistry::Register(std::string_view progId, const std::filesystem::path& library) {
  // A '=' in the ProgID would end the key early, and a line break in either text would start
  // another entry.
  if (progId.empty() || progId.find_first_of("=\r\n[") != std::string_view::npos ||
      library.string().find_first_of("\r\n") != std::string::npos)
    return false;
  auto values = ReadIni(file_);
  values[Key(progId)] = library.string();
  return WriteIni(file_, values);
}

// Removing a ProgID that is not there still rewrites the file and succeeds.
bool ComponentRegistry::Unregister(std::string_view progId) {
  auto values = ReadIni(file_);
  values.erase(Key(progId));
  return WriteIni(file_, values);
}

Object CreateObject(std::string_view progId, const ComponentRegistry& registry) {
  if (Object object = CreateFrom(progId, registry)) return object;
  throw ComponentError("class not registered: " + std::string(progId));
}

Object CreateObject(std::string_view progId) {
  // An empty variable counts as unset.
  if (const char* file = std::getenv(kComponentRegistryOverride); file && *file)
    if (Object object = CreateFrom(progId, ComponentRegistry(file))) return object;
  // The program's own libraries come before anything a registry says.
  for (const auto& library : OwnLibraries())
    if (Object object = Create(Load(library, "this program's own"), progId)) return object;
  return CreateObject(progId, ComponentRegistry());
}

void LoadComponentsAhead() {
  // Failures are ignored here; Load opens the library again and reports them.
  for (const auto& library : OwnLibraries()) ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
}

bool RegisterLibrary(const std::filesystem::path& library, const std::filesystem::path& registrationProgram) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(library, ec)) return false;
  const std::string program = registrationProgram.string();
  const std::string path = library.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("/s"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, which is then resumed so that the child is reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;  // its exit code is not examined
}

}  // namespace kestrova::platform
