// bounded_call.h: running a blocking call that has no settable limit (libminiupnpc's HTTP and
// SSDP work) under a limit anyway. The call runs on a detached worker that owns everything it
// touches (it captures by value or by shared_ptr); the caller waits for its answer until a
// deadline on its Clock or its context's end, and then walks away. An abandoned worker finishes
// on its own when the network lets it and drops its answer.
// Any thread. The answer slot's lock is a leaf: nothing is taken under it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/mutex.h"

namespace qmr {

// Workers started by boundedCall that have not returned yet, abandoned ones included: tests
// wait for 0 before they stop the servers those workers talk to.
int liveBoundedWorkersForTest();

namespace detail {
std::atomic<int>& boundedWorkers();
}

// Runs `fn` on a worker; returns its answer, or none when `clock` reached `deadline` or `ctx`
// (may be null) was done first.
template <class T>
std::optional<T> boundedCall(Clock& clock, Time deadline, const std::shared_ptr<Context>& ctx,
                             std::function<T()> fn) {
  struct Slot {
    Mutex mu{"leaf"};
    CondVar cv;
    std::optional<T> answer QMR_GUARDED_BY(mu);
    bool woken QMR_GUARDED_BY(mu) = false;
  };
  auto slot = std::make_shared<Slot>();
  detail::boundedWorkers()++;
  std::thread([slot, fn = std::move(fn)] {
    T answer = fn();
    {
      Lock l(slot->mu);
      slot->answer = std::move(answer);
      slot->cv.notifyAll();
    }
    detail::boundedWorkers()--;
  }).detach();

  Subscription sub;
  if (ctx) {
    sub = ctx->onDone([slot] {
      Lock l(slot->mu);
      slot->woken = true;
      slot->cv.notifyAll();
    });
  }
  Lock l(slot->mu);
  while (!slot->answer && !slot->woken) {
    if (!clock.waitUntil(slot->cv, l, deadline)) break;
  }
  return std::move(slot->answer);
}

}  // namespace qmr
