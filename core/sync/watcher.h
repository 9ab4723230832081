// watcher.h: change notification for one synced folder (inotify), so that a burst of changes
// turns into one scan soon after it ends.
//
// One inotify instance per folder, one watch per directory the last scan walked (inotify
// watches single directories, not trees). Every event counts the same, IN_Q_OVERFLOW too
// (events were lost: something changed), except events about our own incoming temporary
// files (".qmrbox-tmp-" in the name) and IN_IGNORED (a watch went away, which its directory's
// own removal or our dropping it already tells). A counted event re-arms one quiet timer; when
// it fires, `onQuiet` runs (the folder's requestScan). So a scan runs 400 ms after the last
// event of a burst.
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
  // "eventfd: …" (Code::Io).
  static Result<std::unique_ptr<Watcher>> open(Clock& clock, std::function<void()> onQuiet,
                                               Hooks hooks = {});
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
  Watcher(Clock& clock, Fd inotify, Fd wake, std::function<void()> onQuiet, Hooks hooks);
  void loop();
  void arm();

  Clock& clock;  // outlives this watcher (see open)
  Fd inotify;
  Fd wake;  // eventfd: written once by the destructor
  const std::function<void()> onQuiet;
  const Hooks hooks;
  // Sorted, no repeats; keepOnly's caller only. A vector: a hash set of ten thousand watches
  // takes ten times the room, built anew by every scan.
  std::vector<int> watched;

  Mutex mu{"leaf"};
  Timer quiet QMR_GUARDED_BY(mu);
  bool closing QMR_GUARDED_BY(mu) = false;

  std::jthread thread;  // last: ends before the descriptors above close
};

}  // namespace qmr
