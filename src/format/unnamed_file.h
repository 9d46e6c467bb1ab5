// A file with no name, for what a run keeps on the disk only while it runs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace kestrova::format {

// A file in `folder` that is gone once closed: a nameless one, or on a file
// system without them a name removed at once (`prefix` then starts it). -1,
// with errno, when none can be made.
inline int OpenUnnamedFile(const std::string& folder, const char* prefix) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = folder + "/" + prefix + "XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace kestrova::format
