#include "platform/temp_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrova::platform {
namespace {

constexpr const char* kOwnerFile = "owner";

// When the process started, in clock ticks since the machine did (field 22
// of /proc/PID/stat); empty when that cannot be read. With the process id
// it names one process: an id is used again only by a process started later.
std::string StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  const auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return field;
  return {};
}

bool OwnerGone(pid_t pid, const std::string& started) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string now = StartTime(pid);
  return !started.empty() && !now.empty() && now != started;
}

}  // namespace

TempFolder TempFolder::WithOwner(std::string_view prefix) {
  TempFolder folder(prefix);
  if (folder.empty()) return folder;
  const pid_t self = ::getpid();
  const std::string record = std::to_string(self) + " " + StartTime(self) + "\n";
  const std::string file = (folder.path_ / kOwnerFile).string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool written = fd >= 0 && ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    folder.Remove();
    folder.error_ = std::error_code(error ? error : EIO, std::generic_category());
  }
  return folder;
}

int TempFolder::RemoveAbandoned(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (dir.filename().string().rfind(prefix, 0) != 0) continue;
    // This user's own folders only, and never through a link.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::ifstream owner(dir / kOwnerFile);
    long pid = 0;
    std::string started;
    bool gone;
    if (owner >> pid) {
      owner >> started;
      gone = OwnerGone(static_cast<pid_t>(pid), started);
    } else {
      // No owner file: a folder of a run before owners were recorded, or one
      // being made this instant (its owner follows at once).
      std::error_code age;
      const auto modified = fs::last_write_time(dir, age);
      gone = !age && now - modified > std::chrono::hours(1);
    }
    if (!gone) continue;
    std::error_code gone_ec;
    fs::remove_all(dir, gone_ec);
    if (!gone_ec) ++removed;
  }
  return removed;
}

}  // namespace kestrova::platform
