// watcher.h: change notification for one synced folder (inotify), so that a burst of changes
// turns into one scan soon after it ends.
//
// One inotify instance per folder, one watch per directory the last scan walked (inotify
// watches single directories, not trees). Every event counts the same, IN_Q_OVERFLOW too
// (events were lost: something changed), except events about our own incoming temporary
// files (".qmrbox-tmp-" in the name) and IN_IGNORED (a watch went away, which its directory's
// own removal or our dropping it already tells). A counted event moves the end of the quiet
// period to 400 ms ahead; when the period ends with no event since, `onQuiet` runs (the
// folder's requestScan). So a scan runs 400 ms after the last event of a burst. The clock's
// timer is not set again for each event: the one pending, when it fires early, sets itself for
// the period's new end (a burst of thousands of events, such as a pull making a directory for
// every few files, would otherwise wake the timer thread for each).
//
// While a pull applies to the folder (`paced` says so), its bursts wait for its end anyway, and
// it makes a directory every few files: the thread, woken by the first event, lets the rest
// gather for kWatchPacedRead before it reads them all, instead of being woken (and the writer
// paying for the wake-up) by each. An event is then seen at most that much later; the watches
// and what counts are the same. The pause is real time, whatever clock runs the quiet timer:
// it only spaces the reads of the kernel's queue.
//
// Watches are a per-user resource shared by every program (fs.inotify.max_user_watches); when
// they run out (ENOSPC) the directory simply goes unwatched and waits for the periodic rescan.
//
// Threads: the watcher's own thread reads events, waiting in poll() on the inotify descriptor
// and an eventfd that the destructor signals; the descriptors are closed only after that
// thread has ended. add() may run on any thread (the scan's walkers) at once; keepOnly() on
// one thread at a time (the folder's task). The timer lock is a leaf; onQuiet and the test
// hooks run with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"

namespace qmr {

inline constexpr auto kWatchQuiet = std::chrono::milliseconds(400);
// How long a paced watcher lets events gather before reading them: well inside the quiet
// period, so a burst's end is seen late by a fraction of it at most.
inline constexpr auto kWatchPacedRead = std::chrono::milliseconds(100);

// One inotify record as read; `name` points into the read buffer ("" for an event about the
// watched directory itself or the queue).
struct WatchEvent {
  int wd = -1;
  uint32_t mask = 0;
  std::string_view name;
};

// The records of one read() of an inotify descriptor, in order. A record that does not fit in
// the bytes left (a short or garbled buffer) ends the list; a name stops at its first NUL
// (the kernel pads names with NULs).
std::vector<WatchEvent> parseWatchEvents(std::span<const char> buf);

// Whether the event means "something in the folder changed": every event but IN_IGNORED,
// unless its name contains ".qmrbox-tmp-".
bool countsAsChange(const WatchEvent& ev);

class Watcher {
 public:
  struct Hooks {
    // Runs on the watcher's thread for every counted event, once the timer has been re-armed
    // for it (so a test that saw the event may move the clock).
    std::function<void(std::string_view name)> eventForTest;
    // Runs on the watcher's thread each time the quiet timer was (re-)armed.
    std::function<void()> armedForTest;
    // An errno that add() reports for the directory `rel` instead of adding a watch; 0: none.
    std::function<int(std::string_view rel)> addErrorForTest;
  };

  // Creates the inotify instance and starts the watcher's thread. `clock` runs the quiet
  // timer and must outlive the watcher and its timer. `onQuiet` runs on the clock's timer
  // thread (inside FakeClock::advance in tests); it must not block and must not use the
  // Watcher (the timer may fire while the watcher goes away). Errors: "inotify_init1: …",
  // "eventfd: …" (Code::Io). `paced` (may be empty: never) runs on the watcher's thread each
  // time an event wakes it and says whether to let events gather first (see above); it must
  // not block.
  static Result<std::unique_ptr<Watcher>> open(Clock& clock, std::function<void()> onQuiet,
                                               Hooks hooks = {}, std::function<bool()> paced = {});
  ~Watcher();  // stops the pending timer, ends the thread, then closes the descriptors
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory open as `dirFd` (`rel` names it for the test hook). Returns the
  // watch descriptor (the same one again for a directory already watched), or minus the
  // errno of inotify_add_watch (-ENOSPC when the user's watches ran out).
  int add(int dirFd, std::string_view rel);
  // Drops every watch this watcher holds that is not in `wds` (the ones the last walk added),
  // so that directories gone from the folder do not keep watches.
  void keepOnly(std::vector<int> wds);
  // Number of watches held after the last keepOnly.
  size_t watchCount() const { return watched.size(); }

 private:
  // The quiet timer's state, shared with the pending timer's callback, which may run while the
  // watcher goes away.
  struct Quiet {
    Quiet(Clock& clock, std::function<void()> onQuiet)
        : clock(clock), onQuiet(std::move(onQuiet)) {}
    Clock& clock;  // outlives the watcher and its timer (see open)
    const std::function<void()> onQuiet;
    Mutex mu{"leaf"};
    Time end QMR_GUARDED_BY(mu);              // kWatchQuiet after the last counted event
    Timer timer QMR_GUARDED_BY(mu);           // set while a quiet period is awaited
    bool armed QMR_GUARDED_BY(mu) = false;    // a timer is set, or its callback is on its way
    bool closing QMR_GUARDED_BY(mu) = false;  // the watcher is going: nothing runs any more
  };
  // The quiet timer's callback: runs `onQuiet` when the period has ended, else sets the timer
  // again for its end.
  static void quietTimer(const std::shared_ptr<Quiet>& q);

  Watcher(Clock& clock, Fd inotify, Fd wake, std::function<void()> onQuiet, Hooks hooks,
          std::function<bool()> paced);
  void loop();
  // Reads once (or, when `drain`, until nothing is left) and handles what came; false when
  // the descriptor failed.
  bool readEvents(char* buf, size_t size, bool drain);
  void arm();

  Clock& clock;  // outlives this watcher (see open)
  Fd inotify;
  Fd wake;  // eventfd: written once by the destructor
  const Hooks hooks;
  const std::function<bool()> paced;  // may be empty
  // Sorted, no repeats; keepOnly's caller only. A vector: a hash set of ten thousand watches
  // takes ten times the room, built anew by every scan.
  std::vector<int> watched;

  const std::shared_ptr<Quiet> quiet;

  std::jthread thread;  // last: ends before the descriptors above close
};

}  // namespace qmr
