// Entry points of libKestrovaFormats.so, which the command line loads when
// it exports (export/formats_loader.cpp): the formats of render.h and
// icalendar.h behind two C names. What they throw is handed back, not thrown
// across them.
#include <exception>

#include "export/icalendar.h"
#include "export/render.h"
#include "platform/component_export.h"

extern "C" {

KESTROVA_COMPONENT_EXPORT void kestrova_render_item(const kestrova::pstwriter::ItemContent* item,
                                                    kestrova::exporting::RenderedItem* out,
                                                    std::exception_ptr* failure) noexcept {
  try {
    *out = kestrova::exporting::RenderItem(*item);
  } catch (...) {
    *failure = std::current_exception();
  }
}

KESTROVA_COMPONENT_EXPORT void kestrova_calendar_object(const std::map<std::string, std::string>* timezones,
                                                        const std::string* components, const char* method,
                                                        std::string* out, std::exception_ptr* failure) noexcept {
  try {
    *out = kestrova::exporting::CalendarObject(*timezones, *components, method);
  } catch (...) {
    *failure = std::current_exception();
  }
}

}  // extern "C"

KESTROVA_COMPONENT_BUILD_ID
