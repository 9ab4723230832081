// svg_path.h: a small reader of SVG path data, enough for the marks the app draws itself (the
// provider logos): moveto, lineto, horizontal and vertical lineto, cubic curves and their smooth
// form, closepath, absolute and relative. Not a general SVG reader.
//
// Tokens: a letter other than "e" stands alone; "e" belongs to a number (its exponent); "-"
// starts a new number unless it follows an exponent; a second "." starts a new number; blanks
// and commas separate; anything else (digits, "+", but also tabs and line breaks) is part of
// the token, so "1<tab>2" is one token that reads 0. Numbers are read by std::from_chars on the
// whole token (locale-free: strtod follows LC_NUMERIC, which Qt sets from the environment, and
// would read "1.5" as 1 in German), with the leading "+" it does not take; anything else reads 0.
//
// parse() never fails and ends on every input, reading no further than its tokens: numbers
// without a command letter repeat the last command; an unknown command skips itself and, one
// per pass, the numbers after it; numbers after a closepath are skipped the same way; a command
// short of numbers reads 0 for each missing one and ends the path. The path uses the non-zero
// winding rule. Pure; any thread.
#pragma once

#include <QPainterPath>
#include <QStringList>
#include <QStringView>

namespace qmr::app::SvgPath {

QStringList tokens(QStringView data);
// The number a whole token stands for; 0 when it is not one.
double number(QStringView token);
QPainterPath parse(QStringView data);

}  // namespace qmr::app::SvgPath
