// The About window off screen: its texts and links, its colours in both schemes, the logo and
// its empty place, and the three ways it closes: Escape, its button, and losing the focus once
// it has had it.
#include "app/ui/about_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <cstdlib>

#include "app/model/app_version.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/plain_label.h"
#include "tests/support/qt_await.h"

namespace qmr::app {
namespace {

QColor ink(QWidget* w) { return w->palette().color(QPalette::WindowText); }

class About : public ::testing::Test {
 protected:
  void TearDown() override { Appearance::apply(Scheme::Light); }
};

TEST_F(About, Texts) {
  AboutWindow w;
  w.show();
  EXPECT_EQ(w.objectName(), "about");
  EXPECT_EQ(w.windowTitle(), "About Quillmere");
  EXPECT_EQ(w.accessibleName(), "About Quillmere");
  EXPECT_TRUE(w.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(w.nameLabel()->text(), "Quillmere");
  EXPECT_EQ(w.versionLabel()->text(), AppVersion::versionLine());
  EXPECT_TRUE(w.versionLabel()->text().startsWith("Version 0.1.0"));
  EXPECT_TRUE(w.descriptionLabel()->text().contains(
      "Keeps the folders you choose the same on every computer."));
  const QString links = w.linksLabel()->text();
  for (const QString& part :
       {QString("\"https://quillmere.example/help\">Help</a>"),
        QString("\"https://varnel.example/support?app=quillmere\">Support</a>"),
        QString("\"https://quillmere.example/privacy\">Privacy</a>"), QString("\u00B7")}) {
    EXPECT_TRUE(links.contains(part)) << part.toStdString();
  }
  EXPECT_TRUE(w.linksLabel()->openExternalLinks());
  EXPECT_EQ(w.noticeLabel()->text(), AboutWindow::notice(QDate::currentDate().year()));
  EXPECT_TRUE(w.noticeLabel()->text().contains(QString::number(QDate::currentDate().year())));
  EXPECT_EQ(AboutWindow::notice(2031), "Made by Varnel · © 2031");
  EXPECT_EQ(w.icon()->size(), QSize(64, 64));
  EXPECT_EQ(w.width(), 360 + 48);
  // The close button at the top leading corner.
  EXPECT_LT(w.closeButton()->x(), 20);
  EXPECT_LT(w.closeButton()->y(), 20);
}

TEST_F(About, LogoTintedOrAnEmptyPlace) {
  AboutWindow w;
  ASSERT_FALSE(w.logo()->pixmap().isNull());
  EXPECT_EQ(w.logo()->size(), QSize(14, 14));
  AboutWindow missing(":/images/NoSuchRings.svg");
  missing.show();
  EXPECT_TRUE(missing.logo()->pixmap().isNull());
  EXPECT_EQ(missing.logo()->size(), QSize(14, 14));
  EXPECT_TRUE(missing.logo()->isVisible());
}

TEST_F(About, ColoursOfEachScheme) {
  AboutWindow w;
  struct Case {
    Scheme scheme;
    QColor background, name, secondary;
  };
  const Case cases[] = {
      {Scheme::Light, Qt::white, colorFromHex(0x222222), colorFromHex(0x555555)},
      {Scheme::Dark, colorFromHex(0x1C1C1C), colorFromHex(0xE9E9E9), colorFromHex(0xB7B7B7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme == Scheme::Dark ? "dark" : "light");
    Appearance::apply(c.scheme);
    EXPECT_EQ(ink(w.nameLabel()), c.name);
    EXPECT_EQ(ink(w.versionLabel()), c.secondary);
    EXPECT_EQ(ink(w.noticeLabel()), c.secondary);
    QImage picture = w.grab().toImage();
    EXPECT_EQ(picture.pixelColor(picture.width() - 3, picture.height() / 2), c.background);
    // The logo takes the secondary colour: every pixel it draws is that colour (its edges only
    // more transparent, give or take the rounding of premultiplied alpha).
    QImage logo = w.logo()->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    int drawn = 0, off = 0;
    for (int y = 0; y < logo.height(); y++) {
      for (int x = 0; x < logo.width(); x++) {
        QColor px = logo.pixelColor(x, y);
        if (px.alpha() < 128) continue;
        drawn++;
        if (std::abs(px.red() - c.secondary.red()) > 3 ||
            std::abs(px.green() - c.secondary.green()) > 3 ||
            std::abs(px.blue() - c.secondary.blue()) > 3) {
          off++;
        }
      }
    }
    EXPECT_GT(drawn, 10);
    EXPECT_EQ(off, 0);
  }
}

TEST_F(About, EscapeAndTheButtonClose) {
  AboutWindow w;
  w.show();
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.isVisible());
  w.show();
  w.closeButton()->click();
  EXPECT_FALSE(w.isVisible());
  w.show();
  QTest::keyClick(&w, Qt::Key_A);
  EXPECT_TRUE(w.isVisible());
}

TEST_F(About, ClosesWhenItLosesTheFocusOnlyAfterHavingIt) {
  QWidget other;
  other.setObjectName("other");
  other.resize(200, 100);
  other.show();
  ASSERT_TRUE(eventuallyQt([&] { return other.isActiveWindow(); }));
  AboutWindow w;
  w.show();
  // A change of the active window that reaches it before it was ever active, as under a window
  // manager that does not focus new windows (the offscreen platform always does): it stays.
  ASSERT_FALSE(w.isActiveWindow());
  QEvent change(QEvent::ActivationChange);
  QApplication::sendEvent(&w, &change);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.wasActive());

  w.activateWindow();
  ASSERT_TRUE(eventuallyQt([&] { return w.isActiveWindow(); }));
  EXPECT_TRUE(w.wasActive());
  other.activateWindow();
  ASSERT_TRUE(eventuallyQt([&] { return !w.isVisible(); }));

  // Shown again, it starts over.
  w.show();
  EXPECT_FALSE(w.wasActive());
  EXPECT_TRUE(w.isVisible());
}

TEST_F(About, DraggingTheBackgroundMovesIt) {
  AboutWindow w;
  w.move(100, 100);
  w.show();
  QPoint start = w.pos();
  QPoint at(w.width() - 5, w.height() / 2);
  QTest::mousePress(&w, Qt::LeftButton, {}, at);
  QTest::mouseMove(&w, at + QPoint(30, 20));
  QTest::mouseRelease(&w, Qt::LeftButton, {}, at + QPoint(30, 20));
  // Where the platform moves it itself (a window manager), the position is its to report.
  if (w.windowHandle()->startSystemMove()) GTEST_SKIP() << "the window manager moves it";
  EXPECT_EQ(w.pos(), start + QPoint(30, 20));
}

}  // namespace
}  // namespace qmr::app
