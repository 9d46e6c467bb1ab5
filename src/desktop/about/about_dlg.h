// The about box with its three link buttons. A link button opens its text with
// the desktop's handler; when that fails for a bare mail address, it opens a
// "mailto:" link to that address instead.
#pragma once

#include <QColor>
#include <QDialog>
#include <QPushButton>

namespace kestrova::gui {

struct AppContext;

inline constexpr const char* kProductLine = "Kestrova for Microsoft Outlook  v." KESTROVA_VERSION;
inline constexpr const char* kWebsite = "https://www.kestrova.example/";
inline constexpr const char* kSalesAddress = "sales@kestrova.example";
inline constexpr const char* kSupportAddress = "support@kestrova.example";

class CURLLinkButton : public QPushButton {
  Q_OBJECT
 public:
  CURLLinkButton(AppContext& ctx, const QString& text, QWidget* parent = nullptr);

  void SetLinkTarget(const QString& target) { target_ = target; }
  void SetTargetPrefix(const QString& prefix) { prefix_ = prefix; }
  bool visited() const { return visited_; }
  bool hovering() const { return hovering_; }
  QColor CurrentColour() const;
  // What a click opens (the prefix and the target, or the button text).
  QString Target() const;
  void Follow();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QFont LinkFont() const;
  AppContext& ctx_;
  QString target_;
  QString prefix_;
  bool hovering_ = false;
  bool visited_ = false;
  bool enterPressed_ = false;
};

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(AppContext& ctx, QWidget* parent = nullptr);
  CURLLinkButton* website() const { return links_[0]; }
  CURLLinkButton* sales() const { return links_[1]; }
  CURLLinkButton* support() const { return links_[2]; }

 private:
  CURLLinkButton* links_[3];
};

}  // namespace kestrova::gui
