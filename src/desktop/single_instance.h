// One running desktop program per user: an exclusive lock on a file in the
// user's runtime folder, held for the life of the process and dropped by the
// system when the process ends, however it ends.
#pragma once

#include <filesystem>

namespace kestrova {

inline constexpr const char* kAlreadyRunningText = "Kestrova for OST to PST is already running";
inline constexpr const char* kAlreadyRunningCaption = "Kestrova for OST - PST";

class InstanceLock {
 public:
  // $XDG_RUNTIME_DIR/kestrova-gui.lock, else the per-user data folder.
  static std::filesystem::path DefaultFile();

  explicit InstanceLock(const std::filesystem::path& file = DefaultFile());
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False when another holder has the lock.
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kestrova
