// The saving engine: sets up the writers (the mail writer component and the
// PST writer's session, both reached by ProgID through the component
// binding), names the target file and store, and turns item records into
// calls of the component; contacts go to the session directly.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "items/item_record.h"
#include "mailwriter/class1_interface.h"
#include "platform/component.h"
#include "platform/temp_folder.h"
#include "reader/pst.h"

namespace kestrova {

inline constexpr const char* kSessionNotConfigured =
    "Redemption.dll is not properly configured. Please Re-Install the software.";
inline constexpr const char* kComponentNotConfigured =
    "Tarnwick.dll is not properly configured. Please Re-Install the software.";
inline constexpr const char* kTargetDisplayPrefix = "Kestrova_Tools_Personal_Folder";
inline constexpr std::uint64_t kSplitLimit = 1610612736;  // bytes; a larger target continues in a follow-on file

// Dispatch ids of the mail writer component.
namespace class1 = mailwriter::dispid;

// The target cannot be written (no space left, an I/O error, no permission,
// its folder gone), or a temporary file the writer reads: the run stops at
// once. The text names the cause, the path, and what is left of the file.
class TargetWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The writer names its file NAME.pst.part until the file is complete.
inline constexpr const char* kTargetPartSuffix = ".part";

// A set-up that cannot go on: the text is what the user is told.
class SetupError : public std::runtime_error {
 public:
  SetupError(const std::string& message, bool fatal, std::string cause = {})
      : std::runtime_error(message), fatal_(fatal), cause_(std::move(cause)) {}
  // True when the program must end (a writer that cannot be created).
  bool fatal() const { return fatal_; }
  // What went wrong beneath the message, when known ("… belongs to another build").
  const std::string& cause() const { return cause_; }

 private:
  bool fatal_;
  std::string cause_;
};

struct EngineOptions {
  std::string componentProgId = mailwriter::kClass1ProgId;
  std::string sessionProgId = "Kestrova.PstSession";
  // Libraries registered from the application folder when creation fails.
  std::filesystem::path componentLibrary;
  std::filesystem::path sessionLibrary;
  std::filesystem::path registrationProgram;
  // Creates objects by ProgID (the component binding by default).
  std::function<platform::Object(const std::string&)> create;
  // The local time of the stamp (now by default).
  std::function<std::tm()> now;
  // A target larger than this continues in a follow-on file.
  std::uint64_t splitLimit = kSplitLimit;
};

// Texts of a file time as the writers send them: "d/m/y" and "h.m.s", from
// the stored (UTC) time; empty when there is none.
std::string WriterDateText(const Blob& fileTime);
std::string WriterDateTimeText(const Blob& fileTime);

// The target folder path of a folder path: its trailing backslash dropped
// and the leading "Personal Folders" replaced by the target root path (a
// folder whose own name holds those words keeps its name).
std::string TargetFolderPath(const std::string& folderPath, const std::string& targetRootPath);

// What a target's name may still grow by once it is chosen: "-N" when the
// name is taken, "(N)" for a follow-on target, and " (incomplete)" or ".part".
inline constexpr std::size_t kTargetNameGrowth = 24;
// Names tried for a target before the save gives up ("NAME-2.pst" ...).
inline constexpr int kMaxTargetNames = 1000;
// The private folders of the runs' temporary files: "<prefix>XXXXXX".
inline constexpr const char* kPrivateFolderPrefix = "kestrova-save-";

// The target file name: the source file name with a trailing ".pst" or
// ".ost" (in any case) replaced by "-" + stamp + ".pst", and "-" + stamp +
// ".pst" added to any other name. Cut, between two UTF-8 characters, so that
// the name fits `nameMax` bytes with the stamp, the extension and room for
// kTargetNameGrowth; invalid UTF-8 and "/" are replaced.
std::string TargetFileName(const std::string& sourceFileName, const std::string& stamp, std::size_t nameMax = 255);

// An attachment name made safe as a file name inside a private folder.
std::string SafeFileName(const std::string& name);

// An embedded message as an Internet message file (UTF-8, base64 parts).
std::string EmbeddedMessageText(const ItemRecord& message, const PstSource& source);
// The file name an embedded message is attached under.
std::string EmbeddedMessageFileName(const ItemRecord& message);

// Attachment bytes already read from the source, by the id of the block
// that holds them there.
using HeldAttachments = std::vector<std::pair<std::uint64_t, Bytes>>;

class USave_to_PST_Format {
 public:
  explicit USave_to_PST_Format(EngineOptions options);
  ~USave_to_PST_Format();
  USave_to_PST_Format(const USave_to_PST_Format&) = delete;
  USave_to_PST_Format& operator=(const USave_to_PST_Format&) = delete;

  // Makes ready the run's private folder of temporary files, the writers
  // and the destination directory (made when missing), then creates the
  // target store, last, so that a set-up that fails leaves no target. Throws
  // SetupError, or TargetWriteError when the destination or the target
  // cannot be made or written (with the cause). The target never takes the
  // name of anything that exists (the source, an earlier recovery, a link):
  // "-2", "-3" ... are added to its name until one is free.
  void SetUp(const std::filesystem::path& destination, const std::string& sourceFileName);

  // Creates every level of a folder path ("Personal Folders\...\") in the
  // target; failures of single levels are ignored.
  void CreateFolderPath(const std::string& folderPath);
  // Creates the last level of a folder path whose other levels are in the
  // target already; a failure (a folder of that name there already) is ignored.
  void CreateFolder(const std::string& folderPath);
  // Writes a mail into the target folder of its folder path; a failure of the
  // component is caught (false). Starts a follow-on target once the file has
  // passed the split limit (splitPending() then tells the caller to write the
  // same mail again). `madeReady`: the item source is one the writer made
  // ready (PrepareItemSource) for the current target.
  bool WriteMail(ItemRecord& record, const PstSource& source, const std::string& folderPath, bool madeReady = false);
  // These throw platform::ComponentError when the writer fails. Every call
  // throws TargetWriteError when the target file cannot be written.
  void WriteAppointment(const ItemRecord& record, const std::string& folderPath);
  void WriteTask(const MailPart& mail, const std::string& folderPath);
  void WriteNote(const MailPart& mail, const std::string& folderPath);
  void WriteJournal(const ItemRecord& record, const std::string& folderPath);
  void WriteContact(const ItemRecord& record, const std::string& folderPath);
  // Items the writers are asked for from here on are completed from this
  // source item (pstwriter/item_content.h, encoded) before they are saved;
  // an empty text: no source.
  void SetItemSource(std::string source) { itemSource_ = std::move(source); }
  // The mails written from here on take the bytes of their attachments from
  // these when they are there, rather than reading them from the source
  // again; null: none.
  void SetHeldAttachments(const HeldAttachments* held) { heldAttachments_ = held; }
  // An item source (encoded) made ready for the current target by the
  // writer's session (its PrepareItem), to be handed to SetItemSource in its
  // place: `forStore` receives the display name of the target it was made
  // for, which it suits as long as that is still targetDisplayName(). Empty
  // when the writer does not make it ready. May be called on any thread
  // while the engine is used; `source` is left as it was.
  std::string PrepareItemSource(std::string& source, std::string& forStore) const;
  static constexpr std::size_t kMaxPreparedSource = std::size_t{8} << 20;
  // Writes an item of a class no writer above is for into the target folder
  // of its folder path: all it holds comes from the item source. Throws
  // platform::ComponentError. `associated`: among the folder's associated
  // contents (its hidden messages: views, rules, settings).
  void WriteItem(const std::string& folderPath, bool associated = false);
  // Keeps a source folder's properties (encoded) on the target folder of a
  // folder path; false when the writer refused them.
  bool CompleteFolder(const std::string& folderPath, std::string source);
  // Ends the component's session, which completes the target file; throws
  // TargetWriteError when it could not be completed. Later calls do nothing.
  void Release();
  // The target will not hold all it was meant to (the run failed for a
  // reason not the target's own): Release then completes it with what was
  // saved as "NAME (incomplete).pst" and throws TargetWriteError with the
  // reason. Does nothing once released.
  void LeaveIncomplete(const std::string& reason);
  // The targets completed so far, in order.
  const std::vector<std::string>& completedTargets() const { return completed_; }

  bool splitPending() const { return split_; }
  void ClearSplit() { split_ = false; }
  const std::string& targetPath() const { return targetPath_; }
  const std::string& targetDisplayName() const { return displayName_; }
  const std::string& targetRootPath() const { return rootPath_; }
  // The run's private folder of temporary files (empty before SetUp and once removed).
  const std::filesystem::path& privateFolder() const { return privateFolder_.path(); }
  void RemovePrivateFolder() { privateFolder_.Remove(); }
  int creationCounter() const { return creations_; }

 private:
  platform::Object Create(const std::string& progId, const std::filesystem::path& library, const char* message);
  platform::Variant Call(std::int32_t dispatchId, std::vector<platform::Variant> arguments);
  // Throws TargetWriteError when the component's failure is the target file's.
  static void StopOnTargetFailure(const platform::ComponentError& e);
  // Creates the target store at `wanted`, or at the first free name after
  // it ("-2" ...); sets targetPath_.
  void CreateTarget(const std::filesystem::path& wanted);
  void StartFollowOn();
  // The split limit is checked without looking at the file after every
  // mail: the engine counts what it hands the writers (Handed) and looks at
  // the file's size only once that count could have taken it past the limit.
  void Handed(std::uint64_t bytes);
  bool MayHavePassedSplitLimit();
  static constexpr std::uint64_t kGrowthPerCall = std::uint64_t{64} << 10;
  static constexpr std::uint64_t kWriterLag = std::uint64_t{40} << 20;  // bytes a writer may not have written yet
  std::uint64_t sizeSeen_ = 0;
  std::uint64_t sinceSizeSeen_ = 0;
  // Makes the writer's session the item source goes through.
  void StartSession();
  // Runs a writer call for the target folder with the item source handed to
  // the writer first; a call that fails withdraws it again.
  // `write` is told whether the writer took the item source.
  void Completing(const std::string& targetFolder, const std::function<void(bool)>& write);
  // The mail writer's call with every text of the mail, and the private
  // files it names.
  void SaveMailByCalls(ItemRecord& record, const PstSource& source, const std::string& folder);
  void HandOver(const std::string& targetFolder, std::string& source);
  // Offers the bytes of a file the writer only reads to its session, which
  // keeps them in memory under the path; false (the bytes given back) when
  // the session does not keep files: they go to the disk then. Empty bytes
  // forget the path.
  bool KeepInMemory(const std::string& path, std::string& bytes);
  // A file of the private folder the writer reads: held in memory up to
  // kMaxFileInMemory bytes and kept there by the session, else written to
  // the disk (in a folder of its own, listed in `written`).
  class PrivateFileSink : public ByteSink {
   public:
    PrivateFileSink(USave_to_PST_Format& engine, const std::filesystem::path& dir,
                    std::vector<std::filesystem::path>& written);
    void Open(const std::filesystem::path& file);
    bool Write(const std::uint8_t* data, std::size_t length) override;
    // True when the session keeps the file in memory; throws
    // TargetWriteError when the file on the disk could not be written.
    bool Close();

   private:
    void ToDisk();
    USave_to_PST_Format& engine_;
    std::filesystem::path dir_;
    std::vector<std::filesystem::path>& written_;
    std::filesystem::path file_;
    std::string held_;
    std::ofstream out_;
    bool onDisk_ = false;
  };
  static constexpr std::size_t kMaxFileInMemory = std::size_t{16} << 20;
  enum class MemoryFiles { Unknown, Yes, No };
  MemoryFiles memoryFiles_ = MemoryFiles::Unknown;
  void WriteContactFields(const ItemRecord& record, const std::string& folderPath);

  EngineOptions options_;
  platform::Object component_;
  platform::Object session_;  // the PST writer's session, for item and folder sources
  std::string itemSource_;
  // A session of its own for PrepareItem, which no store counts as a user
  // (so its end closes nothing), made once; and the target made ready for.
  platform::Object preparer_;
  bool preparerTried_ = false;
  mutable std::mutex preparingMutex_;
  std::string preparingFor_;  // empty: none
  const HeldAttachments* heldAttachments_ = nullptr;
  std::filesystem::path destination_;
  std::string sourceFileName_;
  std::string stamp_;
  std::string targetPath_;
  std::string firstTargetPath_;  // the follow-on targets are named after it
  std::string displayName_;
  std::string rootPath_;
  platform::TempFolder privateFolder_;  // removed with the engine
  std::filesystem::path headerFile_;
  bool split_ = false;
  int creations_ = 0;
  std::vector<std::string> completed_;
};

}  // namespace kestrova
