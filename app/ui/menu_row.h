// menu_row.h: one clickable row of the tray panel (a folder, "Open Quillmere", "Quit
// Quillmere"): the caller lays its content into content() (spacing 8, padded 10 left and right
// and 5 above and below, inside a further 5 at either side); the whole row is the button, and
// its content never takes a click or a tooltip from it. While the pointer is over the row
// (enter to leave) a rounded rectangle (radius 5) in the body text colour at 0.1 alpha lies
// behind the content. Clicking, or the row's shortcut, emits clicked().
//
// GUI thread only; owned by its parent (the panel).
#pragma once

#include <QAbstractButton>

class QHBoxLayout;

namespace qmr::app {

class MenuRow : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr qreal kHoverAlpha = 0.1;

  explicit MenuRow(QWidget* parent = nullptr);

  QHBoxLayout* content() const { return line; }
  // Adds `w` to the content; it lets every mouse event through to the row.
  void add(QWidget* w, int stretch = 0);
  void addStretch(int minimum = 0);

  bool hover() const { return hovered; }
  // The hover background's rectangle and colour (for the pictures' checks and tests).
  QRectF hoverRect() const;
  static QColor hoverColor();

  QSize sizeHint() const override;

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  QHBoxLayout* line;  // owned by the row
  bool hovered = false;
};

}  // namespace qmr::app
