#include "desktop/recovery/web_browser.h"

#include <QDir>
#include <QFileInfo>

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
  if (source() == url) reload();
  else setSource(url, QTextDocument::HtmlResource);
  return true;
}

void CWebBrowser2::Refresh() {
  if (!current_.isEmpty()) reload();
}

QVariant CWebBrowser2::loadResource(int type, const QUrl& name) {
  const QUrl resolved = source().resolved(name);
  if (!resolved.isLocalFile() || current_.isEmpty()) return {};
  const QString folder = QFileInfo(current_).absolutePath();
  const QString file = QFileInfo(resolved.toLocalFile()).absoluteFilePath();
  if (!file.startsWith(folder + "/")) return {};
  return QTextBrowser::loadResource(type, resolved);
}

}  // namespace kestrova::gui
