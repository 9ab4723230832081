#include "app/ui/widgets/folder_icon.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/ui/widgets/folder_icons.h"

namespace qmr::app {
namespace {

TEST(FolderIcons, KeysTakeTheWholeNumberOfTheSize) {
  EXPECT_EQ(FolderIcons::key(32, "/srv/Photos"), "32|/srv/Photos");
  EXPECT_EQ(FolderIcons::key(32.9, "/srv/Photos"), "32|/srv/Photos");
  EXPECT_EQ(FolderIcons::key(32.2, FolderIcons::kGeneric), "32|<generic>");
}

TEST(FolderIcons, OwnIconsAreKeptGenericForAnythingElse) {
  QTemporaryDir dir;
  QString folder = dir.filePath("Photos");
  QString file = dir.filePath("notes.txt");
  QFile(file).open(QIODevice::WriteOnly);
  int before = FolderIcons::count();

  // Missing: the generic icon, and nothing stored under the path.
  EXPECT_FALSE(FolderIcons::icon(folder, 32).isNull());
  EXPECT_FALSE(FolderIcons::cached(FolderIcons::key(32, folder)));
  EXPECT_TRUE(FolderIcons::cached("32|<generic>"));
  // A file: the same.
  EXPECT_FALSE(FolderIcons::icon(file, 32).isNull());
  EXPECT_FALSE(FolderIcons::cached(FolderIcons::key(32, file)));

  // Made later: its own icon, kept.
  ASSERT_TRUE(QDir().mkpath(folder));
  QPixmap own = FolderIcons::icon(folder, 32.2);
  EXPECT_FALSE(own.isNull());
  EXPECT_TRUE(FolderIcons::cached("32|" + folder));
  int stored = FolderIcons::count();
  // 32.9 shares the key, and the image of the first request.
  EXPECT_EQ(FolderIcons::icon(folder, 32.9).cacheKey(), own.cacheKey());
  EXPECT_EQ(FolderIcons::count(), stored);
  EXPECT_LE(stored - before, 2);  // the generic icon and the folder's own
}

TEST(FolderIcon, LooksAndBadge) {
  struct Case {
    FolderIcon::Kind kind;
    qreal opacity;
    const char* accessible;
  };
  const Case cases[] = {
      {FolderIcon::Kind::Local, 1.0, ""},
      {FolderIcon::Kind::Elsewhere, 0.8, ""},
      {FolderIcon::Kind::Unavailable, 0.45, "Folder not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    FolderIcon icon(c.kind, QDir::tempPath());
    EXPECT_EQ(icon.imageOpacity(), c.opacity);
    EXPECT_EQ(icon.accessibleName(), c.accessible);
    EXPECT_EQ(icon.size(), 32);
    EXPECT_EQ(icon.width(), 32);
    icon.grab();  // paints without a window system
  }
  QRectF badge = FolderIcon::badgeRect(32);
  EXPECT_DOUBLE_EQ(badge.width(), 12.8);
  EXPECT_DOUBLE_EQ(badge.right(), 32 + 1.92);
  EXPECT_DOUBLE_EQ(badge.bottom(), 32 + 0.64);
  EXPECT_DOUBLE_EQ(FolderIcon::badgeRect(10).width(), 8);  // never under 8
}

}  // namespace
}  // namespace qmr::app
