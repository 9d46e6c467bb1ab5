// Why a source cannot be read, said the same way by every command: the
// cause of a failed open, or a file that holds no PST or OST file at all.
#pragma once

#include <optional>
#include <string>

namespace kestrova {

// Whether a file holds a PST or OST file, however damaged: its header has
// the signature, or the deep scan recognises something in it (an intact
// index page or block). False too when it cannot be read.
bool IsPstOrOst(const std::string& path);

struct SourceFailure {
  std::string cause;    // "No such file or directory", "not a PST or OST file", ...
  const char* outcome;  // "source-in-use", "cannot-open-source" or "not-a-pst-file"
};

inline constexpr const char* kNotPstOrOst = "not a PST or OST file";

// Why `path` cannot be read as a source; none when it can.
std::optional<SourceFailure> ExamineSource(const std::string& path);

}  // namespace kestrova
