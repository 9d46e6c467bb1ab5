// One file that stretches the writer: a folder tree 40 levels deep found by
// path through a session, every item kind at the bottom, texts outside the
// Basic Multilingual Plane, a 3 MB body and a 9 MB attachment (a two-level
// data tree). Read back by our reader, by pffexport and by readpst, and
// checked strictly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pstwriter/session.h"
#include "pstwriter/tags.h"
#include "test_support.h"

namespace kestrova::pstwriter {
namespace {

using testing::FindProp;
using testing::ScratchDir;
using testing::TextOf;

constexpr int kDepth = 40;
const std::string kEmojiSubject = "Rocket 🚀 and 𝄞 clef — ελληνικά — 中文 — עברית";

// Each call builds the same text, so the tests rebuild it to compare. Lines are added whole until
// the UTF-8 text reaches 3 MiB, and END closes it.
std::string BigBody() {
  std::string body;
  for (int line = 0; body.size() < 3 * 1024 * 1024; ++line) body += "Line " + std::to_string(line) + ": ünïcödé ✓\r\n";
  return body + "END";
}
Bytes BigAttachment() {
  Bytes data(9 * 1024 * 1024 + 123);
  std::uint32_t x = 7;
  // A generator with a fixed seed: every call gives the same bytes, so no copy has to be kept. x
  // wraps at 32 bits and its top byte is used; the first step gives 1025555898, whose top byte is
  // 61.
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  return data;
}
// Folder names stay in the Basic Multilingual Plane: pffexport 20180714 turns
// a surrogate pair in a folder name into another character (the name is
// stored right; our reader checks it).
std::string LevelName(int i) {
  // Gives "Ebene 0", "層 1", "Папка 2", "Ebene 3" and so on. The number makes each level's name
  // unique, so a folder found at the wrong depth cannot pass.
  return (i % 3 == 0 ? "Ebene " : i % 3 == 1 ? "層 " : "Папка ") + std::to_string(i);
}
std::string DeepPath() {
  std::string path = "\\\\Wide";
  for (int i = 0; i < kDepth; ++i) path += "\\" + LevelName(i);
  return path;
}

// The file is built once for the whole suite, and the tests only read it.
class WideFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    path_ = *dir_ / "wide.pst";
    const Bytes big = BigAttachment();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before AddAttachmentFromFile opens it.
    std::ofstream(*dir_ / "big.bin", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
    Session owner;
    owner.Logon();
    owner.AddPstStore(path_.string(), store_format::kUnicodePst, "Wide");
    std::string path = "\\\\Wide";
    for (int i = 0; i < kDepth; ++i) {
      Session perLevel;  // each level found again by path, as the save run does
      perLevel.Logon();
      // `path` still names the parent here; it grows by the new level only after the folder
      // exists.
      perLevel.FolderFromPath(path).AddSubfolder(LevelName(i));
      path += "\\" + LevelName(i);
    }
    Folder& bottom = owner.FolderFromPath(DeepPath());
    // A backslash separates the levels of a path, so a folder name holding one could not be found
    // again.
    EXPECT_THROW(bottom.AddSubfolder("a\\b"), PstWriteError);
    // Needs the item kinds to be numbered without gaps from kMail to kNote. The number ends up in
    // the subject, where the read-back test compares it with the item's position in the table.
    for (int type = item_type::kMail; type <= item_type::kNote; ++type) {
      Item item = bottom.AddItem(type);
      item.SetSubject(kEmojiSubject + " #" + std::to_string(type));
      item.SetBody(type == item_type::kMail ? BigBody() : "Body of kind " + std::to_string(type));
      if (type == item_type::kMail) {
        item.SetSender("Zoë 🌸", "zoe@example.com");
        item.AddRecipient("Ødegård, Åse <ase@example.no>");
        item.AddAttachmentFromFile((*dir_ / "big.bin").string());
      }
      if (type == item_type::kAppointment) item.SetStart(FileTimeFromUnixSeconds(1700000000));
      item.Save();
    }
    owner.End();
  }
  static void TearDownTestSuite() { delete dir_; }

  static ScratchDir* dir_;
  static std::filesystem::path path_;
};
ScratchDir* WideFile::dir_ = nullptr;
std::filesystem::path WideFile::path_;

TEST_F(WideFile, IsSpotlessAndReadsBackThroughOurReader) {
  ASSERT_EQ(testing::CheckFileStructure(path_), "");
  testing::OpenedFile f;
  testing::OpenWithReader(path_, f);
  ASSERT_TRUE(f.ok);
  // The deepest folder, then its items by kind.
  std::uint32_t folder = 0x8022;
  // Walks down from folder 0x8022 by matching parent id and display name, as the node index gives
  // parents and not children. A node that names itself as parent is left out, or the walk could
  // stay where it is.
  for (int level = 0; level < kDepth; ++level) {
    const NodeEntry* child = nullptr;
    for (const NodeEntry& n : f.source.nodes)
      if (n.parentId == folder && NidType(n.id) == nid_type::kNormalFolder && n.id != folder) {
        const auto rows = testing::NodeRows(f.source, n.id);
        if (!rows.empty() && TextOf(FindProp(rows[0], tag::kDisplayName)) == LevelName(level)) child = &n;
      }
    ASSERT_NE(child, nullptr) << "level " << level;
    folder = child->id;
  }
  const auto items = testing::FolderMessages(f.source, folder);
  ASSERT_EQ(items.size(), 6u);
  // In the order the items were saved, which the contents table must keep.
  const char* classes[] = {"IPM.Note", "IPM.Appointment", "IPM.Contact", "IPM.Task", "IPM.Activity", "IPM.StickyNote"};
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto m = testing::ReadMessage(f.source, items[k]);
    EXPECT_EQ(TextOf(FindProp(m.props, tag::kMessageClass)), classes[k]);
    EXPECT_EQ(testing::SubjectText(*FindProp(m.props, tag::kSubject)->data), kEmojiSubject + " #" + std::to_string(k));
    // Only the mail, saved first, has the big body and the attachment.
    if (k != 0) continue;
    EXPECT_EQ(TextOf(FindProp(m.props, tag::kBody)), BigBody());
    ASSERT_EQ(m.attachments.size(), 1u);
    const PropValue* data = FindProp(m.attachments[0], tag::kAttachDataBinary);
    ASSERT_TRUE(data && data->data);
    EXPECT_TRUE(*data->data == BigAttachment());
  }
}

TEST_F(WideFile, PffexportFindsTheDeepFolderItsItemsAndTheAttachmentBytes) {
  if (!testing::HaveTool("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  ScratchDir out;
  std::string log;
  ASSERT_EQ(testing::RunCommand("cd '" + out.path().string() + "' && pffexport -q -t x '" + path_.string() + "'", &log), 0) << log;
  auto folder = out.path() / "x.export" / "Top of Personal Folders";
  // Repeats the folder tree on disk, so the names must come through the export unchanged.
  for (int i = 0; i < kDepth; ++i) folder /= LevelName(i);
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << log;
  int items = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++items;
  EXPECT_EQ(items, 6);
  // The mail was saved first and so is expected as message 1.
  const auto attachment = folder / "Message00001" / "Attachments" / "1_big.bin";
  ASSERT_TRUE(std::filesystem::exists(attachment));
  EXPECT_TRUE(testing::ReadFileBytes(attachment) == BigAttachment());
}

TEST_F(WideFile, ReadpstExportsTheMailWithItsBodyAndSender) {
  if (!testing::HaveTool("readpst")) GTEST_SKIP() << "readpst is not installed";
  ScratchDir out;
  std::string log;
  ASSERT_EQ(testing::RunCommand("readpst -8 -e -D -o '" + out.path().string() + "' '" + path_.string() + "'", &log), 0) << log;
  std::filesystem::path eml;
  // Looks through the whole output, so the test does not depend on how readpst names its folders.
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.path()))
    if (e.path().extension() == ".eml") eml = e.path();
  ASSERT_FALSE(eml.empty()) << log;
  std::ifstream in(eml, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("zoe@example.com"), std::string::npos);
  EXPECT_NE(text.str().find("Line 1000: "), std::string::npos);
  EXPECT_NE(text.str().find("big.bin"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::pstwriter
