/*
 * Puts a dot, a spinner and a text in one row, and set() switches between dot and spinner by tone.
 * The constructor ends with set(), so one of the two is hidden from the start.
 */
#include "app/ui/widgets/status_label.h"

#include <QHBoxLayout>

#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/plain_text.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/status_dot.h"

namespace qmr::app {

StatusLabel::StatusLabel(const QString& text, Tone tone, QWidget* parent)
    : QWidget(parent), current(tone) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  dotView = new StatusDot(tone, this);
  spin = new Spinner(this);
  textLabel = new ElidedLabel(text, this);
  row->addWidget(dotView, 0, Qt::AlignVCenter);
  row->addWidget(spin, 0, Qt::AlignVCenter);
  // The stretch gives the text all the spare width.
  row->addWidget(textLabel, 1, Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  set(text, tone);
}

void StatusLabel::set(const QString& text, Tone tone) {
  current = tone;
  dotView->setTone(tone);
  dotView->setVisible(tone != Tone::Busy);
  // Hiding the spinner also stops its timer, through its hideEvent().
  spin->setVisible(tone == Tone::Busy);
  textLabel->setText(text);
  // Goes through toolTip() so that a text such as "<b>x</b>" isn't rendered as markup.
  setToolTip(PlainText::toolTip(text));
}

QString StatusLabel::text() const { return textLabel->text(); }

}  // namespace qmr::app
