/*
 * Makes a text of unknown content fit to show, either as a tooltip or as a bounded number of lines
 * measured in a font. lines() does the breaking and shortening; atMost() uses its cut flag to
 * choose between the untouched text and the shortened lines. No state is kept between calls.
 */
#include "app/ui/widgets/plain_text.h"

#include <QFontMetrics>
#include <QStringList>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

namespace qmr::app::PlainText {
namespace {

// A line of an alert holds far fewer characters than this: the rest is never shown.
constexpr qsizetype kCharsPerLine = 400;

}  // namespace

QString toolTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  // Escaping keeps the tags visible, and pre-wrap keeps the line breaks and runs of blanks that
  // rich text would collapse.
  return QStringLiteral("<qt><p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
         QStringLiteral("</p></qt>");
}

Lines lines(const QString& text, const QFont& font, int width, int maxLines) {
  // With no room there are no lines, so atMost() returns an empty string for a non-empty text.
  if (maxLines < 1 || width < 1) return {{}, !text.isEmpty()};
  // Bounds the layout work: for maxLines 3, at most 1200 characters are taken.
  QString input = text.left(qsizetype(maxLines) * kCharsPerLine);
  input.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  for (QChar& c : input) {
    if (c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u'\n';
  }
  const QFontMetrics fm(font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QStringList out;
  const bool cut = input.size() < text.size();
  bool more = false;  // a line that did not fit in maxLines
  const QStringList paragraphs = input.split(u'\n');
  for (qsizetype p = 0; p < paragraphs.size() && !more; ++p) {
    // Catches a further paragraph, even an empty one, once the lines are used up: "a\nb\nc" with
    // maxLines 2 stops here at "c".
    if (out.size() == maxLines) {
      more = true;
      break;
    }
    const QString& para = paragraphs[p];
    if (para.isEmpty()) {
      out << QString();
      continue;
    }
    QTextLayout layout(para, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      if (out.size() == maxLines) {
        more = true;
        break;
      }
      out << para.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  if ((more || cut) && !out.isEmpty()) {
    // The last line takes "…" and as much of itself as fits before it.
    QString& last = out.last();
    const int room = width - fm.horizontalAdvance(u'…');
    while (!last.isEmpty() && fm.horizontalAdvance(last) > room) {
      // A surrogate pair goes as a whole, so no half character is left before the "…".
      last.chop(last.size() >= 2 && last.back().isLowSurrogate() ? 2 : 1);
    }
    last = last.trimmed() + u'…';
  }
  return {out, (more || cut) && !out.isEmpty()};
}

QString atMost(const QString& text, const QFont& font, int width, int maxLines) {
  Lines fitted = lines(text, font, width, maxLines);
  return fitted.cut ? fitted.lines.join(u'\n') : text;
}

}  // namespace qmr::app::PlainText
