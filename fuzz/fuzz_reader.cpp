// Fuzz target: the input bytes become a file in memory, and the reader reads
// all of it.
// Built with libFuzzer under clang (KESTROVA_FUZZ), else with the replay
// main in replay_main.cpp.
#include <cstdint>
#include <cstdlib>

#include "fuzz/read_everything.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  using namespace kestrova::fuzzing;
  // Read as the runs read (the deep scan when the load shows damage), then
  // with the deep scan forced, so that every input goes through it.
  for (const DeepScanMode mode : {DeepScanMode::Auto, DeepScanMode::Force}) {
    ReadLimits limits;
    limits.scan.mode = mode;
    const ReadSummary summary = ReadEverythingInMemory(data, size, limits);
    if (!summary.opened) std::abort();  // the file was just written: it must open
    // The node walk must meet every node of the tree exactly once, at a depth
    // of zero or more.
    if (summary.walkOverrun || summary.nodesVisited != summary.nodes || summary.minDepth < 0) std::abort();
  }
  return 0;
}
