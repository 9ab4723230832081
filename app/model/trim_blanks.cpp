/*
 * Moves two indices inwards past the blanks, then copies what lies between them.
 */
#include "app/model/trim_blanks.h"

namespace qmr::app {
namespace {

bool blank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

}  // namespace

QString trimBlanks(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && blank(text[begin])) begin++;
  while (end > begin && blank(text[end - 1])) end--;
  // Text made only of blanks leaves begin equal to end, giving an empty result.
  return text.mid(begin, end - begin);
}

}  // namespace qmr::app
