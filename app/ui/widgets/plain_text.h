// plain_text.h: the user's and the core's texts (folder labels, device names, paths, error
// messages) shown as written where Qt would otherwise guess at markup. Labels use
// PlainLabel or ElidedLabel; these cover the rest:
// - tooltips, which Qt shows as rich text whenever the text looks like markup ("<b>x</b>");
// - the lines of an alert: the text broken into lines that fit a width (between words where it
//   can, anywhere in a word too long for a line), at most a given number of lines, the last one
//   cut with "…" when the text goes on. A name of any length or script fits the alert's width.
// Pure functions of their inputs (the font's metrics); GUI thread (fonts).
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace qmr::app::PlainText {

// A tooltip that shows `text` as written: `text` itself when Qt takes it as plain text anyway,
// else the text escaped inside rich text (line breaks kept).
QString toolTip(const QString& text);

struct Lines {
  QStringList lines;
  bool cut = false;  // the text went on: the last line ends in "…"
};
// `text` in lines of at most `width` pixels in `font`; line breaks in the text are kept. More
// than `maxLines` lines: the first maxLines, the last of them cut with "…". Only the first
// maxLines × 400 characters are laid out.
Lines lines(const QString& text, const QFont& font, int width, int maxLines);
// `text` itself when it fits in `maxLines` lines of `width`; else those lines, cut as above,
// joined by "\n". For a word-wrapped label `width` wide: an ordinary text shows as given, and
// one of any length (a 10 KB name) takes at most maxLines lines.
QString atMost(const QString& text, const QFont& font, int width, int maxLines);

}  // namespace qmr::app::PlainText
