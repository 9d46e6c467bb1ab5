// The export sink that writes files: mails as Maildir++ (one Maildir per
// folder, dotted names), as mboxrd files in a tree of .sbd folders, or as one
// .eml file each in a folder per folder; contacts of a folder into one .vcf,
// its appointments, tasks and journal entries into one .ics, notes as text
// files. No file that exists is written over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "export/names.h"
#include "export/sink.h"

namespace kestrova::exporting {

enum class ExportFormat { Maildir, Mbox, Eml };
std::optional<ExportFormat> ParseExportFormat(std::string_view name);
const char* ExportFormatName(ExportFormat format);

struct ExportCounts {
  std::int64_t folders = 0;
  std::int64_t mails = 0;  // meeting messages included
  std::int64_t contacts = 0;
  std::int64_t distributionLists = 0;
  std::int64_t appointments = 0;
  std::int64_t tasks = 0;
  std::int64_t journal = 0;
  std::int64_t notes = 0;
  std::int64_t lost = 0;    // parts of items that the output could not carry
  std::int64_t failed = 0;  // items nothing could be made of
  std::int64_t bytes = 0;   // written
};

// A file or folder could not be written: the cause and the path.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A folder that does not exist yet for the export of `sourceFileName` in
// `directory`: its name without ".pst"/".ost", then "-2", "-3" ...
std::filesystem::path FreshExportRoot(const std::filesystem::path& directory, const std::string& sourceFileName);

class FileExporter : public ExportSink {
 public:
  // `root` is made (with its parents) when missing.
  FileExporter(ExportFormat format, std::filesystem::path root);
  ~FileExporter() override;

  void BeginFolder(const ExportFolder& folder) override;
  void Item(RenderedItem item) override;
  void EndFolder() override;
  void Finish() override;

  const ExportCounts& counts() const { return counts_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  struct Frame;
  Frame& Top();
  NameSpace& Names(const std::filesystem::path& directory);
  void MailContainer(Frame& f);
  void Parents(Frame& f);
  void WriteMail(Frame& f, const RenderedItem& item);
  void FlushMbox(Frame& f);
  void WriteNote(Frame& f, const RenderedItem& item);
  void WriteFile(const std::filesystem::path& path, std::string_view bytes, std::optional<std::int64_t> time);
  void MakeDirectory(const std::filesystem::path& path);
  void CloseFrame(Frame& f);

  ExportFormat format_;
  std::filesystem::path root_;
  std::vector<std::unique_ptr<Frame>> stack_;
  std::map<std::string, NameSpace> names_;  // by folder path (Maildir++: by the parent's dotted name)
  std::string host_;
  std::uint64_t sequence_ = 0;
  ExportCounts counts_;
};

// The mboxrd form of a message: every line that is "From " after any number
// of '>' gets one more '>'.
std::string MboxEscape(std::string_view message);
void MboxEscape(std::string_view message, std::string& out);  // appended to `out`
// Whether a message holds such a line.
bool NeedsMboxEscape(std::string_view message);
// The flags part of a Maildir file name (":2," and D, F, P, R, S in order).
std::string MaildirInfo(const MailState& state);

}  // namespace kestrova::exporting
