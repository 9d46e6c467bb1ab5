// The desktop program under a real X server with a window manager (run by
// run_under_x.sh), as a user meets it:
// - the program itself, started with a file on its command line and driven
//   with X key presses (xdotool): it opens the file, Back returns to the
//   first screen without ending the program, a typed path opens another
//   file, and Ctrl+Q ends it;
// - the whole road through the screens on this display: the command line's
//   file, every item of a large folder, an attachment opened and saved, one
//   item of each kind previewed, Back to step 1, another file opened and
//   saved into a new PST file.
// Screenshots of the screen go to screenshots/ (x-*.png).
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "check/pst_check.h"
#include "desktop/recovery/folder_tree_ctrl.h"
#include "desktop/recovery/item_preview_pane.h"
#include "desktop/recovery/saving_dialogs.h"
#include "desktop/recovery/web_browser.h"
#include "desktop/velmora_app.h"
#include "desktop/wizard/disk_selection.h"
#include "desktop_sample.h"
#include "gui_support.h"
#include "platform/temp_folder.h"

using namespace kestrova;
using namespace kestrova::gui;
using namespace kestrova::gui::test;
namespace fs = std::filesystem;

namespace {

void ScreenShot(const char* name) {
  QApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString((ScreenshotFolder() / name).string()));
}

// xdotool with these arguments; its output.
QString XDo(const QStringList& arguments) {
  QProcess x;
  x.start("xdotool", arguments);
  x.waitForFinished(10000);
  return QString::fromUtf8(x.readAllStandardOutput()).trimmed();
}

// The visible top-level windows of a process, by their X ids.
QStringList VisibleWindows(qint64 pid) {
  return XDo({"search", "--onlyvisible", "--pid", QString::number(pid), "--name", "Kestrova"})
      .split('\n', Qt::SkipEmptyParts);
}

// The width of the window of the process shown last; 0 while it shows none.
int WidthOfLast(qint64 pid) {
  const QStringList windows = VisibleWindows(pid);
  if (windows.isEmpty()) return 0;
  const QString geometry = XDo({"getwindowgeometry", windows.back()});
  const int at = geometry.indexOf("Geometry: ");
  return at < 0 ? 0 : geometry.mid(at + 10).section('x', 0, 0).toInt();
}

// Presses keys in the window of the process that is shown last (the active screen or dialog).
void Keys(qint64 pid, const QStringList& keys) {
  const QStringList windows = VisibleWindows(pid);
  if (windows.isEmpty()) return;
  XDo({"windowactivate", "--sync", windows.back()});
  XDo(QStringList{"key", "--clearmodifiers", "--delay", "40"} + keys);
}

}  // namespace

class GuiFlowTest : public QObject {
  Q_OBJECT

 private:
  platform::TempFolder scratch_;
  fs::path root_;

 private slots:
  void init() {
    scratch_ = platform::TempFolder("kestrova-flow-");
    QVERIFY(!scratch_.empty());
    root_ = scratch_.path();
  }
  void cleanup() { scratch_.Remove(); }

  void theProgramItselfWithTheKeyboard() {
    const fs::path first = root_ / "desktop.pst", second = root_ / "damaged.pst";
    WriteDesktopSample(first);
    WriteDamagedMailbox(second);
    // A home of its own: settings, log, runtime folder, and a desktop opener that only notes what it is given.
    for (const char* d : {"config", "data", "runtime", "bin"}) fs::create_directories(root_ / d);
    ::chmod((root_ / "runtime").c_str(), 0700);
    const fs::path log = root_ / "data" / "kestrova" / "Activity Log.txt";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root_ / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((root_ / "data").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root_ / "runtime").string()));
    QProcess gui;
    gui.setProcessEnvironment(env);
    gui.start(KESTROVA_GUI, {QString::fromStdString(first.string())});
    QVERIFY(gui.waitForStarted());
    const qint64 pid = gui.processId();
    auto analyses = [&] {
      const std::string text = FileText(log);
      std::size_t n = 0;
      for (std::size_t at = text.find("Sync Issues    "); at != std::string::npos; at = text.find("Sync Issues    ", at + 1)) ++n;
      return n;
    };
    // Opened from the command line: the analysis runs and ends on the recovery screen.
    QTRY_VERIFY_WITH_TIMEOUT(analyses() == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(WidthOfLast(pid) > 1000, 10000);
    QVERIFY(FileText(log).find("Select Source Path: " + first.string()) != std::string::npos);
    ScreenShot("x-1-opened-from-the-command-line.png");

    // Back, Yes: the first screen again, and the program goes on.
    Keys(pid, {"alt+b"});
    QTest::qWait(400);
    ScreenShot("x-2-back-question.png");
    Keys(pid, {"alt+y"});
    QTRY_VERIFY_WITH_TIMEOUT(WidthOfLast(pid) > 0 && WidthOfLast(pid) < 1000, 10000);
    QTest::qWait(500);
    QCOMPARE(gui.state(), QProcess::Running);
    ScreenShot("x-3-back-at-step-one.png");

    // A typed path and Repair (Alt+R) open the other file.
    Keys(pid, {"alt+o", "ctrl+a", "BackSpace"});
    XDo({"type", "--delay", "5", QString::fromStdString(second.string())});
    Keys(pid, {"alt+r"});
    QTRY_VERIFY_WITH_TIMEOUT(analyses() == 2, 20000);
    QVERIFY(FileText(log).find("Deep Scan: ") != std::string::npos);  // the damaged file was the one read
    QTRY_VERIFY_WITH_TIMEOUT(WidthOfLast(pid) > 1000, 10000);
    ScreenShot("x-4-typed-path-opened.png");

    // Ctrl+Q and Yes end the program.
    Keys(pid, {"ctrl+q"});
    QTest::qWait(400);
    Keys(pid, {"alt+y"});
    QVERIFY(gui.waitForFinished(10000));
    QCOMPARE(gui.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gui.exitCode(), 0);
  }

  void theWholeRoadThroughTheScreens() {
    const fs::path first = root_ / "desktop.pst", second = root_ / "damaged.pst";
    WriteDesktopSample(first);
    WriteDamagedMailbox(second);
    TestPrompts prompts;
    TestDesktop desktop;
    auto ctx = TestContext(root_, prompts, desktop);
    const EngineOptions writers = TestWriters(root_ / "components.ini");
    QVERIFY(writers.create);
    ctx->makeSaveRunner = [writers] { return MakeSaveRunner(writers); };

    // The road, step by step, run from the screens' own event loops.
    std::vector<std::pair<const char*, std::function<bool()>>> steps;
    std::size_t step = 0;
    QString failed;
    auto recovery = [] { return qobject_cast<Repair_Recover*>(QApplication::activeModalWidget()); };
    auto analysed = [&] { return recovery() && recovery()->backButton()->isEnabled() && recovery()->browsing(); };
    auto click = [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); };
    auto showFolder = [&](const char* path) {
      Repair_Recover* s = recovery();
      QTreeWidgetItem* item = s->tree()->WidgetOf(s->treeModel().Find(path));
      if (!item) return false;
      const QRect r = s->tree()->visualItemRect(item);
      QTest::mouseClick(s->tree()->viewport(), Qt::LeftButton, {}, QPoint(r.right() - 4, r.center().y()));
      return true;
    };
    auto check = [&](bool ok, const QString& what) {
      if (!ok && failed.isEmpty()) failed = what;
      return ok;
    };
    auto step1 = [] { return qobject_cast<DiskSelection*>(QApplication::activeModalWidget()); };
    steps = {
        {"the command line's file is analysed", analysed},
        {"every item of the large folder",
         [&] {
           showFolder("Personal Folders\\Inbox\\Archive\\");
           return true;
         }},
        {"rows of the large folder",
         [&] {
           Repair_Recover* s = recovery();
           if (s->fillRunning() || Rows(*s) != kArchiveMails) return false;
           s->itemList()->scrollToBottom();
           return Cell(*s, kArchiveMails - 1, 1) == QString("Archived mail %1").arg(kArchiveMails - 1);
         }},
        {"an attachment opened and saved",
         [&] {
           ScreenShot("x-5-large-folder.png");
           Repair_Recover* s = recovery();
           if (!showFolder("Personal Folders\\Inbox\\")) return false;
           QTest::qWait(100);
           if (s->fillRunning()) return false;
           for (int r = 0; r < Rows(*s); ++r)
             if (Cell(*s, r, 1) == "Report with attachments") ClickRow(*s, r);
           AttachmentBar* bar = s->previewPane()->attachmentBar();
           if (bar->list()->count() != 3) return check(false, "the mail's three attachments");
           bar->list()->setCurrentRow(0);
           click(bar->openButton());
           prompts.saveFile = QString::fromStdString((root_ / "notes.txt").string());
           bar->list()->setCurrentRow(1);
           click(bar->saveButton());
           ScreenShot("x-6-attachments.png");
           return check(desktop.opened.size() == 1 && FileText(desktop.opened[0].toLocalFile().toStdString()).starts_with("%PDF") &&
                            FileText(root_ / "notes.txt").starts_with("First line"),
                        "the opened and the saved attachment");
         }},
        {"one item of each kind",
         [&] {
           Repair_Recover* s = recovery();
           const std::pair<const char*, const char*> kinds[] = {{"Personal Folders\\Contacts\\", "Lopez Consulting"},
                                                                {"Personal Folders\\Calendar\\", "Room 3"},
                                                                {"Personal Folders\\Tasks\\", "In progress"},
                                                                {"Personal Folders\\Notes\\", "on the whiteboard"},
                                                                {"Personal Folders\\Journal\\", "Phone call"}};
           for (const auto& kind : kinds) {
             const char* folder = kind.first;  // a plain name: lambdas below capture it
             const char* shows = kind.second;
             showFolder(folder);
             if (!QTest::qWaitFor([&] { return !s->fillRunning() && s->shownFolder() == folder && Rows(*s) >= 1; }, 5000))
               return check(false, folder);
             ClickRow(*s, 0);
             if (!check(s->preview()->toPlainText().contains(shows), folder)) return true;
           }
           ScreenShot("x-7-a-journal-entry.png");
           return true;
         }},
        {"Back to step 1",
         [&] {
           click(recovery()->backButton());  // the question is answered Yes
           return true;
         }},
        {"step 1 again; another file",
         [&] {
           DiskSelection* screen = step1();
           if (!screen || !screen->isVisible()) return false;
           ScreenShot("x-8-step-one-again.png");
           prompts.file = QString::fromStdString(second.string());
           click(screen->browseButton());
           // Repair runs the next screen modally: pressed once this step has returned.
           QTimer::singleShot(0, screen->repairButton(), &QPushButton::click);
           return true;
         }},
        {"the other file is analysed", analysed},
        {"saved",
         [&] {
           Repair_Recover* s = recovery();
           if (s->sourcePathField()->text() != QString::fromStdString(second.string())) return check(false, "the other file");
           s->tree()->setFocus();
           s->tree()->ClickItem(s->treeModel().Find("Personal Folders\\"), false);
           QTest::keyClick(s->tree(), Qt::Key_Space);  // ticks it
           fs::create_directories(root_ / "out");
           prompts.folder = QString::fromStdString((root_ / "out").string());
           click(s->saveButton());
           return true;
         }},
        {"the completion dialog",
         [&] {
           auto* done = qobject_cast<Last_Saving_Dialog*>(QApplication::activeModalWidget());
           if (!done) return false;
           ScreenShot("x-9-saved.png");
           click(done->okButton());
           return true;
         }},
    };
    QTimer driver;
    driver.setInterval(50);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (step >= steps.size() || !failed.isEmpty()) return;
      if (steps[step].second()) ++step;
    });
    driver.start();
    QTimer::singleShot(60000, &driver, [&] {
      if (failed.isEmpty()) failed = QString("timed out at: ") + (step < steps.size() ? steps[step].first : "the end");
      for (QWidget* modal = QApplication::activeModalWidget(); modal; modal = QApplication::activeModalWidget()) {
        if (auto* screen = qobject_cast<WizardScreen*>(modal)) screen->Leave();
        else if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->done(0);
        else break;
        QApplication::processEvents();
      }
    });
    // The completion's OK ends the program: the test's desktop notes it, and the screens close here.
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (desktop.ended != 0) return;
      if (auto* screen = qobject_cast<WizardScreen*>(QApplication::activeModalWidget())) {
        screen->Leave();
        return;
      }
      // A screen may be hidden while its own loop still runs: that ends too.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* screen = qobject_cast<WizardScreen*>(w)) screen->Leave();
    });
    CVelmoraApp::RunScreens(*ctx, QString::fromStdString(first.string()));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QCOMPARE(step, steps.size());
    QCOMPARE(desktop.ended, 0);
    // The new file is in the chosen folder's Repair and passes the strict check.
    std::vector<fs::path> targets;
    for (const auto& e : fs::directory_iterator(root_ / "out" / "Repair")) targets.push_back(e.path());
    QCOMPARE(targets.size(), std::size_t{1});
    QVERIFY(check::CheckPstFile(targets[0].string()).clean());
  }
};

QTEST_MAIN(GuiFlowTest)
#include "gui_flow_test.moc"
