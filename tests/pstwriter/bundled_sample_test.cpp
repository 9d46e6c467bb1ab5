// The bundled sample in samples/ is what the generator writes today, byte for
// byte; the sound one is spotless and independent readers read it; the
// damaged one is damaged where it was meant to be.
#include <gtest/gtest.h>

#include "bundled_sample.h"
#include "check/pst_check.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::ReadFileBytes;
using testing::ScratchDir;

const std::filesystem::path kCommitted = KESTROVA_SAMPLES_DIR;

TEST(BundledSample, RebuildsByteForByteAndTheSoundOneIsSpotless) {
  ScratchDir dir;
  sample::WriteSoundSample(dir.path());
  sample::WriteDamagedSample(dir.path());
  for (const char* name : {sample::kSoundName, sample::kDamagedName}) {
    const auto rebuilt = ReadFileBytes(dir / name);
    ASSERT_FALSE(rebuilt.empty()) << name;
    EXPECT_TRUE(rebuilt == ReadFileBytes(kCommitted / name))
        << name << " differs from the committed copy; run make_bundled_sample and commit the result";
  }
  EXPECT_EQ(testing::CheckFileStructure(dir / sample::kSoundName), "");
  const auto damaged = check::CheckPstFile((dir / sample::kDamagedName).string());
  EXPECT_GT(damaged.errors, 0u);
}

TEST(BundledSample, IndependentReadersReadEveryFolderOfTheSoundOne) {
  const auto file = (kCommitted / sample::kSoundName).string();
  if (testing::HaveTool("readpst")) {
    ScratchDir out;
    std::string log;
    ASSERT_EQ(testing::RunCommand("readpst -S -D -o '" + out.path().string() + "' '" + file + "'", &log), 0) << log;
    for (const char* folder : {"Inbox/Projects/Kestrel", "Inbox/Projects/Archive 2023", "Sent Items", "Contacts",
                               "Calendar", "Tasks", "Notes", "Journal", "Deleted Items"})
      EXPECT_TRUE(std::filesystem::exists(out.path() / "Kestrova Sample" / folder)) << folder << "\n" << log;
  }
  if (testing::HaveTool("pffexport")) {
    ScratchDir out;
    std::string log;
    ASSERT_EQ(testing::RunCommand("cd '" + out.path().string() + "' && pffexport -q -t x '" + file + "'", &log), 0) << log;
    // One directory per item in each folder.
    const std::pair<const char*, int> folders[] = {{"Inbox", 6 + 1},  {"Inbox/Projects/Kestrel", 2}, {"Sent Items", 1},
                                                   {"Contacts", 3},    {"Calendar", 3},              {"Tasks", 2},
                                                   {"Notes", 2},       {"Journal", 2},               {"Deleted Items", 1}};
    for (const auto& [folder, items] : folders) {
      const auto at = out.path() / "x.export" / "Top of Personal Folders" / folder;
      int found = 0;
      if (std::filesystem::is_directory(at))
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(at)) ++found;
      EXPECT_EQ(found, items) << folder;  // Inbox: its six mails and the Projects folder
    }
  }
}

}  // namespace
}  // namespace kestrova::pstwriter
