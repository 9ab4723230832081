#include "core/sync/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/sync/confined_fs.h"

namespace qmr {

namespace {

// Everything that says "this directory's contents changed". IN_ONLYDIR: a directory replaced
// by something else between the walk's open and this call is not watched.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// Large enough for a burst, and for the largest single record the kernel writes.
constexpr size_t kReadBuffer = 16384;
static_assert(kReadBuffer >= sizeof(struct inotify_event) + NAME_MAX + 1);

}  // namespace

std::vector<WatchEvent> parseWatchEvents(std::span<const char> buf) {
  std::vector<WatchEvent> out;
  size_t off = 0;
  while (buf.size() - off >= sizeof(struct inotify_event)) {
    struct inotify_event head;
    std::memcpy(&head, buf.data() + off, sizeof head);  // no alignment assumed
    size_t total = sizeof head + head.len;
    if (total > buf.size() - off) break;
    const char* name = buf.data() + off + sizeof head;
    WatchEvent ev;
    ev.wd = head.wd;
    ev.mask = head.mask;
    ev.name = std::string_view(name, ::strnlen(name, head.len));
    out.push_back(ev);
    off += total;
  }
  return out;
}

bool countsAsChange(const WatchEvent& ev) {
  if (ev.mask & IN_IGNORED) return false;
  return ev.name.find(kTempPrefix) == std::string_view::npos;
}

Result<std::unique_ptr<Watcher>> Watcher::open(Clock& clock, std::function<void()> onQuiet,
                                               Hooks hooks, std::function<bool()> paced) {
  Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return sysError("inotify_init1", errno);
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return sysError("eventfd", errno);
  return std::unique_ptr<Watcher>(new Watcher(clock, std::move(in), std::move(wake),
                                              std::move(onQuiet), std::move(hooks),
                                              std::move(paced)));
}

Watcher::Watcher(Clock& clock, Fd inotify, Fd wake, std::function<void()> onQuiet, Hooks hooks,
                 std::function<bool()> paced)
    : clock(clock),
      inotify(std::move(inotify)),
      wake(std::move(wake)),
      hooks(std::move(hooks)),
      paced(std::move(paced)),
      quiet(std::make_shared<Quiet>(clock, std::move(onQuiet))),
      thread([this] { loop(); }) {}

Watcher::~Watcher() {
  {
    Lock l(quiet->mu);
    quiet->closing = true;
    quiet->timer.stop();
  }
  uint64_t one = 1;
  while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread.joinable()) thread.join();
}

int Watcher::add(int dirFd, std::string_view rel) {
  if (hooks.addErrorForTest) {
    int err = hooks.addErrorForTest(rel);
    if (err != 0) return -err;
  }
  // The descriptor's own entry in /proc names the very directory the walk opened, at any
  // depth (no PATH_MAX limit) and without a second lookup that a rename could redirect.
  std::string path = "/proc/self/fd/" + std::to_string(dirFd);
  int wd = ::inotify_add_watch(inotify.get(), path.c_str(), kWatchMask);
  return wd >= 0 ? wd : -errno;
}

void Watcher::keepOnly(std::vector<int> wds) {
  std::sort(wds.begin(), wds.end());
  wds.erase(std::unique(wds.begin(), wds.end()), wds.end());
  for (int wd : watched) {
    // Fails harmlessly (EINVAL) for a directory that was removed: its watch went with it.
    if (!std::binary_search(wds.begin(), wds.end(), wd)) ::inotify_rm_watch(inotify.get(), wd);
  }
  watched = std::move(wds);
}

void Watcher::quietTimer(const std::shared_ptr<Quiet>& q) {
  {
    Lock l(q->mu);
    if (q->closing) return;
    if (q->clock.now() < q->end) {
      q->timer = q->clock.afterFunc(q->end, [q] { quietTimer(q); });
      return;
    }
    q->armed = false;
  }
  q->onQuiet();
}

void Watcher::arm() {
  {
    Lock l(quiet->mu);
    if (quiet->closing) return;
    quiet->end = clock.now() + kWatchQuiet;
    if (!quiet->armed) {
      quiet->armed = true;
      quiet->timer = clock.afterFunc(quiet->end, [q = quiet] { quietTimer(q); });
    }
  }
  if (hooks.armedForTest) hooks.armedForTest();
}

void Watcher::loop() {
  alignas(struct inotify_event) char buf[kReadBuffer];
  struct pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  const int gather = static_cast<int>(kWatchPacedRead.count());
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const bool pace = paced && paced();
    if (pace) {
      // Only the end of the watcher cuts the wait short; the events wait in the kernel's queue
      // (an overflow is itself an event that counts).
      struct pollfd end = {wake.get(), POLLIN, 0};
      int r = ::poll(&end, 1, gather);
      if (r > 0) return;
    }
    if (!readEvents(buf, sizeof buf, pace)) return;
  }
}

bool Watcher::readEvents(char* buf, size_t size, bool drain) {
  do {
    ssize_t got = ::read(inotify.get(), buf, size);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return true;
    auto events = parseWatchEvents(std::span<const char>(buf, static_cast<size_t>(got)));
    bool changed = false;
    for (const auto& ev : events) changed = changed || countsAsChange(ev);
    if (!changed) continue;
    arm();
    if (hooks.eventForTest) {
      for (const auto& ev : events) {
        if (countsAsChange(ev)) hooks.eventForTest(ev.name);
      }
    }
  } while (drain);
  return true;
}

}  // namespace qmr
