// A synthetic Unicode file for the benchmarks, written by our PST writer so
// that independent readers can read it too: N mails (subject, sender,
// delivery time, a 400-character plain body) spread over 100 folders under
// the top of the folder hierarchy; every tenth mail has a 20 KB attachment.
#pragma once

#include <cstdint>
#include <string>

#include "pstwriter/store.h"

namespace kestrova::bench {

// Mail number `m` of a synthetic file: subject, sender, delivery time and a
// 400-character body, not yet saved.
pstwriter::Item SyntheticMail(pstwriter::Folder& folder, std::uint32_t m);

// Writes the file into `dir` and returns its path; the mails go round
// `folders` folders (100 unless told).
std::string BuildMessageFile(std::uint32_t messages, const std::string& dir, int folders = 100);

}  // namespace kestrova::bench
