// The formats of render.h and icalendar.h for a program that loads them from
// libKestrovaFormats.so in its component folder when it first needs them:
// the command line, which starts without GMime and libical (and the
// libraries they need) since only an export uses them.
#include <dlfcn.h>

#include <exception>
#include <string_view>

#include "export/exporter.h"
#include "export/icalendar.h"
#include "export/render.h"
#include "platform/app_paths.h"
#include "platform/component.h"

namespace kestrova::exporting {

namespace {

using RenderEntry = void (*)(const pstwriter::ItemContent*, RenderedItem*, std::exception_ptr*) noexcept;
using CalendarObjectEntry = void (*)(const std::map<std::string, std::string>*, const std::string*, const char*,
                                     std::string*, std::exception_ptr*) noexcept;
using BuildIdEntry = const char* (*)();

struct Formats {
  RenderEntry render = nullptr;
  CalendarObjectEntry calendarObject = nullptr;
  std::string problem;  // why they cannot be loaded
};

const Formats& Loaded() {
  static const Formats formats = [] {
    Formats f;
    const std::string library = (platform::ComponentFolder() / platform::kFormatsLibraryName).string();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      f.problem = std::string("cannot load the export's formats: ") + ::dlerror();
      return f;
    }
    const auto buildId = reinterpret_cast<BuildIdEntry>(::dlsym(handle, "kestrova_build_id"));
    if (!buildId || std::string_view(buildId()) != platform::ProgramBuildId()) {
      f.problem = library + " belongs to another build of Kestrova";
      return f;
    }
    f.render = reinterpret_cast<RenderEntry>(::dlsym(handle, "kestrova_render_item"));
    f.calendarObject = reinterpret_cast<CalendarObjectEntry>(::dlsym(handle, "kestrova_calendar_object"));
    if (!f.render || !f.calendarObject) f.problem = library + " holds no export formats";
    return f;
  }();
  return formats;
}

const Formats& Ready() {
  const Formats& f = Loaded();
  if (!f.problem.empty()) throw ExportError(f.problem);
  return f;
}

}  // namespace

std::string LoadFormats() { return Loaded().problem; }

RenderedItem RenderItem(const pstwriter::ItemContent& item) {
  RenderedItem out;
  std::exception_ptr failure;
  Ready().render(&item, &out, &failure);
  if (failure) std::rethrow_exception(failure);
  return out;
}

std::string CalendarObject(const std::map<std::string, std::string>& timezones, const std::string& components,
                           const char* method) {
  std::string out;
  std::exception_ptr failure;
  Ready().calendarObject(&timezones, &components, method, &out, &failure);
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace kestrova::exporting
