/*
 * Turns one input into a source file on disk, has one RecoverJob analyze and save it, and checks
 * the bytes the writer commits. A setup built once per process sends the writer's output files
 * into gTargets, which SaveAndCheck empties before the save and reads after it. An input whose
 * analysis does not complete or finds no folders ends early without a verdict. A failed
 * expectation from the save onwards goes through Finding, which aborts the process.
 */
#include "save_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "analysis/analysis_run.h"
#include "check/pst_check.h"
#include "job/recover_job.h"
#include "platform/temp_folder.h"
#include "pstwriter/error.h"
#include "pstwriter/output_file.h"
#include "saving/save_run.h"

namespace fs = std::filesystem;

namespace kestrova::fuzzing {
namespace {

// Files the writer completes, kept in memory by their final names.
std::map<std::string, Bytes> gTargets;

// Until Commit the bytes belong to this object alone, so a file the writer gives up leaves no
// entry in gTargets. path() gives the name with the part suffix; the final name comes only with
// Commit.
class MemoryFile : public pstwriter::OutputFile {
 public:
  explicit MemoryFile(const std::string& path) : path_(path + pstwriter::kPartSuffix) {}
  const std::string& path() const override { return path_; }
  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t length) override {
    // Grows only when the write ends past the current end: with 10 bytes held, 4 bytes at offset
    // 20 make 24, while 4 bytes at offset 2 leave the size at 10.
    if (offset + length > bytes_.size()) bytes_.resize(offset + length);
    std::copy(data, data + length, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  void Resize(std::uint64_t size) override { bytes_.resize(size); }
  void Commit(const std::string& finalPath) override { gTargets[finalPath] = std::move(bytes_); }

 private:
  std::string path_;
  Bytes bytes_;
};

// The process's own folder: the input file, the registry, the targets' folder.
struct Setup {
  // Declared first, so the folder exists when the constructor body places the registry file in it.
  platform::TempFolder dir{"kestrova-fuzz-save-"};
  EngineOptions options;
  Setup() {
    if (dir.empty()) std::abort();
    auto registry = std::make_shared<platform::ComponentRegistry>(dir / "components.ini");
    if (!registry->Register("tarnwick.Class1", KESTROVA_TARNWICK) ||
        !registry->Register("Kestrova.PstSession", KESTROVA_PSTSESSION))
      std::abort();
    // The lambda holds a share of the registry, which therefore outlives the constructor for as
    // long as options.create or a copy of it exists.
    options.create = [registry](const std::string& progId) { return platform::CreateObject(progId, *registry); };
    // A fixed clock keeps the time of the run out of whatever asks options.now.
    options.now = [] {
      std::tm t{};
      t.tm_mday = 1, t.tm_mon = 0, t.tm_year = 125;
      return t;
    };
    pstwriter::SetOutputOpener([](const std::string& path) { return std::make_unique<MemoryFile>(path); });
  }
};

Setup& TheSetup() {
  // Built on the first call and kept until the process ends, so all inputs share one folder, one
  // registry and one output opener.
  static Setup setup;
  return setup;
}

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void SaveAndCheck(const std::uint8_t* data, std::size_t size) {
  Setup& setup = TheSetup();
  const std::string input = (setup.dir / "source.pst").string();
  {
    // The inner scope closes the stream before the analysis opens the file. Truncation matters
    // because the path is reused: a shorter input must not keep the tail of the one before.
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  AnalysisContext analysis;
  RecoverJob job(analysis, [](std::string_view) {}, setup.options);
  AnalysisObserver quiet;
  const AnalysisOutcome analyzed = job.Analyze(SourceChoice{input, "", 0}, quiet);
  if (analyzed != AnalysisOutcome::Completed || analysis.lists.plan.folders().empty()) return;

  // The map outlives the call; without this a target of an earlier input could hide that this save
  // made none.
  gTargets.clear();
  SaveStatus status;
  SaveObserver none;
  SaveOrder order;  // every folder
  order.destination = setup.dir / "Repair";
  const SaveOutcome outcome = job.Save(order, none, status);
  const SaveRun& run = *job.saveRun();
  if (outcome == SaveOutcome::CannotReadSource || outcome == SaveOutcome::FileAnalysisFailed ||
      outcome == SaveOutcome::RootFolderNotFound)
    return;  // the second read met what the first one did not (a lock, a vanished store): no target
  if (outcome != SaveOutcome::Completed) Finding("the save did not complete: " + run.failure());
  if (gTargets.empty()) Finding("the save completed without a target");
  // Nothing is lost unseen: every item the analysis counted is written or failed.
  const JobReport& report = job.report();
  if (report.unaccounted() != 0)
    Finding("the analysis counted " + std::to_string(report.counted) + " items, the save wrote " +
            std::to_string(report.written) + " and failed " + std::to_string(report.failed));

  const char* keep = std::getenv("KESTROVA_SAVE_TARGETS");
  static int kept = 0;
  for (const auto& [path, bytes] : gTargets) {
    const check::CheckReport checked = check::CheckPstBytes(bytes);
    if (!checked.clean()) Finding(path + ": " + check::FormatProblem(checked.problems.front()));
    if (keep && *keep) {
      // The process id separates parallel runs, and the static counter separates targets across
      // inputs within one run.
      const fs::path out = fs::path(keep) / ("target-" + std::to_string(::getpid()) + "-" + std::to_string(kept++) + ".pst");
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    }
  }
}

}  // namespace kestrova::fuzzing
