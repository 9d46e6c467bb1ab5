// The views of the recovery screen beyond what the analysis keeps, on the
// offscreen platform: every item of a large folder read on demand and sorted,
// the preview of every kind of item with the mail header's addresses, the
// attachment bar (open, save, save all, an attached message in a window of
// its own, inline pictures from the mail itself), the keyboard, the first
// screen's typed path and the command line's file, and the damage a cut file
// shows on the screen and in the completion dialog. Screenshots of each view
// go to screenshots/.
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>

#include <filesystem>
#include <fstream>

#include "desktop/recovery/damage_dialog.h"
#include "desktop/recovery/folder_tree_ctrl.h"
#include "desktop/recovery/item_preview_pane.h"
#include "desktop/recovery/saving_dialogs.h"
#include "desktop/recovery/web_browser.h"
#include "desktop/save_hooks.h"
#include "desktop/wizard/disk_selection.h"
#include "desktop/wizard/log_commands.h"
#include "desktop_sample.h"
#include "gui_support.h"
#include "platform/temp_folder.h"

using namespace kestrova;
using namespace kestrova::gui;
using namespace kestrova::gui::test;
namespace fs = std::filesystem;

namespace {

QString PageText(Repair_Recover& s) { return s.preview()->toPlainText(); }

std::vector<QString> Lines(const CWebBrowser2* browser) {
  std::vector<QString> lines;
  for (QTextBlock b = browser->document()->begin(); b.isValid(); b = b.next()) lines.push_back(b.text());
  return lines;
}

// The row whose subject (in column 1 of the mail columns, 0 of the others) is this.
int RowWithSubject(Repair_Recover& s, const QString& subject, int column = 1) {
  for (int r = 0; r < Rows(s); ++r)
    if (Cell(s, r, column) == subject) return r;
  return -1;
}

}  // namespace

class ItemViewsTest : public QObject {
  Q_OBJECT

 private:
  platform::TempFolder scratch_;
  fs::path root_;
  std::unique_ptr<AppContext> ctx_;
  TestPrompts prompts_;
  TestDesktop desktop_;
  fs::path sample_;

  std::unique_ptr<Repair_Recover> Open(const fs::path& file) {
    ctx_->session.choice.primary = file.string();
    ctx_->session.sourceFileName = file.filename().string();
    auto screen = std::make_unique<Repair_Recover>(*ctx_);
    screen->show();
    // The controls of the end come before what the end found (the damage, the
    // browsing) and the list of the folder it showed filled again: all are
    // waited for.
    if (!QTest::qWaitFor([&] { return screen->backButton()->isEnabled() && !screen->analysisRunning() && !screen->fillRunning(); },
                         20000))
      return nullptr;
    return screen;
  }

  // Shows a folder as a click on it does and waits for its rows. A click
  // while a list fills only records the folder (the screen fills the folder
  // it showed again once the analysis ends): the click waits for that fill.
  static void ShowFolder(Repair_Recover& s, const char* path) {
    FolderTreeItem* folder = s.treeModel().Find(path);
    QVERIFY2(folder, path);
    QTRY_VERIFY_WITH_TIMEOUT(!s.fillRunning(), 30000);
    s.tree()->ClickItem(folder, false);
    QTRY_COMPARE_WITH_TIMEOUT(s.shownFolder(), std::string(path), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!s.fillRunning(), 30000);
  }

 private slots:
  void init() {
    scratch_ = platform::TempFolder("kestrova-views-");
    QVERIFY(!scratch_.empty());
    root_ = scratch_.path();
    ctx_ = TestContext(root_, prompts_, desktop_);
    sample_ = root_ / "desktop.pst";
    WriteDesktopSample(sample_);
  }
  void cleanup() {
    ctx_.reset();
    scratch_.Remove();
  }

  void everyItemOfALargeFolderIsListedAndSorts() {
    auto s = Open(sample_);
    QVERIFY(s);
    QVERIFY(s->browsing());
    ShowFolder(*s, "Personal Folders\\Inbox\\Archive\\");
    QVERIFY(s->itemModel()->paged());
    // Every mail, not the 50 the analysis keeps; the first page is there at once.
    QCOMPARE(Rows(*s), kArchiveMails);
    QCOMPARE(s->listStatus()->text(), QString("%1 items").arg(kArchiveMails));
    QCOMPARE(Cell(*s, 0, 1), QString("Archived mail 000"));
    QCOMPARE(Cell(*s, 0, 0), QString("Alice Jones"));
    // A row far down is read when the view comes to it.
    s->itemList()->scrollToBottom();
    QTRY_COMPARE(Cell(*s, kArchiveMails - 1, 1), QString("Archived mail %1").arg(kArchiveMails - 1));
    Screenshot(s.get(), "views-1-large-folder.png");

    // A click on a heading sorts by it (the whole folder read first); again, the other way round.
    QHeaderView* header = s->itemList()->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(3) + 10, header->height() / 2));
    QTRY_VERIFY(!s->itemModel()->sortPending());
    // The dates were given out of the subjects' order: mail 0 is the earliest, then the one 37 hours later ...
    QCOMPARE(Cell(*s, 0, 1), QString("Archived mail 000"));
    int previous = -1;
    bool ordered = true;
    for (int r = 0; r < Rows(*s); ++r) {
      const int m = Cell(*s, r, 1).mid(14).toInt();
      const int hour = (m * 37) % kArchiveMails;
      ordered = ordered && hour > previous;
      previous = hour;
    }
    QVERIFY(ordered);
    const int subjectX = header->sectionViewportPosition(1) + 10;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(subjectX, header->height() / 2));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(subjectX, header->height() / 2));
    QCOMPARE(Cell(*s, 0, 1), QString("Archived mail %1").arg(kArchiveMails - 1));
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    // A row still opens its own mail after the sort.
    ClickRow(*s, 0);
    QCOMPARE(s->subjectField()->text(), QString("Archived mail %1").arg(kArchiveMails - 1));

    // Back releases the file while its rows are read.
    s->itemList()->scrollToTop();
    s->Back();
    QVERIFY(!s->isVisible());
    QCOMPARE(Rows(*s), 0);
    QVERIFY(!s->browsing());
  }

  void previewsEveryKindOfItem() {
    auto s = Open(sample_);
    QVERIFY(s);
    ShowFolder(*s, "Personal Folders\\Inbox\\");
    const int report = RowWithSubject(*s, "Report with attachments");
    QVERIFY(report >= 0);
    QCOMPARE(s->itemModel()->data(s->itemModel()->index(report, 1), Qt::DecorationRole).isNull(), false);  // the clip
    ClickRow(*s, report);
    ItemPreviewPane* pane = s->previewPane();
    QCOMPARE(pane->fromField()->text(), QString("Tom Baker <tom.baker@example.com>"));
    QCOMPARE(pane->toField()->text(), QString("Anna Schmidt <anna@example.com>"));
    QCOMPARE(pane->ccField()->text(), QString("Team <team@example.com>"));
    QVERIFY(!pane->dateField()->text().isEmpty());
    QVERIFY(PageText(*s).contains("the report, my notes and the original mail are attached."));
    Screenshot(s.get(), "views-2-mail-with-attachments.png");

    // The inline picture comes from the mail itself; nothing from the network.
    const int inline_ = RowWithSubject(*s, "Inline picture");
    ClickRow(*s, inline_);
    const QTextDocument* page = s->preview()->document();
    QVERIFY(!page->resource(QTextDocument::ImageResource, QUrl("cid:logo@kestrova")).isNull());
    QVERIFY(page->resource(QTextDocument::ImageResource, QUrl("http://tracker.example.com/pixel.gif")).isNull());
    QCOMPARE(pane->attachmentBar()->list()->count(), 1);

    // An RTF-only body keeps its lines, and nothing in it is taken for markup.
    ClickRow(*s, RowWithSubject(*s, "RTF only"));
    const std::vector<QString> lines = Lines(s->preview());
    QVERIFY(lines.size() >= 4);
    QCOMPARE(lines[0], QString("From: Ann Lee"));
    QCOMPARE(lines[1], QString("Sent: Monday 3:26 PM"));
    QCOMPARE(lines[2], QString("To: Anna"));
    QCOMPARE(lines[3], QString("Body text & <b>not bold</b>"));

    // An RTF body that keeps the mail's HTML shows that HTML.
    ClickRow(*s, RowWithSubject(*s, "HTML inside RTF"));
    QCOMPARE(PageText(*s).trimmed(), QString("Kept as bold"));
    QVERIFY(s->preview()->toHtml().contains("font-weight:700"));

    // One item of each other kind: a card with its fields.
    struct Kind {
      const char* folder;
      const char* screenshot;
      std::vector<QString> shows;
    };
    const Kind kinds[] = {
        {"Personal Folders\\Contacts\\", "views-3-contact.png",
         {"Maria Lopez", "Director", "Lopez Consulting", "maria.lopez@example.com", "+34 600 555 0101", "Calle Mayor 1",
          "Birthday", "1930", "Met at the Madrid trade fair."}},
        {"Personal Folders\\Calendar\\", "views-4-appointment.png",
         {"Project review", "Room 3", "Start", "End", "(UTC+01:00) Amsterdam, Berlin", "every Monday from 10:00 to 11:00",
          "Tom Baker <tom.baker@example.com>", "Anna Schmidt <anna@example.com>", "Maria Lopez <maria.lopez@example.com>"}},
        {"Personal Folders\\Tasks\\", "views-5-task.png", {"Send the figures", "Due", "In progress", "50%"}},
        {"Personal Folders\\Notes\\", "views-6-note.png", {"Wi-Fi password: on the whiteboard", "second line"}},
        {"Personal Folders\\Journal\\", "views-7-journal.png", {"Phone call with Maria", "Phone call", "25 minutes"}},
    };
    for (const Kind& k : kinds) {
      ShowFolder(*s, k.folder);
      QVERIFY(Rows(*s) >= 1);
      ClickRow(*s, 0);
      const QString text = PageText(*s);
      for (const QString& expected : k.shows) QVERIFY2(text.contains(expected), qPrintable(k.folder + (": " + expected)));
      Screenshot(s.get(), k.screenshot);
    }
    // A recurrence kept as its pattern alone is said in words.
    ShowFolder(*s, "Personal Folders\\Calendar\\");
    ClickRow(*s, RowWithSubject(*s, "Weekly sync", 0));
    QVERIFY2(PageText(*s).contains("every week on Monday, Wednesday, 10 times"), qPrintable(PageText(*s)));

    // The contact's photo is its own attachment.
    ShowFolder(*s, "Personal Folders\\Contacts\\");
    ClickRow(*s, 0);
    QVERIFY(!s->preview()->document()->resource(QTextDocument::ImageResource, QUrl("attachment:0")).isNull());
  }

  void attachmentsOpenSaveAndAttachedMessages() {
    auto s = Open(sample_);
    QVERIFY(s);
    ShowFolder(*s, "Personal Folders\\Inbox\\");
    ClickRow(*s, RowWithSubject(*s, "Report with attachments"));
    AttachmentBar* bar = s->previewPane()->attachmentBar();
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->list()->count(), 3);
    QVERIFY(bar->list()->item(0)->text().startsWith("report.pdf  ("));
    QVERIFY(bar->list()->item(2)->text().contains("attached message"));

    // Open: a private, read-only copy handed to the desktop's program.
    bar->list()->setCurrentRow(0);
    bar->openButton()->click();
    QCOMPARE(desktop_.opened.size(), std::size_t{1});
    const fs::path copy = desktop_.opened[0].toLocalFile().toStdString();
    QCOMPARE(copy.filename().string(), std::string("report.pdf"));
    QCOMPARE(copy.parent_path(), ctx_->OpenedCopiesFolder());
    QCOMPARE(FileText(copy), std::string("%PDF-1.4\n% a report\n%%EOF\n"));
    QCOMPARE(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // No program for its type: the user is told, and Save As is offered instead.
    desktop_.openSucceeds = false;
    bar->openButton()->click();
    QVERIFY(prompts_.messages.back().contains("Use Save As"));

    // Save As, where the user says.
    prompts_.saveFile = QString::fromStdString((root_ / "saved-notes.txt").string());
    bar->list()->setCurrentRow(1);
    bar->saveButton()->click();
    QCOMPARE(FileText(root_ / "saved-notes.txt"), std::string("First line of the notes.\r\nSecond line.\r\n"));

    // Save All: the files (not the attached message), never over a file that is there.
    fs::create_directories(root_ / "all");
    prompts_.folder = QString::fromStdString((root_ / "all").string());
    bar->saveAllButton()->click();
    bar->saveAllButton()->click();
    QVERIFY(fs::exists(root_ / "all" / "report.pdf"));
    QVERIFY(fs::exists(root_ / "all" / "report (2).pdf"));
    QVERIFY(fs::exists(root_ / "all" / "notes (2).txt"));
    QCOMPARE(std::distance(fs::directory_iterator(root_ / "all"), fs::directory_iterator()), 4);
    QCOMPARE(prompts_.messages.back(), QString("2 attachments were saved in %1.").arg(prompts_.folder));

    // The attached message opens in a preview of its own, with its own attachment.
    bar->list()->setCurrentRow(2);
    bar->openButton()->click();
    ItemPreviewDialog* message = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<ItemPreviewDialog*>(w); d && d->isVisible()) message = d;
    QVERIFY(message);
    QCOMPARE(message->pane()->subjectField()->text(), QString("Original: budget 2024"));
    QCOMPARE(message->pane()->fromField()->text(), QString("Maria Lopez <maria.lopez@example.com>"));
    QVERIFY(message->pane()->browser()->toPlainText().contains("The budget as agreed."));
    QCOMPARE(message->pane()->attachmentBar()->list()->count(), 1);
    QVERIFY(message->pane()->attachmentBar()->list()->item(0)->text().startsWith("budget.csv"));
    Screenshot(message, "views-8-attached-message.png");
    message->close();
  }

  void theKeyboardMovesTheListAndTicks() {
    auto s = Open(sample_);
    QVERIFY(s);
    CFolderTreeCtrl1* tree = s->tree();
    FolderTreeItem* inbox = s->treeModel().Find("Personal Folders\\Inbox\\");
    QTRY_VERIFY_WITH_TIMEOUT(!s->fillRunning(), 30000);
    tree->ClickItem(inbox, false);
    QTRY_VERIFY(!s->fillRunning());
    // Down moves to the next folder, and the list follows it.
    QTest::keyClick(tree, Qt::Key_Down);
    QTRY_VERIFY(!s->fillRunning());
    QCOMPARE(s->treeModel().Selected()->text(), std::string("Archive"));
    QTRY_COMPARE(Rows(*s), kArchiveMails);
    // Space ticks the current folder, and again unticks it.
    QTest::keyClick(tree, Qt::Key_Space);
    QVERIFY(s->treeModel().Selected()->checked());
    QTest::keyClick(tree, Qt::Key_Space);
    QVERIFY(!s->treeModel().Selected()->checked());
    // In the list, the preview follows the current row.
    QTableView* list = s->itemList();
    list->setFocus();
    list->setCurrentIndex(s->itemModel()->index(0, 0));
    QCOMPARE(s->subjectField()->text(), QString("Archived mail 000"));
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(s->subjectField()->text(), QString("Archived mail 001"));
    QTest::keyClick(list, Qt::Key_End, Qt::ControlModifier);
    QTRY_COMPARE(s->subjectField()->text(), QString("Archived mail %1").arg(kArchiveMails - 1));
    // The usual shortcuts.
    QCOMPARE(s->menu().save->shortcut(), QKeySequence(QKeySequence::Save));
    QCOMPARE(s->menu().selectFile->shortcut(), QKeySequence(QKeySequence::Open));
    QCOMPARE(s->menu().exit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    QCOMPARE(Plain(s->saveButton()->text()), QString("Save"));
    QVERIFY(s->saveButton()->text().contains('&'));
  }

  void theFirstScreenTakesATypedPathAndTheCommandLinesFile() {
    DiskSelection step1(*ctx_);
    step1.show();
    QString opened;
    ModalDriver driver;
    auto openedFile = [&](QWidget* w) {
      auto* screen = static_cast<Repair_Recover*>(w);
      if (!screen->backButton()->isEnabled()) return false;
      opened = screen->sourcePathField()->text();
      screen->Leave();
      return true;
    };
    // A path typed with quotes around it, as a file manager pastes one.
    step1.pathField()->setFocus();
    QTest::keyClicks(step1.pathField(), "'" + QString::fromStdString(sample_.string()) + "'");
    driver.handlers["Repair_Recover"] = openedFile;
    step1.repairButton()->click();
    QCOMPARE(opened, QString::fromStdString(sample_.string()));

    // A typed path that names no file: said so, and step 1 stays.
    step1.pathField()->clear();
    QTest::keyClicks(step1.pathField(), QString::fromStdString((root_ / "typo.pst").string()));
    step1.repairButton()->click();
    QVERIFY2(prompts_.messages.back().contains("No such file", Qt::CaseInsensitive) ||
                 prompts_.messages.back().contains("does not exist"),
             qPrintable(prompts_.messages.back()));
    QVERIFY(step1.isVisible());

    // The command line's file is opened at once.
    opened.clear();
    driver.handlers["Repair_Recover"] = openedFile;
    step1.OpenAtStart(QString::fromStdString(sample_.string()));
    QTRY_COMPARE(opened, QString::fromStdString(sample_.string()));
    QCOMPARE(step1.pathField()->text(), QString::fromStdString(sample_.string()));
  }

  // A damaged file: the screen says what only the search of the whole file
  // gave back, what lost its folder and what is missing; the list names the
  // items and what happened to each.
  void damageIsShownAndTheListNamesTheItems() {
    const fs::path file = root_ / "damaged.pst";
    WriteDamagedMailbox(file);
    auto s = Open(file);
    QVERIFY(s);
    const DamageSummary& d = s->damage();
    QVERIFY(d.deepScanRan);
    QCOMPARE(d.itemsInRecoveredItems, 2);
    QCOMPARE(d.itemsUnreadable, 1);
    QVERIFY(s->damageLine()->isVisible());
    const QString line = s->damageLine()->text();
    QVERIFY2(line.contains("whole file was searched") && line.contains("2 items were placed in &quot;Recovered Items&quot;") &&
                 line.contains("1 item in the file could not be read at all"),
             qPrintable(line));
    Screenshot(s.get(), "views-9-damage.png");

    DamageDialog list(s->analysis().source, s->analysis(), QString::fromStdString(DamageText(d)));
    list.show();
    QTRY_VERIFY_WITH_TIMEOUT(!list.reading(), 20000);
    std::map<QString, QString> what;  // by item
    for (int r = 0; r < list.table()->rowCount(); ++r) what[list.table()->item(r, 1)->text()] = list.table()->item(r, 2)->text();
    QCOMPARE(what.size(), std::size_t{4});
    QCOMPARE(what["stray"], QString("found by the search of the whole file; its folder is lost"));
    QCOMPARE(what["archived"], QString("found by the search of the whole file; its folder is lost"));
    QCOMPARE(what["with a lost value"], QString("1 value could not be read"));
    QCOMPARE(what["(no subject)"], QString("its data is missing from the file"));
    Screenshot(&list, "views-10-damage-list.png");

    // The preview of the item says what of it could not be read.
    ShowFolder(*s, "Personal Folders\\Inbox\\");
    ClickRow(*s, RowWithSubject(*s, "with a lost value"));
    QVERIFY(s->previewPane()->lossNote()->isVisible());
    QCOMPARE(s->previewPane()->lossNote()->text(), QString("1 value of this item could not be read from the file; the rest is shown."));
  }

  void viewLogShowsTheLogItselfWhenNoProgramCan() {
    ctx_->Log("an entry of the log");
    desktop_.openSucceeds = false;
    QString shown;
    ModalDriver driver;
    driver.handlers["LogViewer"] = [&](QWidget* w) {
      for (auto* text : w->findChildren<QPlainTextEdit*>()) shown = text->toPlainText();
      Screenshot(w, "views-12-log-viewer.png");
      static_cast<QDialog*>(w)->reject();
      return true;
    };
    ViewLog(*ctx_);
    QVERIFY(shown.contains("an entry of the log"));
    QCOMPARE(desktop_.opened.size(), std::size_t{1});  // the desktop's program was asked first
  }
};

QTEST_MAIN(ItemViewsTest)
#include "item_views_test.moc"
