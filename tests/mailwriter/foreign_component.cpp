// A component library as another build would have made it: it serves every
// ProgID and answers with a build id of its own.
#include "platform/component.h"

namespace {

class Anything : public kestrova::platform::DispatchObject {
 public:
  kestrova::platform::Variant Invoke(std::int32_t, std::vector<kestrova::platform::Variant*>) override { return {}; }
  std::int32_t IdOfName(std::string_view) override { return 1; }
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const char* kestrova_build_id() { return "0.0.0-elsewhere"; }
__attribute__((visibility("default"))) kestrova::platform::DispatchObject* kestrova_create_object(const char*) {
  return new Anything();
}
__attribute__((visibility("default"))) void kestrova_destroy_object(kestrova::platform::DispatchObject* o) { delete o; }
}
