/*
 * Takes pictures of widgets in two ways and stores them as PNG. Grabbing and rendering answer with
 * a null image when there is nothing to picture, while writing reports a failure as text.
 */
#include "app/capture/window_capture.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QLayout>
#include <QWidget>

#include "app/capture/image_check.h"

namespace qmr::app::WindowCapture {

QImage image(QWidget* window) {
  if (window == nullptr) return {};
  QImage img = window->grab().toImage();
  return usable(img) ? img : QImage();
}

QImage draw(QWidget* widget) {
  if (widget == nullptr) return {};
  widget->ensurePolished();
  // A widget never shown may not have been laid out yet, and without this its children could be
  // drawn at stale positions.
  if (QLayout* l = widget->layout()) l->activate();
  const QSize points = widget->size();
  if (points.isEmpty()) return {};
  QImage img(points * 2, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(2);
  img.fill(Qt::transparent);
  widget->render(&img, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  return img;
}

WriteResult<> writePng(const QImage& image, const QString& path) {
  // Encoding in memory first means a picture that cannot be encoded leaves an existing file
  // untouched.
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) return std::unexpected(writer.errorString());
  }
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return std::unexpected(file.errorString());
  }
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    // Copied now, since closing and removing can change the file's error.
    QString why = file.errorString();
    file.close();
    file.remove();  // a half picture would pass for a whole one
    return std::unexpected(why);
  }
  file.close();
  if (file.error() != QFileDevice::NoError) return std::unexpected(file.errorString());
  return {};
}

}  // namespace qmr::app::WindowCapture
