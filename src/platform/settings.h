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
  // kestrova.ini in ConfigFolder().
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

// The user's folder of settings and of the component registry:
// $XDG_CONFIG_HOME/kestrova, else ~/.config/kestrova; when neither can be
// written (no home, a read-only one: cron, service accounts), a folder of the
// user's own in the temporary folder ($TMPDIR/kestrova-UID/config/kestrova).
std::filesystem::path ConfigFolder();
// Why no settings folder can be written: "PATH: cause" of the first one
// tried; empty when ConfigFolder() can be written.
std::string ConfigFolderProblem();

// Per-user folder for the files the program writes when the application
// folder is not writable: $XDG_DATA_HOME/kestrova, else
// ~/.local/share/kestrova, else $TMPDIR/kestrova-UID/data/kestrova (as above).
std::filesystem::path UserDataFolder();

}  // namespace kestrova
