/*
 * Turns the text of environment variables into numbers, and a size back into text. One strict
 * decimal parser serves both settings; each reader then applies its own range and falls back on
 * anything outside it.
 */
#include "app/capture/capture_env.h"

#include <QStringList>
#include <cmath>
#include <vector>

namespace qmr::app {
namespace {

// QString::toDouble forgives surrounding blanks; the variables are read as written.
std::optional<double> decimal(const QString& text) {
  if (text.isEmpty() || text.trimmed() != text) return std::nullopt;
  bool ok = false;
  double v = text.toDouble(&ok);
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace

double shotWait(const std::optional<QString>& text) {
  if (!text) return kDefaultShotWait;
  auto v = decimal(*text);
  if (!v || !std::isfinite(*v) || *v < 0) return kDefaultShotWait;
  return *v;
}

QSizeF shotSize(const std::optional<QString>& text, QSizeF fallback) {
  if (!text) return fallback;
  std::vector<double> numbers;
  for (const QString& piece : text->split(QLatin1Char('x'), Qt::SkipEmptyParts)) {
    if (auto v = decimal(piece)) numbers.push_back(*v);
  }
  if (numbers.size() != 2) return fallback;
  for (double v : numbers) {
    if (!std::isfinite(v) || v <= 0 || v > kLargestShotSide) return fallback;
  }
  return {numbers[0], numbers[1]};
}

QString wholeSize(QSizeF size) {
  return QString::number(qint64(size.width())) + QLatin1Char('x') +
         QString::number(qint64(size.height()));
}

}  // namespace qmr::app
