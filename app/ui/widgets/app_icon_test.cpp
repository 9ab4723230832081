// The app's own icon: drawn from its SVG at any size, the window icon once the shell launches,
// and the picture of the About window, the sign-in screen and the tray panel's header.
#include "app/ui/widgets/app_icon.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "app/model/app_model.h"
#include "app/shell/app_shell.h"
#include "app/ui/about_window.h"
#include "app/ui/menu_bar_panel.h"
#include "app/ui/menu_bar_stay.h"
#include "app/ui/sign_in/welcome_view.h"
#include "app/ui/window_opener.h"
#include "tests/support/fake_core.h"
#include "tests/support/qt_await.h"
#include "tests/support/temp_dir.h"

namespace qmr::app {
namespace {

// Brings both sides to one format, so that comparing images compares their pixels and not how they
// are stored.
QImage argb(const QPixmap& pm) { return pm.toImage().convertToFormat(QImage::Format_ARGB32); }

TEST(AppIcon, ARoundedBlueSquareAtEverySize) {
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    SCOPED_TRACE(size);
    for (qreal dpr : {1.0, 2.0}) {
      QPixmap pm = AppIcon::pixmap(size, dpr);
      EXPECT_EQ(pm.deviceIndependentSize(), QSizeF(size, size));
      QImage img = argb(pm);
      ASSERT_EQ(img.size(), QSize(qRound(size * dpr), qRound(size * dpr)));
      // The last pixel's index: size 16 at ratio 2 is 32 pixels wide, so 31.
      const int e = img.width() - 1;
      // Transparent corners (the square is rounded, with a margin), a blue body.
      for (QPoint corner : {QPoint(0, 0), QPoint(e, 0), QPoint(0, e), QPoint(e, e)}) {
        EXPECT_EQ(qAlpha(img.pixel(corner)), 0);
      }
      // A fifth of the way in at half height, past the transparent margin: pixel (3, 8) at size
      // 16.
      QColor body = img.pixelColor(img.width() / 5, img.height() / 2);
      EXPECT_EQ(body.alpha(), 255);
      EXPECT_GT(body.blue(), body.red() + 80);
    }
  }
  // One entry for each size that icon() adds; the 512 tried above is drawn by pixmap() alone.
  EXPECT_EQ(AppIcon::icon().availableSizes().size(), 7);
}

TEST(AppIcon, WindowIconAndTheViewsThatShowIt) {
  TempDir dir;
  // Not tied to an object, so it would outlast this test; the last line undoes it.
  MenuBarStay::useFileForTest(QString::fromStdString(dir.file("Quillmere.conf")));
  FakeCore fake;
  AppModel model{AppModel::Options{"/nonexistent/data", std::nullopt, FakeCore::table(), {}}};
  {
    AppShell shell{model};
    // Replaces quitting with nothing, so the shell cannot end the test program.
    shell.setQuit([] {});
    shell.launch();
    ASSERT_FALSE(QApplication::windowIcon().isNull());
    // 32 is one of the sizes in icon(), so the pixmap comes back unscaled and can match exactly.
    // The ratio is fixed at 1.0 to keep the screen's own out of it.
    EXPECT_EQ(argb(QApplication::windowIcon().pixmap(QSize(32, 32), 1.0)),
              argb(AppIcon::pixmap(32)));

    AboutWindow about;
    // The expected picture uses the widget's own ratio, so the comparison also holds on a scaled
    // screen.
    EXPECT_EQ(argb(about.icon()->pixmap()), argb(AppIcon::pixmap(64, about.devicePixelRatioF())));
    MenuBarPanel* panel = shell.menuBarPanel();
    ASSERT_NE(panel, nullptr);
    // 30 is not among the sizes in icon(), so a match means the picture was drawn at this size and
    // not scaled from a neighbour.
    EXPECT_EQ(argb(panel->appIcon()->pixmap()),
              argb(AppIcon::pixmap(30, panel->devicePixelRatioF())));
    WelcomeView welcome(model);
    auto* header = welcome.findChild<QLabel*>(QStringLiteral("appIcon"));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(argb(header->pixmap()), argb(AppIcon::pixmap(96, header->devicePixelRatioF())));
    fake.signal();
    // Stopped while the shell and the views still exist; they go at the closing brace, before the
    // model they refer to.
    model.stop();
  }
  // The window icon belongs to the application and would otherwise stay set for later tests in the
  // same process.
  QApplication::setWindowIcon(QIcon());
  MenuBarStay::useFileForTest(std::nullopt);
}

}  // namespace
}  // namespace qmr::app
