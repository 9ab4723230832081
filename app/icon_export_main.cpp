// qmr-icon-export: draws the app's icon (its SVG) at the fixed sizes of the freedesktop icon
// theme, as OUT/hicolor/NxN/apps/NAME.png for each size N given; NAME is the SVG's file name
// without ".svg". The build runs it, so the installed PNGs always match the SVG the app shows.
// It needs no display: QImage and QSvgRenderer draw without a window system.
//
//   qmr-icon-export SVG OUT N...
//
// Exit status: 0 when every file was written, 1 when the SVG does not read or a file cannot
// be written (naming it), 64 for a wrong command line.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qmr-icon-export SVG OUT SIZE...\n");
    return 64;
  }
  const QString svg = QString::fromLocal8Bit(argv[1]);
  const QString out = QString::fromLocal8Bit(argv[2]);
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) {
    std::fprintf(stderr, "qmr-icon-export: %s is not a readable SVG\n", argv[1]);
    return 1;
  }
  const QString name = QFileInfo(svg).completeBaseName();
  for (int i = 3; i < argc; i++) {
    char* end = nullptr;
    long edge = std::strtol(argv[i], &end, 10);
    if (*end != '\0' || edge < 1 || edge > 1024) {
      std::fprintf(stderr, "qmr-icon-export: %s is not a size from 1 to 1024\n", argv[i]);
      return 64;
    }
    const int size = int(edge);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      renderer.render(&p, QRectF(0, 0, size, size));
    }
    const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(out).arg(size);
    const QString file = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
      std::fprintf(stderr, "qmr-icon-export: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
