/*
 * Decides whether a path can serve as a recovery source and, if not, gives the reason as a text
 * and an outcome code. ExamineSource first asks the platform what would stop an open, and has
 * IsPstOrOst judge the contents only when nothing does.
 */
#include "job/source_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/open_problem.h"
#include "reader/pst.h"

namespace kestrova {

bool IsPstOrOst(const std::string& path) {
  PstSource source;
  if (OpenSource(source, path) != 0) return false;
  char signature[4] = {};
  if (::pread(source.fd, signature, sizeof signature, 0) == 4 && std::memcmp(signature, "!BDN", 4) == 0) return true;
  // Reached only when the first four bytes are not the signature, so a damaged header costs a scan
  // while a sound one costs a single short read.
  DeepScan(source, DeepScanOptions{DeepScanMode::Force, false});
  const DeepScanReport& s = source.scan;
  std::uint64_t pages = 0;
  for (std::uint64_t n : s.pagesIntact) pages += n;
  // A recognised format alone does not count; one intact block or page has to back it.
  return s.format != PstFormat::Unknown && (s.blocksIntact > 0 || pages > 0);
}

std::optional<SourceFailure> ExamineSource(const std::string& path) {
  using platform::OpenProblem;
  const platform::OpenDiagnosis d = platform::DiagnoseOpen(path);
  switch (d.problem) {
    case OpenProblem::kNone: break;
    case OpenProblem::kInUse: return SourceFailure{"Selected Source File in use.", "source-in-use"};
    case OpenProblem::kFolder: return SourceFailure{std::strerror(EISDIR), "cannot-open-source"};
    case OpenProblem::kNotAFile: return SourceFailure{"not a regular file", "cannot-open-source"};
    case OpenProblem::kNoSuchFile:
    case OpenProblem::kNoPermission:
    case OpenProblem::kOther: return SourceFailure{std::strerror(d.error), "cannot-open-source"};
  }
  if (!IsPstOrOst(path)) return SourceFailure{kNotPstOrOst, "not-a-pst-file"};
  return std::nullopt;
}

}  // namespace kestrova
