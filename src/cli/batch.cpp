// kestrova recover over several sources: each file recovered by a process of
// its own (one that fails, or even crashes, never stops the others), so many
// at a time, and one report for all.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cli/commands.h"
#include "job/recovery_report.h"
#include "platform/temp_folder.h"

// Expands the given paths into a list of sources, then runs this same executable once per source
// with its JSON output and report sent to numbered files in a temporary folder. A loop starts
// children up to the job limit, reaps them with waitpid and has each result read back from those
// files. Exit statuses feed three tallies, which decide the batch's outcome and its own status. A
// signal noted by the handler stops further starts, while children already running are still
// waited for.
extern char** environ;

namespace kestrova::cli {

namespace {

namespace fs = std::filesystem;

// The first signal wins and stays set to the end, as it also gives the exit status. The handler
// only touches this one sig_atomic_t, which is all that is needed for the main loop to notice it.
volatile std::sig_atomic_t gBatchSignal = 0;
extern "C" void NoteBatchSignal(int signal) {
  if (gBatchSignal == 0) gBatchSignal = signal;
}

// Compares the extension in lower case, so "Mail.PST" is taken as well. Only the folder walk uses
// this; a file named directly is passed on whatever its extension.
bool IsSourceName(const fs::path& file) {
  std::string extension = file.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".pst" || extension == ".ost";
}

// The files given, each folder (with --recursive) replaced by the PST and
// OST files below it, in the order of their names.
std::vector<std::string> Sources(const RecoverOptions& options) {
  std::vector<std::string> sources;
  for (const std::string& given : options.files) {
    std::error_code ec;
    // Without --recursive a folder is passed on as it is, and so is a path that cannot be
    // examined, so the child process reports what is wrong with it.
    if (!options.recursive || !fs::is_directory(given, ec)) {
      sources.push_back(given);
      continue;
    }
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(given, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && IsSourceName(it->path())) found.push_back(it->path().string());
    // Sorted per folder, so the order of the given arguments is kept between folders.
    std::sort(found.begin(), found.end());
    sources.insert(sources.end(), found.begin(), found.end());
  }
  return sources;
}

// Gives nothing for a file that is missing, empty or cut short, which is what a crashed child can
// leave behind; finish then makes up an entry of its own.
std::optional<nlohmann::ordered_json> ReadJson(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  try {
    return nlohmann::ordered_json::parse(in);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A status of -1 means the source was not started; finish tells "not-started" from "failed" by it.
struct Run {
  std::string source;
  pid_t pid = -1;
  int status = -1;
  fs::path out, report;
};

}  // namespace

int RecoverBatch(const RecoverOptions& options) {
  const std::vector<std::string> sources = Sources(options);
  if (sources.empty())
    return Fail(options.json, options.files.empty() ? "." : options.files.front(), "no PST or OST files found",
                "no-sources", kExitFailed);
  platform::TempFolder work("kestrova-batch-");
  if (work.empty()) return Fail(options.json, fs::temp_directory_path().string(), std::strerror(errno), "setup-failed", kExitFailed);

  // The flags stay zero, so without SA_RESTART a signal makes waitpid return with EINTR and the
  // loop gets to act on it.
  struct sigaction note {}, old[3];
  note.sa_handler = NoteBatchSignal;
  sigemptyset(&note.sa_mask);
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &note, &old[i]);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<Run> runs(sources.size());
  std::map<pid_t, std::size_t> running;
  std::size_t next = 0;
  // With 0 jobs the loop below would start nothing and end at once, so at least one is allowed.
  const std::size_t jobs = std::max(1u, options.jobs);
  auto start = [&](std::size_t i) {
    Run& run = runs[i];
    run.source = sources[i];
    run.out = work.path() / (std::to_string(i) + ".json");
    run.report = work.path() / (std::to_string(i) + ".report.json");
    // The child's standard output must hold nothing but one JSON object, hence --json and --quiet.
    // Of the command's options, just those added here reach the child.
    std::vector<std::string> args = {self, "recover", "--json", "--quiet", "--report", run.report.string(),
                                     "-o", options.output};
    for (const std::string& f : options.folders) args.insert(args.end(), {"--folder", f});
    if (options.scan.mode == DeepScanMode::Force) args.push_back("--deep");
    if (options.scan.keepDeleted) args.push_back("--deleted");
    // The "--" keeps a source whose name begins with a dash from being read as an option.
    args.insert(args.end(), {"--", run.source});
    // The pointers are taken only once args is complete, since a later insert could move the
    // strings.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A process that could not be made is not added to running; its entry stays null, and the last
    // loop finishes it as failed.
    if (posix_spawn(&run.pid, self.c_str(), &actions, nullptr, argv.data(), environ) == 0) running.emplace(run.pid, i);
    else run.status = kExitFailed;
    posix_spawn_file_actions_destroy(&actions);
  };
  std::vector<nlohmann::ordered_json> entries(runs.size()), reports(runs.size());
  int failed = 0, lossy = 0, whole = 0;
  // What became of one source, said as soon as it is known.
  auto finish = [&](std::size_t i) {
    const Run& run = runs[i];
    nlohmann::ordered_json entry;
    if (auto out = ReadJson(run.out)) {
      entry = std::move(*out);
    } else {
      entry["source"] = run.source;
      entry["outcome"] = run.status < 0 ? "not-started" : "failed";
      entry["path"] = run.source;
      entry["cause"] = run.status < 0 ? "the batch was stopped before it"
                                      : "the recovery ended with status " + std::to_string(run.status);
    }
    entry["status"] = run.status;
    const auto report = ReadJson(run.report);
    // Falls back to the entry, status included, so that the joint report has one item for each
    // source even when a child wrote no report.
    reports[i] = report && report->contains("files") && !(*report)["files"].empty() ? (*report)["files"][0] : entry;
    if (run.status == kExitDone) ++whole;
    else if (run.status == kExitLosses) ++lossy;
    else ++failed;
    if (!options.json) {
      if (run.status == kExitDone || run.status == kExitLosses)
        std::printf("%s: %s\n", run.source.c_str(), entry.value("summary", std::string()).c_str());
      else
        std::fprintf(stderr, "kestrova: %s: %s\n", entry.value("path", run.source).c_str(),
                     entry.value("cause", std::string("failed")).c_str());
      std::fflush(stdout);
    }
    entries[i] = std::move(entry);
  };
  while (next < runs.size() || !running.empty()) {
    while (gBatchSignal == 0 && next < runs.size() && running.size() < jobs) start(next++);
    if (running.empty()) break;
    int raw = 0;
    const pid_t done = ::waitpid(-1, &raw, 0);
    if (done < 0) {
      if (errno == EINTR) {
        // A terminal's Ctrl-C reaches the children itself; a signal sent to
        // this process alone is passed on.
        for (const auto& [pid, i] : running) ::kill(pid, gBatchSignal);
        continue;
      }
      break;
    }
    auto it = running.find(done);
    if (it == running.end()) continue;
    // A child killed by a signal gets 128 plus its number, as in a shell: signal 11 gives 139,
    // which finish counts as failed.
    runs[it->second].status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    finish(it->second);
    running.erase(it);
  }
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &old[i], nullptr);
  // Those not started (a signal stopped the batch), or whose process could not be made.
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (entries[i].is_null()) {
      runs[i].source = sources[i];
      finish(i);
    }

  // One failure outweighs any number of losses: 3 whole and 1 with losses give
  // "saved-with-losses", and one failed source more gives "failed".
  const char* outcome = failed ? "failed" : lossy ? "saved-with-losses" : "completed";
  if (options.json) {
    nlohmann::ordered_json j;
    j["outcome"] = outcome;
    j["sources"] = runs.size();
    j["whole"] = whole;
    j["withLosses"] = lossy;
    j["failed"] = failed;
    j["files"] = entries;
    std::cout << JsonText(j);
  } else {
    std::printf("%zu %s: %d saved whole, %d saved with losses, %d failed\n", runs.size(),
                runs.size() == 1 ? "source" : "sources", whole, lossy, failed);
  }
  int status = failed ? kExitFailed : lossy ? kExitLosses : kExitDone;
  if (!options.report.empty())
    if (const std::string problem = WriteReport(options.report, ReportDocument(std::move(reports))); !problem.empty()) {
      std::fprintf(stderr, "kestrova: %s\n", problem.c_str());
      status = kExitFailed;
    }
  // Tested last, so the summary and report are written even for a stopped batch; SIGINT (2) then
  // ends it with 130.
  if (gBatchSignal != 0) return 128 + gBatchSignal;
  return status;
}

}  // namespace kestrova::cli
