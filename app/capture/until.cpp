/*
 * Polls a condition on a timer instead of blocking: until() fills a shared Wait and takes the
 * first look at once, and a look that fails before the deadline schedules the next through the
 * clock it was given.
 */
#include "app/capture/until.h"

#include <QTimer>
#include <memory>

namespace qmr::app {
namespace {

struct Wait : std::enable_shared_from_this<Wait> {
  std::chrono::steady_clock::time_point deadline;
  std::function<void()> refresh;
  std::function<bool()> condition;
  std::function<void(bool)> done;
  UntilClock clock;

  void look() {
    if (clock.now() < deadline) {
      refresh();
      if (condition()) return done(true);
      // The callback's shared reference keeps the Wait alive after until() returns; a look that
      // schedules nothing lets it go.
      clock.later(kUntilPoll, [self = shared_from_this()] { self->look(); });
      return;
    }
    done(condition());
  }
};

}  // namespace

UntilClock UntilClock::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds delay, std::function<void()> f) {
            QTimer::singleShot(delay, std::move(f));
          }};
}

void until(double timeoutSeconds, std::function<void()> refresh, std::function<bool()> condition,
           std::function<void(bool)> done, UntilClock clock) {
  auto w = std::make_shared<Wait>();
  // A negative or NaN timeout fails the comparison and becomes 0.
  auto span = std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0);
  w->deadline = clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
  w->refresh = std::move(refresh);
  w->condition = std::move(condition);
  w->done = std::move(done);
  w->clock = std::move(clock);
  w->look();
}

}  // namespace qmr::app
