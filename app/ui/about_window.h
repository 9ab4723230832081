// about_window.h: the About window, "About Quillmere" (object name "about"): the app's icon,
// its name, the version line (AppVersion::versionLine), one line on what it does, the links
// Help · Support · Privacy, and the maker's rings with a notice that names the current year.
//
// Linux desktops give no transparent title bars, so the window is frameless: our own close
// button sits at its top leading corner, and dragging its background moves it
// (QWindow::startSystemMove, or by hand where the platform cannot). It closes on Escape, on its
// button, and when it stops being the active window, but only once it has been active since it
// was shown: a window manager that does not focus new windows would otherwise close it at once.
// The year is read anew each time it is shown. Colours follow Appearance: a 0x1C1C1C
// background, 0xE9E9E9 name and 0xB7B7B7 secondary texts and logo in dark; white, 0x222222 and
// 0x555555 in light. A logo that cannot be loaded leaves an empty 14 × 14 px place.
//
// GUI thread only; owned by the shell. Closing hides it; the shell shows the same window again.
#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QToolButton;

namespace qmr::app {

class PlainLabel;

namespace AboutLinks {
QString help();     // the product's help page, "/help"
QString support();  // the maker's support page, "/support?app=quillmere"
QString privacy();  // the product's privacy page, "/privacy"
}  // namespace AboutLinks

class AboutWindow : public QWidget {
  Q_OBJECT

 public:
  // The maker's logo, from the app's resources.
  static inline const QString kRings = QStringLiteral(":/images/VarnelRings.svg");

  // `rings`: where the logo is read from (tests name a missing one).
  explicit AboutWindow(const QString& rings = kRings);

  // The maker's notice for `year`.
  static QString notice(int year);

  QToolButton* closeButton() const { return closer; }
  QLabel* icon() const { return iconView; }
  PlainLabel* nameLabel() const { return name; }
  PlainLabel* versionLabel() const { return version; }
  QLabel* descriptionLabel() const { return description; }
  QLabel* linksLabel() const { return links; }
  QLabel* logo() const { return rings; }
  PlainLabel* noticeLabel() const { return noticeText; }
  // Whether it has been the active window since it was last shown.
  bool wasActive() const { return activeOnce; }

 protected:
  void showEvent(QShowEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void applyScheme();

  QString ringsPath;
  bool activeOnce = false;
  std::optional<QPoint> dragOffset;  // pointer minus the window's origin, while moved by hand

  QToolButton* closer;  // children
  QLabel* iconView;
  PlainLabel* name;
  PlainLabel* version;
  QLabel* description;
  QLabel* links;
  QLabel* rings;
  PlainLabel* noticeText;
};

}  // namespace qmr::app
