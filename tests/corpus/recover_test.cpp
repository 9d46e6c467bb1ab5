// Recovers every file of the shared corpus into a new PST and checks the
// result: every item the analysis counted was written or failed, our strict
// check accepts it, an independent reader exports it, and
// it holds every item of the source with the same subject, sender, number of
// recipients' text, body and attachment bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "analysis/analysis_run.h"
#include "job/recover_job.h"
#include "check/pst_check.h"
#include "items/read_item.h"
#include "platform/temp_folder.h"
#include "saving/save_run.h"
#include "saving/item_values.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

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

  int files = 0, mails = 0, items = 0;
  for (const auto& e : fs::directory_iterator(samples)) {
    const fs::path file = e.path();
    if (file.extension() != ".pst" && file.extension() != ".ost") continue;
    SCOPED_TRACE(file.filename().string());
    AnalysisContext analysis;
    RecoverJob job(analysis, [](std::string_view) {}, options);
    AnalysisObserver quiet;
    if (job.Analyze({file.string(), "", 0}, quiet) != AnalysisOutcome::Completed) continue;  // the broken and non-PST inputs
    if (analysis.lists.plan.folders().empty()) continue;

    SaveOrder order;  // every folder
    order.destination = work / file.stem() / "Repair";
    SaveStatus status;
    SaveObserver none;
    ASSERT_EQ(job.Save(order, none, status), SaveOutcome::Completed);
    const SaveRun& run = *job.saveRun();
    ASSERT_EQ(run.targetPaths().size(), 1u);
    const std::string target = run.targetPath();

    // Every item the analysis counted in a folder was written or failed there.
    const JobReport& outcome = job.report();
    EXPECT_EQ(outcome.unaccounted(), 0) << outcome.counted << " counted, " << outcome.written << " written, "
                                        << outcome.failed << " failed";
    for (const FolderOutcome& folder : outcome.folders)
      EXPECT_EQ(folder.counted, folder.written + folder.failed) << folder.path;
    items += outcome.counted;

    const check::CheckReport report = check::CheckPstFile(target);
    EXPECT_TRUE(report.clean()) << (report.problems.empty() ? "" : check::FormatProblem(report.problems.front()));

    // Every mail of the source is in the recovered file, alike.
    const auto source = Mails(file.string());
    const auto recovered = Mails(target);
    for (const std::string& m : source) EXPECT_EQ(recovered.count(m), source.count(m)) << m;
    mails += static_cast<int>(source.size());
    // And every item holds every value its source held.
    for (const std::string& problem : compare::UnkeptValues(file.string(), target)) ADD_FAILURE() << "values lost: " << problem;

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
  std::printf("recovered %d files, %d items accounted for, %d mails compared\n", files, items, mails);
  EXPECT_GT(files, 40);
}
