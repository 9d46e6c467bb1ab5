/*
 * Builds the frame that the wizard steps share and filters their keys. The constructor lays out
 * menu, banner and an empty body, which a derived screen fills through body(). Once the screen is
 * shown, eventFilter sees keys before the controls do: Tab moves focusIndex_ through the virtual
 * NextFocusIndex and then calls TabPressed, and Enter is offered to EnterAt before a focused
 * button is clicked. The index is kept apart from Qt's own focus.
 */
#include "desktop/wizard/wizard_screen.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "desktop/about/about_dlg.h"
#include "desktop/app_context.h"
#include "desktop/wizard/log_commands.h"

namespace kestrova::gui {

void ShowHelp(AppContext& ctx, const QString& title) {
  // The title is the identity of a help window: a second request for one that is visible does
  // nothing, while F1 and Contents, with different titles, may both be open.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return;
  auto* window = new QDialog;
  // The window has no parent to free it, so it deletes itself when closed.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);
  window->setObjectName("HelpWindow");
  auto* view = new QTextBrowser;
  view->setOpenExternalLinks(false);
  view->setSearchPaths({QString::fromStdString(ctx.helpFolder.string())});
  view->setSource(QUrl::fromLocalFile(QString::fromStdString((ctx.helpFolder / "index.html").string())));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  window->resize(720, 560);
  window->show();
}

WizardScreen::WizardScreen(AppContext& ctx, const char* stepPicture, const QString& stepTitle,
                           const QString& stepText, QWidget* parent)
    : QDialog(parent), ctx_(ctx) {
  setWindowTitle(kAppTitle);
  setWindowIcon(QIcon(ctx.Picture("Kestrova.png")));
  setWindowFlag(Qt::WindowMinMaxButtonsHint, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // Needs the layout above in place, since BuildMenu attaches the bar through layout().
  BuildMenu();

  // The step banner: the step picture with the step's title and a line of explanation.
  auto* banner = new QFrame;
  banner->setObjectName("StepBanner");
  banner->setStyleSheet("#StepBanner { background: #1f4e79; } #StepBanner QLabel { color: white; }");
  auto* bannerRow = new QHBoxLayout(banner);
  bannerRow->setContentsMargins(16, 10, 16, 10);
  bannerRow->setSpacing(14);
  stepPicture_ = new QLabel;
  stepPicture_->setFixedSize(48, 48);
  bannerRow->addWidget(stepPicture_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(stepTitle);
  QFont big = title->font();
  // A 10-point font gives a 13.5-point title.
  big.setPointSizeF(big.pointSizeF() * 1.35);
  big.setBold(true);
  title->setFont(big);
  auto* text = new QLabel(stepText);
  texts->addWidget(title);
  texts->addWidget(text);
  bannerRow->addLayout(texts, 1);
  outer->addWidget(banner);

  body_ = new QVBoxLayout;
  body_->setContentsMargins(16, 14, 16, 14);
  body_->setSpacing(12);
  outer->addLayout(body_, 1);
  SetStepPicture(stepPicture);
}

void WizardScreen::SetStepPicture(const char* name) {
  stepPicture_->setPixmap(QPixmap(ctx_.Picture(name)));
}

void WizardScreen::BuildMenu() {
  auto* bar = new QMenuBar(this);
  layout()->setMenuBar(bar);
  QMenu* file = bar->addMenu("&File");
  menu_.selectFile = file->addAction("Select &File");
  menu_.selectFile->setShortcut(QKeySequence::Open);
  menu_.selectDirectory = file->addAction("Select &Directory");
  menu_.save = file->addAction("&Save");
  menu_.save->setShortcut(QKeySequence::Save);
  file->addSeparator();
  menu_.exit = file->addAction("E&xit");
  menu_.exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  QMenu* log = bar->addMenu("&Log");
  menu_.viewLog = log->addAction("&View Log");
  menu_.clearLog = log->addAction("&Clear Log");
  menu_.changePath = log->addAction("Change &Path");
  QMenu* help = bar->addMenu("&Help");
  menu_.contents = help->addAction("&Contents");
  menu_.about = help->addAction("&About Kestrova for Microsoft Outlook");

  // Commands common to the steps are wired here; selectFile, selectDirectory and save are left for
  // the derived screen to connect or disable.
  connect(menu_.exit, &QAction::triggered, this, [this] { ctx_.ExitQuestion(this); });
  connect(menu_.viewLog, &QAction::triggered, this, [this] { ViewLog(ctx_, this); });
  connect(menu_.clearLog, &QAction::triggered, this, [this] { ClearLog(ctx_, this); });
  connect(menu_.changePath, &QAction::triggered, this, [this] { Cchangelog(ctx_, this).exec(); });
  connect(menu_.contents, &QAction::triggered, this, [this] { ShowHelp(ctx_, kHelpTitleContents); });
  connect(menu_.about, &QAction::triggered, this, [this] { CAboutDlg(ctx_, this).exec(); });
}

void WizardScreen::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the close box from ending the screen by itself; the outcome rests
  // with ExitQuestion.
  event->ignore();
  ctx_.ExitQuestion(this);
}

// Runs again each time a hidden screen comes back. Qt moves a filter that is already installed
// instead of adding it twice, so a key is still handled once. Controls created after this call are
// watched from the next show.
void WizardScreen::showEvent(QShowEvent* event) {
  // Keys reach the focused control first: watch every control of the screen.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
  installEventFilter(this);
  QDialog::showEvent(event);
}

bool WizardScreen::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Shift)
    shiftHeld_ = false;
  // Key releases are read for Shift alone; whatever is not a key press goes on unchanged.
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Shift:
      shiftHeld_ = true;
      break;
    case Qt::Key_F1:
      ShowHelp(ctx_, kHelpTitleF1);
      return true;
    case Qt::Key_Backtab:
      return true;  // Shift+Tab does not move the focus
    case Qt::Key_Tab:
      // Shift+Tab may also arrive as Tab with Shift down; it is swallowed like Backtab, so the
      // index stays put.
      if (shiftHeld_ || (key->modifiers() & Qt::ShiftModifier)) return true;
      focusIndex_ = NextFocusIndex(focusIndex_);
      TabPressed();
      // The event is passed on after this, so Qt moves the real focus as well.
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (EnterAt(focusIndex_)) return true;
      // Enter presses a focused button and does nothing elsewhere.
      if (auto* button = qobject_cast<QPushButton*>(watched)) {
        button->click();
        return true;
      }
      // Swallowed even off a button, so QDialog does not press a default button.
      return true;
    case Qt::Key_Escape:
      return true;
    default:
      break;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace kestrova::gui
