// The registration program: kestrova-regsvr [/s] [/u] LIBRARY
// Loads a component library and calls its register (or, with /u, unregister)
// entry point, which records its classes in the component registry. /s: say
// nothing. Exit status 0 on success.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  bool silent = false, unregister = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "/s" || a == "-s") silent = true;
    else if (a == "/u" || a == "-u") unregister = true;
    else library = a;
  }
  if (library.empty()) {
    if (!silent) std::fprintf(stderr, "usage: kestrova-regsvr [/s] [/u] LIBRARY\n");
    return 2;
  }
  std::error_code ec;
  const std::string path = std::filesystem::absolute(library, ec).string();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (!silent) std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    return 1;
  }
  using Register = int (*)(const char*, const char*);
  using Unregister = int (*)(const char*);
  int rc = 1;
  if (unregister) {
    if (auto f = reinterpret_cast<Unregister>(::dlsym(handle, "kestrova_unregister_server"))) rc = f("");
  } else if (auto f = reinterpret_cast<Register>(::dlsym(handle, "kestrova_register_server"))) {
    rc = f(path.c_str(), "");
  }
  if (!silent) std::printf("%s %s\n", unregister ? "unregister" : "register", rc == 0 ? "succeeded" : "failed");
  return rc == 0 ? 0 : 1;
}
