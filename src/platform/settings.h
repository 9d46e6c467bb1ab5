// The settings store: an INI file in the user's configuration folder with the
// values "FilePath" (application folder), "LogPath" (activity log folder) and
// "RPTFile" (report file).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kestrova {

class Settings {
 public:
  // $XDG_CONFIG_HOME/kestrova/kestrova.ini, else ~/.config/kestrova/kestrova.ini.
  static std::filesystem::path DefaultFile();

  explicit Settings(std::filesystem::path file = DefaultFile());

  // A missing value reads as empty.
  std::string Get(const std::string& name) const;
  // Stores a value and writes the file; false when the value holds a line
  // break or the file cannot be written.
  bool Set(const std::string& name, const std::string& value);

  const std::filesystem::path& file() const { return file_; }

 private:
  void Load();
  std::filesystem::path file_;
  std::map<std::string, std::string> values_;
};

// Per-user folder for the files the program writes when the application
// folder is not writable: $XDG_DATA_HOME/kestrova, else ~/.local/share/kestrova.
std::filesystem::path UserDataFolder();

}  // namespace kestrova
