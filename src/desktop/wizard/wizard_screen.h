// What the wizard screens have in common: the application title, the step
// picture across the top, the menu (File, Log, Help), Escape doing nothing,
// the close box asking "Do you want to exit ?", F1 opening the help, and the
// focus index that Tab moves and Enter may act on.
#pragma once

#include <QDialog>

class QAction;
class QLabel;
class QMenuBar;
class QVBoxLayout;

namespace kestrova::gui {

struct AppContext;

inline constexpr const char* kHelpTitleContents = "Help - Kestrova for Microsoft Exchange OST- MS Outlook PST";
inline constexpr const char* kHelpTitleF1 = "Help - Kestrova for OST to PST";
inline constexpr const char* kHelpTitleSearch = "Help - Kestrova for Microsoft Outlook";

// Opens the in-program help window unless one with this title is open.
void ShowHelp(AppContext& ctx, const QString& title);

struct WizardMenu {
  QAction* selectFile;
  QAction* selectDirectory;
  QAction* save;
  QAction* exit;
  QAction* viewLog;
  QAction* clearLog;
  QAction* changePath;
  QAction* contents;
  QAction* about;
};

class WizardScreen : public QDialog {
  Q_OBJECT
 public:
  WizardScreen(AppContext& ctx, const char* stepPicture, const QString& stepTitle, const QString& stepText,
               QWidget* parent = nullptr);

  const WizardMenu& menu() const { return menu_; }
  int focusIndex() const { return focusIndex_; }
  AppContext& context() { return ctx_; }

  // Escape does nothing.
  void reject() override {}
  // Ends the screen (its caller goes on).
  void Leave() { QDialog::reject(); }
  // Hides the screen while the next one runs over it. A dialog that is
  // hidden ends its own exec(); this screen's goes on, to show it again
  // when the next one closes.
  void HideWhileNextRuns() { QWidget::setVisible(false); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

  // Tab was pressed (Shift not held); the focus index was already moved.
  virtual void TabPressed() {}
  // Enter at the current focus index; true when the screen acted on it.
  virtual bool EnterAt(int index) { return false; }
  // The index after `index` when Tab is pressed.
  virtual int NextFocusIndex(int index) const { return index + 1; }
  void SetStepPicture(const char* name);
  void ResetFocusIndex() { focusIndex_ = 0; }
  void SetFocusIndex(int index) { focusIndex_ = index; }

  QVBoxLayout* body() const { return body_; }
  AppContext& ctx_;

 private:
  void BuildMenu();
  WizardMenu menu_{};
  QLabel* stepPicture_;
  QVBoxLayout* body_;
  int focusIndex_ = 0;
  bool shiftHeld_ = false;
};

}  // namespace kestrova::gui
