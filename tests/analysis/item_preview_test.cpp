// What the preview and the attachment bar do with the names and bytes an item
// brings: names that could reach outside the chosen folder, files that are
// there already, and pages that refer to anything outside the item.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browse/item_preview.h"
#include "platform/temp_folder.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

TEST(ItemPreview, AttachmentNamesStayInTheFolderTheyAreSavedTo) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "bashrc"},             // the last component, without the dot that hides it
      {"C:\\Users\\ann\\budget.xlsx", "budget.xlsx"},
      {"/etc/passwd", "passwd"},
      {"..", "fallback"},
      {"", "fallback"},
      {"a\x01name\twith\ncontrols.txt", "anamewithcontrols.txt"},
      {"  spaced.txt  ", "spaced.txt"},
      {"ends with a dot.", "ends with a dot"},
      {"Grüße aus München.txt", "Grüße aus München.txt"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(SafeFileName(name, "fallback"), expected) << name;
  // A long name is cut at a whole character.
  std::string long_;
  for (int i = 0; i < 150; ++i) long_ += "ü";
  const std::string cut = SafeFileName(long_, "x");
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(ItemPreview, SavingNeverReplacesAFile) {
  const platform::TempFolder folder("kestrova-preview-");
  const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
  const fs::path first = FreePathFor(folder.path(), "notes.txt");
  EXPECT_EQ(first, folder / "notes.txt");
  std::string error;
  ASSERT_TRUE(WriteNewFile(first, bytes, &error)) << error;
  EXPECT_EQ(FreePathFor(folder.path(), "notes.txt"), folder / "notes (2).txt");
  EXPECT_EQ(FreePathFor(folder.path(), "README"), folder / "README");
  // Writing where a file is fails and leaves it as it was.
  EXPECT_FALSE(WriteNewFile(first, std::vector<std::uint8_t>{'x'}, &error));
  EXPECT_FALSE(error.empty());
  std::ifstream in(first);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // A folder that is not there: the cause, and nothing left behind.
  EXPECT_FALSE(WriteNewFile(folder / "missing" / "a.txt", bytes, &error));
  EXPECT_FALSE(fs::exists(folder / "missing"));
}

pstwriter::ContentProperty Text(std::uint16_t id, const std::string& text) {
  pstwriter::ContentProperty p;
  p.type = 0x001F;
  p.id = id;
  p.value = pstwriter::Utf16FromUtf8(text);
  return p;
}

TEST(ItemPreview, PagesTakeOnlyTheItemsOwnPictures) {
  pstwriter::ItemContent mail;
  mail.properties = {Text(0x001A, "IPM.Note"), Text(0x0037, "\x01\x05RE: pictures")};
  pstwriter::AttachmentContent picture;
  picture.properties = {Text(0x3707, "logo.png"), Text(0x3712, "<logo@example.org>")};
  picture.data = std::vector<std::uint8_t>{1, 2, 3};
  mail.attachments.push_back(std::move(picture));
  pstwriter::AttachmentContent noBytes;
  noBytes.properties = {Text(0x3707, "gone.bin")};
  mail.attachments.push_back(std::move(noBytes));

  ASSERT_NE(InlineResource(mail, "cid:logo@example.org"), nullptr);  // the mail's brackets aside
  EXPECT_NE(InlineResource(mail, "CID:<logo@example.org>"), nullptr);
  EXPECT_NE(InlineResource(mail, "attachment:0"), nullptr);
  for (const char* url : {"cid:other", "attachment:1", "attachment:7", "attachment:-1", "attachment:0x0",
                          "http://example.org/logo.png", "file:///etc/passwd", "logo.png"})
    EXPECT_EQ(InlineResource(mail, url), nullptr) << url;

  const ItemPreview preview = BuildPreview(mail);
  EXPECT_EQ(preview.subject, "RE: pictures");  // without the prefix marker
  ASSERT_EQ(preview.attachments.size(), 2u);
  EXPECT_TRUE(preview.attachments[0].hasBytes());
  EXPECT_TRUE(preview.attachments[1].bytesLost);
  EXPECT_FALSE(preview.attachments[1].hasBytes());
  EXPECT_TRUE(preview.page.empty());  // no body: nothing to show
}

TEST(ItemPreview, KindsFollowTheMessageClass) {
  const std::pair<const char*, PreviewKind> cases[] = {
      {"IPM.Note", PreviewKind::kMail},         {"IPM.Contact", PreviewKind::kContact},
      {"ipm.distlist", PreviewKind::kContact},  {"IPM.Appointment", PreviewKind::kAppointment},
      {"IPM.Task", PreviewKind::kTask},         {"IPM.StickyNote", PreviewKind::kNote},
      {"IPM.Activity", PreviewKind::kJournal},  {"IPM.Schedule.Meeting.Request", PreviewKind::kAppointment},
      {"IPM.Taskforce", PreviewKind::kMail},    {"", PreviewKind::kMail},
  };
  for (const auto& [cls, kind] : cases) EXPECT_EQ(PreviewKindOf(cls), kind) << cls;
}

}  // namespace
}  // namespace kestrova
