#include "app/capture/pointer_path.h"

#include <algorithm>
#include <cmath>

namespace qmr::app {

int pointerFrames(double distance) {
  constexpr double pointsPerFrame = kPointerSpeed / 60;  // 15
  // Written so that a NaN distance takes the shortest move too.
  if (!(distance >= kFewestPointerFrames * pointsPerFrame)) return kFewestPointerFrames;
  // distance / 900 s x 60 frames a second as one division, so that 315 points give exactly
  // 21 frames rather than 20.999...
  double frames = std::min(distance / pointsPerFrame, double(kMostPointerFrames));
  return std::max(1, int(std::floor(frames)));
}

double ease(double t) {
  if (t < 0.5) return 2 * t * t;
  double u = 2 - 2 * t;
  return 1 - u * u / 2;
}

std::vector<QPointF> pointerPath(QPointF start, const QRectF& target, QPointF tipOffset) {
  const QPointF end = target.center() - tipOffset;
  const QPointF delta = end - start;
  const int n = pointerFrames(std::hypot(delta.x(), delta.y()));
  std::vector<QPointF> path;
  path.reserve(std::size_t(n));
  for (int i = 1; i < n; i++) {
    double e = ease(double(i) / n);
    path.emplace_back(start.x() + delta.x() * e, start.y() + delta.y() * e);
  }
  path.push_back(end);  // no rounding left over: the tip lands on the centre itself
  return path;
}

}  // namespace qmr::app
