// Sub-commands of the `kestrova` command line. main.cpp parses the command
// line into these options; each command returns the process's exit status
// (see docs/cli.md: 0 done, 1 the file could not be read or saved, 2 usage).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analysis_run.h"
#include "job/recover_job.h"
#include "reader/pst.h"

namespace kestrova::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // the file could not be read or saved
inline constexpr int kExitUsage = 2;
inline constexpr int kExitLosses = 4;  // recover, export: the target is whole, but not everything found is in it

// A failure as every command reports it: "kestrova: PATH: cause" on the
// error output and nothing on the standard output; with --json, one object
// {"path", "outcome", "cause"} on the standard output. Returns `status`.
int Fail(bool json, const std::string& path, const std::string& cause, const std::string& outcome, int status);
// The source's failure (job/source_check.h) reported so; none when the
// source can be read.
std::optional<int> FailOnSource(const std::string& path, bool json, int status = kExitFailed);
// JSON as the commands print it.
std::string JsonText(const nlohmann::ordered_json& j);

const char* AnalysisOutcomeName(AnalysisOutcome outcome);
// The twelve counters under stable keys ("deletedItems", "inbox", ...).
nlohmann::ordered_json CountersJson(const CategoryCounters& counters);
// "1 mail", "2 mails".
std::string Counted(std::int64_t n, const char* one, const char* many);

// The deep scan's figures, for the commands that report them.
nlohmann::ordered_json DescribeScan(const DeepScanReport& report);
void PrintScan(const DeepScanReport& report);
// ... with the folders and items an analysis got from it.
nlohmann::ordered_json DescribeAnalysisScan(const AnalysisContext& context);
void PrintAnalysisScan(const nlohmann::ordered_json& described);

struct InspectOptions {
  std::string file;
  bool json = false;
  bool tree = false;
  bool items = false;
  DeepScanOptions scan{DeepScanMode::Never, false};
};
// kestrova inspect FILE [--json] [--tree] [--items] [--deep [--deleted]]
int Inspect(const InspectOptions& options);

struct AnalyzeOptions {
  std::string file;
  bool json = false;
  bool quiet = false;  // no progress bar
  DeepScanOptions scan;
};
// kestrova analyze FILE [--json] [--quiet] [--deep] [--deleted]
int Analyze(const AnalyzeOptions& options);

struct ListOptions {
  std::string file;
  std::string folderPath;
  bool json = false;
  bool all = false;  // every item of a mail folder, not only the ones the analysis keeps
  DeepScanOptions scan;
};
// kestrova list FILE FOLDERPATH [--all] [--json] [--deep] [--deleted]
int List(const ListOptions& options);

struct SearchOptions {
  std::string folder;
  bool subfolders = true;
};
// kestrova search DIR [--no-subdirs]
int Search(const SearchOptions& options);

struct RecoverOptions {
  std::vector<std::string> files;  // files, and with `recursive` folders of them
  std::string output = ".";        // DIR: the targets go into DIR/Repair
  std::string targetFile;          // -O FILE: the target's own name
  std::string report;              // --report FILE
  std::vector<std::string> folders;
  bool recursive = false;
  unsigned jobs = 1;
  bool json = false;
  bool quiet = false;  // no progress
  DeepScanOptions scan;
};
// kestrova recover FILE... [-o DIR | -O FILE] [--folder PATH]... [--report FILE] [--recursive] [--jobs N]
//   [--json] [--quiet] [--deep] [--deleted]
int Recover(const RecoverOptions& options);
// One source: its exit status; `entry` gets what the report and --json say of it.
int RecoverOne(const RecoverOptions& options, const std::string& file, nlohmann::ordered_json& entry,
               nlohmann::ordered_json& report);
// Several sources (or folders of them), each recovered by a process of its
// own, `jobs` at a time; one JSON report for all.
int RecoverBatch(const RecoverOptions& options);

// The folders named on a command line (a tree path, a path with "/", a node
// id) as the job's choice; false, with each unknown name and the closest
// ones on the error output, when one names no folder.
bool ChooseFolders(const RecoverJob& job, const std::vector<std::string>& names, FolderChoice& choice);
// Folders named on a command line that name none: each with the closest
// ones, on the error output (a usage error). True when there were any.
bool ReportUnknownFolders(const std::vector<UnknownFolder>& unknown);

struct ExportOptions {
  std::string file;
  std::string output = ".";
  std::string report;  // --report FILE
  std::string format = "maildir";
  std::vector<std::string> folders;
  bool json = false;
  bool quiet = false;  // no progress
  DeepScanOptions scan;
};
// kestrova export FILE -o DIR [--format maildir|mbox|eml] [--folder PATH]... [--json] [--quiet] [--deep] [--deleted]
int Export(const ExportOptions& options);

struct CheckOptions {
  std::string file;
  bool json = false;
};
// kestrova check FILE [--json]: 0 when the file has no error, 1 when it has,
// 3 when its format is beyond the check
int Check(const CheckOptions& options);

}  // namespace kestrova::cli
