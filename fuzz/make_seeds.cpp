// Writes the fuzzer's seed corpus: make_fuzz_seeds OUTDIR
#include <cstdio>
#include <filesystem>

#include "fuzz/read_everything.h"
#include "fuzz/seed_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds OUTDIR\n");
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  // A folder that already exists is accepted, so a rerun replaces seeds of the same name.
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : kestrova::fuzzing::SeedFiles()) {
    const std::string path = (dir / (name + ".pst")).string();
    // The first seed that cannot be written ends the run; those written before it stay.
    if (!kestrova::fuzzing::WriteFile(path, bytes.data(), bytes.size())) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
