// window_frame.h: the frame and drop shadow the capture tools draw around a secondary window
// (an alert, the join sheet, a folder chooser, the tray's panel). On a desktop the window
// manager draws them; the tools compose windows themselves (the offscreen platform has no window
// manager, and the recorder films only this process's windows), and a dialog drawn bare blends
// into the page behind it. The shadow is a soft dark halo, a little lower than the window; the
// outline a one-pixel line around it, dark on the light scheme and light on the dark one. The
// window itself is drawn between the two, with its corners rounded by kRadius.
//
// GUI thread only (QPainter on images, the scheme's colours).
#pragma once

#include <QImage>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace qmr::app::WindowFrame {

inline constexpr int kShadow = 18;     // how far the shadow reaches beyond the window, in points
inline constexpr qreal kRadius = 8.0;  // the window's corners, in points

// The rounded outline of a window at `window`, in the painter's coordinates.
QPainterPath shape(const QRectF& window);
// Under the window: the shadow. Over it: the outline.
void paintShadow(QPainter& p, const QRectF& window);
void paintOutline(QPainter& p, const QRectF& window);

// `window` (a picture at its device pixel ratio) with its corners rounded, on a transparent
// margin of kShadow points holding its shadow, and outlined. A null picture stays null.
QImage framed(const QImage& window);

}  // namespace qmr::app::WindowFrame
