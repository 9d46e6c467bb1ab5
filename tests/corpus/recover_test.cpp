// Recovers every file of the shared corpus into a new PST and checks the
// result: our strict check accepts it, an independent reader exports it, and
// it holds every item of the source with the same subject, sender, number of
// recipients' text, body and attachment bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "analysis/analysis_run.h"
#include "analysis/folder_tree.h"
#include "check/pst_check.h"
#include "items/read_item.h"
#include "items/rtf.h"
#include "platform/temp_folder.h"
#include "reader/text.h"
#include "saving/save_run.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

struct Tree : AnalysisObserver {
  void FolderPathAdded(const std::string& path, const std::string& cls) override {
    std::string c = cls;
    tree.AddFolderPath(path, c);
  }
  FolderTreeModel tree;
};

// What is compared of a mail: subject, sender, body and the attachments' bytes.
std::multiset<std::string> Mails(const std::string& path) {
  std::multiset<std::string> out;
  PstSource src;
  if (OpenSource(src, path) != 0) return out;
  LoadIndexes(src);
  LoadNamedPropertyMap(src);
  ForEachNode(src, [&](const NodeEntry& node, int) {
    if ((node.id & 0x1F) != 0x04) return;
    auto item = ReadItem(src, &node);
    if (!item || !item->mail || item->kind != kKindMail) return;
    const MailPart& m = *item->mail;
    // A mail without sender is written with the sender "UnKnown".
    std::string sender = m.senderName.value_or("");
    if (sender == "UnKnown") sender.clear();
    std::string key = (m.subject ? m.subject->text : "") + "|" + sender;
    std::vector<std::string> attachments;
    for (AttachmentRecord& a : item->attachments) {
      // An embedded message goes along as an Internet message file named after its subject.
      if (a.method == 5) {
        if (auto embedded = ReadEmbeddedMessage(src, a)) attachments.push_back("eml:" + EmbeddedMessageFileName(*embedded));
        continue;
      }
      const std::string name = a.longFileName.value_or(a.fileName.value_or(""));
      if (name.size() > 4 && name.substr(name.size() - 4) == ".eml") {
        attachments.push_back("eml:" + name);
        continue;
      }
      BufferSink sink;
      if (a.data) sink.bytes = *a.data;
      else if (a.dataBlockId) StreamAttachment(src, a, sink);
      attachments.push_back(a.longFileName.value_or(a.fileName.value_or("")) + ":" + std::to_string(sink.bytes.size()) +
                            ":" + std::to_string(std::hash<std::string>()(std::string(sink.bytes.begin(), sink.bytes.end()))));
    }
    std::sort(attachments.begin(), attachments.end());
    for (const auto& a : attachments) key += "|" + a;
    // An HTML body comes back byte for byte. (A text body is the one the
    // writer chose among the source's texts: the RTF body's text before the
    // plain body, so it is not compared with the plain body here.)
    if (m.htmlBody) {
      const Bytes& html = *m.htmlBody;
      key += "|html:" + std::to_string(std::hash<std::string>()(
                            std::string(html.begin(), std::find(html.begin(), html.end(), std::uint8_t{0}))));
    }
    // Recipients by kind and address (their name when they have none).
    std::vector<std::string> recipients;
    for (const RecipientRecord& r : item->recipients) {
      std::string who = r.address.empty() ? r.name : r.address;
      for (char& c : who) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recipients.push_back(std::to_string(r.type) + ":" + who);
    }
    std::sort(recipients.begin(), recipients.end());
    for (const auto& r : recipients) key += "|" + r;
    out.insert(key);
  });
  return out;
}

// Every value of an item as our reader sees it, flat: "p:" the message's
// own, "r<n>:" its recipient rows, "a<n>:" its attachments ("a<n>:m." the
// values of an attached message). Keys are tags, or a named property's set
// and name; texts compare as text whatever their width; values the store
// owns (ids, keys, sizes, numbers) and references into the store are left
// out, since the recovered file has its own.
using ItemValues = std::map<std::string, std::string>;

bool StoreOwned(std::uint16_t id, bool recipient) {
  if (id == 0x67F2 || id == 0x67F3) return true;
  if (recipient) return false;
  static const std::set<std::uint16_t> kOwned = {
      0x0E08, 0x0E09, 0x0E0A, 0x0E20, 0x0E21, 0x0FF4, 0x0FF6, 0x0FF7, 0x0FF8, 0x0FF9, 0x0FFA, 0x0FFB, 0x0FFE,
      0x0FFF, 0x300B, 0x65E0, 0x65E1, 0x65E2, 0x65E3, 0x661D, 0x6748, 0x6749, 0x674A, 0x67A4, 0x67AA, 0x67F1,
      0x67F4, 0x67F5, 0x67F6, 0x67F7};
  return kOwned.count(id) > 0;
}

class ValueReader {
 public:
  explicit ValueReader(const PstSource& src) : src_(src) {
    if (const NodeEntry* store = FindNode(src, 0x21); store && store->dataBlock)
      for (const PropRow& row : ReadProperties(src, store->dataBlock->id, nullptr))
        for (const PropValue& v : row.values)
          if (v.storedId == 0x0FF9 && v.data) storeKey_ = *v.data;
  }

  ItemValues Message(const NodeEntry& node) {
    ItemValues out;
    Read(node, "", out, 0);
    return out;
  }

 private:
  static std::string Hex(ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    if (b.size() > 64) return std::to_string(b.size()) + "#" + std::to_string(std::hash<std::string_view>()(
                                  std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    for (std::uint8_t c : b) s += {d[c >> 4], d[c & 15]};
    return s;
  }

  // A store's own entry id (of this file's store): a reference, not a value.
  bool StoreReference(ByteView b) const {
    return b.size() == 24 && storeKey_.size() == 16 && LeReader(b).U32(0) == 0 &&
           std::equal(storeKey_.begin(), storeKey_.end(), b.begin() + 4);
  }

  // Elements of a multi-valued text or binary.
  static std::vector<ByteView> Elements(ByteView v) {
    std::vector<ByteView> out;
    LeReader r(v);
    const std::uint32_t n = r.U32(0);
    for (std::uint32_t i = 0; i < n && 4 + 4 * std::size_t{i} < v.size(); ++i) {
      const std::size_t from = r.U32(4 + 4 * i), to = i + 1 < n ? r.U32(8 + 4 * i) : v.size();
      if (from <= to && to <= v.size()) out.push_back(v.subspan(from, to - from));
    }
    return out;
  }

  void Values(const PropRow& row, const std::string& prefix, bool recipient, int codePage, ItemValues& out) {
    for (const PropValue& v : row.values) {
      if (!v.data || v.storedId == 0x3701 || v.type == 0x000D || (v.storedId < 0x8000 && StoreOwned(v.storedId, recipient)))
        continue;
      int type = v.type;
      const ByteView data = *v.data;
      std::string value;
      auto text8 = [&](ByteView b) { return CodePageToUtf8(b.first(std::find(b.begin(), b.end(), 0) - b.begin()), codePage); };
      if (type == 0x001F) {
        value = Utf16ToUtf8(data);
      } else if (type == 0x001E && v.storedId == 0x1013) {
        value = Hex(data.first(std::find(data.begin(), data.end(), 0) - data.begin()));  // HTML stays bytes
        type = 0x0102;
      } else if (type == 0x001E) {
        value = text8(data), type = 0x001F;
      } else if (type == 0x101F || type == 0x101E) {
        for (ByteView e : Elements(data)) value += (type == 0x101F ? Utf16ToUtf8(e) : text8(e)) + "\x1F";
        type = 0x101F;
      } else if (type == 0x000B) {
        value = data.empty() || !data[0] ? "0" : "1";
      } else if (type == 0x0002) {
        value = Hex(data.first(std::min<std::size_t>(2, data.size())));
      } else if (type == 0x0102 && StoreReference(data)) {
        continue;
      } else if (type == 0x1102) {
        bool reference = false;
        for (ByteView e : Elements(data)) reference = reference || StoreReference(e);
        if (reference) continue;
        value = Hex(data);
      } else {
        value = Hex(data);
      }
      char key[32];
      if (v.storedId < 0x8000) {
        std::snprintf(key, sizeof key, "%04X%04X", v.storedId, type);
        out[prefix + key] = value;
        continue;
      }
      auto named = src_.namedProps.find(v.storedId);
      if (named == src_.namedProps.end() || !named->second.guid) continue;  // the map does not name it
      std::string name = Hex(*named->second.guid) + "/";
      if (named->second.kind == 2) name += named->second.name.value_or("");
      else name += std::to_string(named->second.numericId);
      std::snprintf(key, sizeof key, "/%04X", type);
      out[prefix + name + key] = value;
    }
  }

  static const SubnodeRef* Own(const SubnodeList& list, std::uint32_t id) {
    for (const SubnodeRef& s : list)
      if (s.id == id && s.level == 0) return &s;
    return FindSubnode(list, id);
  }

  void Read(const NodeEntry& node, const std::string& prefix, ItemValues& out, int depth) {
    if (!node.dataBlock || depth > 8) return;
    SubnodeList subs;
    if (node.subnodeBlock) ReadSubnodes(src_, node.subnodeBlock, subs);
    const std::vector<PropRow> rows = ReadProperties(src_, node.dataBlock->id, &subs);
    if (rows.empty()) return;
    int codePage = 1252;
    for (const PropValue& v : rows.front().values)
      if ((v.storedId == 0x3FFD || (v.storedId == 0x3FDE && codePage == 1252)) && v.data && v.data->size() == 4)
        codePage = static_cast<int>(LeReader(*v.data).U32(0));
    Values(rows.front(), prefix + "p:", false, codePage, out);
    auto table = [&](std::uint32_t id) {
      const SubnodeRef* t = Own(subs, id);
      std::vector<PropRow> r = t ? ReadProperties(src_, t->block->id, &subs) : std::vector<PropRow>{};
      std::reverse(r.begin(), r.end());
      return r;
    };
    int n = 0;
    for (const PropRow& row : table(0x692)) Values(row, prefix + "r" + std::to_string(n++) + ":", true, codePage, out);
    n = 0;
    for (const PropRow& row : table(0x671)) {
      const std::string at = prefix + "a" + std::to_string(n++) + ":";
      std::uint32_t nid = 0;
      for (const PropValue& v : row.values)
        if (v.storedId == 0x67F2 && v.data) nid = LeReader(*v.data).U32(0);
      const SubnodeRef* own = Own(subs, nid);
      if (!own) continue;
      SubnodeList values;
      if (own->subnodeBlock) ReadSubnodes(src_, own->subnodeBlock, values);
      values.insert(values.end(), subs.begin(), subs.end());
      const std::vector<PropRow> props = ReadProperties(src_, own->block->id, &values);
      if (props.empty()) continue;
      Values(props.front(), at, false, codePage, out);
      for (const PropRow& raw : ReadProperties(src_, own->block->id, nullptr))
        for (const PropValue& v : raw.values) {
          if (v.storedId != 0x3701) continue;
          if (v.data) {
            out[at + "data"] = Hex(*v.data);
          } else if (const SubnodeRef* object = FindSubnode(values, static_cast<std::uint32_t>(v.type))) {
            // The bytes in a subnode of their own, or an attached message.
            const bool message = std::any_of(props.front().values.begin(), props.front().values.end(),
                                             [](const PropValue& p) { return p.storedId == 0x3701 && p.type == 0x000D; });
            if (message) {
              NodeEntry embedded;
              embedded.dataBlock = object->block;
              embedded.subnodeBlock = object->subnodeBlock;
              Read(embedded, at + "m.", out, depth + 1);
            } else {
              out[at + "data"] = Hex(ReadSubnodeData(src_, object->id, values));
            }
          }
        }
    }
  }

  const PstSource& src_;
  Bytes storeKey_;
};

// The values of every message below the top of the folder hierarchy (every
// message at all in a recovered file, which holds nothing else).
std::vector<ItemValues> Messages(const std::string& path, bool belowTopOnly) {
  std::vector<ItemValues> out;
  PstSource src;
  if (OpenSource(src, path) != 0) return out;
  LoadIndexes(src);
  LoadNamedPropertyMap(src);
  std::uint32_t top = 0;
  if (auto store = ReadItem(src, FindNode(src, 0x21)))
    if (const NodeEntry* t = FindIpmSubtree(src, store.get())) top = t->id;
  ValueReader reader(src);
  ForEachNode(src, [&](const NodeEntry& node, int) {
    if ((node.id & 0x1F) != 0x04) return;
    bool below = !belowTopOnly;
    for (const NodeEntry* p = node.parent; p && !below; p = p->parent) below = p->id == top;
    if (below) out.push_back(reader.Message(node));
  });
  return out;
}

// Source messages no recovered message holds all the values of, each with
// what the closest one (same subject) lacks.
std::vector<std::string> UnkeptValues(const std::string& source, const std::string& target) {
  const std::vector<ItemValues> from = Messages(source, true);
  std::vector<ItemValues> to = Messages(target, false);
  std::vector<bool> used(to.size());
  std::vector<std::string> problems;
  const std::string subject = "p:0037001F";
  for (const ItemValues& s : from) {
    auto lacks = [&](const ItemValues& t) {
      std::vector<std::string> missing;
      for (const auto& [k, v] : s) {
        auto it = t.find(k);
        if (it == t.end()) missing.push_back(k + " missing");
        else if (it->second != v) missing.push_back(k + " = " + it->second.substr(0, 40) + " instead of " + v.substr(0, 40));
      }
      return missing;
    };
    bool kept = false;
    std::vector<std::string> closest;
    for (std::size_t i = 0; i < to.size() && !kept; ++i) {
      if (used[i]) continue;
      auto missing = lacks(to[i]);
      if (missing.empty()) kept = used[i] = true;
      else if (s.count(subject) && to[i].count(subject) && to[i].at(subject) == s.at(subject) &&
               (closest.empty() || missing.size() < closest.size()))
        closest = missing;
    }
    if (kept) continue;
    if (closest.empty()) closest.push_back("no message with its subject");
    std::string text = "\"" + (s.count(subject) ? s.at(subject) : std::string()) + "\":";
    for (std::size_t i = 0; i < closest.size() && i < 8; ++i) text += "\n    " + closest[i];
    problems.push_back(text);
  }
  return problems;
}

}  // namespace

TEST(Corpus, RecoveredFilesHoldEveryMail) {
  const fs::path samples = fs::path(KESTROVA_SHARED_DIR) / "samples";
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no shared sample corpus beside the project";
  const platform::TempFolder scratch("kestrova-recover-");
  ASSERT_FALSE(scratch.empty());
  const fs::path& work = scratch.path();
  platform::ComponentRegistry registry(work / "components.ini");
  ASSERT_TRUE(registry.Register("tarnwick.Class1", KESTROVA_TARNWICK));
  ASSERT_TRUE(registry.Register("Kestrova.PstSession", KESTROVA_PSTSESSION));
  EngineOptions options;
  options.create = [&registry](const std::string& progId) { return platform::CreateObject(progId, registry); };
  const bool exporter = std::system("command -v pffexport > /dev/null 2>&1") == 0;

  int files = 0, mails = 0;
  for (const auto& e : fs::directory_iterator(samples)) {
    const fs::path file = e.path();
    if (file.extension() != ".pst" && file.extension() != ".ost") continue;
    SCOPED_TRACE(file.filename().string());
    AnalysisContext analysis;
    Tree tree;
    const AnalysisOutcome analyzed = AnalysisRun(analysis, tree, [](std::string_view) {}).Run({file.string(), "", 0});
    if (analyzed != AnalysisOutcome::Completed) continue;  // the broken and non-PST inputs
    if (tree.tree.TopLevelCount() == 0) continue;
    tree.tree.SetChecked(tree.tree.TopLevel(0), true);

    ControlFlags flags;
    SaveStatus status;
    SaveObserver quiet;
    SaveRun run(options, flags, status, quiet, [](std::string_view) {});
    SaveRequest request;
    request.sourcePath = file.string();
    request.sourceFileName = file.filename().string();
    request.selectedFolders = tree.tree.CollectSelection();
    request.destination = work / file.stem() / "Repair";
    ASSERT_EQ(run.Run(request), SaveOutcome::Completed);
    ASSERT_EQ(run.targetPaths().size(), 1u);
    const std::string target = run.targetPath();

    const check::CheckReport report = check::CheckPstFile(target);
    EXPECT_TRUE(report.clean()) << (report.problems.empty() ? "" : check::FormatProblem(report.problems.front()));

    // Every mail of the source is in the recovered file, alike.
    const auto source = Mails(file.string());
    const auto recovered = Mails(target);
    for (const std::string& m : source) EXPECT_EQ(recovered.count(m), source.count(m)) << m;
    mails += static_cast<int>(source.size());
    // And every item holds every value its source held.
    for (const std::string& problem : UnkeptValues(file.string(), target)) ADD_FAILURE() << "values lost: " << problem;

    if (exporter) {
      const fs::path out = work / file.stem() / "export";
      const fs::path log = work / file.stem() / "export.log";
      const std::string command =
          "pffexport -m items -t '" + out.string() + "' '" + target + "' > '" + log.string() + "' 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0);
      // It tells which items it skips (classes it does not export, such as posts).
      int skipped = 0;
      std::ifstream lines(log);
      for (std::string line; std::getline(lines, line);) skipped += line.rfind("Skipped item", 0) == 0;
      // Every item is exported into a folder of its own: Message00001, Contact00001 ...
      int exported = 0;
      std::error_code ec;
      for (const auto& x : fs::recursive_directory_iterator(out.string() + ".export", ec)) {
        const std::string name = x.path().filename().string();
        if (x.is_directory() && name.size() > 5 && name.find_first_not_of("0123456789", name.size() - 5) == std::string::npos &&
            std::isalpha(static_cast<unsigned char>(name[0])) && x.path().string().find("/Attachments/") == std::string::npos)
          ++exported;
      }
      EXPECT_GE(exported + skipped, run.written() - run.failed()) << "pffexport exported fewer items than were written";
    }
    ++files;
    fs::remove_all(work / file.stem());
  }
  std::printf("recovered %d files, %d mails compared\n", files, mails);
  EXPECT_GT(files, 40);
}
