/*
 * Paints initials centred on a filled circle. The constructor and setName() derive the letters
 * from the account name and copy them to the accessible name; paintEvent() only reads them.
 */
#include "app/ui/widgets/avatar.h"

#include <QPainter>

#include "app/ui/pages/account_rules.h"
#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"

namespace qmr::app {

Avatar::Avatar(QWidget* parent) : QWidget(parent), letters(AccountRules::initials({})) {
  setFixedSize(40, 40);
  setAccessibleName(letters);
}

void Avatar::setName(const QString& name) {
  QString next = AccountRules::initials(name);
  // Different names can share initials, and then there is nothing to repaint or announce.
  if (next == letters) return;
  letters = next;
  setAccessibleName(letters);
  update();
}

void Avatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colorFromHex(0x8E8E93));
  p.drawEllipse(QRectF(rect()));
  p.setPen(Qt::white);
  p.setFont(Fonts::sized(17, QFont::Medium));
  p.drawText(rect(), Qt::AlignCenter, letters);
}

}  // namespace qmr::app
