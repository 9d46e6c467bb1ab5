// A folder of one's own in the temporary folder ($TMPDIR, else /tmp): made
// under a unique name that starts with the given prefix, readable by its
// owner alone, and removed with everything in it when the object goes (or
// at Remove). Two programs, or two runs of one, never share one.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrova::platform {

class TempFolder {
 public:
  TempFolder() = default;  // none
  // The folder "<prefix>XXXXXX"; path() stays empty when it cannot be made.
  explicit TempFolder(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = std::move(pattern);  // mode 0700
  }
  ~TempFolder() { Remove(); }
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  void Remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrova::platform
