/*
 * Shapes a QMessageBox by reaching for the labels it builds itself. The constructor cuts the texts
 * to a number of lines and hands them to the base class, then shapeLabels() sets format, width and
 * title font. As the base class may replace those labels, the shaping is repeated at each show.
 */
#include "app/ui/widgets/alert_box.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>

#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_text.h"

namespace qmr::app {
namespace {

// The box's own labels, named by QMessageBox.
const char kTitleName[] = "qt_msgbox_label";
const char kMessageName[] = "qt_msgbox_informativelabel";

}  // namespace

AlertBox::AlertBox(const QString& title, const QString& message, QWidget* parent)
    : QMessageBox(parent) {
  setObjectName(QStringLiteral("alert"));
  setIcon(QMessageBox::NoIcon);
  setTextFormat(Qt::PlainText);
  // A window title that is wider than the box would widen it.
  setWindowTitle(QFontMetrics(font()).elidedText(title, Qt::ElideRight, kTextWidth));
  // Measured in the same headline font that shapeLabels() gives the title, or the lines counted
  // here would not match those shown.
  setText(PlainText::atMost(title, Fonts::headline(), kTextWidth, kTitleLines));
  setInformativeText(PlainText::atMost(message, Fonts::body(), kTextWidth, kMessageLines));
  shapeLabels();
}

QLabel* AlertBox::titleLabel() const { return findChild<QLabel*>(QLatin1String(kTitleName)); }

QLabel* AlertBox::messageLabel() const { return findChild<QLabel*>(QLatin1String(kMessageName)); }

void AlertBox::shapeLabels() {
  for (QLabel* label : {titleLabel(), messageLabel()}) {
    // The message's label is missing while there is no informative text.
    if (label == nullptr) continue;
    label->setTextFormat(Qt::PlainText);
    label->setMinimumWidth(kTextWidth);
  }
  if (QLabel* t = titleLabel()) t->setFont(Fonts::headline());
}

void AlertBox::showEvent(QShowEvent* e) {
  // setIcon() and the texts may have rebuilt the labels since.
  shapeLabels();
  // Comes after the shaping, because the base class fits the box to its labels here.
  QMessageBox::showEvent(e);
}

void AlertBox::markDestructive(QAbstractButton* button) {
  QPalette p = button->palette();
  // The disabled group is left out, so a disabled button keeps its usual greyed text.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::ButtonText, Appearance::color(Ink::Red));
  }
  button->setPalette(p);
}

}  // namespace qmr::app
