// Fuzz target: the input bytes become a file, and the reader reads all of it.
// Built with libFuzzer under clang (KESTROVA_FUZZ), else with the replay
// main in replay_main.cpp.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/read_everything.h"

namespace {

// One file per process, so that parallel fuzzing jobs do not share it.
const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kestrova-fuzz-" + std::to_string(::getpid()) + ".pst";
  }();
  return path;
}

struct RemoveAtExit {
  ~RemoveAtExit() { ::unlink(InputPath().c_str()); }
} gRemoveAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  using namespace kestrova::fuzzing;
  if (!WriteFile(InputPath(), data, size)) std::abort();
  // Read as the runs read (the deep scan when the load shows damage), then
  // with the deep scan forced, so that every input goes through it.
  for (const DeepScanMode mode : {DeepScanMode::Auto, DeepScanMode::Force}) {
    ReadLimits limits;
    limits.scan.mode = mode;
    const ReadSummary summary = ReadEverything(InputPath(), limits);
    if (!summary.opened) std::abort();  // the file was just written: it must open
    // The node walk must meet every node of the tree exactly once, at a depth
    // of zero or more.
    if (summary.walkOverrun || summary.nodesVisited != summary.nodes || summary.minDepth < 0) std::abort();
  }
  return 0;
}
