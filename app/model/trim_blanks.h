// trim_blanks.h: the trimming every text field of the app gets before its text is checked or
// sent (the sign-in screen's address and code, the Account page's computer name). Any thread.
#pragma once

#include <QString>

namespace qmr::app {

// `text` without the Unicode space separators (category Zs, the no-break and ideographic
// spaces among them) and tabs at either end. Line breaks, vertical tabs and form feeds stay.
QString trimBlanks(const QString& text);

}  // namespace qmr::app
