// What the save fuzz targets share: a source file is analyzed, every folder
// the analysis found is saved through the real writer components into a
// target kept in memory, and the strict check reads the target. Any error
// the check finds is a finding, and so is a save that does not complete or
// that loses an item unseen (the items the analysis counted are the items
// written plus those that failed).
//
// The component libraries are the ones of this build (KESTROVA_TARNWICK,
// KESTROVA_PSTSESSION), registered in a registry of the process's own. With
// KESTROVA_SAVE_TARGETS=DIR in the environment each target is also written
// to DIR, for the independent readers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova::fuzzing {

// Saves the source these bytes make and checks the target; a finding ends
// the process (abort), as a fuzz target's failure does.
void SaveAndCheck(const std::uint8_t* data, std::size_t size);

}  // namespace kestrova::fuzzing
