// screenshots.h: pictures of a window for review, taken by the widget tests with grab() (no
// window server needed): <QMR_SHOTS_DIR>/<name>-light.png and -dark.png, the window in each
// scheme. The scheme is light again afterwards. A picture is checked only to exist, to have the
// window's size and not to be blank (one colour all over); its pixels are never compared.
// GUI thread of a widget test; QMR_SHOTS_DIR is build/test-shots (app/ui/CMakeLists.txt).
#pragma once

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include "app/ui/appearance.h"

namespace qmr::app {

inline QString shotsDir() { return QStringLiteral(QMR_SHOTS_DIR); }

// Saves both pictures; returns their paths (light first), or an empty list when one could not
// be written.
inline QStringList takeShots(QWidget& window, const QString& name) {
  QDir().mkpath(shotsDir());
  QStringList paths;
  for (Scheme s : {Scheme::Light, Scheme::Dark}) {
    Appearance::apply(s);
    QApplication::processEvents();
    QString path = shotsDir() + u'/' + name + (s == Scheme::Light ? "-light.png" : "-dark.png");
    if (!window.grab().save(path)) return {};
    paths << path;
  }
  Appearance::apply(Scheme::Light);
  return paths;
}

// Why `path` is not a picture of `size`, or empty when it is one.
inline QString shotProblem(const QString& path, QSize size) {
  QImage image(path);
  if (image.isNull()) return path + ": missing or unreadable";
  if (image.size() != size) {
    return QStringLiteral("%1: %2 × %3").arg(path).arg(image.width()).arg(image.height());
  }
  QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      if (image.pixel(x, y) != first) return {};
    }
  }
  return path + ": blank";
}

}  // namespace qmr::app
