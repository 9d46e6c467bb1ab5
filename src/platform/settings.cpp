#include "platform/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace kestrova {

namespace {

namespace fs = std::filesystem;

// Why `folder` cannot hold the program's files (made when missing): the
// system's text, empty when it can.
std::string FolderProblem(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  if (!fs::is_directory(folder, ec)) return std::strerror(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

// The private folder in the temporary folder where the program keeps its
// files when the home has no room for them: made for this user alone, and
// refused when someone else made it (or put a link there).
fs::path TemporaryHome() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return {};
  const fs::path folder = base / ("kestrova-" + std::to_string(::getuid()));
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
  return folder;
}

struct Choice {
  fs::path folder;      // the program's own folder below the first usable base
  std::string problem;  // "PATH: cause" when none was usable
};

// The program's folder below $VARIABLE (when absolute), else below
// $HOME/FALLBACK, else below the private temporary folder: the first that
// can be written.
Choice ProgramFolder(const char* variable, const char* fallback, const char* temporary) {
  std::vector<fs::path> bases;
  const char* value = std::getenv(variable);
  if (value && *value == '/') bases.push_back(value);
  const char* home = std::getenv("HOME");
  if (home && *home == '/') bases.push_back(fs::path(home) / fallback);
  Choice choice;
  auto usable = [&](const fs::path& base) {
    const fs::path folder = base / "kestrova";
    const std::string problem = FolderProblem(folder);
    if (problem.empty()) return true;
    if (choice.problem.empty()) choice = {folder, folder.string() + ": " + problem};
    return false;
  };
  for (const fs::path& base : bases)
    if (usable(base)) return {base / "kestrova", {}};
  // Made only when the home has no room: nothing is left in the temporary folder otherwise.
  if (const fs::path tmp = TemporaryHome(); !tmp.empty() && usable(tmp / temporary)) return {tmp / temporary / "kestrova", {}};
  if (choice.folder.empty()) choice = {fs::path("/tmp") / "kestrova", "$HOME: no home and no temporary folder to keep the files in"};
  return choice;
}

constexpr const char* kSection = "[Kestrova]";

}  // namespace

std::filesystem::path ConfigFolder() { return ProgramFolder("XDG_CONFIG_HOME", ".config", "config").folder; }

std::string ConfigFolderProblem() { return ProgramFolder("XDG_CONFIG_HOME", ".config", "config").problem; }

std::filesystem::path Settings::DefaultFile() { return ConfigFolder() / "kestrova.ini"; }

std::filesystem::path UserDataFolder() { return ProgramFolder("XDG_DATA_HOME", ".local/share", "data").folder; }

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
