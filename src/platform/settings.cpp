#include "platform/settings.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace kestrova {

namespace {

std::filesystem::path Home() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::temp_directory_path();
}

std::filesystem::path XdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return std::filesystem::path(value);
  return Home() / fallback;
}

constexpr const char* kSection = "[Kestrova]";

}  // namespace

std::filesystem::path Settings::DefaultFile() { return XdgFolder("XDG_CONFIG_HOME", ".config") / "kestrova" / "kestrova.ini"; }

std::filesystem::path UserDataFolder() { return XdgFolder("XDG_DATA_HOME", ".local/share") / "kestrova"; }

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) { Load(); }

void Settings::Load() {
  values_.clear();
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

std::string Settings::Get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

bool Settings::Set(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of("=\r\n[") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
    return false;
  values_[name] = value;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // Written to a temporary file and renamed, so a crash never leaves half a file.
  const std::filesystem::path temp = file_.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << kSection << "\n";
    for (const auto& [k, v] : values_) out << k << "=" << v << "\n";
    if (!out) return false;
  }
  std::filesystem::rename(temp, file_, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace kestrova
