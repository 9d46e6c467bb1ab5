/*
 * Repeats the steps of opening a source file and reports the first that fails, then turns that
 * finding into a message. DiagnoseOpen holds the descriptor and its shared lock only while it
 * looks, so the answer describes that moment alone.
 */
#include "platform/open_problem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova::platform {

namespace {

OpenDiagnosis FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return {OpenProblem::kNoSuchFile, error};
    case EISDIR: return {OpenProblem::kFolder, error};
    case EACCES:
    case EPERM: return {OpenProblem::kNoPermission, error};
    case EWOULDBLOCK: return {OpenProblem::kInUse, error};
    default: return {OpenProblem::kOther, error};
  }
}

}  // namespace

OpenDiagnosis DiagnoseOpen(const std::string& path) {
  if (path.empty()) return {OpenProblem::kNoSuchFile, ENOENT};
  // Without O_NONBLOCK, opening a pipe that has no writer would wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FromErrno(errno);
  OpenDiagnosis result;
  struct stat st {};
  // A read-only open of a folder succeeds, so the type has to be tested here, before the lock is
  // tried. Each errno is stored before close can change it.
  if (::fstat(fd, &st) != 0) result = FromErrno(errno);
  else if (S_ISDIR(st.st_mode)) result = {OpenProblem::kFolder, EISDIR};
  else if (!S_ISREG(st.st_mode)) result = {OpenProblem::kNotAFile, 0};
  else if (::flock(fd, LOCK_SH | LOCK_NB) != 0) result = FromErrno(errno);
  ::close(fd);  // also lets go of the lock
  return result;
}

std::string OpenProblemMessage(const OpenDiagnosis& diagnosis) {
  switch (diagnosis.problem) {
    case OpenProblem::kNoSuchFile: return "Selected Source File does not exist.";
    case OpenProblem::kFolder: return "Selected Source File is a folder.";
    case OpenProblem::kNotAFile: return "Selected Source File is not a regular file.";
    case OpenProblem::kNoPermission: return "Selected Source File cannot be read: permission denied.";
    case OpenProblem::kOther:
      return std::string("Selected Source File cannot be opened: ") + std::strerror(diagnosis.error) + ".";
    // kNone shares the in-use text, since this message is shown after an open has already failed.
    case OpenProblem::kNone:
    case OpenProblem::kInUse: break;
  }
  return "Selected Source File in use.";
}

}  // namespace kestrova::platform
