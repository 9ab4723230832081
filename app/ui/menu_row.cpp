/*
 * Draws one clickable row whose background appears only while a single flag says the pointer is
 * over it. Entering sets the flag, leaving or hiding clears it, and painting reads it together
 * with the current text colour. The content layout gives the row both its padding and its size.
 */
#include "app/ui/menu_row.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/widgets/appearance.h"

namespace qmr::app {
namespace {

constexpr int kOuter = 5;  // between the panel's edge and the hover background
constexpr int kInnerX = 10;
constexpr int kInnerY = 5;

}  // namespace

MenuRow::MenuRow(QWidget* parent) : QAbstractButton(parent) {
  line = new QHBoxLayout(this);
  // Content starts 5 + 10 = 15 px from each side, which is 10 px inside the hover background.
  line->setContentsMargins(kOuter + kInnerX, kInnerY, kOuter + kInnerX, kInnerY);
  line->setSpacing(8);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  // hoverColor() is worked out at each paint, so a scheme change needs only a repaint.
  connect(&Appearance::instance(), &Appearance::changed, this, qOverload<>(&QWidget::update));
}

void MenuRow::add(QWidget* w, int stretch) {
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  line->addWidget(w, stretch, Qt::AlignVCenter);
}

void MenuRow::addStretch(int minimum) {
  // The fixed part keeps the gap from shrinking below `minimum`; the stretch takes the rest.
  if (minimum > 0) line->addSpacing(minimum);
  line->addStretch(1);
}

QRectF MenuRow::hoverRect() const { return QRectF(rect()).adjusted(kOuter, 0, -kOuter, 0); }

QColor MenuRow::hoverColor() {
  QColor c = Appearance::color(Ink::Primary);
  c.setAlphaF(kHoverAlpha);
  return c;
}

QSize MenuRow::sizeHint() const { return line->sizeHint(); }

void MenuRow::enterEvent(QEnterEvent* e) {
  hovered = true;
  update();
  QAbstractButton::enterEvent(e);
}

void MenuRow::leaveEvent(QEvent* e) {
  hovered = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void MenuRow::hideEvent(QHideEvent* e) {
  // A hidden panel gets no leave: the row would still look hovered when it opens again.
  hovered = false;
  QAbstractButton::hideEvent(e);
}

void MenuRow::paintEvent(QPaintEvent*) {
  if (!hovered) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(hoverRect(), 5, 5);
  p.fillPath(shape, hoverColor());
}

}  // namespace qmr::app
