// Index load benchmark: builds synthetic Unicode files with N message nodes
// under ~1000 folders, then times OpenSource + LoadIndexes in a fresh child
// process per size (so each peak RSS belongs to one load) and prints a table.
//
//   bench_load_indexes [--sizes N,N,...] [--unique-blocks] [--no-peer] [--keep DIR]
//
// --unique-blocks gives every message its own data block (the block index
// then grows with N too); by default messages share a few data blocks.
// Unless --no-peer, `pffinfo` (when installed) is run on each file as a peer
// figure: its wall time and peak RSS are printed, never compared against.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "fixture/pst_builder.h"
#include "platform/temp_folder.h"
#include "reader/pst.h"

// Times opening a synthetic mail file and loading its indexes as the number of message nodes
// grows. For each size, main builds the file in memory, writes it out and starts this same program
// again with --load, which keeps the memory of the build out of the load's peak. The child prints
// one line of figures into a pipe, the parent parses it, and the fastest of three loads becomes
// the table row. The peer tool takes a similar path through --peer. Printing and parsing sides
// must keep the same fields in the same order.
extern char** environ;

using namespace kestrova;
using namespace kestrova::fixture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kFolders = 1000;
// The table heading in main spells this number out as text, so a change here needs the same change
// there.
constexpr std::uint32_t kSharedMessageBlocks = 64;

using bench::ParseSizes;
using bench::StatusKb;

// ---- Building the file -------------------------------------------------------

Bytes Utf16(const std::string& s) { return Utf16Value(s); }

// Returns the id of the stored data, which can be given to several AddNode calls; folders, and
// messages by default, share their contents this way.
std::uint64_t AddPc(PstBuilder& b, const std::vector<Prop>& props) {
  return AddLtpNode(b, BuildPropertyContext(props, PstFormat::Unicode)).data;
}

Bytes BuildFile(std::uint32_t messages, bool uniqueBlocks) {
  PstBuilder b(PstFormat::Unicode, 1);
  Bytes entryId(24, 0);
  // The last four of the 24 bytes name node 0x8022, the parent of the folders made in the loop
  // below.
  PutLe(entryId, 20, 0x8022, 4);
  b.AddNode(0x21, AddPc(b, {{0x3001, 0x001F, Utf16("Benchmark store")}, {0x35E0, 0x0102, entryId}}), 0, 0);
  const std::uint64_t folderBlock = AddPc(b, {{0x3001, 0x001F, Utf16("Folder")}, {0x3602, 0x0003, U32Value(0)}});
  b.AddNode(0x122, folderBlock, 0, 0x122);
  b.AddNode(0x8022, folderBlock, 0, 0x122);
  std::vector<std::uint32_t> folders;
  for (std::uint32_t i = 0; i < kFolders; ++i) {
    // The low five bits of a node id hold its type and the rest its index. Index 0x401 is already
    // taken by 0x8022, so the folders start at 0x402: the first id is 0x8042, the next 0x8062.
    const std::uint32_t nid = ((0x402 + i) << 5) | 0x02;
    folders.push_back(nid);
    b.AddNode(nid, folderBlock, 0, 0x8022);
  }
  auto messageBlock = [&](std::uint32_t i) {
    return AddPc(b, {{0x001A, 0x001F, Utf16("IPM.Note")}, {0x0037, 0x001F, Utf16("Message " + std::to_string(i))},
                     {0x0E08, 0x0003, U32Value(1000 + i)}});
  };
  std::vector<std::uint64_t> shared;
  if (!uniqueBlocks)
    for (std::uint32_t i = 0; i < kSharedMessageBlocks; ++i) shared.push_back(messageBlock(i));
  // Messages land in folders in a scattered order, as they do in a mailbox
  // filled over time.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  // The state is a fixed, nonzero seed stepped by xorshift, so the same size gives the same folder
  // order on each run. A state of zero would stay zero and put the messages in one folder.
  for (std::uint32_t i = 0; i < messages; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    const std::uint32_t nid = ((0x10000 + i) << 5) | 0x04;
    // With shared blocks, message 64 wraps round to block 0 and so carries the subject "Message 0"
    // again.
    const std::uint64_t data = uniqueBlocks ? messageBlock(i) : shared[i % kSharedMessageBlocks];
    b.AddNode(nid, data, 0, folders[state % kFolders]);
  }
  return b.Build();
}

// ---- Measuring -----------------------------------------------------------------

struct LoadFigures {
  double seconds = 0;
  long rssBeforeKb = 0;
  long peakKb = 0;
  std::uint64_t nodes = 0, blocks = 0;
  // Zero is the result main expects; -1 stands until a child's figures have been read.
  int result = -1;
};

// Child side: one load, figures on stdout.
int LoadOnly(const char* path) {
  // The peak before the load is the baseline for the "delta MB" column, so it must be read before
  // the source is opened.
  const long before = StatusKb("VmHWM");
  const auto start = Clock::now();
  PstSource source;
  if (OpenSource(source, path) != 0) return 1;
  const int result = LoadIndexes(source);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A nonzero result of LoadIndexes is still printed with exit status 0, so the parent warns about
  // it; a file that cannot be opened gives status 1 and ends the benchmark.
  std::printf("%.6f %ld %ld %zu %zu %d\n", seconds, before, StatusKb("VmHWM"), source.nodes.size(),
              source.blocks.size(), result);
  return 0;
}

struct ChildRun {
  // Stays -1 when the program could not be started or was ended by a signal.
  int status = -1;
  double wallSeconds = 0;
  long maxRssKb = 0;
  std::string out;
};

// Starts a program and waits for its end. With captureOut its standard output is collected and its
// errors still reach the terminal; otherwise both are dropped.
ChildRun Run(const std::vector<std::string>& args, bool captureOut) {
  ChildRun run;
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captureOut) {
    if (::pipe(pipeFds) != 0) return run;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  // These pointers borrow the strings in args, which must stay alive and unchanged until the spawn
  // call returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the output.
  if (captureOut) ::close(pipeFds[1]);
  if (rc != 0) {
    if (captureOut) ::close(pipeFds[0]);
    return run;
  }
  // The pipe is drained before the wait: a child blocked on a full pipe would not exit, and
  // waiting first would hang both.
  if (captureOut) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
  }
  struct rusage usage {};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.maxRssKb = usage.ru_maxrss;
  return run;
}

// Runs pffinfo from this small process and prints its wall time and peak
// RSS. A child's ru_maxrss starts from the RSS of the process it was forked
// from, so the peer is not started from the parent that built the file.
int PeerOnly(const char* path) {
  ChildRun run = Run({"pffinfo", path}, false);
  // The status is passed on as data while this process itself returns 0. A pffinfo that cannot be
  // started gives "-1 0.000000 0", which main shows as "failed".
  std::printf("%d %.6f %ld\n", run.status, run.wallSeconds, run.maxRssKb);
  return 0;
}

std::optional<LoadFigures> MeasureLoad(const std::string& self, const std::string& path) {
  ChildRun run = Run({self, "--load", path}, true);
  LoadFigures f;
  std::istringstream in(run.out);
  // A child that failed and a line with a missing or unreadable field are treated alike: no
  // figures.
  if (run.status != 0 || !(in >> f.seconds >> f.rssBeforeKb >> f.peakKb >> f.nodes >> f.blocks >> f.result))
    return std::nullopt;
  return f;
}

// Empty entries of PATH are skipped, and an unset PATH finds nothing.
bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes come before option parsing, which would reject --load and --peer with the
  // usage text.
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return LoadOnly(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--peer") == 0) return PeerOnly(argv[2]);

  std::vector<std::uint32_t> sizes{125000, 250000, 500000, 1000000};
  bool uniqueBlocks = false, peer = true;
  std::string keepDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value falls through to the usage text, so a final "--sizes" exits
    // with 2.
    if (a == "--sizes" && i + 1 < argc) sizes = ParseSizes(argv[++i]);
    else if (a == "--unique-blocks") uniqueBlocks = true;
    else if (a == "--no-peer") peer = false;
    else if (a == "--keep" && i + 1 < argc) keepDir = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--sizes N,N,...] [--unique-blocks] [--no-peer] [--keep DIR]\n", argv[0]);
      return 2;
    }
  }
  peer = peer && OnPath("pffinfo");
  // The link is resolved in the spawned child while it still runs this program's image, so it
  // leads to this executable whatever name or folder it was started from.
  const std::string self = "/proc/self/exe";
  // Declared outside the branch so that the folder object lives until main returns.
  platform::TempFolder work;
  if (keepDir.empty()) {
    work = platform::TempFolder("kestrova-bench-");
    if (work.empty()) {
      std::fprintf(stderr, "cannot make a folder in the temporary folder\n");
      return 1;
    }
  }
  const std::string dir = !keepDir.empty() ? keepDir : work.path().string();

  std::printf("Index load (OpenSource + LoadIndexes), Unicode file, %u folders, %s\n", kFolders,
              uniqueBlocks ? "one data block per message" : "messages share 64 data blocks");
  std::printf("%10s %9s %8s %8s %12s %10s %10s %7s", "nodes", "file MB", "build s", "load s", "nodes/s",
              "peak MB", "delta MB", "ratio");
  if (peer) std::printf(" | %11s %11s", "pffinfo s", "pffinfo MB");
  std::printf("\n");

  double previous = 0;
  std::uint32_t previousSize = 0;
  for (std::uint32_t size : sizes) {
    // The process id keeps two benchmarks that share a --keep folder from writing to the same
    // file.
    const std::string path = dir + "/kestrova-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size) + ".pst";
    const auto buildStart = Clock::now();
    std::uint64_t fileBytes = 0;
    {
      // The block ends before the first load, which closes the stream, so its last buffered bytes
      // are in the file when the child opens it.
      Bytes file = BuildFile(size, uniqueBlocks);
      fileBytes = file.size();
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStart).count();

    // Best of three loads (the file is in the page cache after the first).
    std::optional<LoadFigures> best;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto f = MeasureLoad(self, path);
      if (!f) {
        std::fprintf(stderr, "load of %s failed\n", path.c_str());
        return 1;
      }
      if (!best || f->seconds < best->seconds) best = f;
    }
    // The three extra nodes are 0x21, 0x122 and 0x8022; 125,000 messages make 126,003 nodes. A
    // mismatch only warns, and the row is still printed.
    const std::uint64_t expectedNodes = std::uint64_t{size} + kFolders + 3;
    if (best->nodes != expectedNodes || best->result != 0)
      std::fprintf(stderr, "warning: %zu nodes loaded (expected %zu), result %d\n", static_cast<std::size_t>(best->nodes),
                   static_cast<std::size_t>(expectedNodes), best->result);

    char ratio[16] = "-";
    // Compares the best times of neighbouring rows: 0.200 s followed by 0.410 s prints 2.05. The
    // first row has nothing to compare with and keeps "-".
    if (previous > 0 && previousSize > 0)
      std::snprintf(ratio, sizeof ratio, "%.2f", best->seconds / previous);
    // Megabytes here are 1,048,576 bytes, and nodes/s counts the nodes really loaded, not the size
    // asked for.
    std::printf("%10zu %9.1f %8.2f %8.3f %12.0f %10.1f %10.1f %7s", static_cast<std::size_t>(best->nodes),
                fileBytes / 1048576.0, buildSeconds, best->seconds, best->nodes / best->seconds, best->peakKb / 1024.0,
                (best->peakKb - best->rssBeforeKb) / 1024.0, ratio);
    if (peer) {
      ChildRun p = Run({self, "--peer", path}, true);
      std::istringstream in(p.out);
      int status = -1;
      double seconds = 0;
      long rssKb = 0;
      if (in >> status >> seconds >> rssKb && status == 0) std::printf(" | %11.3f %11.1f", seconds, rssKb / 1024.0);
      else std::printf(" | %11s %11s", "failed", "-");
    }
    std::printf("\n");
    std::fflush(stdout);
    previous = best->seconds;
    previousSize = size;
    // Removing each file before the next is built keeps disk use to one file at a time.
    if (keepDir.empty()) ::unlink(path.c_str());
  }
  std::printf("ratio: load time over the previous size's (about 2.0 per doubling when growth is linear)\n");
  return 0;
}
