// loop_queue.h: a bounded queue that a loop thread fills without ever waiting (a full queue
// drops) and one task drains, waiting on the context it is given; closing wakes it. The QUIC
// loop's accepted connections and non-QUIC datagrams go through one each (quic_loop.h).
//
// Owned by its loop. tryPush from the loop thread, pop from any one task, close from any
// thread. Lock: a private leaf; nothing is taken under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"

namespace qmr {

template <class T>
class LoopQueue {
 public:
  LoopQueue(size_t cap, Clock& clock) : cap(cap), clock(clock) {}  // `clock` outlives the queue

  // False (the item is dropped) when the queue holds `cap` items or is closed. Never waits.
  bool tryPush(T item) {
    Lock l(mu);
    if (closed || items.size() >= cap) return false;
    items.push_back(std::move(item));
    cv.notifyAll();
    return true;
  }
  // Blocks for the next item. errClosed once closed (what was queued is dropped); the
  // context's error.
  Result<T> pop(Context& ctx) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    Subscription sub = ctx.onDone([this, fired] {
      Lock l(mu);
      fired->store(true);
      cv.notifyAll();
    });
    Lock l(mu);
    for (;;) {
      if (closed) return errClosed;
      if (!items.empty()) {
        T out = std::move(items.front());
        items.pop_front();
        return out;
      }
      if (fired->load()) break;
      clock.waitUntil(cv, l, kNoDeadline);
    }
    l.unlock();
    auto e = ctx.err();
    return e ? *e : errCanceled;
  }
  // Wakes every waiter for good and lets the queued items go (a queued connection holds the
  // loop). Idempotent.
  void close() {
    std::deque<T> drop;
    {
      Lock l(mu);
      closed = true;
      drop.swap(items);
      cv.notifyAll();
    }
  }

 private:
  const size_t cap;
  Clock& clock;
  Mutex mu{"leaf"};
  CondVar cv;
  bool closed QMR_GUARDED_BY(mu) = false;
  std::deque<T> items QMR_GUARDED_BY(mu);
};

}  // namespace qmr
