// The file layer of the writer: a file takes its name only when complete,
// an existing file is never replaced, and a disk that fails (here: a file
// that runs out of space after so many bytes) is reported with its cause
// and path, leaving either the .part file or a complete file of what was
// saved before, named as incomplete.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "check/pst_check.h"
#include "fixture/filling_disk.h"
#include "pstwriter/output_file.h"
#include "pstwriter/store.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

class FileFailure : public ::testing::Test {
 protected:
  // Writes a store of `mails` mails; returns how many were saved and the
  // error the writer reported, if any. `bytesAtClose`: what had been
  // written when the store began to close.
  int Write(const fs::path& path, int mails, std::string* error, std::uint64_t* bytesAtClose = nullptr,
            std::function<void(int)> afterFailure = {}) {
    int saved = 0;
    try {
      auto store = PstStore::Create(path.string(), "Target");
      Folder& inbox = store->topFolder().AddSubfolder("Inbox", folder_type::kInbox);
      bool failed = false;
      for (int i = 0; i < mails; ++i) {
        try {
          Item mail = inbox.AddItem(item_type::kMail);
          mail.SetSubject("Mail " + std::to_string(i));
          mail.SetBody(std::string(3000 + 97 * i, 'a' + i % 26));
          mail.Save();
          ++saved;
          EXPECT_FALSE(failed) << "a save after the disk failed went through";
        } catch (const PstFileError& e) {
          if (!failed && afterFailure) afterFailure(saved);
          failed = true;
          *error = e.what();
        }
      }
      if (bytesAtClose) *bytesAtClose = disk_.written();
      store->Close();
    } catch (const PstFileError& e) {
      *error = e.what();
    }
    return saved;
  }

  ScratchDir dir_;
  fixture::FillingDisk disk_;
};

TEST_F(FileFailure, AFullDiskLeavesNoFileThatClaimsToBeComplete) {
  // The sizes of a whole write, to place the failures.
  std::string error;
  std::uint64_t atClose = 0;
  ASSERT_EQ(Write(dir_ / "whole.pst", 40, &error, &atClose), 40);
  ASSERT_EQ(error, "");
  const std::uint64_t total = disk_.written();
  ASSERT_TRUE(fs::exists(dir_ / "whole.pst"));
  EXPECT_FALSE(fs::exists(dir_ / "whole.pst.part"));

  struct Case {
    const char* name;
    std::uint64_t budget;
  };
  const Case cases[] = {{"first page", 100}, {"middle", atClose / 2}, {"while closing", atClose + (total - atClose) / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string(c.name) + ".pst");
    disk_.FillAfter(c.budget);
    error.clear();
    const int saved = Write(path, 40, &error);
    EXPECT_LT(saved, c.budget < atClose ? 40 : 41);
    // The cause and the path, and what is left of the file.
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_NE(error.find(path.string() + ".part"), std::string::npos) << error;
    EXPECT_NE(error.find("left incomplete"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(IncompletePath(path.string())));
    EXPECT_TRUE(fs::exists(path.string() + ".part"));
  }
}

// Space freed after the failure: the items saved before it make a valid
// file, named as incomplete; the failure is still reported.
TEST_F(FileFailure, WhatWasSavedBeforeAFailureIsKeptWhenSpaceAllows) {
  std::string error;
  ASSERT_EQ(Write(dir_ / "whole.pst", 40, &error), 40);
  const std::uint64_t total = disk_.written();
  const fs::path path = dir_ / "target.pst";
  disk_.FillAfter(total / 2);
  int savedAtFailure = -1;
  const int saved = Write(path, 40, &error, nullptr, [&](int n) {
    savedAtFailure = n;
    disk_.Unlimited();  // the disk has room again; the store still takes no more items
  });
  ASSERT_GT(saved, 0);
  ASSERT_LT(saved, 40);
  EXPECT_EQ(saved, savedAtFailure);
  const std::string incomplete = IncompletePath(path.string());
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_NE(error.find("what was saved before it is in " + incomplete), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + ".part"));
  ASSERT_TRUE(fs::exists(incomplete));
  // A sound file: the failed item's blocks were dropped with their space.
  const check::CheckReport report = check::CheckPstFile(incomplete);
  EXPECT_TRUE(report.spotless()) << (report.problems.empty() ? "" : check::FormatProblem(report.problems[0]));
  testing::OpenedFile f;
  testing::OpenWithReader(incomplete, f);
  ASSERT_TRUE(f.ok);
  int messages = 0;
  ForEachNode(f.source, [&](const NodeEntry& n, int) { messages += (n.id & 0x1F) == 0x04; });
  EXPECT_EQ(messages, saved);
}

// A larger file, whose index pages and allocation maps go out while mails are
// still saved: a failure at any point keeps every mail saved before it.
TEST_F(FileFailure, AFailureAnywhereInALargeFileKeepsEverySavedMail) {
  std::string error;
  ASSERT_EQ(Write(dir_ / "whole.pst", 300, &error), 300);
  const std::uint64_t total = disk_.written();
  for (int eighth = 1; eighth < 8; ++eighth) {
    SCOPED_TRACE(eighth);
    const fs::path path = dir_ / ("target" + std::to_string(eighth) + ".pst");
    disk_.FillAfter(total * eighth / 8 + 4096 * eighth);
    error.clear();
    const int saved = Write(path, 300, &error, nullptr, [&](int) { disk_.Unlimited(); });
    ASSERT_LT(saved, 300);
    const std::string incomplete = IncompletePath(path.string());
    ASSERT_TRUE(fs::exists(incomplete)) << error;
    const check::CheckReport report = check::CheckPstFile(incomplete);
    EXPECT_TRUE(report.spotless()) << (report.problems.empty() ? "" : check::FormatProblem(report.problems[0]));
    testing::OpenedFile f;
    testing::OpenWithReader(incomplete, f);
    ASSERT_TRUE(f.ok);
    int messages = 0;
    ForEachNode(f.source, [&](const NodeEntry& n, int) { messages += (n.id & 0x1F) == 0x04; });
    EXPECT_EQ(messages, saved);
  }
}

TEST_F(FileFailure, AnExistingFileIsNeverReplaced) {
  for (const char* existing : {"taken.pst", "taken.pst.part"}) {
    SCOPED_TRACE(existing);
    ScratchDir dir;
    std::ofstream(dir / existing) << "keep me";
    try {
      PstStore::Create((dir / "taken.pst").string(), "Target");
      ADD_FAILURE() << "a store was created over " << existing;
    } catch (const PstFileError& e) {
      EXPECT_EQ(e.error(), EEXIST);
    }
    std::ifstream in(dir / existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  }
  // A file that appears under the final name while the store is written is not replaced either.
  ScratchDir dir;
  auto store = PstStore::Create((dir / "late.pst").string(), "Target");
  std::ofstream(dir / "late.pst") << "keep me";
  EXPECT_THROW(store->Close(), PstFileError);
  std::ifstream in(dir / "late.pst");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_TRUE(fs::exists(dir / "late.pst.part"));  // complete, under its working name
}

}  // namespace
}  // namespace kestrova::pstwriter
