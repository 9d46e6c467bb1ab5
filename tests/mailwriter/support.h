// Shared helpers of the component tests: a scratch folder that is also the
// user's configuration folder (so the component registry is a scratch file),
// late-bound calls with values, and reading a written file back with readpst.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "items/item_record.h"
#include "platform/component.h"
#include "platform/temp_folder.h"

namespace kestrova::testing {

namespace fs = std::filesystem;
using platform::Object;
using platform::Variant;

// A scratch folder, removed with the object. XDG_CONFIG_HOME points into it
// while it lives (its old value comes back after), so ComponentRegistry()
// is a registry of this test alone.
class ScratchConfig {
 public:
  ScratchConfig();
  ~ScratchConfig();
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  const fs::path& path() const { return dir_.path(); }
  // Registers both component libraries with kestrova-regsvr.
  void RegisterComponents() const;

 private:
  platform::TempFolder dir_;
  std::optional<std::string> oldConfig_;
};

// Calls a member with these values passed by reference; the values as the
// callee left them are not needed by the tests.
Variant Call(const Object& object, std::int32_t dispatchId, std::vector<Variant> values = {});
Object CallObject(const Object& object, std::int32_t dispatchId, std::vector<Variant> values = {});

void WriteFile(const fs::path& path, const std::string& content);
std::string ReadFile(const fs::path& path);

// Runs a shell command; its exit status, its output in `output`.
int RunCommand(const std::string& command, std::string* output = nullptr);

// The files readpst makes of a PST (one file per item, -S), by their path
// below the output folder; readpst's exit status must be 0.
std::map<std::string, std::string> ReadpstFiles(const fs::path& pst, const fs::path& outputFolder);

// Every message of a finished file read back with the project's reader,
// with the display name of its folder, in node order.
struct ReadBackItem {
  std::string folder;
  std::unique_ptr<ItemRecord> record;
  const MailPart& mail() const { return *record->mail; }
  std::string subject() const { return record->mail && record->mail->subject ? record->mail->subject->text : ""; }
};
std::vector<ReadBackItem> ReadItems(const fs::path& pst);
// The folders of a finished file as "parent/child" paths below the root.
std::vector<std::string> ReadFolderPaths(const fs::path& pst);
// A FILETIME value as stored, or 0 when absent.
std::uint64_t FileTimeOf(const Blob& value);
// FILETIME of a UTC date and time.
std::uint64_t FileTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// True when pffexport exports the whole file without an error.
bool PffexportReads(const fs::path& pst, const fs::path& outputFolder);

}  // namespace kestrova::testing
