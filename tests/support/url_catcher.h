// url_catcher.h: stands in for the desktop's browser in the app's tests. While one exists,
// QDesktopServices::openUrl hands it every address of the schemes below (http, https and a few
// that must never be opened) instead of starting xdg-open; it keeps them in order and calls
// `onOpen` with each, on the GUI thread. A test program that includes it lists
// it among its sources, so that AUTOMOC runs moc on it. GUI thread of a widget test; one at a time.
#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>
#include <functional>

namespace qmr::app {

class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  UrlCatcher() {
    for (const char* scheme : {"http", "https", "file", "mailto", "javascript", "ftp"}) {
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
  }
  ~UrlCatcher() override {
    for (const char* scheme : {"http", "https", "file", "mailto", "javascript", "ftp"}) {
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
  }

  QList<QUrl> opened;
  std::function<void(const QUrl&)> onOpen;

 public slots:
  void open(const QUrl& url) {
    opened << url;
    if (onOpen) onOpen(url);
  }
};

}  // namespace qmr::app
