// The activity log: "Activity Log.txt", each entry a line break followed by
// its text, restarted once the file passes 5,242,880 bytes.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/settings.h"

namespace kestrova {

inline constexpr const char* kLogFileName = "Activity Log.txt";
inline constexpr std::uintmax_t kLogSizeLimit = 5242880;

// The log folder: "LogPath" when it names an existing folder, else "FilePath"
// when that is an existing, writable folder, else the per-user data folder.
std::filesystem::path LogFolder(const Settings& settings);

class ActivityLog {
 public:
  explicit ActivityLog(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path File() const { return folder_ / kLogFileName; }
  const std::filesystem::path& folder() const { return folder_; }
  void SetFolder(std::filesystem::path folder) { folder_ = std::move(folder); }

  // Appends one entry. A read-only log is made writable first; calls from
  // several threads and processes are serialised. False when the entry could
  // not be written.
  bool Write(std::string_view text) const;
  // Deletes the log; true when no log is left.
  bool Clear() const;

 private:
  std::filesystem::path folder_;
};

// The log of the settings in the user's configuration folder.
bool WriteLogEntry(std::string_view text);

}  // namespace kestrova
