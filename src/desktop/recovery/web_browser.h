// `CWebBrowser2`: the preview pane. It shows local pages only: no scripts run,
// and resources outside the page's own folder (remote ones included) are not
// loaded; the pictures of the item shown come from the item itself.
#pragma once

#include <QByteArray>
#include <QTextBrowser>

#include <functional>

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
  // Shows a page given as text (no file); its own resources come from the resolver only.
  void ShowHtml(const QString& html);

  // The pictures a page takes from the item it shows ("cid:..." and
  // "attachment:..." addresses); an empty result for anything else.
  using Resolver = std::function<QByteArray(const QString& url)>;
  void SetResolver(Resolver resolver) { resolver_ = std::move(resolver); }

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  QString current_;
  Resolver resolver_;
};

}  // namespace kestrova::gui
