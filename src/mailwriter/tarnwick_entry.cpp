// Entry points of the Tarnwick component library: registration of
// "tarnwick.Class1" in the component registry, creation and destruction.
#include "mailwriter/class1.h"
#include "platform/component_export.h"

using kestrova::platform::ComponentRegistry;

extern "C" {

// C linkage keeps these function names unmangled, so they can be looked up in the loaded library
// as plain text.
KESTROVA_COMPONENT_EXPORT int kestrova_register_server(const char* libraryPath, const char* registryFile) {
  return kestrova::platform::RegisterComponentClass(kestrova::mailwriter::kClass1ProgId, libraryPath, registryFile);
}

KESTROVA_COMPONENT_EXPORT int kestrova_unregister_server(const char* registryFile) {
  return kestrova::platform::UnregisterComponentClass(kestrova::mailwriter::kClass1ProgId, registryFile);
}

KESTROVA_COMPONENT_EXPORT kestrova::platform::DispatchObject* kestrova_create_object(const char* progId) {
  return kestrova::platform::CreateComponentObject<kestrova::mailwriter::Class1>(
      progId, kestrova::mailwriter::kClass1ProgId);
}

// Deleting here keeps the release in the library that made the object. The base destructor is
// virtual, so ~Class1 runs and frees a session still held; null is allowed and does nothing.
KESTROVA_COMPONENT_EXPORT void kestrova_destroy_object(kestrova::platform::DispatchObject* object) { delete object; }

}  // extern "C"

KESTROVA_COMPONENT_BUILD_ID
