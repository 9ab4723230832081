// screenshots.h: pictures of a window for review, taken by the widget tests with grab() (no
// window server needed): <QMR_SHOTS_DIR>/<name>-light.png and -dark.png, the window in each
// scheme. The scheme is light again afterwards. Before each picture the window's layouts settle
// (a scheme's fonts and palette reach widgets through posted events, and the layouts they upset
// through more), and a text the picture would show cut is a test failure (cutTexts). Otherwise
// a picture is checked only to exist, to have the window's size and not to be blank (one colour
// all over); its pixels are never compared.
// GUI thread of a widget test; QMR_SHOTS_DIR is build/test-shots (app/ui/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QToolButton>
#include <QWidget>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {

inline QString shotsDir() { return QStringLiteral(QMR_SHOTS_DIR); }

// Delivers what is posted, and what that posts in turn: a few rounds are enough for a change of
// scheme to be laid out everywhere.
inline void settleLayouts() {
  for (int round = 0; round < 8; ++round) {
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }
}

// The texts of `window` shown cut now, each as "what: text (needs W x H, has W x H)": a label or
// a button smaller than its text needs (a word-wrapped label: lower than its text needs at its
// width), or a menu bar whose menus do not all fit ("»"). Views that cut on purpose
// (ElidedLabel, which ends a cut text in "…") are neither labels nor buttons. A pixel of slack
// allows for rounding.
inline QStringList cutTexts(QWidget& window) {
  QStringList out;
  auto shown = [&window](QWidget* w) { return w == &window || w->isVisibleTo(&window); };
  auto describe = [](const char* what, const QString& text, QSize need, QSize has) {
    return QStringLiteral("%1 \u201C%2\u201D (needs %3 x %4, has %5 x %6)")
        .arg(QLatin1String(what), text.left(40))
        .arg(need.width())
        .arg(need.height())
        .arg(has.width())
        .arg(has.height());
  };
  for (QLabel* l : window.findChildren<QLabel*>()) {
    if (!shown(l) || l->text().isEmpty()) continue;
    QSize need = l->wordWrap() ? QSize(l->minimumSizeHint().width(), l->heightForWidth(l->width()))
                               : l->sizeHint();
    if (need.width() > l->width() + 1 || need.height() > l->height() + 1) {
      out << describe("label", l->text(), need, l->size());
    }
  }
  for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) {
    if (!shown(b) || b->text().isEmpty()) continue;
    QSize need = b->minimumSizeHint();
    if (need.width() > b->width() + 1 || need.height() > b->height() + 1) {
      out << describe("button", b->text(), need, b->size());
    }
  }
  for (QMenuBar* bar : window.findChildren<QMenuBar*>()) {
    auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_menubar_ext_button"));
    if (shown(bar) && more != nullptr && more->isVisibleTo(bar)) {
      out << QStringLiteral("menu bar: a menu is in its \u00BB overflow");
    }
  }
  return out;
}

// Saves both pictures; returns their paths (light first), or an empty list when one could not
// be written. A text shown cut in either is a failure of the calling test.
inline QStringList takeShots(QWidget& window, const QString& name) {
  QDir().mkpath(shotsDir());
  QStringList paths;
  for (Scheme s : {Scheme::Light, Scheme::Dark}) {
    Appearance::apply(s);
    settleLayouts();
    QString path = shotsDir() + u'/' + name + (s == Scheme::Light ? "-light.png" : "-dark.png");
    const QStringList cut = cutTexts(window);
    EXPECT_TRUE(cut.isEmpty()) << path.toStdString()
                               << " shows cut: " << cut.join(QStringLiteral("; ")).toStdString();
    if (!window.grab().save(path)) return {};
    paths << path;
  }
  Appearance::apply(Scheme::Light);
  settleLayouts();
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
