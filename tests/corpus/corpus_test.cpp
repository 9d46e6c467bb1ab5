// Runs the reader over the shared corpus of real PST/OST files and compares
// the folder tree below the top of the folder hierarchy with the inventories
// that an independent reader (libpff, through pypff) made of the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "analysis/analysis_run.h"
#include "items/read_item.h"
#include "platform/temp_folder.h"
#include "reader/pst.h"
#include "reader/text.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

fs::path SharedDir() { return fs::path(KESTROVA_SHARED_DIR); }

std::optional<std::string> DisplayName(const PstSource& src, const NodeEntry& node) {
  if (!node.dataBlock) return std::nullopt;
  SubnodeList subs;
  if (node.subnodeBlock) ReadSubnodes(src, node.subnodeBlock, subs);
  for (const PropRow& row : ReadProperties(src, node.dataBlock->id, &subs)) {
    for (const PropValue& v : row.values) {
      if (v.storedId != 0x3001 || !v.data) continue;
      if (v.type == 0x001F) return Utf16ToUtf8(*v.data);
      if (v.type == 0x001E) return Cp1252ToUtf8(*v.data);
    }
  }
  return std::nullopt;
}

// The top of the folder hierarchy: the store's IPM subtree entry id names it.
const NodeEntry* IpmSubtree(const PstSource& src) {
  const NodeEntry* store = FindNode(src, 0x21);
  if (!store || !store->dataBlock) return nullptr;
  SubnodeList subs;
  if (store->subnodeBlock) ReadSubnodes(src, store->subnodeBlock, subs);
  for (const PropRow& row : ReadProperties(src, store->dataBlock->id, &subs))
    for (const PropValue& v : row.values)
      if (v.storedId == 0x35E0 && v.data && v.data->size() >= 24) return FindNode(src, LeReader(*v.data).U32(20));
  return FindNode(src, 0x2142);
}

// Escapes a folder name the way the inventories do.
std::string Escape(const std::string& s, bool slash = true) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '/' && slash) out += "\\/";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out.push_back(static_cast<char>(c));
  }
  return out;
}

bool IsFolder(std::uint32_t nid) { return (nid & 0x1F) == 0x02 || (nid & 0x1F) == 0x03; }
bool IsMessage(std::uint32_t nid) { return (nid & 0x1F) == 0x04; }

std::map<std::string, int> OurFolders(const PstSource& src, const NodeEntry* top) {
  std::map<std::string, int> out;
  std::vector<std::pair<const NodeEntry*, std::string>> stack{{top, "@IPM"}};
  while (!stack.empty()) {
    auto [node, path] = stack.back();
    stack.pop_back();
    int items = 0;
    for (const NodeEntry* c = node->firstChild; c; c = c->nextSibling) {
      if (IsMessage(c->id)) ++items;
      else if (IsFolder(c->id)) stack.push_back({c, path + "/" + Escape(DisplayName(src, *c).value_or("?"))});
    }
    out[path] += items;
  }
  return out;
}

std::map<std::string, int> TruthFolders(const fs::path& file) {
  std::map<std::string, int> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("F\t@IPM", 0) != 0) continue;
    std::istringstream fields(line);
    std::string tag, folder, items;
    std::getline(fields, tag, '\t');
    std::getline(fields, folder, '\t');
    std::getline(fields, items, '\t');
    out[folder] = std::stoi(items.substr(items.find('=') + 1));
  }
  return out;
}

// The oracle's inventory to compare with: libpff's, or readpst's where libpff
// could not read the file's items.
fs::path TruthFor(const fs::path& file) {
  for (const char* oracle : {"pypff", "libpst"}) {
    fs::path candidate = SharedDir() / "samples" / "truth" / (file.stem().string() + "." + oracle + ".txt");
    std::ifstream probe(candidate);
    for (std::string line; std::getline(probe, line);)
      if (line == "# status: ok") return candidate;
  }
  return {};
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) out.push_back(field);
  return out;
}

std::optional<std::string> SenderName(const PstSource& src, const NodeEntry& node) {
  SubnodeList subs;
  if (node.subnodeBlock) ReadSubnodes(src, node.subnodeBlock, subs);
  for (const PropRow& row : ReadProperties(src, node.dataBlock->id, &subs))
    for (const PropValue& v : row.values)
      if (v.storedId == 0x0C1A && v.data) return v.type == 0x001F ? Utf16ToUtf8(*v.data) : Cp1252ToUtf8(*v.data);
  return std::nullopt;
}

std::vector<fs::path> Samples() {
  std::vector<fs::path> files;
  fs::path dir = SharedDir() / "samples";
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto ext = e.path().extension().string();
    if (ext == ".pst" || ext == ".ost") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(Corpus, FolderTreesAgreeWithIndependentReader) {
  auto files = Samples();
  if (files.empty()) GTEST_SKIP() << "no shared sample corpus beside the project";
  int compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    PstSource src;
    ASSERT_EQ(OpenSource(src, file.string()), 0);
    LoadIndexes(src);
    LoadNamedPropertyMap(src);
    // libpff's inventory is the reference: it reads folders and their items as the node tree holds them.
    // Where it could not read a file's items, readpst's inventory is used instead.
    const fs::path truth = TruthFor(file);
    if (truth.empty()) continue;
    const NodeEntry* top = IpmSubtree(src);
    ASSERT_NE(top, nullptr);
    auto ours = OurFolders(src, top);
    for (const auto& [folder, items] : TruthFolders(truth)) {
      auto it = ours.find(folder);
      if (it == ours.end()) {
        ADD_FAILURE() << "folder missing: " << folder;
        continue;
      }
      EXPECT_EQ(it->second, items) << "items in " << folder;
    }
    ++compared;
  }
  EXPECT_GT(compared, 40);
  std::printf("compared %d files with the independent inventories\n", compared);
}

// Every message the oracle lists is read with the same subject, sender and
// number of attachments. The sender is the represented sender (0x0042); where
// the oracle shows the sender name (0x0C1A) and the two differ, that one is
// accepted too.
TEST(Corpus, ItemsAgreeWithIndependentReader) {
  auto files = Samples();
  if (files.empty()) GTEST_SKIP() << "no shared sample corpus beside the project";
  int compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const fs::path truth = TruthFor(file);
    if (truth.empty() || truth.string().find(".pypff.") == std::string::npos) continue;
    PstSource src;
    ASSERT_EQ(OpenSource(src, file.string()), 0);
    LoadIndexes(src);
    LoadNamedPropertyMap(src);
    std::multiset<std::string> ours, alternative;
    ForEachNode(src, [&](const NodeEntry& node, int) {
      if (!IsMessage(node.id)) return;
      auto item = ReadItem(src, &node);
      if (!item) return;
      std::string subject = item->mail && item->mail->subject ? Escape(item->mail->subject->text, false) : "";
      std::string sender = item->mail ? Escape(item->mail->senderName.value_or(""), false) : "";
      std::string att = "att=" + std::to_string(item->attachments.size());
      ours.insert(subject + "\t" + sender + "\t" + att);
      alternative.insert(subject + "\t" + Escape(SenderName(src, node).value_or(""), false) + "\t" + att);
    });
    std::ifstream in(truth);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("I\t", 0) != 0) continue;
      auto f = Split(line);
      if (f.size() < 7) continue;
      const std::string key = f[4] + "\t" + f[5] + "\t" + f[6];
      if (auto it = ours.find(key); it != ours.end()) ours.erase(it);
      else if (auto alt = alternative.find(key); alt != alternative.end()) alternative.erase(alt);
      else ADD_FAILURE() << "item not read alike: " << line;
      ++compared;
    }
  }
  std::printf("compared %d items with the independent inventories\n", compared);
  EXPECT_GT(compared, 500);
}

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Messages as pffexport exports them: subject, and the attached files with
// their sizes (embedded messages, exported as folders, are left out).
std::multiset<std::string> ExportedMessages(const fs::path& file, const fs::path& work) {
  std::multiset<std::string> out;
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  const std::string command = "timeout 300 pffexport -q -m items -t '" + (work / "x").string() + "' '" + file.string() +
                              "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return out;
  for (const auto& e : fs::recursive_directory_iterator(work, ec)) {
    if (e.path().filename() != "OutlookHeaders.txt") continue;
    const fs::path message = e.path().parent_path();
    if (message.string().find("/Attachments/") != std::string::npos) continue;  // an embedded message
    std::ifstream in(e.path());
    std::string subject;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Subject:", 0) == 0) subject = Trim(line.substr(8));
    std::vector<std::string> files;
    if (fs::is_directory(message / "Attachments"))
      for (const auto& a : fs::directory_iterator(message / "Attachments")) {
        if (!a.is_regular_file()) continue;
        std::string name = a.path().filename().string();
        name = name.substr(name.find('_') + 1);
        files.push_back(name + " " + std::to_string(a.file_size()));
      }
    std::sort(files.begin(), files.end());
    std::string key = subject;
    for (const auto& f : files) key += "|" + f;
    out.insert(key);
  }
  fs::remove_all(work, ec);
  return out;
}

}  // namespace

// Attachment names and sizes agree with what pffexport exports of the same messages.
TEST(Corpus, AttachmentsAgreeWithExport) {
  auto files = Samples();
  if (files.empty()) GTEST_SKIP() << "no shared sample corpus beside the project";
  if (std::system("command -v pffexport > /dev/null 2>&1") != 0) GTEST_SKIP() << "pffexport is not installed";
  int compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const fs::path truth = TruthFor(file);
    if (truth.empty() || truth.string().find(".pypff.") == std::string::npos) continue;
    PstSource src;
    ASSERT_EQ(OpenSource(src, file.string()), 0);
    LoadIndexes(src);
    LoadNamedPropertyMap(src);
    std::multiset<std::string> ours;
    ForEachNode(src, [&](const NodeEntry& node, int) {
      if (!IsMessage(node.id)) return;
      auto item = ReadItem(src, &node);
      if (!item) return;
      std::vector<std::string> attached;
      for (AttachmentRecord& a : item->attachments) {
        const std::string name = a.longFileName.value_or(a.fileName.value_or(""));
        if (a.method == 5 || name.empty()) continue;  // an embedded message
        std::uint64_t size = a.data ? a.data->size() : 0;
        if (!a.data) {
          CountingSink sink;
          size = StreamAttachment(src, a, sink);
        }
        attached.push_back(name + " " + std::to_string(size));
      }
      std::sort(attached.begin(), attached.end());
      std::string key = item->mail && item->mail->subject ? Trim(item->mail->subject->text) : "";
      for (const auto& f : attached) key += "|" + f;
      ours.insert(key);
    });
    const platform::TempFolder work("kestrova-export-");
    for (const std::string& exported : ExportedMessages(file, work.path())) {
      if (auto it = ours.find(exported); it != ours.end()) ours.erase(it);
      else ADD_FAILURE() << "message not read alike: " << exported;
      ++compared;
    }
  }
  std::printf("compared %d exported messages\n", compared);
  EXPECT_GT(compared, 300);
}

// The analysis run finds every folder the oracle lists below the top of the
// hierarchy with as many items as the oracle lists in it.
TEST(Corpus, AnalysisFoldersAgreeWithIndependentReader) {
  auto files = Samples();
  if (files.empty()) GTEST_SKIP() << "no shared sample corpus beside the project";
  int compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const fs::path truth = TruthFor(file);
    AnalysisContext ctx;
    AnalysisObserver quiet;
    const AnalysisOutcome outcome = AnalysisRun(ctx, quiet, [](std::string_view) {}).Run({file.string(), "", 0});
    if (truth.empty()) {
      // The broken and non-PST inputs. One of them is a PST whose first
      // bytes were overwritten with mail text: the deep scan reads what follows.
      if (file.filename() == "notpst-mbox-named-pst.pst") {
        EXPECT_EQ(outcome, AnalysisOutcome::Completed);
        EXPECT_EQ(ctx.ItemsByFolder()[std::string(kPersonalFolders) + "Inbox\\"], 8);
      } else {
        EXPECT_EQ(outcome, AnalysisOutcome::HighlyCorrupted);
      }
      continue;
    }
    EXPECT_EQ(outcome, AnalysisOutcome::Completed);
    const std::map<std::string, std::int32_t> itemsByFolder = ctx.ItemsByFolder();
    for (const auto& [folder, items] : TruthFolders(truth)) {
      // "@IPM/A/B" is "Personal Folders\A\B\"; the oracle escapes "/" in names.
      std::string path = kPersonalFolders;
      if (folder != "@IPM") {
        std::string name;
        for (std::size_t i = 5; i <= folder.size(); ++i) {
          if (i == folder.size() || folder[i] == '/') {
            path += name + "\\";
            name.clear();
          } else if (folder[i] == '\\' && i + 1 < folder.size()) {
            name += folder[++i];
          } else {
            name += folder[i];
          }
        }
      }
      auto it = itemsByFolder.find(path);
      if (it == itemsByFolder.end() && items == 0 && path == kPersonalFolders) continue;
      ASSERT_NE(it, itemsByFolder.end()) << path;
      EXPECT_EQ(it->second, items) << path;
      ++compared;
    }
  }
  std::printf("compared %d folders of the analysis\n", compared);
  EXPECT_GT(compared, 250);
}

// On a sound file the deep scan changes nothing: forced, it gives back
// exactly the folders and items of the ordinary load (no duplicates, no
// older copies, no deleted items unless asked for).
TEST(Corpus, DeepScanOfASoundFileGivesTheSameItems) {
  auto files = Samples();
  if (files.empty()) GTEST_SKIP() << "no shared sample corpus beside the project";
  int compared = 0;
  for (const fs::path& file : files) {
    if (TruthFor(file).empty()) continue;  // the broken and non-PST inputs
    SCOPED_TRACE(file.filename().string());
    auto analyze = [&](DeepScanMode mode) {
      AnalysisContext ctx;
      ctx.scanOptions.mode = mode;
      AnalysisObserver quiet;
      AnalysisRun(ctx, quiet, [](std::string_view) {}).Run({file.string(), "", 0});
      std::map<std::string, std::int32_t> items = ctx.ItemsByFolder();
      std::multiset<std::string> subjects;
      for (const MailFolderEntry& e : ctx.lists.mailFolders)
        for (const auto& mail : e.kept) subjects.insert(ctx.lists.PathOf(e) + (mail->subject ? mail->subject->text : ""));
      return std::make_tuple(items, subjects, ctx.lists.contacts.size(), ctx.lists.calendar.size(), ctx.source.scan.ran);
    };
    const auto plain = analyze(DeepScanMode::Never);
    const auto deep = analyze(DeepScanMode::Force);
    EXPECT_TRUE(std::get<4>(deep));
    EXPECT_EQ(std::get<0>(plain), std::get<0>(deep));
    EXPECT_EQ(std::get<1>(plain), std::get<1>(deep));
    EXPECT_EQ(std::get<2>(plain), std::get<2>(deep));
    EXPECT_EQ(std::get<3>(plain), std::get<3>(deep));
    ++compared;
  }
  EXPECT_GT(compared, 40);
}
