// What the desktop program's tests share: message boxes and choosers
// answered by the test, a desktop that records what it was asked to open and
// never ends the process, a driver for modal dialogs, screenshots, and the
// item list seen as the user sees it.
#pragma once

#include <QApplication>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app_context.h"
#include "desktop/recovery/item_table_model.h"
#include "desktop/recovery/repair_recover.h"
#include "desktop/save_hooks.h"
#include "fixture/mailbox.h"
#include "platform/component.h"

namespace kestrova::gui::test {

struct TestPrompts : UserPrompts {
  std::vector<QString> messages;
  std::vector<QString> captions;
  std::deque<QMessageBox::StandardButton> answers;  // Yes when empty
  QString file, folder, saveFile;
  QMessageBox::StandardButton Message(QWidget*, QMessageBox::Icon, const QString& caption, const QString& text,
                                      QMessageBox::StandardButtons buttons) override {
    messages.push_back(text);
    captions.push_back(caption);
    if (!(buttons & QMessageBox::Yes)) return QMessageBox::Ok;
    if (answers.empty()) return QMessageBox::Yes;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  QString ChooseFile(QWidget*, const QString&, const QString&) override { return file; }
  QString ChooseFolder(QWidget*, const QString&, const QString&) override { return folder; }
  QString ChooseSaveFile(QWidget*, const QString&, const QString&) override { return saveFile; }
};

struct TestDesktop : Desktop {
  std::vector<QUrl> opened;
  bool openSucceeds = true;
  int ended = -1;
  bool Open(const QUrl& url) override {
    opened.push_back(url);
    return openSucceeds;
  }
  int Run(const QString&, const QStringList&) override { return 1; }
  void EndProgram(int code) override { ended = code; }
};

// Runs a handler for each modal dialog (by object name) as it comes up.
class ModalDriver {
 public:
  std::map<QString, std::function<bool(QWidget*)>> handlers;  // true: handled, stop watching it
  ModalDriver() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      auto it = handlers.find(modal->objectName());
      if (it != handlers.end() && it->second(modal)) handlers.erase(it);
    });
    timer_.start();
  }

 private:
  QTimer timer_;
};

inline std::filesystem::path ScreenshotFolder() {
  std::filesystem::path folder = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(folder);
  return folder;
}

inline void Screenshot(QWidget* w, const char* name) {
  w->grab().save(QString::fromStdString((ScreenshotFolder() / name).string()));
}

inline std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A text as shown, without its mnemonic mark.
inline QString Plain(QString text) { return text.remove('&'); }

inline int Rows(Repair_Recover& s) { return s.itemModel()->rowCount(); }
inline QString Heading(Repair_Recover& s, int column) {
  return s.itemModel()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}
inline QString Cell(Repair_Recover& s, int row, int column) {
  return s.itemModel()->data(s.itemModel()->index(row, column), Qt::DisplayRole).toString();
}
// A click with the mouse on a row of the item list.
inline void ClickRow(Repair_Recover& s, int row) {
  QTableView* list = s.itemList();
  const QModelIndex index = s.itemModel()->index(row, 0);
  list->scrollTo(index);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
}

// A context of the test's own: the shipped pages, help and pictures copied
// to an application folder below `root`, settings there, and the test's
// prompts and desktop.
inline std::unique_ptr<AppContext> TestContext(const std::filesystem::path& root, TestPrompts& prompts,
                                               TestDesktop& desktop) {
  std::filesystem::create_directories(root / "app");
  std::filesystem::copy(KESTROVA_DATA_DIR, root / "app", std::filesystem::copy_options::recursive);
  kestrova::Settings(root / "kestrova.ini").Set("FilePath", (root / "app").string());
  auto ctx = std::make_unique<AppContext>(root / "kestrova.ini", KESTROVA_DATA_DIR);
  prompts = TestPrompts();
  desktop = TestDesktop();
  ctx->prompts = &prompts;
  ctx->desktop = &desktop;
  return ctx;
}

#ifdef KESTROVA_TARNWICK
// The writers of this build, registered in a registry of the test's own.
inline EngineOptions TestWriters(const std::filesystem::path& registryFile) {
  auto registry = std::make_shared<platform::ComponentRegistry>(registryFile);
  if (!registry->Register("tarnwick.Class1", KESTROVA_TARNWICK) ||
      !registry->Register("Kestrova.PstSession", KESTROVA_PSTSESSION))
    return {};
  EngineOptions options;
  options.create = [registry](const std::string& progId) { return platform::CreateObject(progId, *registry); };
  return options;
}
#endif

// A damaged mailbox: mails whose folder is lost (their parent ids name
// nothing: the whole file is searched and they go to "Recovered Items"), one
// with a value that cannot be read (a named property the file's map does not
// name), one whose data is not in the file.
inline void WriteDamagedMailbox(const std::filesystem::path& file) {
  fixture::Mailbox m;
  const std::uint32_t inbox = m.Folder(0x8022, "Inbox");
  m.Message(inbox, "IPM.Note", "first");
  m.Message(inbox, "IPM.Note", "with a lost value", {{0x8010, 0x0003, fixture::U32Value(1)}});
  m.builder().AddNode(m.NewMessageId(), 0x7FFF0, 0, inbox);  // its blocks are not in the file
  m.Message(0xFFC2, "IPM.Note", "stray");
  m.Message(0xFFA2, "IPM.Note", "archived");
  const Bytes bytes = m.Build();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kestrova::gui::test
