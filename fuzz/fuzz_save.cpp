// Fuzz target: the input bytes become a source file; the analysis reads it,
// the save run writes every folder it found through the real writer
// components into a target kept in memory, and the strict check reads the
// target (see save_check.h for what counts as a finding): whatever the
// reader delivers from a damaged source, the writer must make a valid PST of
// it and account for every item.
#include <cstddef>
#include <cstdint>

#include "save_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrova::fuzzing::SaveAndCheck(data, size);
  return 0;
}
