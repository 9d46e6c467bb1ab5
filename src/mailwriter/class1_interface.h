// The dispatch interface `_Class1` of the mail writer component, as its
// callers bind to it: the ProgID and the dispatch ids of its methods.
#pragma once

#include <cstdint>

namespace kestrova::mailwriter {

inline constexpr const char* kClass1ProgId = "tarnwick.Class1";

// CreatePST's failure when a file (or a link, even to nothing) holds the
// path already, or its working name PATH.part: HRESULT_FROM_WIN32
// (ERROR_FILE_EXISTS). Nothing was created; another path may be tried.
inline constexpr std::int32_t kFileExists = static_cast<std::int32_t>(0x80070050);

// Dispatch ids of `_Class1`, in the interface's order.
namespace dispid {
inline constexpr std::int32_t kOutlookStart = 0x60030000;
inline constexpr std::int32_t kCreatePST = 0x60030001;
inline constexpr std::int32_t kFolderCreate = 0x60030002;
inline constexpr std::int32_t kMailSave = 0x60030003;
inline constexpr std::int32_t kCalendarSave = 0x60030004;
inline constexpr std::int32_t kAdd_journal = 0x60030005;
inline constexpr std::int32_t kAdd_notes = 0x60030006;
inline constexpr std::int32_t kAdd_task = 0x60030007;
inline constexpr std::int32_t kOutlookRelease = 0x60030008;
}  // namespace dispid

}  // namespace kestrova::mailwriter
