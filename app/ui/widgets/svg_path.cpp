#include "app/ui/widgets/svg_path.h"

#include <charconv>
#include <string>

namespace qmr::app::SvgPath {

QStringList tokens(QStringView data) {
  QStringList out;
  QString current;
  auto flush = [&] {
    if (current.isEmpty()) return;
    out.append(current);
    current.clear();
  };
  for (QChar c : data) {
    if (c == u'e') {
      current.append(c);
    } else if (c.isLetter()) {
      flush();
      out.append(QString(c));
    } else if (c == u'-') {
      if (!current.isEmpty() && !current.endsWith(u'e')) flush();
      current.append(c);
    } else if (c == u'.') {
      if (current.contains(u'.')) flush();
      current.append(c);
    } else if (c == u' ' || c == u',') {
      flush();
    } else {
      current.append(c);
    }
  }
  flush();
  return out;
}

double number(QStringView token) {
  std::string text = token.toUtf8().toStdString();
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes "-" but not "+"; a second sign after the "+" is no number.
  if (first != last && *first == '+') {
    first++;
    if (first != last && (*first == '-' || *first == '+')) return 0;
  }
  if (first == last) return 0;
  double value = 0;
  auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  if (error != std::errc() || end != last) return 0;
  return value;
}

namespace {

class Reader {
 public:
  explicit Reader(QStringView data) : list(tokens(data)) {}

  QPainterPath run() {
    path.setFillRule(Qt::WindingFill);
    while (index < list.size()) step();
    return path;
  }

 private:
  // The next number; 0 past the end, where the index stays, so the loop ends.
  double num() {
    if (index >= list.size()) return 0;
    return number(list[index++]);
  }
  QPointF pair(QPointF offset) {
    double x = num();
    double y = num();
    return offset + QPointF(x, y);
  }

  void step() {
    bool letter = !list[index].isEmpty() && list[index].front().isLetter();
    if (letter) command = list[index++].front();
    bool relative = command.isLower();
    QPointF offset = relative ? point : QPointF();
    switch (command.toUpper().unicode()) {
      case u'M':
        point = start = pair(offset);
        path.moveTo(point);
        command = relative ? u'l' : u'L';
        curve = false;
        break;
      case u'L':
        point = pair(offset);
        path.lineTo(point);
        curve = false;
        break;
      case u'H':
        point.setX(num() + (relative ? point.x() : 0));
        path.lineTo(point);
        curve = false;
        break;
      case u'V':
        point.setY(num() + (relative ? point.y() : 0));
        path.lineTo(point);
        curve = false;
        break;
      case u'C': {
        QPointF c1 = pair(offset);
        QPointF c2 = pair(offset);
        QPointF end = pair(offset);
        path.cubicTo(c1, c2, end);
        control = c2;
        point = end;
        curve = true;
        break;
      }
      case u'S': {
        QPointF c1 = curve ? 2 * point - control : point;
        QPointF c2 = pair(offset);
        QPointF end = pair(offset);
        path.cubicTo(c1, c2, end);
        control = c2;
        point = end;
        curve = true;
        break;
      }
      case u'Z':
        // A closepath reads no number: numbers after it are skipped one per pass, or the loop
        // would never move on.
        if (!letter) {
          index++;
          break;
        }
        path.closeSubpath();
        point = start;
        curve = false;
        break;
      default:
        // An unknown command skips one token each pass, its letter's pass included; it stays
        // current, so the numbers after it go one by one until the next command letter.
        if (index < list.size()) index++;
        break;
    }
  }

  QStringList list;
  qsizetype index = 0;
  QChar command = u'M';
  QPointF point, start, control;
  bool curve = false;
  QPainterPath path;
};

}  // namespace

QPainterPath parse(QStringView data) { return Reader(data).run(); }

}  // namespace qmr::app::SvgPath
