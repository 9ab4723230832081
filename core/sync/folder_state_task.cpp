// The folder's task, its notifier thread and the waits on them: the threaded side of
// FolderState (declared in folder_state.h).
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/sync/folder_state.h"
#include "core/sync/watcher.h"

namespace qmr {

void FolderState::endAnnouncer(bool wait) {
  if (!announcer) return;
  announcer->quit.store(true);
  announcer->pending.notify();
  if (!notifier.joinable()) return;
  if (wait && notifier.get_id() != std::this_thread::get_id()) {
    notifier.join();
  } else {
    notifier.detach();
  }
}

void FolderState::start() {
  if (started.exchange(true)) return;
  task = std::jthread([this] { run(); });
}

void FolderState::closeStop() { stop.fire(); }

void FolderState::join() {
  closeStop();
  auto self = std::this_thread::get_id();
  if (task.joinable() && task.get_id() != self) task.join();
  endAnnouncer(true);
}

void FolderState::requestScan() {
  wholeAsked->store(true);
  scanReq->notify();
}

void FolderState::beginApplying() {
  Lock l(applyGate->mu);
  applyGate->applying++;
}

void FolderState::endApplying() {
  bool scanNow = false;
  {
    Lock l(applyGate->mu);
    if (--applyGate->applying == 0) scanNow = std::exchange(applyGate->deferred, false);
  }
  if (scanNow) requestScan();
}

void FolderState::waitScanned() { (void)waitScannedUntil(kNoDeadline); }

bool FolderState::waitScannedUntil(Time deadline) {
  Notify wake(clock);
  Signal::Subscription a(scanned, [&wake] { wake.notify(); });
  Signal::Subscription b(stop, [&wake] { wake.notify(); });
  bool done = scanned.fired() || stop.fired();
  while (!done) {
    bool woke = wake.waitUntil(deadline);
    done = scanned.fired() || stop.fired();
    if (!woke) break;
  }
  return done;
}

void FolderState::run() {
  Watcher::Hooks wh;
  wh.eventForTest = hooks.watchEvent;
  wh.armedForTest = [this] { countProbe(arms); };
  wh.addErrorForTest = hooks.addWatchError;
  auto w = hooks.watcherErrorForTest
               ? Result<std::unique_ptr<Watcher>>(*hooks.watcherErrorForTest)
               : Watcher::open(
                     clock,
                     [req = scanReq, whole = wholeAsked, gate = applyGate] {
                       {
                         Lock l(gate->mu);
                         if (gate->applying > 0) {
                           gate->deferred = true;  // endApplying asks for the scan
                           return;
                         }
                       }
                       whole->store(true);
                       req->notify();
                     },
                     std::move(wh),
                     [gate = applyGate] {
                       Lock l(gate->mu);
                       return gate->applying > 0;
                     });
  if (!w) {
    logf("[{}] watcher unavailable: {}", rec.label, w.error().text());
  } else {
    Lock l(mu);
    watcher = std::move(*w);
  }
  Signal::Subscription sub(stop, [req = scanReq] { req->notify(); });
  // Counted from before the first scan, so a clock that moves during it moves the tick too.
  Time nextTick = clock.now() + kRescanEvery;
  if (!stop.fired()) scanOnce(true);
  while (!stop.fired()) {
    if (!scanReq->waitUntil(nextTick)) {
      // The tick only asks; the scan runs on the next turn, like any other request.
      Time now = clock.now();
      nextTick += kRescanEvery;
      if (nextTick <= now) nextTick = now + kRescanEvery;
      requestScan();
      continue;
    }
    if (stop.fired()) break;
    // Taken before the scan: a request made during it asks for the whole walk next time.
    const bool whole = wholeAsked->exchange(false);
    scanOnce(false, !whole);
  }
  sub.reset();
  std::unique_ptr<Watcher> gone;
  {
    Lock l(mu);
    gone = std::move(watcher);
  }
}

}  // namespace qmr
