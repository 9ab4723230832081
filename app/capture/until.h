// until.h: the demo's wait for a state of the app model, without a nested event loop: each
// look refreshes the model and tests the condition; while it fails and time is left, the next
// look is scheduled 500 ms later. Deadlines are on the monotonic clock, so a change of the
// wall clock neither cuts a wait short nor stretches it.
//
// GUI thread: every callback runs on the thread that started the wait (through `later`).
#pragma once

#include <chrono>
#include <functional>

namespace qmr::app {

inline constexpr std::chrono::milliseconds kUntilPoll{500};

struct UntilClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs the function once after the delay, on this thread (a single-shot QTimer).
  std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
  static UntilClock real();
};

// Looks at once: refresh(), then condition(); true ends the wait. While the clock is strictly
// before start + timeout the look repeats every kUntilPoll; once it is not, condition() is
// evaluated one last time without a refresh. A timeout of zero or less evaluates it once,
// without a refresh. `done` gets the answer exactly once.
void until(double timeoutSeconds, std::function<void()> refresh, std::function<bool()> condition,
           std::function<void(bool)> done, UntilClock clock = UntilClock::real());

}  // namespace qmr::app
