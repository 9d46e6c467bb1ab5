// Writes the bundled sample and its damaged copy into a folder (by default
// samples/ of the source tree): make_bundled_sample [DIR]
#include <cstdio>
#include <filesystem>

#include "bundled_sample.h"
#include "pstwriter/error.h"

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : KESTROVA_SAMPLES_DIR;
  try {
    std::filesystem::create_directories(dir);
    kestrova::pstwriter::sample::WriteSoundSample(dir);
    kestrova::pstwriter::sample::WriteDamagedSample(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_bundled_sample: %s\n", e.what());
    return 1;
  }
  std::printf("wrote %s and %s in %s\n", kestrova::pstwriter::sample::kSoundName,
              kestrova::pstwriter::sample::kDamagedName, dir.string().c_str());
  return 0;
}
