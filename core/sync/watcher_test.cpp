/*
 * Checks the parsing of inotify records on hand-built buffers, then runs live watchers on
 * temporary directories. Events arrive in real time on the watcher's thread, while the quiet timer
 * follows a fake clock that the test moves, so a test waits for an event to be seen or the timer
 * to be armed before it advances that clock. A shared recorder, filled by the hooks and the quiet
 * callback, provides these waits and the counts.
 */
#include "core/sync/watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "core/sync/folder_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// One inotify record as the kernel writes it: the header, then the name padded with NULs to
// `padTo` bytes (0: exactly the name and one NUL; the record has no name when it is empty).
std::string record(int wd, uint32_t mask, std::string_view name, size_t padTo = 0) {
  struct inotify_event head {};
  head.wd = wd;
  head.mask = mask;
  // At least one NUL follows a name, whatever `padTo` says. "a.txt" padded to 16 gives a 32-byte
  // record with its 16-byte header; the unpadded 25-byte name in the packed case gives 42.
  size_t len = name.empty() ? 0 : std::max(padTo, name.size() + 1);
  head.len = static_cast<uint32_t>(len);
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  std::string body(name);
  body.resize(len, '\0');
  return out + body;
}

TEST(WatchEvents, ParsesPackedRecordsAndDecidesWhatCounts) {
  struct Want {
    int wd;
    uint32_t mask;
    std::string name;
    bool counts;
  };
  struct Case {
    const char* name;
    std::string buf;
    std::vector<Want> want;
  } cases[] = {
      {"one create", record(1, IN_CREATE, "a.txt", 16), {{1, IN_CREATE, "a.txt", true}}},
      {"queue overflow", record(-1, IN_Q_OVERFLOW, ""), {{-1, IN_Q_OVERFLOW, "", true}}},
      {"the directory itself", record(3, IN_DELETE_SELF, ""), {{3, IN_DELETE_SELF, "", true}}},
      {"own temporary file",
       record(1, IN_CREATE, ".qmrbox-tmp-0123456789ab", 32),
       {{1, IN_CREATE, ".qmrbox-tmp-0123456789ab", false}}},
      {"temporary name inside a name",
       record(1, IN_MODIFY, "x.qmrbox-tmp-y", 16),
       {{1, IN_MODIFY, "x.qmrbox-tmp-y", false}}},
      {"a watch went away", record(2, IN_IGNORED, ""), {{2, IN_IGNORED, "", false}}},
      {"attribute change of a directory",
       record(1, IN_ATTRIB | IN_ISDIR, "d", 16),
       {{1, IN_ATTRIB | IN_ISDIR, "d", true}}},
      {"packed",
       record(1, IN_CREATE, "a", 16) + record(2, IN_MODIFY, ".qmrbox-tmp-aaaaaaaaaaaa", 32) +
           record(-1, IN_Q_OVERFLOW, "") + record(1, IN_MOVED_TO, "long-name-without-padding"),
       {{1, IN_CREATE, "a", true},
        {2, IN_MODIFY, ".qmrbox-tmp-aaaaaaaaaaaa", false},
        {-1, IN_Q_OVERFLOW, "", true},
        {1, IN_MOVED_TO, "long-name-without-padding", true}}},
      {"a cut-off last record is dropped",
       record(1, IN_CREATE, "a", 16) + record(1, IN_CREATE, "b", 16).substr(0, 20),
       {{1, IN_CREATE, "a", true}}},
      {"a cut-off header", record(1, IN_CREATE, "a", 16).substr(0, 10), {}},
      {"nothing", "", {}},
  };
  // In the cut-off record case 20 of 32 bytes are left: the header fits, but the length it
  // announces does not, so parsing stops there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parse from an odd offset too: records need not be aligned for the parser.
    for (size_t shift : {0, 1}) {
      // The names in `got` are views into `buf`, so `buf` has to live until the checks are done.
      std::string buf = std::string(shift, 'x') + c.buf;
      auto got = parseWatchEvents(std::span<const char>(buf.data() + shift, c.buf.size()));
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].wd, c.want[i].wd);
        EXPECT_EQ(got[i].mask, c.want[i].mask);
        EXPECT_EQ(got[i].name, c.want[i].name);
        EXPECT_EQ(countsAsChange(got[i]), c.want[i].counts);
      }
    }
  }
}

// Records what a watcher reports, for awaiting it.
class Reports {
 public:
  // The hooks keep `this`, so a Reports must outlive its watcher. The tests declare it first, and
  // the watcher's destructor then joins the thread before the Reports goes away.
  Watcher::Hooks hooks() {
    Watcher::Hooks h;
    h.eventForTest = [this](std::string_view name) {
      Lock l(mu);
      // Copied, because the view points into the read buffer, which the next read overwrites.
      names.emplace_back(name);
      cv.notifyAll();
    };
    h.armedForTest = [this] {
      Lock l(mu);
      arms++;
      cv.notifyAll();
    };
    return h;
  }
  std::function<void()> onQuiet() {
    // Runs inside FakeClock::advance, so a count read right after an advance needs no wait.
    return [this] {
      Lock l(mu);
      quiets++;
      cv.notifyAll();
    };
  }
  bool awaitName(const std::string& name) {
    return await([&] { return std::find(names.begin(), names.end(), name) != names.end(); });
  }
  bool awaitArms(int n) {
    return await([&] { return arms >= n; });
  }
  std::vector<std::string> seen() {
    Lock l(mu);
    return names;
  }
  int quietCount() {
    Lock l(mu);
    return quiets;
  }
  int armCount() {
    Lock l(mu);
    return arms;
  }

 private:
  template <class F>
  bool await(F done) {
    // Real time, since inotify events do not follow the fake clock. `done` runs with `mu` held and
    // must not lock it; after a timeout it is asked once more, so a change at the last moment
    // still counts.
    Time deadline = realClock().now() + 10s;
    Lock l(mu);
    while (!done()) {
      if (!realClock().waitUntil(cv, l, deadline)) return done();
    }
    return true;
  }

  Mutex mu{"leaf"};
  CondVar cv;
  std::vector<std::string> names;
  int arms = 0;
  int quiets = 0;
};

Fd openDir(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(Watcher, ABurstEndsIn400msOfQuiet) {
  TempDir tmp;
  FakeClock clock;
  Reports reports;
  auto w = Watcher::open(clock, reports.onQuiet(), reports.hooks());
  ASSERT_TRUE(w) << w.error().text();
  Fd dir = openDir(tmp.path());
  ASSERT_GE((*w)->add(dir.get(), ""), 0);

  // A mkdir raises one event in its parent, where writing a file raises several, so the number of
  // arms is predictable.
  ASSERT_EQ(::mkdir(tmp.file("one").c_str(), 0755), 0);
  // Arming computes the period's end from the clock's current time; advancing before that would
  // put the end 300 ms later.
  ASSERT_TRUE(reports.awaitArms(1));
  clock.advance(300ms);
  EXPECT_EQ(reports.quietCount(), 0);
  ASSERT_EQ(::mkdir(tmp.file("two").c_str(), 0755), 0);  // re-arms: the burst goes on
  // This event, at 300 ms, moves the end to 700. The timer set for 400 fires, finds the end still
  // ahead and sets itself again, so nothing runs by 600 and one call comes at 700.
  ASSERT_TRUE(reports.awaitArms(2));
  clock.advance(300ms);
  EXPECT_EQ(reports.quietCount(), 0);
  clock.advance(100ms);
  EXPECT_EQ(reports.quietCount(), 1);
  clock.advance(10s);
  EXPECT_EQ(reports.quietCount(), 1);
}

TEST(Watcher, OwnTemporaryFilesAndDroppedWatchesStayQuiet) {
  TempDir tmp;
  FakeClock clock;
  Reports reports;
  auto w = Watcher::open(clock, reports.onQuiet(), reports.hooks());
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(makeDirs(tmp.file("a")));
  ASSERT_TRUE(makeDirs(tmp.file("b")));
  Fd a = openDir(tmp.file("a"));
  Fd b = openDir(tmp.file("b"));
  int wa = (*w)->add(a.get(), "a");
  int wb = (*w)->add(b.get(), "b");
  ASSERT_GE(wa, 0);
  ASSERT_GE(wb, 0);
  EXPECT_EQ((*w)->add(a.get(), "a"), wa);  // the same directory again: the same watch
  (*w)->keepOnly({wa, wb});
  EXPECT_EQ((*w)->watchCount(), 2u);
  (*w)->keepOnly({wa});
  // Dropping the watch makes the kernel queue an IN_IGNORED event, which must not count either.
  EXPECT_EQ((*w)->watchCount(), 1u);

  ASSERT_TRUE(writeFile(tmp.file("a/.qmrbox-tmp-0123456789ab"), "x"));
  ASSERT_TRUE(writeFile(tmp.file("b/unwatched"), "x"));
  ASSERT_EQ(::mkdir(tmp.file("a/marker").c_str(), 0755), 0);
  // Events arrive in order: once the marker is in, nothing before it was counted.
  ASSERT_TRUE(reports.awaitName("marker"));
  EXPECT_EQ(reports.seen(), (std::vector<std::string>{"marker"}));
}

TEST(Watcher, ReportsTheErrnoOfAFailedWatch) {
  TempDir tmp;
  FakeClock clock;
  Reports reports;
  Watcher::Hooks hooks = reports.hooks();
  hooks.addErrorForTest = [](std::string_view rel) { return rel == "full" ? ENOSPC : 0; };
  auto w = Watcher::open(clock, reports.onQuiet(), hooks);
  ASSERT_TRUE(w) << w.error().text();
  Fd dir = openDir(tmp.path());
  EXPECT_EQ((*w)->add(dir.get(), "full"), -ENOSPC);
  // An O_PATH descriptor cannot be read, but add() needs only its entry in /proc.
  Fd file(::open(tmp.path().c_str(), O_PATH));
  EXPECT_GE((*w)->add(file.get(), "fine"), 0);
  // /proc/self/fd/-1 does not exist, hence ENOENT rather than EBADF.
  EXPECT_EQ((*w)->add(-1, "bad"), -ENOENT);
}

// While a pull applies, the watcher woken by an event lets the burst gather before it reads:
// the events that came meanwhile are all read then, in order, and arm the quiet timer once.
TEST(Watcher, APacedWatcherReadsTheBurstTogetherAfterAPause) {
  TempDir tmp;
  FakeClock clock;
  Reports reports;
  // With "first" and "last" there are 302 records of 32 bytes, 9,664 in all, within the
  // 16,384-byte read buffer. A second read with counted events would arm the timer again.
  constexpr int kMade = 300;  // the records fit one read
  std::atomic<int> asked{0};
  // Written on the watcher's thread without a lock of its own. The test reads it only after
  // awaiting "last", and the mutex in Reports puts the write before that read.
  std::chrono::steady_clock::time_point askedAt;
  // Asked once the first event woke the watcher: the rest of the burst comes before it reads.
  auto paced = [&] {
    if (asked.fetch_add(1) == 0) {
      for (int i = 0; i < kMade; i++) {
        EXPECT_EQ(::mkdir(tmp.file(fmt::format("p{:03}", i)).c_str(), 0755), 0);
      }
      EXPECT_EQ(::mkdir(tmp.file("last").c_str(), 0755), 0);
      // Taken after the last mkdir, so the time spent making directories is not mistaken for the
      // pause.
      askedAt = std::chrono::steady_clock::now();
    }
    return true;
  };
  std::chrono::steady_clock::time_point firstSeen;
  Watcher::Hooks hooks = reports.hooks();
  // `report` copies the old hook before the assignment replaces it. It is called last, so
  // `firstSeen` is set before the test can learn of the name.
  hooks.eventForTest = [&, report = hooks.eventForTest](std::string_view name) {
    if (name == "first") firstSeen = std::chrono::steady_clock::now();
    report(name);
  };
  auto w = Watcher::open(clock, reports.onQuiet(), hooks, paced);
  ASSERT_TRUE(w) << w.error().text();
  Fd dir = openDir(tmp.path());
  ASSERT_GE((*w)->add(dir.get(), ""), 0);

  ASSERT_EQ(::mkdir(tmp.file("first").c_str(), 0755), 0);
  ASSERT_TRUE(reports.awaitName("last"));
  std::vector<std::string> want{"first"};
  for (int i = 0; i < kMade; i++) want.push_back(fmt::format("p{:03}", i));
  want.push_back("last");
  EXPECT_EQ(reports.seen(), want);
  EXPECT_EQ(reports.armCount(), 1);
  // One wake-up emptied the queue; a second call would mean that later events had woken the thread
  // again.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_GE(firstSeen - askedAt, kWatchPacedRead);
  // The quiet period runs from the read as ever.
  clock.advance(kWatchQuiet);
  EXPECT_EQ(reports.quietCount(), 1);
}

}  // namespace
}  // namespace qmr
