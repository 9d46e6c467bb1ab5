// A folder of one's own in the temporary folder ($TMPDIR, else /tmp): made
// under a unique name that starts with the given prefix, readable by its
// owner alone, and removed with everything in it when the object goes (or
// at Remove). Two programs, or two runs of one, never share one.
//
// A process killed outright leaves its folder behind. A folder made with
// its owner recorded (WithOwner) holds a file naming the process that made
// it, so that a later run can tell it from the folder of a run still going
// and remove it (RemoveAbandoned).
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrova::platform {

class TempFolder {
 public:
  TempFolder() = default;  // none
  // The folder "<prefix>XXXXXX"; path() stays empty when it cannot be made,
  // and error() says why.
  explicit TempFolder(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
      const char* named = ::getenv("TMPDIR");
      where_ = named && *named ? named : "/tmp";
      error_ = ec;
      return;
    }
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = std::move(pattern);  // mode 0700
    else error_ = std::error_code(errno, std::generic_category());
    where_ = base;
  }
  ~TempFolder() { Remove(); }
  TempFolder(TempFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), where_(std::move(other.where_)), error_(other.error_) {}
  TempFolder& operator=(TempFolder&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::exchange(other.path_, {});
      where_ = std::move(other.where_);
      error_ = other.error_;
    }
    return *this;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder made with a file that names this process as its owner (see
  // RemoveAbandoned); empty, with error() set, when either cannot be made.
  static TempFolder WithOwner(std::string_view prefix);
  // Removes this user's folders "<prefix>*" in the temporary folder whose
  // owner process has ended (its id unused, or used by a process started
  // later), and those without an owner file that are older than an hour
  // (made before owners were recorded). Folders of runs still going stay.
  // Returns how many were removed.
  static int RemoveAbandoned(std::string_view prefix);

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Why the folder could not be made, and where it was to be made.
  std::error_code error() const { return error_; }
  const std::filesystem::path& where() const { return where_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  void Remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path where_;
  std::error_code error_;
};

}  // namespace kestrova::platform
