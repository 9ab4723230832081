// pointer_path.h: how the demo's drawn pointer glides from one control to the next: at 900
// points a second, never quicker than 0.35 s nor slower than 1.1 s, one position per 1/60 s,
// eased in and out. Positions are the pointer's top-left corner; the tip sits `tipOffset`
// right of and below it. Pure; any thread.
#pragma once

#include <QPointF>
#include <QRectF>
#include <chrono>
#include <vector>

namespace qmr::app {

inline constexpr double kPointerSpeed = 900;                          // points per second
inline constexpr int kFewestPointerFrames = 21;                       // 0.35 s
inline constexpr int kMostPointerFrames = 66;                         // 1.1 s
inline constexpr std::chrono::nanoseconds kPointerFrame{16'666'666};  // 1/60 s
inline constexpr std::chrono::milliseconds kClickFlash{180};

// Frames for a move over `distance` points: 21 up to 315 points (0.35 s), then one per 15
// points (900 / 60), at most 66.
int pointerFrames(double distance);

// Quadratic ease in and out of t in [0, 1]: 2t^2 below one half, else 1 - (2 - 2t)^2 / 2.
double ease(double t);

// The pointer's positions, one per frame, from `start` to the corner that puts the tip on the
// centre of `target`. The last one is exactly that corner.
std::vector<QPointF> pointerPath(QPointF start, const QRectF& target, QPointF tipOffset);

}  // namespace qmr::app
