// The bundled sample: a small, realistic store written by our own writer,
// and a damaged copy of it, both made the same way on every run.
#pragma once

#include <filesystem>

namespace kestrova::pstwriter::sample {

// File names inside the samples folder.
inline constexpr const char* kSoundName = "kestrova-writer-sample.pst";
inline constexpr const char* kDamagedName = "kestrova-writer-sample-damaged.pst";

// Writes the sound sample into `dir`; throws PstWriteError on failure.
void WriteSoundSample(const std::filesystem::path& dir);
// Writes the damaged copy of `dir`'s sound sample beside it: a range of index
// pages and a range of data blocks zeroed, chosen from the file's own layout.
void WriteDamagedSample(const std::filesystem::path& dir);

}  // namespace kestrova::pstwriter::sample
