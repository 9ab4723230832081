// task_set.h: the engine's tasks, one OS thread each, counted so that tests (and anyone who
// must know that nothing still runs) can await the moment the last one has ended.
//
// Threads are detached: a task may drop the last reference to the object that started it
// (an engine, a link), and no destructor may join its own thread. A task holds the set
// through a shared reference, so the set outlives every task it counts; a task's function
// and whatever it captured are destroyed before the task stops counting.
// An exception that escapes a task's function is caught at the top and logged; each task
// turns its own failures into its own outcome before that.
// Thread-safe; one private leaf lock, never held while a task's function runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/mutex.h"

namespace qmr {

class TaskSet : public std::enable_shared_from_this<TaskSet> {
 public:
  static std::shared_ptr<TaskSet> create() { return std::make_shared<TaskSet>(Private{}); }

  // Runs `fn` on a new thread. False when no thread could be made: `fn` is then dropped
  // without running, and the caller undoes what the task would have ended.
  bool spawn(std::string name, std::function<void()> fn);
  // Tasks started and not yet ended.
  size_t count() const;
  // Waits until no task runs (true) or `limit` of real time has passed (false).
  bool waitIdle(Duration limit) const;

  struct Private {
    explicit Private() = default;
  };
  explicit TaskSet(Private) {}

 private:
  void ended();

  mutable Mutex mu{"leaf"};
  mutable CondVar idle;
  size_t running QMR_GUARDED_BY(mu) = 0;
};

}  // namespace qmr
