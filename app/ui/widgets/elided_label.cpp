/*
 * Shows one line of text, shortened to the width the layout grants. The full text is kept
 * untouched; oneLine() and shownText() derive the drawn string from it at each paint, so a resize
 * needs no extra bookkeeping. Setters that affect only the drawing ask for a repaint, while
 * setText() also tells the layout that the size hint changed.
 */
#include "app/ui/widgets/elided_label.h"

#include <QFontMetrics>
#include <QPainter>

#include "app/ui/widgets/plain_text.h"

namespace qmr::app {
namespace {

// The natural width is measured on at most this many characters: a 10 KB label is cut anyway,
// and measuring it whole on every layout pass costs for nothing.
constexpr qsizetype kMeasured = 400;

}  // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setText(text);
}

void ElidedLabel::setText(const QString& text) {
  // Also ends the constructor's call when the text is empty, since `full` starts empty.
  if (text == full) return;
  full = text;
  setToolTip(PlainText::toolTip(full));
  setAccessibleName(full);
  updateGeometry();
  update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode m) {
  mode = m;
  update();
}

void ElidedLabel::setInk(std::optional<Ink> i) {
  ink = i;
  update();
}

// Replaces character for character, so the length stays the same and "\r\n" becomes two blanks.
QString ElidedLabel::oneLine() const {
  QString line = full;
  for (QChar& c : line) {
    if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
      c = u' ';
    }
  }
  return line;
}

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(oneLine(), mode, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
  QFontMetrics fm = fontMetrics();
  // Only the hint is limited to the first characters; shownText() still elides the whole line. The
  // extra pixel is slack, so that a label given its hint width is not cut by rounding.
  int width = fm.horizontalAdvance(oneLine().left(kMeasured));
  return QSize(width + 1, fm.height());
}

QSize ElidedLabel::minimumSizeHint() const {
  QFontMetrics fm = fontMetrics();
  // Room for two ellipses, whatever the text, which lets a layout shrink the label far below its
  // hint.
  return QSize(fm.horizontalAdvance(QStringLiteral("…")) * 2, fm.height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(ink ? Appearance::color(*ink) : palette().color(QPalette::WindowText));
  p.setFont(font());
  p.drawText(contentsRect(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

}  // namespace qmr::app
