// kestrova-companion: tells the desktop program whether saving can work.
//
// It creates the mail writer component ("tarnwick.Class1") and has it create
// a store in a private temporary folder, which is removed again. When the
// component is not in the component registry, it is registered once from
// the application folder with the registration program, as the writer
// set-up does.
//
// Exit status: 0 when the component cannot be created or cannot create a
// store ("not installed"); 1 when it works. The desktop program runs it
// before saving and stops with its message on status 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mailwriter/class1.h"
#include "platform/app_paths.h"
#include "platform/component.h"
#include "platform/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kestrova::platform::ComponentError;
using kestrova::platform::Object;
using kestrova::platform::Variant;

constexpr int kNotInstalled = 0;
constexpr int kInstalled = 1;

Object CreateWriter() {
  try {
    return kestrova::platform::CreateObject(kestrova::mailwriter::kClass1ProgId);
  } catch (const ComponentError&) {
    const fs::path folder = kestrova::platform::ComponentFolder();
    kestrova::platform::RegisterLibrary(folder / kestrova::platform::kMailWriterLibraryName,
                                        folder / kestrova::platform::kRegistrationProgramName);
    return kestrova::platform::CreateObject(kestrova::mailwriter::kClass1ProgId);
  }
}

bool WriterWorks() {
  const kestrova::platform::TempFolder folder("kestrova-companion-");
  if (folder.empty()) return false;
  Object writer = CreateWriter();
  namespace id = kestrova::mailwriter::dispid;
  writer->Invoke(id::kOutlookStart, {});
  Variant path = (folder.path() / "probe.pst").string();
  Variant name = "Kestrova companion probe " + std::to_string(::getpid());
  writer->Invoke(id::kCreatePST, {&path, &name});
  Variant folderPath = "\\\\" + std::get<std::string>(name) + "\\Inbox";
  writer->Invoke(id::kFolderCreate, {&folderPath});
  writer->Invoke(id::kOutlookRelease, {});
  return fs::file_size(std::get<std::string>(path)) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quiet = argc > 1 && std::string(argv[1]) == "-q";
  try {
    if (WriterWorks()) return kInstalled;
    if (!quiet) std::fprintf(stderr, "kestrova-companion: the mail writer made no store\n");
  } catch (const std::exception& e) {
    if (!quiet) std::fprintf(stderr, "kestrova-companion: %s\n", e.what());
  }
  return kNotInstalled;
}
