/*
 * Paints a generated picture over a whole screen. The constructor renders that picture once,
 * scaled to the size the screen has at that moment, and keeps the result; a paint event only draws
 * the kept image into the widget's rectangle.
 */
#include "app/capture/backdrop.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>
#include <algorithm>

namespace qmr::app {

Backdrop::Backdrop(QScreen* screen)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus) {
  setObjectName(QStringLiteral("recordingBackdrop"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setGeometry(screen->geometry());
  shown = fill(picture(), screen->geometry().size());
}

QImage Backdrop::fill(const QImage& image, QSize size) {
  if (image.isNull() || size.isEmpty()) return {};
  // The larger ratio is the one that covers both sides: the 1600x1000 picture on a 1920x1080
  // screen gives max(1.2, 1.08) = 1.2, so 1920x1200 is drawn.
  const double scale =
      std::max(double(size.width()) / image.width(), double(size.height()) / image.height());
  const QSizeF drawn(image.width() * scale, image.height() * scale);
  QImage out(size, QImage::Format_RGB32);
  out.fill(Qt::black);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Negative on the overflowing axis: 1920x1200 on 1920x1080 starts at y = -60, which cuts 60 rows
  // at the top and 60 at the bottom.
  const QPointF origin((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2);
  p.drawImage(QRectF(origin, drawn), image);
  return out;
}

QImage Backdrop::picture() {
  QImage img(1600, 1000, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient sky(0, 0, 1600, 1000);
  sky.setColorAt(0, QColor(0x2b, 0x4c, 0x7e));
  sky.setColorAt(0.55, QColor(0x56, 0x7e, 0xb9));
  sky.setColorAt(1, QColor(0xe3, 0xa8, 0x7c));
  p.fillRect(img.rect(), sky);
  QRadialGradient glow(QPointF(1180, 760), 700);
  glow.setColorAt(0, QColor(255, 236, 210, 150));
  glow.setColorAt(1, QColor(255, 236, 210, 0));
  p.fillRect(img.rect(), glow);
  return img;
}

void Backdrop::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(rect(), shown);
}

}  // namespace qmr::app
