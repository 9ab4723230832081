/*
 * Lays out a warning mark and a wrapping label in a row and paints the tinted box behind them.
 * paintEvent() asks for the orange anew each time, so a scheme change needs no more than the
 * update() connected in the constructor.
 */
#include "app/ui/sign_in/notice.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/widgets/appearance.h"
#include "app/ui/widgets/fonts.h"
#include "app/ui/widgets/plain_label.h"
#include "app/ui/widgets/symbol_view.h"

namespace qmr::app {

Notice::Notice(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("notice"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(8);
  auto* mark =
      new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 14, Ink::Orange, this);
  mark->setMulticolor(true);  // the white mark inside the triangle
  // Keeps the mark beside the first line when the text wraps onto several.
  row->addWidget(mark, 0, Qt::AlignTop);
  label = new PlainLabel(text, Fonts::callout(), this);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // A new policy starts without height-for-width. Without the flag the layout would not ask the
  // label how tall it is at its actual width, and wrapped lines could be cut off.
  QSizePolicy wide(QSizePolicy::Expanding, QSizePolicy::Minimum);
  wide.setHeightForWidth(true);
  label->setSizePolicy(wide);
  row->addWidget(label, 1);
  connect(&Appearance::instance(), &Appearance::changed, this, qOverload<>(&QWidget::update));
}

QString Notice::text() const { return label->text(); }

void Notice::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor orange = Appearance::color(Ink::Orange);
  QColor fill = orange;
  fill.setAlphaF(0.1);
  QColor stroke = orange;
  stroke.setAlphaF(0.25);
  // The 1 px stroke lies inside the edge.
  QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, 8, 8);
  p.fillPath(path, fill);
  p.setPen(QPen(stroke, 1));
  p.drawPath(path);
}

}  // namespace qmr::app
