// window_capture.h: pictures of the app's own windows and views, and writing them as PNG.
// `image` grabs a shown window as the platform draws it, at the screen's pixel ratio, and
// refuses a blank picture (image_check.h). `draw` renders any widget, shown or not, into an
// image of twice its size with pixel ratio 2, whatever screen the app runs on.
//
// GUI thread only (widgets paint there).
#pragma once

#include <QImage>
#include <QString>
#include <expected>

class QWidget;

namespace qmr::app {

// Why a file could not be written, as the OS or Qt words it ("Permission denied").
template <class T = void>
class [[nodiscard]] WriteResult : public std::expected<T, QString> {
 public:
  using std::expected<T, QString>::expected;
};

namespace WindowCapture {

// The window's picture, or a null image when the grab is blank.
QImage image(QWidget* window);
// The widget rendered at pixel ratio 2 (laid out first); null for an empty widget.
QImage draw(QWidget* widget);
// Encodes `image` as PNG into `path`, replacing a file of that name.
WriteResult<> writePng(const QImage& image, const QString& path);

}  // namespace WindowCapture

}  // namespace qmr::app
