// Folder trees of hostile shapes recovered end to end through the real
// writers: a chain of folders thousands of levels deep and thousands of
// sibling folders, each with a long name and a mail. The recovery completes
// (the work grows with the file, see bench_folder_shapes for the figures),
// every mail is written, the chain is kept to the levels a path holds with
// the deeper folders placed under the last one, and the target is sound.
#include <gtest/gtest.h>

#include <filesystem>

#include "check/pst_check.h"
#include "fixture/file_on_disk.h"
#include "fixture/folder_shapes.h"
#include "job/recover_job.h"
#include "platform/temp_folder.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::fixture;

namespace {

// The deepest folder below the target's top folder, in levels.
int DeepestFolder(const std::string& path) {
  PstSource source;
  if (OpenSource(source, path) != 0) return -1;
  LoadIndexes(source);
  int top = -1, deepest = -1;
  ForEachNode(source, [&](const NodeEntry& node, int depth) {
    if (node.id == 0x8022) top = depth;
    if ((node.id & 0x1F) == 0x02) deepest = std::max(deepest, depth);
  });
  CloseSource(source);
  return deepest - top;
}

TEST(FolderShapes, DeepChainsAndWideLevelsWithLongNamesAreRecoveredWhole) {
  struct Case {
    const char* name;
    FolderShape shape;
    int deepest;  // levels below the top folder in the target
  };
  const Case cases[] = {
      {"chain of 5000", {5000, 1, 1000, 1}, kMaxFolderDepth},
      {"5000 side by side", {1, 5000, 1000, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::TempFolder dir("kestrova-shapes-");
    Mailbox mailbox;
    const int folders = AddFolderShape(mailbox, c.shape);
    const FileOnDisk source(mailbox.Build(), "shapes");

    platform::ComponentRegistry registry(dir / "components.ini");
    ASSERT_TRUE(registry.Register("tarnwick.Class1", KESTROVA_TARNWICK));
    ASSERT_TRUE(registry.Register("Kestrova.PstSession", KESTROVA_PSTSESSION));
    EngineOptions options;
    options.create = [&registry](const std::string& progId) { return platform::CreateObject(progId, registry); };
    AnalysisContext context;
    RecoverJob job(context, [](std::string_view) {}, options);
    AnalysisObserver quiet;
    ASSERT_EQ(job.Analyze({source.path, "", 0}, quiet), AnalysisOutcome::Completed);
    SaveOrder order;
    order.destination = dir / "Repair";
    SaveObserver none;
    SaveStatus status;
    ASSERT_EQ(job.Save(order, none, status), SaveOutcome::Completed);

    const JobReport& report = job.report();
    EXPECT_EQ(report.counted, folders);
    EXPECT_EQ(report.written, folders);
    EXPECT_EQ(report.failed, 0);
    int flattened = 0;
    for (const FolderOutcome& f : report.folders) flattened += f.flattened;
    EXPECT_EQ(flattened, c.shape.depth > kMaxFolderDepth ? c.shape.depth - kMaxFolderDepth : 0);
    const std::string target = job.saveRun()->targetPath();
    const check::CheckReport checked = check::CheckPstFile(target);
    EXPECT_TRUE(checked.clean()) << (checked.problems.empty() ? "" : check::FormatProblem(checked.problems.front()));
    EXPECT_EQ(DeepestFolder(target), c.deepest);
  }
}

}  // namespace
