// The save run through the real writer components when the target cannot be
// written (a disk that fills at the first page, half-way, or while the file
// is completed), when it is stopped, and when the process is interrupted or
// killed: the run says why and where, no file claims to be complete that is
// not, nothing existing is replaced, and the source is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture/file_on_disk.h"
#include "fixture/filling_disk.h"
#include "fixture/pst_builder.h"
#include "items/read_item.h"
#include "platform/temp_folder.h"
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
  options_.now = [] {
    std::tm t{};
    t.tm_mday = 5, t.tm_mon = 2, t.tm_year = 110, t.tm_hour = 14, t.tm_min = 7, t.tm_sec = 9;
    return t;
  };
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
