// chan.h: Chan<T>, a bounded first-in first-out queue between threads that can be closed, like
// a buffered Go channel. Senders block while it is full, receivers while it is empty; both
// waits end at a deadline on the channel's Clock, or when it is closed. After close(), sends
// fail and receivers still get every queued item, then errChanClosed.
//
// Shared by its senders and receivers (whoever outlives the other holds it). Any thread may
// call anything. Items are moved in and out under one private leaf lock; nothing else is taken
// under it, and only moved-from items are destroyed there.
#pragma once

#include <cassert>
#include <deque>
#include <optional>
#include <utility>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/mutex.h"

namespace qmr {

extern const Error errChanClosed;  // "channel closed" (Code::Cancelled)

template <class T>
class Chan {
 public:
  // `capacity` >= 1 items. `clock` times the deadlines and must outlive the channel.
  explicit Chan(size_t capacity, Clock& clock = realClock()) : clock(clock), capacity(capacity) {
    assert(capacity >= 1);
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `item`, blocking while the channel is full. Fails with errChanClosed (also when it
  // is closed while waiting) or errTimeout at `deadline`; `item` is then dropped.
  Result<> send(T item, Time deadline = kNoDeadline) {
    Lock l(mu);
    for (;;) {
      if (isClosed) return errChanClosed;
      if (items.size() < capacity) break;
      if (!clock.waitUntil(notFull, l, deadline) && !isClosed && items.size() >= capacity) {
        return errTimeout;
      }
    }
    items.push_back(std::move(item));
    l.unlock();
    notEmpty.notifyOne();
    return {};
  }

  // Queues `item` only when there is room at once and the channel is open; otherwise false,
  // and `item` is left as it was.
  bool trySend(T&& item) {
    return tryPush([&] { return std::move(item); });
  }
  bool trySend(const T& item) {
    return tryPush([&] { return item; });
  }

  // Takes the oldest item, blocking while the channel is empty and open. Fails with
  // errChanClosed once it is closed and drained, or errTimeout at `deadline`.
  Result<T> recv(Time deadline = kNoDeadline) {
    Lock l(mu);
    for (;;) {
      if (!items.empty()) break;
      if (isClosed) return errChanClosed;
      if (!clock.waitUntil(notEmpty, l, deadline) && items.empty() && !isClosed) {
        return errTimeout;
      }
    }
    Result<T> out(std::move(items.front()));
    items.pop_front();
    l.unlock();
    notFull.notifyOne();
    return out;
  }

  // Takes the oldest item if there is one (closed or not).
  std::optional<T> tryRecv() {
    Lock l(mu);
    if (items.empty()) return std::nullopt;
    std::optional<T> out(std::move(items.front()));
    items.pop_front();
    l.unlock();
    notFull.notifyOne();
    return out;
  }

  // Idempotent. Wakes every blocked sender and receiver.
  void close() {
    {
      Lock l(mu);
      isClosed = true;
    }
    notEmpty.notifyAll();
    notFull.notifyAll();
  }

  bool closed() const {
    Lock l(mu);
    return isClosed;
  }
  size_t size() const {
    Lock l(mu);
    return items.size();
  }

 private:
  template <class Make>
  bool tryPush(Make make) {
    {
      Lock l(mu);
      if (isClosed || items.size() >= capacity) return false;
      items.push_back(make());
    }
    notEmpty.notifyOne();
    return true;
  }

  Clock& clock;
  const size_t capacity;
  mutable Mutex mu{"leaf"};
  CondVar notEmpty;  // an item arrived, or closed
  CondVar notFull;   // room appeared, or closed
  bool isClosed QMR_GUARDED_BY(mu) = false;
  std::deque<T> items QMR_GUARDED_BY(mu);  // at most `capacity`
};

}  // namespace qmr
