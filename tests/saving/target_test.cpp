// The save run through the real writer components when the target cannot be
// written (a disk that fills at the first page, half-way, or while the file
// is completed), when it is stopped, and when the process is interrupted or
// killed: the run says why and where, no file claims to be complete that is
// not, nothing existing is replaced, and the source is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture/file_on_disk.h"
#include "fixture/filling_disk.h"
#include "fixture/pst_builder.h"
#include "items/read_item.h"
#include "platform/temp_folder.h"
#include "pstwriter/output_file.h"
#include "saving/save_run.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::fixture;

namespace {

const std::vector<std::string> kInbox = {"Personal Folders\\Inbox\\"};

// A source with `mails` mails in its Inbox, each with a body of a few KB.
std::string Source(int mails) {
  PstBuilder b;
  auto pc = [&](const std::vector<Prop>& props) { return AddLtpNode(b, BuildPropertyContext(props)).data; };
  auto text = [](std::uint16_t id, const std::string& s) { return TextProp(PstFormat::Unicode, id, s); };
  b.AddNode(0x21, pc({{0x35E0, 0x0102, EntryIdOf(0x8022)}}), 0, 0);
  auto folder = [&](std::uint32_t nid, std::uint32_t parent, const std::string& name) {
    b.AddNode(nid, pc({text(0x3001, name), {0x3602, 0x0003, U32Value(0)}, text(0x3613, "IPF.Note")}), 0, parent);
  };
  folder(0x122, 0x122, "");
  folder(0x8022, 0x122, "Top of Personal Folders");
  folder(0x8042, 0x8022, "Inbox");
  for (int i = 0; i < mails; ++i) {
    // Bodies of 4 KB and more: the largest part of each mail, in a subnode of its own.
    const auto mail = AddLtpNode(b, BuildPropertyContext({text(0x001A, "IPM.Note"), text(0x0037, "Mail " + std::to_string(i)),
                                                          text(0x0042, "Ann"),
                                                          text(0x1000, std::string(2000 + 37 * (i % 50), static_cast<char>('a' + i % 26)))}));
    b.AddNode(static_cast<std::uint32_t>((0x10000 + i) << 5 | 4), mail.data, mail.subnodes, 0x8042);
  }
  return WriteTempFile(b.Build(), "kestrova-target-source");
}

std::tm FixedClock() {
  std::tm t{};
  t.tm_mday = 5, t.tm_mon = 2, t.tm_year = 110, t.tm_hour = 14, t.tm_min = 7, t.tm_sec = 9;
  return t;
}

std::string Hash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
}

int Mails(const std::string& path) {
  PstSource source;
  if (OpenSource(source, path) != 0) return -1;
  LoadIndexes(source);
  int mails = 0;
  ForEachNode(source, [&](const NodeEntry& n, int) { mails += (n.id & 0x1F) == 0x04; });
  return mails;
}

// The real component libraries of this build, registered in a registry of the test's own.
class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    registry_ = std::make_shared<platform::ComponentRegistry>(dir_ / "components.ini");
    ASSERT_TRUE(registry_->Register("tarnwick.Class1", KESTROVA_TARNWICK));
    ASSERT_TRUE(registry_->Register("Kestrova.PstSession", KESTROVA_PSTSESSION));
    options_.create = [registry = registry_](const std::string& progId) { return platform::CreateObject(progId, *registry); };
  }

  struct Observer : SaveObserver {
    std::vector<std::string> messages;
    std::function<void(std::int32_t)> counted;
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void CounterChanged(Counter, std::int32_t value) override {
      if (counted) counted(value);
    }
  };

  // One save of the Inbox into `out`/Repair.
  SaveOutcome Save(const std::string& source, const std::string& out, std::function<void(std::int32_t)> counted = {}) {
    observer_ = Observer();
    observer_.counted = std::move(counted);
    log_.clear();
    run_ = std::make_unique<SaveRun>(options_, flags_, status_, observer_, [this](std::string_view s) { log_.emplace_back(s); });
    SaveRequest request;
    request.sourcePath = source;
    request.sourceFileName = "source.pst";
    request.selectedFolders = kInbox;
    request.destination = dir_ / out / "Repair";
    return run_->Run(request);
  }

  platform::TempFolder dir_{"kestrova-target-"};
  std::shared_ptr<platform::ComponentRegistry> registry_;
  EngineOptions options_;
  ControlFlags flags_;
  SaveStatus status_;
  Observer observer_;
  std::vector<std::string> log_;
  std::unique_ptr<SaveRun> run_;
};

TEST_F(TargetTest, AFullDiskStopsTheRunWithTheCauseAndLeavesNoCompleteLookingFile) {
  const std::string path = Source(40);
  const std::string before = Hash(path);
  FillingDisk disk;
  ASSERT_EQ(Save(path, "whole"), SaveOutcome::Completed);
  const std::uint64_t total = disk.written();
  ASSERT_EQ(Mails(run_->targetPath()), 40);

  struct Case {
    const char* name;
    std::uint64_t budget;
  };
  const Case cases[] = {{"first page", 100}, {"middle", total / 2}, {"while closing", total - 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.FillAfter(c.budget);
    EXPECT_EQ(Save(path, c.name), SaveOutcome::TargetFailed);
    const std::string target = run_->targetPath();
    // The cause and the path, once in the run's failure, the message and the log.
    EXPECT_NE(run_->failure().find("No space left on device"), std::string::npos) << run_->failure();
    EXPECT_NE(run_->failure().find(target + ".part"), std::string::npos) << run_->failure();
    ASSERT_FALSE(observer_.messages.empty());
    EXPECT_EQ(observer_.messages.back().rfind(kSavingFailed, 0), 0u) << observer_.messages.back();
    EXPECT_NE(observer_.messages.back().find(std::to_string(run_->written()) + " items had been written"),
              std::string::npos);
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find(std::string(kSavingFailed) + ": "), std::string::npos);
    EXPECT_EQ(log_.back().find(kSavingCompleted), std::string::npos);
    // Nothing under the target's name; the incomplete file keeps its working name.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(target + ".part"));
    if (c.budget <= total / 2) {
      EXPECT_LT(run_->written(), 40);
    }
  }
  EXPECT_EQ(Hash(path), before);
  std::remove(path.c_str());
}

TEST_F(TargetTest, StopKeepsWhatWasSavedAndTheSourceIsNeverTouched) {
  const std::string path = Source(30);
  const std::string before = Hash(path);
  // Stopped half-way: a complete file of what was saved so far.
  ASSERT_EQ(Save(path, "stopped", [this](std::int32_t saved) {
              if (saved == 12) flags_.stopSaving = 1;
            }),
            SaveOutcome::Aborted);
  EXPECT_EQ(Mails(run_->targetPath()), 12);
  EXPECT_FALSE(fs::exists(run_->targetPath() + ".part"));
  EXPECT_EQ(Hash(path), before);
  ASSERT_EQ(Save(path, "whole"), SaveOutcome::Completed);
  EXPECT_EQ(Mails(run_->targetPath()), 30);
  EXPECT_EQ(Hash(path), before);
  std::remove(path.c_str());
}

// A target never takes the name of a file that exists: not an earlier
// recovery's, and not the source's, even when the source lies where the
// target goes under the very name the target would take.
TEST_F(TargetTest, AnExistingFileIsNeverReplacedNorTheSource) {
  const std::string path = Source(3);
  options_.now = FixedClock;  // the stamp "5-3-2010 14-7-9"
  const fs::path repair = dir_ / "out" / "Repair";
  fs::create_directories(repair);
  const fs::path taken = repair / "source-5-3-2010 14-7-9.pst";
  fs::copy_file(path, taken);
  const std::string before = Hash(taken.string());
  SaveRequest request;
  request.sourcePath = taken.string();
  request.sourceFileName = "source.pst";
  request.selectedFolders = kInbox;
  request.destination = repair;
  SaveRun run(options_, flags_, status_, observer_, [](std::string_view) {});
  ASSERT_EQ(run.Run(request), SaveOutcome::Completed);
  EXPECT_EQ(run.targetPath(), (repair / "source-5-3-2010 14-7-9-2.pst").string());
  EXPECT_EQ(Hash(taken.string()), before);
  EXPECT_EQ(Mails(run.targetPath()), 3);
  std::remove(path.c_str());
}

// Whatever holds the name the target would take (a file, a run still
// writing it, a folder, a link even to nothing), the target takes the next
// free name and leaves it alone; and two runs that choose the same name at
// the same moment both complete, each under a name of its own.
TEST_F(TargetTest, ATakenNameIsPassedOverAndRacingRunsTakeNamesOfTheirOwn) {
  const std::string path = Source(3);
  options_.now = FixedClock;  // the stamp "5-3-2010 14-7-9"
  const std::string name = "source-5-3-2010 14-7-9";
  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> take;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at) { std::ofstream(at.string() + ".pst") << "x"; }},
      {"a run writing it", [](const fs::path& at) { std::ofstream(at.string() + ".pst.part") << "x"; }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at.string() + ".pst"); }},
      {"a dangling link", [](const fs::path& at) { fs::create_symlink("/nonexistent/x", at.string() + ".pst"); }},
      {"a dangling link at .part", [](const fs::path& at) { fs::create_symlink("gone", at.string() + ".pst.part"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path repair = dir_ / c.what / "Repair";
    fs::create_directories(repair);
    c.take(repair / name);
    ASSERT_EQ(Save(path, c.what), SaveOutcome::Completed) << run_->failure();
    EXPECT_EQ(run_->targetPath(), (repair / (name + "-2.pst")).string());
    EXPECT_EQ(Mails(run_->targetPath()), 3);
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "a dangling link" / "Repair" / (name + ".pst")));

  // Two processes with the same clock and destination, released at once.
  const fs::path repair = dir_ / "race" / "Repair";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      char byte;
      [[maybe_unused]] const ssize_t released = ::read(go[0], &byte, 1);
      ControlFlags flags;
      SaveStatus status;
      SaveObserver quiet;
      SaveRun run(options_, flags, status, quiet, [](std::string_view) {});
      SaveRequest request;
      request.sourcePath = path;
      request.sourceFileName = "source.pst";
      request.selectedFolders = kInbox;
      request.destination = repair;
      std::_Exit(run.Run(request) == SaveOutcome::Completed ? 0 : 1);
    }
  }
  ::close(go[0]);
  ::close(go[1]);  // both start
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(repair)) made.insert(e.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{name + ".pst", name + "-2.pst"}));
  for (const std::string& file : made) EXPECT_EQ(Mails((repair / file).string()), 3);
  std::remove(path.c_str());
}

// What the run needs before its target (its private folder, the
// destination folder) is ready before the target is created: a run that
// cannot start leaves no file, and says why.
TEST_F(TargetTest, ARunThatCannotStartLeavesNoTargetAndSaysWhy) {
  const std::string path = Source(3);
  {
    // No temporary folder: no private folder for the run.
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", (dir_ / "no such folder").c_str(), 1);
    const SaveOutcome outcome = Save(path, "no-temp");
    old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(outcome, SaveOutcome::SetupFailed);
    ASSERT_FALSE(observer_.messages.empty());
    EXPECT_NE(observer_.messages.back().find("no such folder"), std::string::npos) << observer_.messages.back();
    const fs::path repair = dir_ / "no-temp" / "Repair";
    EXPECT_TRUE(!fs::exists(repair) || fs::is_empty(repair));
  }
  // The destination, or a folder on its way, is a file: a failed save with that cause.
  std::ofstream(dir_ / "file") << "x";
  fs::create_directories(dir_ / "plain");
  std::ofstream(dir_ / "plain" / "Repair") << "x";
  for (const char* out : {"file", "plain"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(Save(path, out), SaveOutcome::TargetFailed);
    EXPECT_NE(run_->failure().find("Not a directory"), std::string::npos) << run_->failure();
    ASSERT_FALSE(observer_.messages.empty());
    EXPECT_EQ(observer_.messages.back().rfind(kSavingFailed, 0), 0u) << observer_.messages.back();
  }
  EXPECT_EQ(fs::file_size(dir_ / "plain" / "Repair"), 1u);
  std::remove(path.c_str());
}

// A source cut short or written while it is saved: the save fails with that
// cause, and what it saved is kept as "NAME (incomplete).pst", never under
// the name of a complete recovery.
TEST_F(TargetTest, ASourceThatChangesDuringTheSaveLeavesAnIncompleteTarget) {
  struct Case {
    const char* what;
    std::function<void(const std::string& source)> change;
  };
  const Case cases[] = {
      {"cut to nothing", [](const std::string& s) { ASSERT_EQ(::truncate(s.c_str(), 0), 0); }},
      {"cut in half", [](const std::string& s) { ASSERT_EQ(::truncate(s.c_str(), fs::file_size(s) / 2), 0); }},
      {"written in place",
       [](const std::string& s) {
         const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), later, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Source(40);
    EXPECT_EQ(Save(path, c.what,
                   [&](std::int32_t saved) {
                     if (saved == 5) c.change(path);
                   }),
              SaveOutcome::TargetFailed);
    EXPECT_NE(run_->failure().find(kSourceChanged), std::string::npos) << run_->failure();
    ASSERT_FALSE(observer_.messages.empty());
    EXPECT_EQ(observer_.messages.back().rfind(kSavingFailed, 0), 0u);
    const std::string target = run_->targetPath();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".part"));
    const std::string incomplete = pstwriter::IncompletePath(target);
    EXPECT_NE(run_->failure().find(incomplete), std::string::npos) << run_->failure();
    EXPECT_GE(Mails(incomplete), 5);
    const std::string check = std::string(KESTROVA_CLI) + " check '" + incomplete + "' > /dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0);
    std::remove(path.c_str());
  }
}

// The private folders of runs whose process is gone are removed when the
// next run starts; those of runs still going (or just being made) stay.
TEST_F(TargetTest, AbandonedPrivateFoldersAreRemovedAtTheNextStart) {
  const fs::path temp = fs::temp_directory_path();
  const pid_t dead = ::fork();
  if (dead == 0) std::_Exit(0);
  ::waitpid(dead, nullptr, 0);
  auto folder = [&](const std::string& name, const std::string& owner) {
    const fs::path dir = temp / (std::string(kPrivateFolderPrefix) + name);
    fs::create_directory(dir);
    std::ofstream(dir / "Temp.eml") << "From:x\r\n";
    if (!owner.empty()) std::ofstream(dir / "owner") << owner << "\n";
    return dir;
  };
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string started;
  for (int i = 3; i <= 22; ++i) fields >> started;
  const std::string self = std::to_string(::getpid());
  const fs::path deadRun = folder("test-dead", std::to_string(dead) + " 12345");
  const fs::path liveRun = folder("test-live", self + " " + started);
  const fs::path reused = folder("test-reused", self + " 1");  // the id is another process's now
  const fs::path old = folder("test-old", "");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const fs::path fresh = folder("test-fresh", "");
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "keep") << "x";
  const fs::path link = temp / (std::string(kPrivateFolderPrefix) + "test-link");
  fs::create_directory_symlink(dir_ / "elsewhere", link);

  const std::string path = Source(3);
  ASSERT_EQ(Save(path, "after"), SaveOutcome::Completed);
  EXPECT_FALSE(fs::exists(deadRun));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(liveRun / "Temp.eml"));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep"));
  for (const fs::path& p : {liveRun, fresh, link}) fs::remove_all(p);
  std::remove(path.c_str());
}

// `kestrova recover` in a process of its own, stopped by a signal once its
// target file has begun to grow.
struct Recovery {
  pid_t pid = -1;
  fs::path out;
};

Recovery StartRecover(const std::string& source, const fs::path& work) {
  Recovery r;
  r.out = work / "out";
  fs::create_directories(work / "config");
  fs::create_directories(work / "tmp");
  r.pid = ::fork();
  if (r.pid == 0) {
    ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);  // a killed process leaves its temporary files there
    const std::string json = (work / "result.json").string();
    if (!std::freopen(json.c_str(), "w", stdout)) std::_Exit(99);
    std::freopen("/dev/null", "w", stderr);
    ::execl(KESTROVA_CLI, KESTROVA_CLI, "recover", source.c_str(), "-o", r.out.c_str(), "--json", nullptr);
    std::_Exit(98);
  }
  return r;
}

// The target's .part file once it holds at least `bytes`.
std::optional<fs::path> WaitForPart(const Recovery& r, std::uint64_t bytes) {
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(r.out / "Repair", ec))
      if (e.path().extension() == ".part" && fs::file_size(e.path(), ec) >= bytes) return e.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(TargetTest, AnInterruptedCommandClosesWhatItSavedAndAKilledOneLeavesOnlyThePartFile) {
  const std::string source = Source(1500);
  const std::string before = Hash(source);
  // Ctrl-C, and a closed terminal (which sends SIGHUP twice): the run ends
  // as Stop does, with a complete file of what was saved; the second signal
  // waits for it.
  const struct {
    const char* name;
    int signal;
    int times;
  } cases[] = {{"interrupted", SIGINT, 1}, {"hung-up", SIGHUP, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Recovery r = StartRecover(source, dir_ / c.name);
    const auto part = WaitForPart(r, 512 << 10);
    ASSERT_TRUE(part) << "the recovery never began to write";
    for (int i = 0; i < c.times; ++i) ::kill(r.pid, c.signal);
    const int status = Wait(r.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    const fs::path target = part->parent_path() / part->stem();  // NAME.pst.part -> NAME.pst
    EXPECT_FALSE(fs::exists(*part));
    ASSERT_TRUE(fs::exists(target));
    const int saved = Mails(target.string());
    EXPECT_GT(saved, 0);
    EXPECT_LT(saved, 1500);
    std::ifstream json(dir_ / c.name / "result.json");
    const std::string result(std::istreambuf_iterator<char>(json), {});
    EXPECT_NE(result.find("\"outcome\": \"aborted\""), std::string::npos) << result;
    EXPECT_NE(result.find(target.string()), std::string::npos) << result;
    const std::string check = std::string(KESTROVA_CLI) + " check '" + target.string() + "' > /dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
  {
    // Killed: only the .part file, nothing named as complete.
    const Recovery r = StartRecover(source, dir_ / "killed");
    const auto part = WaitForPart(r, 512 << 10);
    ASSERT_TRUE(part) << "the recovery never began to write";
    ::kill(r.pid, SIGKILL);
    Wait(r.pid);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(r.out / "Repair")) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{part->filename().string()});
  }
  EXPECT_EQ(Hash(source), before);
  std::remove(source.c_str());
}

}  // namespace
