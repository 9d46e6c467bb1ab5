// Why a source file cannot be opened for reading with the shared lock the
// reader takes, and the message both front ends show for it.
#pragma once

#include <string>

namespace kestrova::platform {

enum class OpenProblem {
  kNone,          // it opens now
  kNoSuchFile,    // the path, or a folder on it, does not exist
  kFolder,        // the path names a folder
  kNotAFile,      // a device, a pipe, a socket
  kNoPermission,  // no read permission on the file or a folder on its path
  kInUse,         // another program holds a lock on it
  kOther,         // any other error of the system (see `error`)
};

struct OpenDiagnosis {
  OpenProblem problem = OpenProblem::kNone;
  int error = 0;  // the errno behind kOther
};

// Tries what the reader's open does (a read-only open, a regular file, a
// shared advisory lock taken without waiting) and says which step fails.
// The lock, when it is had, is let go at once. Meant for after an open has
// failed: a file that opens now was most likely locked a moment ago, so
// kNone is the caller's to read as kInUse (OpenProblemMessage does).
OpenDiagnosis DiagnoseOpen(const std::string& path);

// The message shown when opening the source failed: "Selected Source File in
// use." only when another program holds the file (or it opens now), else the
// cause.
std::string OpenProblemMessage(const OpenDiagnosis& diagnosis);

}  // namespace kestrova::platform
