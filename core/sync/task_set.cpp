#include "core/sync/task_set.h"

#include <exception>
#include <system_error>
#include <thread>

#include "core/base/log.h"

namespace qmr {

bool TaskSet::spawn(std::string name, std::function<void()> fn) {
  {
    Lock l(mu);
    running++;
  }
  try {
    std::thread([self = shared_from_this(), name = std::move(name), fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        logf("{}: unexpected failure: {}", name, e.what());
      } catch (...) {
        logf("{}: unexpected failure", name);
      }
      fn = nullptr;  // what the task captured goes before it stops counting
      self->ended();
    }).detach();
  } catch (const std::system_error&) {
    ended();
    return false;
  }
  return true;
}

size_t TaskSet::count() const {
  Lock l(mu);
  return running;
}

bool TaskSet::waitIdle(Duration limit) const {
  Time until = realClock().now() + limit;
  Lock l(mu);
  while (running > 0) {
    if (!realClock().waitUntil(idle, l, until)) return running == 0;
  }
  return true;
}

void TaskSet::ended() {
  Lock l(mu);
  running--;
  if (running == 0) idle.notifyAll();
}

}  // namespace qmr
