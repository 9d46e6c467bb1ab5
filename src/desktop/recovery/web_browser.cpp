/*
 * Shows one local page or a given HTML text in a QTextBrowser and answers the page's resource
 * requests itself. Navigate sets current_, whose folder loadResource uses as the boundary for
 * local files; ShowHtml clears it, which leaves just the resolver's cid and attachment bytes.
 */
#include "desktop/recovery/web_browser.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

namespace kestrova::gui {

CWebBrowser2::CWebBrowser2(QWidget* parent) : QTextBrowser(parent) {
  setObjectName("CWebBrowser2");
  setOpenLinks(false);
  setOpenExternalLinks(false);
}

bool CWebBrowser2::Navigate(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile()) return false;
  current_ = info.absoluteFilePath();
  const QUrl url = QUrl::fromLocalFile(current_);
  // setSource on the address already shown would not read the file again, so that case reloads.
  if (source() == url) reload();
  else setSource(url, QTextDocument::HtmlResource);
  return true;
}

void CWebBrowser2::Refresh() {
  if (!current_.isEmpty()) reload();
}

void CWebBrowser2::ShowHtml(const QString& html) {
  current_.clear();
  setHtml(html);
}

QVariant CWebBrowser2::loadResource(int type, const QUrl& name) {
  const QString scheme = name.scheme().toLower();
  if (scheme == "cid" || scheme == "attachment") {
    if (!resolver_) return {};
    const QByteArray bytes = resolver_(name.toString());
    if (bytes.isEmpty()) return {};
    if (type == QTextDocument::ImageResource) {
      QImage image;
      if (image.loadFromData(bytes)) return image;
      return {};
    }
    return bytes;
  }
  const QUrl resolved = source().resolved(name);
  if (!resolved.isLocalFile() || current_.isEmpty()) return {};
  const QString folder = QFileInfo(current_).absolutePath();
  const QString file = QFileInfo(resolved.toLocalFile()).absoluteFilePath();
  // The slash matters: with the page in /a/b, /a/bc/x.png would pass a bare prefix test.
  if (!file.startsWith(folder + "/")) return {};
  return QTextBrowser::loadResource(type, resolved);
}

}  // namespace kestrova::gui
