// The desktop program's screens on the offscreen platform: the road from the
// first screen through the analysis of a fixture file, browsing, ticking and
// saving with the real save run into a new PST file, which is then read back;
// Pause, Resume and Stop; the search screen; the message texts. Message boxes
// and choosers are answered by TestPrompts, so nothing blocks. The writers are
// the component libraries of this build, registered in a registry of the
// test's own. Screenshots of every screen are written to screenshots/ in the
// test's build folder.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTextBlock>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop/about/about_dlg.h"
#include "desktop/recovery/damage_dialog.h"
#include "desktop/recovery/folder_tree_ctrl.h"
#include "desktop/recovery/item_preview_pane.h"
#include "desktop/recovery/item_table_model.h"
#include "desktop/recovery/repair_recover.h"
#include "desktop/recovery/web_browser.h"
#include "check/pst_check.h"
#include "fixture/filling_disk.h"
#include "fixture/file_on_disk.h"
#include "fixture/mailbox.h"
#include "fixture/pst_builder.h"
#include "items/read_item.h"
#include "platform/temp_folder.h"
#include "desktop/search/search_screen.h"
#include "desktop/app_context.h"
#include "desktop/wizard/disk_selection.h"
#include "desktop/wizard/log_commands.h"
#include "desktop/save_hooks.h"
#include "desktop/recovery/saving_dialogs.h"
#include "desktop/single_instance.h"
#include "gui_support.h"

using namespace kestrova;
using namespace kestrova::gui;
using namespace kestrova::gui::test;
namespace fs = std::filesystem;

namespace {

// The real save run with two cues for the test, so that the dialogs can be
// met at known points of a run that takes only milliseconds on the fixture:
// - holdAtStart: the run waits before its first item until LetGo();
// - endOnCue: Start returns once the run has ended, and the screen learns of
//   the end only at End(), so the status dialog shows the final texts first.
class CuedSaveRunner : public SaveRunner {
 public:
  CuedSaveRunner(EngineOptions options, bool holdAtStart, bool endOnCue)
      : real_(MakeSaveRunner(std::move(options))), holdAtStart_(holdAtStart), endOnCue_(endOnCue) {}

  void Start(SaveRequest request, AnalysisContext& context, SaveEvents events) override {
    if (holdAtStart_) real_->Hold();
    if (!endOnCue_) return real_->Start(std::move(request), context, std::move(events));
    finished_ = std::move(events.finished);
    events.finished = [this](SaveOutcome outcome) { outcome_ = outcome; };
    real_->Start(std::move(request), context, std::move(events));
    real_->Wait();
  }
  void LetGo() {
    if (std::exchange(holdAtStart_, false)) real_->Release();
  }
  void End() { finished_(outcome_); }

  SaveStatus Status() const override { return real_->Status(); }
  bool Running() const override { return real_->Running(); }
  SaveCounts Counts() const override { return real_->Counts(); }
  void Hold() override { real_->Hold(); }
  void Release() override { real_->Release(); }
  void Wait() override { real_->Wait(); }

 private:
  std::unique_ptr<SaveRunner> real_;
  bool holdAtStart_, endOnCue_;
  std::function<void(SaveOutcome)> finished_;
  SaveOutcome outcome_ = SaveOutcome::EndedEarly;
};

// Subjects of the mails in a PST file, read with our reader.
std::multiset<std::string> MailSubjects(const std::string& path) {
  std::multiset<std::string> subjects;
  PstSource source;
  if (OpenSource(source, path) != 0) return subjects;
  LoadIndexes(source);
  LoadNamedPropertyMap(source);
  ForEachNode(source, [&](const NodeEntry& node, int) {
    if ((node.id & 0x1F) != 0x04) return;  // messages only
    auto item = ReadItem(source, &node);
    if (item && item->mail && item->kind == kKindMail) subjects.insert(item->mail->subject ? item->mail->subject->text : "");
  });
  CloseSource(source);
  return subjects;
}

// A file whose Inbox holds one mail with this plain body and nothing else.
Bytes PlainTextMailFile(const std::string& body) {
  using namespace fixture;
  PstBuilder b;
  auto pc = [&](const std::vector<Prop>& props) { return AddLtpNode(b, BuildPropertyContext(props)).data; };
  auto text = [](std::uint16_t id, const std::string& s) { return TextProp(PstFormat::Unicode, id, s); };
  b.AddNode(0x21, pc({text(0x3001, "Plain"), {0x35E0, 0x0102, EntryIdOf(0x8022)}}), 0, 0);
  auto folder = [&](std::uint32_t nid, std::uint32_t parent, const std::string& name) {
    b.AddNode(nid, pc({text(0x3001, name), {0x3602, 0x0003, U32Value(0)}, text(0x3613, "IPF.Note")}), 0, parent);
  };
  folder(0x122, 0x122, "");
  folder(0x8022, 0x122, "Top of Personal Folders");
  folder(0x8042, 0x8022, "Inbox");
  b.AddNode(0x200024, pc({text(0x001A, "IPM.Note"), text(0x0037, "Fares"), text(0x0042, "FareTracker"), text(0x1000, body)}),
            0, 0x8042);
  return b.Build();
}

}  // namespace

class GuiTest : public QObject {
  Q_OBJECT

 private:
  platform::TempFolder scratch_;
  fs::path root_;
  std::unique_ptr<AppContext> ctx_;
  TestPrompts prompts_;
  TestDesktop desktop_;
  std::string sample_;
  CuedSaveRunner* saver_ = nullptr;  // the last runner the Save button made

  std::string LogText() {
    std::ifstream in(ctx_->log.File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The Save button runs the real save with the libraries of this build,
  // registered in a registry of the test's own.
  void UseRealSaveRun(bool holdAtStart, bool endOnCue) {
    const EngineOptions options = TestWriters(root_ / "components.ini");
    QVERIFY(options.create);
    ctx_->makeSaveRunner = [this, options, holdAtStart, endOnCue]() -> std::unique_ptr<SaveRunner> {
      auto runner = std::make_unique<CuedSaveRunner>(options, holdAtStart, endOnCue);
      saver_ = runner.get();
      return runner;
    };
  }

  // Waits for the analysis of the open screen to end: its controls, what it
  // found (which the screen takes after them), and the list of the folder it
  // showed filled again (a click during a fill only records the folder).
  static bool AnalysisEnded(Repair_Recover& s) {
    return QTest::qWaitFor([&] { return s.backButton()->isEnabled() && !s.analysisRunning() && !s.fillRunning(); },
                           10000);
  }

 private slots:
  void init() {
    scratch_ = platform::TempFolder("kestrova-gui-");
    QVERIFY(!scratch_.empty());
    root_ = scratch_.path();
    ctx_ = TestContext(root_, prompts_, desktop_);
    UseRealSaveRun(false, false);
    sample_ = (root_ / "sample.pst").string();
    const Bytes bytes = fixture::MakeSampleFile();
    std::ofstream(sample_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void cleanup() {
    ctx_.reset();
    scratch_.Remove();
  }

  void roadFromStepOneThroughAnalysisAndBack() {
    DiskSelection step1(*ctx_);
    step1.show();
    QVERIFY(LogText().find("*******************************START LOG FILE *******************************\r\n"
                           "Kestrova for Microsoft Outlook\r\nVersion " KESTROVA_VERSION) != std::string::npos);
    QVERIFY(!step1.menu().save->isEnabled());
    Screenshot(&step1, "1-step1.png");

    step1.Repair();  // nothing chosen yet
    QCOMPARE(prompts_.messages.back(), QString("Not a valid PST File"));
    QCOMPARE(prompts_.captions.back(), QString("Kestrova for Microsoft Outlook"));

    prompts_.file = QString::fromStdString(sample_);
    step1.Browse();
    QCOMPARE(step1.pathField()->text(), QString::fromStdString(sample_));
    // The log keeps the path as it is (file names are case-sensitive here).
    QVERIFY(LogText().find("\r\nStep1:\r\nSelect Source Path: " + sample_) != std::string::npos);

    bool sawScreen = false;
    std::size_t treeItems = 0;
    ModalDriver driver;
    driver.handlers["Repair_Recover"] = [&](QWidget* w) {
      auto* screen = static_cast<Repair_Recover*>(w);
      if (!screen->backButton()->isEnabled()) return false;  // analysis still running
      sawScreen = true;
      treeItems = screen->treeModel().ItemCount();
      prompts_.answers = {QMessageBox::No, QMessageBox::Yes};
      screen->Back();  // No: stays
      if (!screen->isVisible()) return true;
      screen->Back();  // Yes: back to step 1, everything released
      return true;
    };
    step1.Repair();
    QVERIFY(sawScreen);
    QVERIFY(treeItems > 0);
    QVERIFY(step1.isVisible());
    QCOMPARE(prompts_.messages.back(), QString("Do you want to go to Previous Step ?"));
    QVERIFY(LogText().find("Step2: Analysis PST File") != std::string::npos);
  }

  // The deleted-items box runs the analysis again, which then brings back
  // what an older index page still names.
  void deletedItemsBoxRunsTheAnalysisAgain() {
    fixture::Mailbox m;
    const std::uint32_t inbox = m.Folder(0x8022, "Inbox");
    m.Message(inbox, "IPM.Note", "kept");
    m.DeletedMessage(inbox, "thrown away");
    m.Message(inbox, "IPM.Note", "later");
    const std::string path = (root_ / "deleted.pst").string();
    const Bytes bytes = m.Build();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ctx_->session.choice.primary = path;
    const std::string deleted = "Personal Folders\\Recovered Items\\Deleted\\";
    {
      Repair_Recover screen(*ctx_);
      screen.show();
      QVERIFY(AnalysisEnded(screen));
      QVERIFY(!screen.deletedItemsBox()->isChecked());
      QVERIFY(!screen.treeModel().Find(deleted));
      screen.deletedItemsBox()->setChecked(true);
      QCOMPARE(screen.result(), Repair_Recover::kRescan);
      QVERIFY(ctx_->session.recoverDeleted);
    }
    Repair_Recover again(*ctx_);
    again.show();
    QVERIFY(AnalysisEnded(again));
    QVERIFY(again.deletedItemsBox()->isChecked());
    QVERIFY(again.treeModel().Find(deleted));
    QVERIFY(LogText().find("Deep Scan: ") != std::string::npos);
  }

  void browsingTickingAndSavingWithTheStatusAndCompletionDialogs() {
    ctx_->session.choice.primary = sample_;
    ctx_->session.sourceFileName = "sample.pst";
    Repair_Recover screen(*ctx_);
    screen.show();
    QVERIFY(AnalysisEnded(screen));
    QCOMPARE(screen.counterField(kInbox)->text(), QString("3"));  // two in Inbox, one in its subfolder
    QCOMPARE(screen.counterField(kDeletedItems)->text(), QString("1"));
    QVERIFY(screen.preview()->CurrentPage().endsWith("completed.html"));
    QVERIFY(!screen.pauseButton()->isEnabled());
    QVERIFY(screen.saveButton()->isEnabled());
    QVERIFY(screen.menu().viewLog->isEnabled());

    // A click on Inbox lists its two mails; a click on the first shows it.
    FolderTreeItem* inbox = screen.treeModel().Find("Personal Folders\\Inbox\\");
    QVERIFY(inbox);
    screen.tree()->ClickItem(inbox, false);
    // The rows are read on other threads: under load that takes longer than
    // the default wait of 5 s.
    QTRY_COMPARE_WITH_TIMEOUT(Rows(screen), 2, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!screen.fillRunning(), 30000);  // clicks on the list are ignored while a fill runs
    QCOMPARE(Heading(screen, 1), QString("E-mail Subject"));
    ClickRow(screen, 0);
    QVERIFY(screen.fromField()->text().startsWith("Kestrova Tester"));
    QCOMPARE(screen.subjectField()->text(), QString("Welcome to Kestrova"));
    // The mail's plain body is written into the preview page and shown.
    QVERIFY(screen.preview()->CurrentPage().endsWith("~MO.html"));
    Screenshot(&screen, "2-recovery.png");

    // Save: no folder chosen, a missing folder, nothing ticked.
    prompts_.folder.clear();
    screen.Save();
    prompts_.folder = QString::fromStdString((root_ / "missing").string());
    screen.Save();
    QCOMPARE(prompts_.messages.back(), QString("Saving path doesn't exist, select another path for saving "));
    prompts_.folder = QString::fromStdString((root_ / "out").string());
    fs::create_directories(root_ / "out");
    screen.Save();
    QCOMPARE(prompts_.messages.back(), QString("Please Select Any Folder"));

    // Tick Inbox (its subfolder follows); Personal Folders turns bold but stays unticked.
    screen.tree()->ClickItem(inbox, true);
    QCOMPARE(screen.tree()->WidgetOf(inbox->child(0))->checkState(0), Qt::Checked);
    QVERIFY(screen.tree()->WidgetOf(inbox->parent())->font(0).bold());
    QCOMPARE(screen.tree()->WidgetOf(inbox->parent())->checkState(0), Qt::Unchecked);

    UseRealSaveRun(false, true);
    int firstRefreshes = -1, laterInterval = -1;
    QString destination, folder, count, result;
    ModalDriver driver;
    driver.handlers["ListPSTFile"] = [&](QWidget* w) {
      auto* status = static_cast<ListPSTFile*>(w);
      if (status->refreshes() < 1) return false;
      firstRefreshes = status->refreshes();
      laterInterval = status->timerInterval();
      destination = status->destinationField()->text();
      folder = status->folderField()->text();
      count = status->countField()->text();
      Screenshot(status, "3-saving-status.png");
      saver_->End();
      return true;
    };
    driver.handlers["Last_Saving_Dialog"] = [&](QWidget* w) {
      auto* done = static_cast<Last_Saving_Dialog*>(w);
      result = done->resultLabel()->text();
      Screenshot(done, "4-saving-completed.png");
      done->viewLogBox()->setChecked(true);
      done->okButton()->click();
      return true;
    };
    screen.Save();
    QTRY_VERIFY_WITH_TIMEOUT(desktop_.ended == 0, 20000);
    QTRY_VERIFY(!screen.statusDialog());
    QCOMPARE(firstRefreshes, 1);
    QCOMPARE(laterInterval, kStatusRefreshMs);
    QCOMPARE(folder, QString("Personal Folders\\Inbox\\"));  // its mails come after its subfolder
    QCOMPARE(count, QString("3"));  // the Inbox counter: two mails and one in Projects
    QCOMPARE(result, QString("Saving Completed Sucessfully"));
    QCOMPARE(screen.selectedFolders(),
             (std::vector<std::string>{"Personal Folders\\Inbox\\", "Personal Folders\\Inbox\\Projects\\"}));
    QCOMPARE(desktop_.opened.back(), QUrl::fromLocalFile(QString::fromStdString(ctx_->log.File().string())));
    const std::string log = LogText();
    QVERIFY(log.find("Step3: Saving PST File\r\nTarget Path: " + (root_ / "out").string() + "/Repair") != std::string::npos);
    QVERIFY(log.find("Saving completed successfully") != std::string::npos);

    // The status dialog named the saved file: a new PST in the chosen folder's Repair.
    const fs::path target = destination.toStdString();
    QCOMPARE(target.parent_path(), root_ / "out" / "Repair");
    QVERIFY(target.filename().string().starts_with("sample-"));
    QVERIFY(fs::is_regular_file(target));
    const check::CheckReport report = check::CheckPstFile(target.string());
    QVERIFY2(report.spotless(), report.problems.empty() ? "" : check::FormatProblem(report.problems.front()).c_str());
    // The ticked folders' mails, and not the one of Deleted Items.
    const std::multiset<std::string> expected{"Project plan", "Quarterly figures", "Welcome to Kestrova"};
    QCOMPARE(MailSubjects(target.string()), expected);

    // An independent reader, when installed, exports the same mails, each in its folder.
    if (std::system("command -v pffexport > /dev/null 2>&1") != 0) return;
    const fs::path out = root_ / "export";
    const std::string command = "pffexport -q -m items -t '" + out.string() + "' '" + target.string() + "' > /dev/null 2>&1";
    QCOMPARE(std::system(command.c_str()), 0);
    const fs::path top = out.string() + ".export/Top of Personal Folders";
    std::multiset<std::string> exported;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(top, ec)) {
      if (e.path().filename() != "OutlookHeaders.txt") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("Subject:"))
          exported.insert(e.path().parent_path().parent_path().lexically_relative(top).string() + ": " +
                          line.substr(line.find_first_not_of(" \t", 8)));
    }
    QCOMPARE(exported, (std::multiset<std::string>{"Inbox/Projects: Project plan", "Inbox: Quarterly figures",
                                                   "Inbox: Welcome to Kestrova"}));
  }

  // "Save as" Maildir writes the ticked folders as Maildirs in a folder of
  // their own in the chosen one, through the same status and completion
  // dialogs, without asking for Outlook.
  void savingAsMaildirExportsTheTickedFolders() {
    ctx_->session.choice.primary = sample_;
    ctx_->session.sourceFileName = "sample.pst";
    Repair_Recover screen(*ctx_);
    screen.show();
    QVERIFY(AnalysisEnded(screen));
    FolderTreeItem* inbox = screen.treeModel().Find("Personal Folders\\Inbox\\");
    QVERIFY(inbox);
    screen.tree()->ClickItem(inbox, true);
    screen.saveAsBox()->setCurrentIndex(1);
    QCOMPARE(screen.saveAsBox()->currentText(), QString("Maildir"));
    fs::create_directories(root_ / "mail");
    prompts_.folder = QString::fromStdString((root_ / "mail").string());
    QString result;
    ModalDriver driver;
    driver.handlers["ListPSTFile"] = [](QWidget*) { return true; };
    driver.handlers["Last_Saving_Dialog"] = [&](QWidget* w) {
      auto* done = static_cast<Last_Saving_Dialog*>(w);
      result = done->resultLabel()->text();
      done->okButton()->click();
      return true;
    };
    screen.Save();
    QTRY_VERIFY_WITH_TIMEOUT(desktop_.ended == 0, 20000);
    QCOMPARE(result, QString("Saving Completed Sucessfully"));
    auto mails = [](const fs::path& cur) {
      std::error_code ec;
      return std::distance(fs::directory_iterator(cur, ec), fs::directory_iterator());
    };
    const fs::path maildir = root_ / "mail" / "sample";
    QCOMPARE(mails(maildir / ".Inbox" / "cur"), 2);
    QCOMPARE(mails(maildir / ".Inbox.Projects" / "cur"), 1);
    QVERIFY(!fs::exists(maildir / ".Deleted Items"));  // not ticked
    QVERIFY(LogText().find("Step3: Exporting to maildir") != std::string::npos);
    QVERIFY(LogText().find("Export completed successfully") != std::string::npos);
  }

  // A plain body is shown as it is written: nothing in it is taken for
  // markup, and its lines and runs of blanks stay.
  void plainTextMailIsShownAsWritten() {
    const std::vector<QString> lines{">From: \"FareTracker\" <addr@example.com>", ">To: <ann@example.com> & Bob", "",
                                     "  Fares   from 12 <b>EUR</b>", "Bye"};
    std::string body;
    for (const QString& line : lines) body += line.toStdString() + "\r\n";
    body.resize(body.size() - 2);
    const fs::path file = root_ / "plain.pst";
    const Bytes bytes = PlainTextMailFile(body);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ctx_->session.choice.primary = file.string();
    Repair_Recover screen(*ctx_);
    screen.show();
    QVERIFY(AnalysisEnded(screen));
    FolderTreeItem* inbox = screen.treeModel().Find("Personal Folders\\Inbox\\");
    QVERIFY(inbox);
    screen.tree()->ClickItem(inbox, false);
    // The fill reads the folder from the file: slow under the sanitizers on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(Rows(screen), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!screen.fillRunning(), 20000);
    ClickRow(screen, 0);
    QVERIFY(screen.preview()->CurrentPage().endsWith("~MO.html"));

    // Each line is a block of its own, and the text is the body (the page's trailing blank aside).
    const QTextDocument* document = screen.preview()->document();
    std::vector<QString> blocks;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) blocks.push_back(block.text());
    std::vector<QString> expected = lines;
    expected.back() += ' ';
    QCOMPARE(blocks, expected);
    QCOMPARE(screen.preview()->toPlainText(), QString::fromStdString(body).replace("\r\n", "\n") + ' ');
  }

  // A save of a damaged file: the completion dialog says what could not be
  // saved whole and opens the list of those items before the program ends.
  void theCompletionSaysWhatWasLostAndListsIt() {
    const fs::path file = root_ / "damaged.pst";
    WriteDamagedMailbox(file);
    ctx_->session.choice.primary = file.string();
    ctx_->session.sourceFileName = "damaged.pst";
    UseRealSaveRun(false, false);
    Repair_Recover screen(*ctx_);
    screen.show();
    QVERIFY(AnalysisEnded(screen));
    screen.tree()->ClickItem(screen.treeModel().Find("Personal Folders\\"), true);
    prompts_.folder = QString::fromStdString(root_.string());
    QString result, losses;
    int listed = -1;
    ModalDriver driver;
    driver.handlers["DamageDialog"] = [&](QWidget* w) {
      auto* list = static_cast<DamageDialog*>(w);
      if (list->reading()) return false;
      listed = list->table()->rowCount();
      list->reject();
      return true;
    };
    driver.handlers["Last_Saving_Dialog"] = [&](QWidget* w) {
      auto* done = static_cast<Last_Saving_Dialog*>(w);
      result = done->resultLabel()->text();
      losses = done->lossLabel()->text();
      if (done->listButton()->isVisible() && listed < 0) {
        Screenshot(done, "4b-saving-completed-with-losses.png");
        QTimer::singleShot(0, done->listButton(), &QPushButton::click);
        return false;
      }
      // The report of the run is saved where the user says.
      prompts_.saveFile = QString::fromStdString((root_ / "report.json").string());
      done->reportButton()->click();
      done->okButton()->click();
      return true;
    };
    screen.Save();
    QTRY_VERIFY_WITH_TIMEOUT(desktop_.ended == 0, 20000);
    QCOMPARE(result, QString("Saving Completed Sucessfully"));
    QCOMPARE(losses, QString("Saved 4 of 5 items (1 of them incomplete); 1 could not be read.\n"
                             "Not everything could be saved: 1 value of 1 item or folder could not be read (it was saved "
                             "without them), and 1 item in the file could not be read at all."));
    std::ifstream in(root_ / "report.json");
    const auto report = nlohmann::json::parse(in, nullptr, false);
    QVERIFY(!report.is_discarded());
    QCOMPARE(report["version"].get<int>(), 1);
    QCOMPARE(report["files"].size(), std::size_t{1});
    const auto& entry = report["files"][0];
    QCOMPARE(entry["outcome"].get<std::string>(), std::string("saved-with-losses"));
    QCOMPARE(entry["source"].get<std::string>(), file.string());
    QCOMPARE(entry["targets"].size(), std::size_t{1});
    QCOMPARE(entry["summary"].get<std::string>(), std::string("Saved 4 of 5 items (1 of them incomplete); 1 could not be read"));
    QCOMPARE(listed, 4);
    QVERIFY(screen.damageLine()->text().contains(losses.section('\n', 1).toHtmlEscaped()));
  }

  void stopSavingAsksAndTheCompletionSaysAborted() {
    ctx_->session.choice.primary = sample_;
    ctx_->session.sourceFileName = "sample.pst";
    UseRealSaveRun(true, false);  // held before its first item until both questions are answered
    Repair_Recover screen(*ctx_);
    QVERIFY(AnalysisEnded(screen));
    screen.tree()->ClickItem(screen.treeModel().Find("Personal Folders\\"), true);
    prompts_.folder = QString::fromStdString(root_.string());
    QString result;
    bool wentOnAfterNo = false, stopDisabled = false;
    ModalDriver driver;
    driver.handlers["ListPSTFile"] = [&](QWidget* w) {
      auto* status = static_cast<ListPSTFile*>(w);
      prompts_.answers = {QMessageBox::No, QMessageBox::Yes};
      status->stopButton()->click();  // No: goes on
      wentOnAfterNo = screen.analysis().flags.stopSaving.load() == 0 && status->stopButton()->isEnabled();
      status->stopButton()->click();  // Yes
      stopDisabled = !status->stopButton()->isEnabled();
      saver_->LetGo();
      return true;
    };
    driver.handlers["Last_Saving_Dialog"] = [&](QWidget* w) {
      result = static_cast<Last_Saving_Dialog*>(w)->resultLabel()->text();
      w->close();  // closed other than with OK: the program ends all the same
      return true;
    };
    screen.Save();
    QTRY_VERIFY_WITH_TIMEOUT(desktop_.ended == 0, 20000);
    QVERIFY(wentOnAfterNo);
    QVERIFY(stopDisabled);
    QCOMPARE(prompts_.messages.back(), QString("Do you want to stop Saving ?"));
    QCOMPARE(result, QString("Saving aborted"));
    QVERIFY(LogText().find("Saving aborted") != std::string::npos);
    // The run ended at its first item: the target holds no mail.
    const fs::path repair = root_ / "Repair";
    QVERIFY(fs::is_directory(repair));
    for (const auto& e : fs::directory_iterator(repair))
      if (e.path().extension() == ".pst") QVERIFY(MailSubjects(e.path().string()).empty());
  }

  // A disk that fills up half-way: the message names the cause and the
  // file, no completion dialog claims success, the program goes on and Save
  // can be tried again.
  void aTargetThatCannotBeWrittenSaysWhyAndClaimsNothing() {
    ctx_->session.choice.primary = sample_;
    ctx_->session.sourceFileName = "sample.pst";
    Repair_Recover screen(*ctx_);
    QVERIFY(AnalysisEnded(screen));
    screen.tree()->ClickItem(screen.treeModel().Find("Personal Folders\\"), true);
    prompts_.folder = QString::fromStdString(root_.string());
    bool completion = false;
    ModalDriver driver;
    driver.handlers["Last_Saving_Dialog"] = [&](QWidget* w) {
      completion = true;
      w->close();
      return true;
    };
    fixture::FillingDisk disk;
    disk.FillAfter(3000);
    screen.Save();
    QTRY_VERIFY_WITH_TIMEOUT(!prompts_.messages.empty() && prompts_.messages.back().startsWith("Saving failed: "), 20000);
    QTRY_VERIFY(!screen.statusDialog());
    const QString message = prompts_.messages.back();
    QVERIFY2(message.contains("No space left on device"), qPrintable(message));
    QVERIFY2(message.contains(QString::fromStdString((root_ / "Repair").string())), qPrintable(message));
    QVERIFY2(message.contains("items had been written"), qPrintable(message));
    QTest::qWait(100);
    QVERIFY(!completion);
    QCOMPARE(desktop_.ended, -1);
    QVERIFY(screen.menu().save->isEnabled());
    QVERIFY(LogText().find("Saving failed: ") != std::string::npos);
    QVERIFY(LogText().find("Saving completed successfully") == std::string::npos);
    for (const auto& e : fs::directory_iterator(root_ / "Repair")) QCOMPARE(e.path().extension().string(), std::string(".part"));
  }

  void pauseResumeAndStop() {
    ctx_->session.choice.primary = sample_;
    {
      Repair_Recover screen(*ctx_, nullptr, true);
      QCOMPARE(Plain(screen.pauseButton()->text()), QString("Resume"));
      QTest::qWait(150);
      QCOMPARE(screen.progressBar()->value(), 0);
      prompts_.answers = {QMessageBox::No};
      screen.Stop();
      QCOMPARE(prompts_.messages.back(), QString("Do you want to stop Analysis Process ?"));
      QTest::qWait(100);
      QVERIFY(screen.analysisRunning());  // still paused after No
      QCOMPARE(screen.progressBar()->value(), 0);
      screen.PauseResume();
      QCOMPARE(Plain(screen.pauseButton()->text()), QString("Pause"));
      QVERIFY(AnalysisEnded(screen));
      QVERIFY(screen.preview()->CurrentPage().endsWith("completed.html"));
    }
    {
      Repair_Recover screen(*ctx_, nullptr, true);
      // The run clears the stop flag when it starts: wait until it has.
      QTRY_VERIFY(!screen.sourcePathField()->text().isEmpty());
      prompts_.answers = {QMessageBox::Yes};
      screen.Stop();
      QVERIFY(!screen.stopButton()->isEnabled());
      screen.PauseResume();
      QVERIFY(AnalysisEnded(screen));
      QVERIFY(screen.preview()->CurrentPage().endsWith("abort.html"));
      QCOMPARE(screen.counterField(kInbox)->text(), QString("0"));
    }
  }

  void searchScreenListsStopsAndHandsOver() {
    const fs::path tree = root_ / "tree";
    for (const char* f : {"a.pst", "b.PST", "old.pst.bak", "notes.ost", "sub/c.pst"}) {
      fs::create_directories((tree / f).parent_path());
      std::ofstream(tree / f) << "x";
    }
    gui::Settings screen(*ctx_);
    screen.show();
    QCOMPARE(ctx_->session.choice.route, 1);
    QVERIFY(!screen.repairButton()->isEnabled());
    screen.FindNow();  // no directory yet
    QCOMPARE(prompts_.messages.back(), QString("Not a valid Directory, Please select another directory? "));
    QVERIFY(screen.backButton()->isEnabled());

    prompts_.folder = QString::fromStdString(tree.string());
    screen.Browse();
    QCOMPARE(ctx_->session.destinationFolder, tree.string());
    screen.FindNow();
    QCOMPARE(screen.resultList()->rowCount(), 5);  // the OST file too: the program opens both
    QCOMPARE(screen.resultList()->item(0, 0)->text(), QString("c.pst"));  // subfolders first
    QCOMPARE(screen.statusLine()->text(), QString("5 items found"));
    QVERIFY(screen.repairButton()->isEnabled());
    QCOMPARE(Plain(screen.findButton()->text()), QString("Find Now"));
    Screenshot(&screen, "5-search.png");

    // Stop pressed during the first entry event ends the walk with one row.
    bool clicked = false;
    screen.onEvent = [&] {
      if (screen.resultList()->rowCount() == 1 && !clicked) {
        clicked = true;
        QCOMPARE(Plain(screen.findButton()->text()), QString("Stop"));
        QVERIFY(!screen.backButton()->isEnabled());
        screen.findButton()->click();
      }
    };
    screen.FindNow();
    screen.onEvent = nullptr;
    QCOMPARE(screen.resultList()->rowCount(), 1);
    QCOMPARE(screen.statusLine()->text(), QString("1 items found"));

    screen.subfoldersBox()->setChecked(false);
    screen.FindNow();
    QCOMPARE(screen.resultList()->rowCount(), 4);

    screen.resultList()->setCurrentCell(-1, -1);
    screen.Repair();
    QCOMPARE(prompts_.messages.back(), QString("Please Select the File"));

    // Repair hands the row to the recovery screen, which opens that file.
    fs::copy_file(sample_, tree / "z.pst");
    screen.FindNow();
    int row = -1;
    for (int r = 0; r < screen.resultList()->rowCount(); ++r)
      if (screen.resultList()->item(r, 0)->text() == "z.pst") row = r;
    QVERIFY(row >= 0);
    QString opened;
    ModalDriver driver;
    driver.handlers["Repair_Recover"] = [&](QWidget* w) {
      auto* recovery = static_cast<Repair_Recover*>(w);
      if (!recovery->backButton()->isEnabled()) return false;
      opened = recovery->sourcePathField()->text();
      recovery->Leave();
      return true;
    };
    // A double-click on the row opens it, as Repair does; the search screen
    // runs on once the recovery screen has closed (until the test leaves it).
    QTableWidget* results = screen.resultList();
    const QPoint at = results->visualRect(results->model()->index(row, 0)).center();
    bool leftByTheTest = false;
    QTimer::singleShot(0, &screen, [&] {
      QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, at);
      QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, at);
      QTimer::singleShot(50, &screen, [&] {
        leftByTheTest = true;
        screen.Leave();
      });
    });
    screen.exec();
    QVERIFY(leftByTheTest);
    screen.show();
    QCOMPARE(opened, QString::fromStdString((tree / "z.pst").string()));
    QCOMPARE(ctx_->session.sourceFileName, std::string("z.pst"));
    QVERIFY(screen.isVisible());
    QCOMPARE(screen.resultList()->rowCount(), 5);
  }

  void logCommandsAboutBoxAndSingleInstance() {
    // Clear Log asks first.
    ctx_->Log("entry");
    prompts_.answers = {QMessageBox::No};
    ClearLog(*ctx_, nullptr);
    QCOMPARE(prompts_.messages.back(), QString("Do you want to clear log file ?"));
    QVERIFY(fs::exists(ctx_->log.File()));
    ClearLog(*ctx_, nullptr);
    QVERIFY(!fs::exists(ctx_->log.File()));

    // Change Log Path refuses a missing folder and applies an existing one.
    Cchangelog change(*ctx_);
    QCOMPARE(change.windowTitle(), QString("Change Log Path"));
    QCOMPARE(change.pathField()->text(), QString::fromStdString((root_ / "app").string()));
    change.pathField()->setText(QString::fromStdString((root_ / "nowhere").string()));
    QMetaObject::invokeMethod(&change, "Apply");
    QCOMPARE(prompts_.messages.back(), QString("Path Does't exists"));
    QCOMPARE(ctx_->settings.Get("LogPath"), std::string());
    fs::create_directories(root_ / "logs");
    change.pathField()->setText(QString::fromStdString((root_ / "logs").string()));
    QMetaObject::invokeMethod(&change, "Apply");
    QCOMPARE(ctx_->settings.Get("LogPath"), (root_ / "logs").string());
    QCOMPARE(ctx_->log.File(), root_ / "logs" / "Activity Log.txt");

    // The about box: a mail link the desktop cannot open becomes a mailto: link.
    CAboutDlg about(*ctx_);
    about.show();
    Screenshot(&about, "6-about.png");
    desktop_.openSucceeds = false;
    about.sales()->setFocus();
    QTest::keyClick(about.sales(), Qt::Key_Space);
    QVERIFY(desktop_.opened.empty());
    QTest::keyClick(about.sales(), Qt::Key_Return);
    QCOMPARE(desktop_.opened.size(), std::size_t{2});
    QCOMPARE(desktop_.opened[1], QUrl(QString("mailto:") + kSalesAddress));
    QVERIFY(about.sales()->visited());
    QCOMPARE(about.sales()->CurrentColour(), QColor(128, 0, 128));

    // A second holder of the instance lock is refused.
    InstanceLock first(root_ / "instance.lock");
    InstanceLock second(root_ / "instance.lock");
    QVERIFY(first.Held());
    QVERIFY(!second.Held());
  }
};

QTEST_MAIN(GuiTest)
#include "gui_test.moc"
