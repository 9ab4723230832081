/*
 * Turns a symbol name into a drawing: the SVG text comes from the Qt resources, its two colour
 * placeholders are replaced, and QSvgRenderer renders the result. Icons carry a SymbolEngine that
 * keeps the name and ink and resolves the colour at each request, and both its painting and its
 * pixmaps end in the free paint(). The cache of texts is shared by all callers and has no lock.
 */
#include "app/ui/widgets/symbols.h"

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

// Q_INIT_RESOURCE must be used outside any namespace, hence a helper at global scope.
static void initSymbolResources() { Q_INIT_RESOURCE(symbols); }

namespace qmr::app::Symbols {
namespace {

// name -> the SVG text with its colour placeholders; read once per name.
const QByteArray& source(const QString& name) {
  static QHash<QString, QByteArray> texts;
  // Runs once, on the first call, so the resources are registered before the first file is opened.
  static const bool init = (initSymbolResources(), true);
  (void)init;
  auto it = texts.find(name);
  if (it == texts.end()) {
    QFile f(QStringLiteral(":/symbols/%1.svg").arg(name));
    QByteArray text;
    if (f.open(QIODevice::ReadOnly)) text = f.readAll();
    // A file that cannot be opened is stored as an empty text too: an unknown name is tried once,
    // and exists() then reports false.
    it = texts.insert(name, text);
  }
  // The reference points into the hash and a later insert may invalidate it, so use it at once or
  // copy it, as paint() does.
  return *it;
}

QByteArray svgColor(const QColor& c) {
  // Only full transparency becomes "none"; the hex form below carries no alpha.
  if (c.alpha() == 0) return "none";
  return c.name(QColor::HexRgb).toLatin1();
}

class SymbolEngine : public QIconEngine {
 public:
  SymbolEngine(QString n, Ink i, bool multi) : name(std::move(n)), ink(i), multicolor(multi) {}

  void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    Symbols::paint(*p, rect, name, colorFor(mode),
                   multicolor ? QColor(Qt::white) : Qt::transparent);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    int edge = std::min(size.width(), size.height());
    return Symbols::pixmap(name, edge, scale, colorFor(mode),
                           multicolor ? QColor(Qt::white) : Qt::transparent);
  }
  QIconEngine* clone() const override { return new SymbolEngine(name, ink, multicolor); }
  QString key() const override { return QStringLiteral("qmr-symbol"); }
  bool isNull() override { return !exists(name); }
  QString iconName() override { return name; }

 private:
  QColor colorFor(QIcon::Mode mode) const {
    // A selected row is filled with the highlight, which may be the symbol's own ink (the
    // accent): there the symbol takes the selected text's colour.
    if (mode == QIcon::Selected) return QGuiApplication::palette().color(QPalette::HighlightedText);
    return Appearance::color(mode == QIcon::Disabled ? Ink::Tertiary : ink);
  }

  QString name;
  Ink ink;
  bool multicolor;
};

}  // namespace

bool exists(const QString& name) { return !source(name).isEmpty(); }

QIcon icon(const QString& name, Ink ink) { return QIcon(new SymbolEngine(name, ink, false)); }

QIcon multicolor(const QString& name, Ink ink) { return QIcon(new SymbolEngine(name, ink, true)); }

void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color,
           const QColor& mark) {
  // A copy: replacing in it detaches it from the cache, whose text keeps the placeholders for the
  // next colour.
  QByteArray text = source(name);
  if (text.isEmpty()) return;
  text.replace("currentColor", svgColor(color)).replace("markColor", svgColor(mark));
  QSvgRenderer renderer(text);
  renderer.setAspectRatioMode(Qt::KeepAspectRatio);
  renderer.render(&painter, rect);
}

QPixmap pixmap(const QString& name, int logical, qreal dpr, const QColor& color,
               const QColor& mark) {
  // Logical 15 at a ratio of 1.5 is 22.5, rounded to 23 device pixels; the minimum of 1 keeps the
  // pixmap paintable for size 0.
  int device = std::max(1, qRound(logical * dpr));
  QPixmap out(device, device);
  out.fill(Qt::transparent);
  {
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p, QRectF(0, 0, device, device), name, color, mark);
  }
  // Set after drawing: set earlier, it would make the painter scale the rectangle, which is
  // already in device pixels.
  out.setDevicePixelRatio(dpr);
  return out;
}

}  // namespace qmr::app::Symbols
