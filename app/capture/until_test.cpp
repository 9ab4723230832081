/*
 * Runs until() against simulated time, so no case sleeps: later() queues a look, and drain()
 * advances the time by the queued delay and runs the look, which may queue another, until none is
 * left.
 */
#include "app/capture/until.h"

#include <gtest/gtest.h>

#include <deque>

namespace qmr::app {
namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when a scheduled look runs, and the looks in a queue.
struct FakeTimers {
  std::chrono::steady_clock::time_point t{};
  std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;

  UntilClock clock() {
    return {[this] { return t; },
            [this](std::chrono::milliseconds d, std::function<void()> f) {
              pending.emplace_back(d, std::move(f));
            }};
  }
  void drain() {
    while (!pending.empty()) {
      // Taken out of the queue before it runs, because f may append the next look to the same
      // queue.
      auto [d, f] = std::move(pending.front());
      pending.pop_front();
      t += d;
      f();
    }
  }
};

struct Seen {
  int refreshes = 0;
  int looks = 0;
  std::optional<bool> answer;
  int answers = 0;
};

TEST(Until, LooksAtOnceThenEveryHalfSecondUntilTheDeadline) {
  struct Case {
    const char* what;
    double timeout;
    std::chrono::milliseconds holdsFrom;  // when the condition starts to hold; -1: never
    bool answer;
    int refreshes;
    std::chrono::milliseconds endsAt;
  };
  // Looks fall at 0, 500, 1000 ms and so on: a condition true from 3200 ms is seen at 3500 ms, on
  // the 8th refresh, and a 2 s wait refreshes at 0, 500, 1000 and 1500 ms, with its last look at
  // 2000 ms.
  const Case cases[] = {
      {"already true", 15, 0ms, true, 1, 0ms},
      {"true after 3.2 s: found at 3.5 s", 15, 3200ms, true, 8, 3500ms},
      {"never: one last look after the deadline", 2, -1ms, false, 4, 2000ms},
      {"true just at the deadline: the last look sees it", 2, 2000ms, true, 4, 2000ms},
      {"zero: one look without a refresh", 0, 0ms, true, 0, 0ms},
      {"negative: as zero", -3, -1ms, false, 0, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTimers timers;
    Seen run;
    const auto start = timers.t;
    until(
        c.timeout, [&] { run.refreshes++; },
        [&] {
          run.looks++;
          // The first test keeps -1 from counting as a time already reached.
          return c.holdsFrom >= 0ms && timers.t - start >= c.holdsFrom;
        },
        [&](bool ok) {
          run.answer = ok;
          run.answers++;
        },
        timers.clock());
    timers.drain();
    EXPECT_EQ(run.answers, 1);
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_EQ(run.refreshes, c.refreshes);
    EXPECT_EQ(timers.t - start, c.endsAt);
  }
}

}  // namespace
}  // namespace qmr::app
