// `CWebBrowser2`: the preview pane. It shows local pages only: no scripts run,
// and resources outside the page's own folder (remote ones included) are not
// loaded.
#pragma once

#include <QTextBrowser>

namespace kestrova::gui {

class CWebBrowser2 : public QTextBrowser {
  Q_OBJECT
 public:
  explicit CWebBrowser2(QWidget* parent = nullptr);

  // Shows a local page; false for anything that is not an existing local file.
  bool Navigate(const QString& path);
  // Reads the page shown again from its file.
  void Refresh();
  QString CurrentPage() const { return current_; }

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  QString current_;
};

}  // namespace kestrova::gui
