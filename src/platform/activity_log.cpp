/*
 * Appends entries to a log file and empties it once it has outgrown its limit. LogFolder picks the
 * folder from the settings, and WriteLogEntry joins that choice to a write. A mutex orders the
 * threads of this process, while Write also locks the file against writers in other processes.
 */
#include "platform/activity_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

namespace kestrova {

namespace {

std::mutex gLogMutex;

bool IsWritableFolder(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec) && ::access(p.c_str(), W_OK) == 0;
}

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A write may take only part of the data, so the loop goes on with the rest.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::filesystem::path LogFolder(const Settings& settings) {
  std::error_code ec;
  const std::filesystem::path logPath = settings.Get("LogPath");
  if (!logPath.empty() && std::filesystem::is_directory(logPath, ec)) return logPath;
  const std::filesystem::path appPath = settings.Get("FilePath");
  if (IsWritableFolder(appPath)) return appPath;
  const std::filesystem::path user = UserDataFolder();
  std::filesystem::create_directories(user, ec);
  return user;
}

bool ActivityLog::Write(std::string_view text) const {
  std::lock_guard<std::mutex> lock(gLogMutex);
  const std::filesystem::path file = File();
  struct stat st {};
  // Gives the owner's write permission back first, since opening a read-only file for writing
  // would fail.
  if (::stat(file.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) ::chmod(file.c_str(), st.st_mode | S_IWUSR);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  // The size is read again under the lock, as another process may have changed the file since.
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogSizeLimit) {
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return false;
    }
  }
  std::string entry = "\r\n";
  entry.append(text);
  const bool ok = WriteAll(fd, entry.data(), entry.size());
  ::close(fd);
  return ok;
}

bool ActivityLog::Clear() const {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::error_code ec;
  std::filesystem::remove(File(), ec);
  // Judged by the file being gone, so a log that never existed counts as cleared.
  return !std::filesystem::exists(File(), ec);
}

bool WriteLogEntry(std::string_view text) {
  Settings settings;
  return ActivityLog(LogFolder(settings)).Write(text);
}

}  // namespace kestrova
