/*
 * Keeps one flag under a mutex; the waiter that sees it first clears it, and the others go on
 * waiting.
 */
#include "core/base/notify.h"

namespace qmr {

void Notify::notify() {
  Lock l(mu);
  if (token) return;
  token = true;
  cv.notifyAll();
}

bool Notify::tryTake() {
  Lock l(mu);
  bool had = token;
  token = false;
  return had;
}

bool Notify::waitUntil(Time deadline) {
  Lock l(mu);
  while (!token) {
    if (!clock.waitUntil(cv, l, deadline)) break;
  }
  // Read again after a timeout, so a token set by then still counts.
  bool had = token;
  token = false;
  return had;
}

}  // namespace qmr
