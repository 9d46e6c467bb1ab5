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
  using namespace kestrova::fuzzing;
  if (!WriteFile(InputPath(), data, size)) std::abort();
  const ReadSummary summary = ReadEverything(InputPath());
  if (!summary.opened) std::abort();  // the file was just written: it must open
  // The node walk must meet every node of the tree exactly once, at a depth
  // of zero or more.
  if (summary.walkOverrun || summary.nodesVisited != summary.nodes || summary.minDepth < 0) std::abort();
  return 0;
}
