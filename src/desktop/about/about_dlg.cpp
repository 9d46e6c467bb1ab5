/*
 * Draws push buttons as hyperlinks and builds the about box around three of them. A left click, or
 * Enter pressed and released, ends in Follow, which hands Target to the desktop object of the
 * AppContext. Follow and the enter and leave events set the visited and hovering flags and ask for
 * a repaint, and CurrentColour turns those flags into the colour that the next paint uses.
 */
#include "desktop/about/about_dlg.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "desktop/app_context.h"

namespace kestrova::gui {

CURLLinkButton::CURLLinkButton(AppContext& ctx, const QString& text, QWidget* parent)
    : QPushButton(text, parent), ctx_(ctx) {
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  // Push buttons in a dialog become the default button when they take the focus; with this off, OK
  // keeps that role.
  setAutoDefault(false);
  setToolTip(text);
}

QFont CURLLinkButton::LinkFont() const {
  QFont f = font();
  f.setBold(true);
  f.setUnderline(true);
  return f;
}

// Measured in the link font, because bold text is wider than the button's own. The 4 extra pixels
// make room for the 2 pixel indent in paintEvent and the focus frame.
QSize CURLLinkButton::sizeHint() const {
  const QFontMetrics m(LinkFont());
  return {m.horizontalAdvance(text()) + 4, m.height() + 4};
}

// The order of the tests is the priority: disabled beats hovering, and hovering beats visited. A
// visited link under the pointer therefore shows the highlight colour.
QColor CURLLinkButton::CurrentColour() const {
  const QPalette& p = palette();
  if (!isEnabled()) return p.color(QPalette::Disabled, QPalette::WindowText);
  if (hovering_) return p.color(QPalette::Highlight).lighter(130);
  if (visited_) return QColor(128, 0, 128);
  return p.color(QPalette::Link);
}

// The base class is not called, so no button frame appears, and the focus mark has to be drawn
// here as well.
void CURLLinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(LinkFont());
  painter.setPen(CurrentColour());
  painter.drawText(rect().adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  if (hasFocus()) {
    painter.setPen(QPen(CurrentColour(), 1, Qt::DotLine));
    // A one-pixel pen draws the right and bottom edges one pixel outside the rectangle given, so
    // it is made smaller to keep them inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void CURLLinkButton::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QPushButton::enterEvent(event);
}

void CURLLinkButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QPushButton::leaveEvent(event);
}

void CURLLinkButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) return;  // Space never clicks
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The link opens on release, and only if the press came here too; an Enter pressed elsewhere
    // and released here does nothing. Returning without the base class leaves the event accepted,
    // so the dialog does not take it as a press of OK.
    enterPressed_ = true;
    return;
  }
  QPushButton::keyPressEvent(event);
}

void CURLLinkButton::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) return;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && enterPressed_) {
    enterPressed_ = false;
    Follow();
    return;
  }
  QPushButton::keyReleaseEvent(event);
}

void CURLLinkButton::mouseReleaseEvent(QMouseEvent* event) {
  // A button held down and dragged off still gets the release, so the position is tested: letting
  // go outside cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Follow();
  QPushButton::mouseReleaseEvent(event);
}

// The prefix also applies when no target is set: prefix "mailto:" and text "a@b" give
// "mailto:a@b".
QString CURLLinkButton::Target() const { return prefix_ + (target_.isEmpty() ? text() : target_); }

void CURLLinkButton::Follow() {
  if (!isEnabled()) return;
  // Override cursors stack, so this needs its one restore below; the early return for a disabled
  // button has to stay above it.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const QString target = Target();
  bool opened = ctx_.desktop->Open(QUrl(target));
  // A bare mail address that the desktop cannot open becomes a new mail to it.
  static const QRegularExpression address("^[^@\\s:/]+@[^@\\s:/]+$");
  if (!opened && parentWidget() && address.match(target).hasMatch())
    ctx_.desktop->Open(QUrl("mailto:" + target));
  QApplication::restoreOverrideCursor();
  visited_ = true;
  // The pointer is usually still over the link; clearing the flag lets the visited colour show at
  // once rather than after the pointer leaves.
  hovering_ = false;
  update();
}

CAboutDlg::CAboutDlg(AppContext& ctx, QWidget* parent) : QDialog(parent) {
  setObjectName("CAboutDlg");
  setWindowTitle(kAppTitle);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* icon = new QLabel;
  icon->setPixmap(QPixmap(ctx.Picture("Kestrova.png")).scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  icon->setAlignment(Qt::AlignTop);
  auto* product = new QLabel(kProductLine);
  QFont strong = product->font();
  strong.setBold(true);
  strong.setPointSizeF(strong.pointSizeF() * 1.2);
  product->setFont(strong);

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(6);
  const char* labels[] = {"Website :", "Sales     :", "Support :"};
  const char* targets[] = {kWebsite, kSalesAddress, kSupportAddress};
  for (int i = 0; i < 3; ++i) {
    // Right-aligned: the colons line up, whatever the width of the spaces.
    auto* label = new QLabel(labels[i]);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Created without a parent; the button gets the dialog as parent when the layouts are attached
    // to it below, and Follow tests for that parent.
    links_[i] = new CURLLinkButton(ctx, targets[i]);
    grid->addWidget(label, i, 0);
    // The alignment keeps the button at its size hint, so the empty space to its right is not
    // clickable.
    grid->addWidget(links_[i], i, 1, Qt::AlignLeft);
  }
  grid->setColumnStretch(1, 1);

  auto* text = new QVBoxLayout;
  text->setSpacing(12);
  text->addWidget(product);
  text->addLayout(grid);
  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  top->addWidget(icon);
  top->addLayout(text, 1);
  auto* ok = new QPushButton("OK");
  ok->setDefault(true);
  ok->setMinimumWidth(96);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(16);
  layout->addLayout(top);
  layout->addLayout(row);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace kestrova::gui
