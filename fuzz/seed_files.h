// Sound files made with the fixture builder: the fuzzer's seed corpus and
// the starting points of the robustness sweep.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "reader/pst.h"

namespace kestrova::fuzzing {

// A file with index trees several levels deep (a few entries per index
// page), data trees, a nested subnode index, a property context with a
// B-tree index level, a heap over several blocks, a table context whose rows
// live in a subnode and, in 4 KiB-page files, compressed blocks.
Bytes MakeDeepFile(PstFormat format, int cryptMethod = 1);

// Every seed: name and bytes.
std::vector<std::pair<std::string, Bytes>> SeedFiles();

}  // namespace kestrova::fuzzing
