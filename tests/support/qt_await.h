// qt_await.h: waiting for a condition that queued calls make true, with the thread's event
// loop running meanwhile (eventually() in await.h would starve it). Main thread of an app test.
#pragma once

#include <QtCore/qtestsupport_core.h>
#include <chrono>

namespace qmr {

template <class F>
bool eventuallyQt(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return QTest::qWaitFor(cond, static_cast<int>(limit.count()));
}

}  // namespace qmr
