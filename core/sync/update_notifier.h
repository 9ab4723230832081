// update_notifier.h: how the engine tells its owner that what the snapshot can show has
// changed. Every notify counts one call of the update callback (Options.OnUpdate); one task,
// the notifier, runs the callbacks, so the callback (another concern's code, maybe slow)
// never runs on the caller's thread and one task serves every call instead of one thread
// per call. After a round of callbacks the notifier pauses for kUpdatePause (real time: the
// callbacks are due whatever clock the engine runs on) and then runs the callbacks of every
// call made meanwhile, so a pull that changes its progress text for each file wakes it a few
// times a second, not for every file.
//
// Owned by the Engine and shared with the notifier task, which keeps it alive until close.
// Any thread. Locks: UpdateNotifier.mu, a leaf: it guards the counters below and nothing is
// taken while it is held; the callback runs with it released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/base/mutex.h"
#include "core/sync/task_set.h"

namespace qmr {

// The notifier's pause between rounds of callbacks.
inline constexpr auto kUpdatePause = std::chrono::milliseconds(10);

class UpdateNotifier : public std::enable_shared_from_this<UpdateNotifier> {
 public:
  // `fn` empty: notify and start do nothing.
  explicit UpdateNotifier(std::function<void()> fn);

  // Starts the notifier as a task of `tasks` ("notifier"), unless it runs already, was
  // closed, or there is no callback. A task that cannot be started can be asked for again.
  void start(TaskSet& tasks);
  // Counts one call of the callback and wakes the notifier if it waits; never blocks on the
  // callback. Calls before start are delivered once it runs; after close they are dropped.
  void notify();
  // Ends the notifier: calls not yet delivered are dropped, a round under way finishes its
  // callbacks. Does not wait for the task.
  void close();

 private:
  void loop();  // the notifier task

  const std::function<void()> fn;
  Mutex mu{"UpdateNotifier.mu"};
  CondVar cv;
  uint64_t pending QMR_GUARDED_BY(mu) = 0;
  bool idle QMR_GUARDED_BY(mu) = false;     // the notifier waits for a call: wake it
  bool running QMR_GUARDED_BY(mu) = false;  // the notifier task has been started
  bool closed QMR_GUARDED_BY(mu) = false;
};

}  // namespace qmr
