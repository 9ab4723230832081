/*
 * Composes a window picture with its shadow and outline. framed() paints on one transparent image
 * in a fixed order: the shadow, the window clipped to rounded corners, then the outline on top.
 * Geometry is in points, and the image's device pixel ratio maps it to pixels.
 */
#include "app/capture/window_frame.h"

#include <QPainter>

#include "app/ui/widgets/appearance.h"

namespace qmr::app::WindowFrame {
namespace {

constexpr qreal kDrop = 4;  // the shadow lies this much lower than the window, in points
// Each ring of the shadow adds this much black; they pile up towards the window's edge.
constexpr int kRingAlpha = 4;

}  // namespace

QPainterPath shape(const QRectF& window) {
  QPainterPath path;
  path.addRoundedRect(window, kRadius, kRadius);
  return path;
}

void paintShadow(QPainter& p, const QRectF& window) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, kRingAlpha));
  const QRectF dropped = window.translated(0, kDrop);
  // Rings run from 14 points out down to 0; with the 4 point drop the lowest edge reaches 14 + 4 =
  // 18, just the margin framed() leaves.
  for (int ring = kShadow - int(kDrop); ring >= 0; --ring) {
    const qreal r = kRadius + ring;
    p.drawRoundedRect(dropped.adjusted(-ring, -ring, ring, ring), r, r);
  }
  p.restore();
}

void paintOutline(QPainter& p, const QRectF& window) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const bool dark = Appearance::scheme() == Scheme::Dark;
  p.setPen(QPen(dark ? QColor(255, 255, 255, 46) : QColor(0, 0, 0, 56), 1));
  p.setBrush(Qt::NoBrush);
  // Moving in by half the pen's width keeps the line inside the window's edge.
  p.drawPath(shape(window.adjusted(0.5, 0.5, -0.5, -0.5)));
  p.restore();
}

QImage framed(const QImage& window) {
  if (window.isNull()) return {};
  const qreal dpr = window.devicePixelRatio();
  const QSizeF points = QSizeF(window.size()) / dpr;
  // A picture 660 pixels wide at ratio 2 is 330 points, so the result is (330 + 36) * 2 = 732
  // pixels wide.
  QImage out((QSizeF(points.width() + 2 * kShadow, points.height() + 2 * kShadow) * dpr).toSize(),
             QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::transparent);
  QPainter p(&out);
  const QRectF at(QPointF(kShadow, kShadow), points);
  paintShadow(p, at);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipPath(shape(at));
  p.drawImage(at, window);
  p.restore();
  paintOutline(p, at);
  return out;
}

}  // namespace qmr::app::WindowFrame
