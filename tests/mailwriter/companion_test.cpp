// kestrova-companion: exit status 0 when the mail writer cannot be created
// or cannot make a store, non-zero when it works; it leaves nothing behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "mailwriter/class1.h"
#include "platform/app_paths.h"
#include "support.h"

namespace kestrova::testing {
namespace {

class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp());
    if (const char* old = std::getenv("TMPDIR")) oldTemp_ = old;
    ::setenv("TMPDIR", temp().c_str(), 1);
  }
  void TearDown() override {
    if (oldTemp_) ::setenv("TMPDIR", oldTemp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path temp() const { return scratch_ / "tmp"; }
  bool TempIsEmpty() const { return fs::is_empty(temp()); }

  ScratchConfig scratch_;
  std::optional<std::string> oldTemp_;
};

TEST_F(CompanionTest, WorkingWriterExitsNonZeroWithTheLibraryBesideIt) {
  // Nothing registered: the companion uses the library beside it, and the
  // user's registry is left as it was.
  std::string output;
  EXPECT_EQ(RunCommand(KESTROVA_COMPANION, &output), 1) << output;
  EXPECT_FALSE(platform::ComponentRegistry().Lookup(mailwriter::kClass1ProgId));
  EXPECT_TRUE(TempIsEmpty());
  EXPECT_EQ(RunCommand(KESTROVA_COMPANION, &output), 1) << output;
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(CompanionTest, MissingWriterExitsZero) {
  // A companion without the libraries beside it, with an empty registry and
  // with a registry naming a library that is gone.
  const fs::path alone = scratch_ / "bin" / platform::kCompanionProgramName;
  fs::create_directories(alone.parent_path());
  fs::copy_file(KESTROVA_COMPANION, alone);
  std::string output;
  EXPECT_EQ(RunCommand(alone.string(), &output), 0) << output;
  ASSERT_TRUE(platform::ComponentRegistry().Register(mailwriter::kClass1ProgId, scratch_ / "bin/libTarnwick.so"));
  EXPECT_EQ(RunCommand(alone.string() + " -q", &output), 0) << output;
  EXPECT_EQ(output, "");
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(CompanionTest, NoTemporaryFolderForTheStoreExitsZero) {
  scratch_.RegisterComponents();
  WriteFile(scratch_ / "not-a-folder", "");
  ::setenv("TMPDIR", (scratch_ / "not-a-folder").c_str(), 1);
  std::string output;
  EXPECT_EQ(RunCommand(KESTROVA_COMPANION, &output), 0) << output;
}

}  // namespace
}  // namespace kestrova::testing
