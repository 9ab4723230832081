/*
 * Hands out tickets from an atomic counter and admits only strictly increasing ones.
 */
#include "app/model/read_order.h"

namespace qmr::app {

// Relaxed ordering is enough for distinct tickets, because the increment itself is atomic.
ReadOrder::Ticket ReadOrder::begin() { return next.fetch_add(1, std::memory_order_relaxed); }

bool ReadOrder::admit(Ticket t) {
  if (t <= lastAdmitted) return false;
  lastAdmitted = t;
  return true;
}

}  // namespace qmr::app
