#include "tests/support/conn_checks.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace qmr::conncheck {
namespace {

using namespace std::chrono_literals;

// Larger than every buffer between two ends (socket buffers, pipe capacity), so a write of it
// blocks while nobody reads.
constexpr size_t kFill = 32 << 20;

void expectTimeout(const Result<>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().text();
  EXPECT_EQ(r.error().code, Code::Timeout);
  EXPECT_EQ(r.error().text(), "i/o timeout");
}

void expectClosed(const Result<>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errClosed)) << r.error().text();
  EXPECT_EQ(r.error().code, Code::Cancelled);
  EXPECT_EQ(r.error().text(), "use of closed network connection");
}

template <class T>
Result<> status(const Result<T>& r) {
  if (r) return {};
  return r.error();
}

// One call on `a` in the given direction: a 1-byte read, or a write of kFill bytes.
Result<> call(Conn& c, Dir dir, const std::vector<uint8_t>& fill) {
  if (dir == Dir::Read) {
    uint8_t byte;
    return status(c.read(std::span<uint8_t>(&byte, 1)));
  }
  return c.write(std::span<const uint8_t>(fill));
}

void setDeadline(Conn& c, Dir dir, Time t) {
  if (dir == Dir::Read) {
    c.setReadDeadline(t);
  } else {
    c.setWriteDeadline(t);
  }
}

// Reads everything from `c` until it fails; returns the byte count and the failure.
std::pair<size_t, Error> drain(Conn& c) {
  std::vector<uint8_t> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    auto n = c.read(buf);
    if (!n) return {total, n.error()};
    total += *n;
  }
}

// Runs one call on `a` on its own thread; join() gives its result.
class BlockedCall {
 public:
  BlockedCall(Conn& c, Dir dir, Clock& clock) : conn(c), fill(dir == Dir::Write ? kFill : 0, 'x') {
    thread = std::thread([this, dir, &clock] {
      tid.store(threadId());
      result = call(conn, dir, fill);
      endedAt = clock.now();
      std::lock_guard g(m);
      ended = true;
      cv.notify_all();
    });
    while (tid.load() == 0) std::this_thread::yield();
  }
  ~BlockedCall() {
    if (thread.joinable()) (void)join();
  }
  bool awaitBlocked() { return conncheck::awaitBlocked(tid.load()); }
  bool hasEnded() {
    std::lock_guard g(m);
    return ended;
  }
  // Waits for the call to return. One that never wakes is a failure, not a hung test: it is
  // reported, and close() then frees the thread.
  Result<> join() {
    {
      std::unique_lock g(m);
      if (!cv.wait_for(g, 10s, [&] { return ended; })) {
        ADD_FAILURE() << "the blocked call did not wake";
        g.unlock();
        conn.close();
      }
    }
    thread.join();
    return result;
  }

 private:
  Conn& conn;
  std::vector<uint8_t> fill;
  std::atomic<pid_t> tid{0};
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;

 public:
  Result<> result;
  Time endedAt{};

 private:
  std::thread thread;
};

// After a failed call in `dir`, shows that `e.a` works again in that direction.
void expectUsable(Ends& e, Dir dir) {
  if (dir == Dir::Read) {
    ASSERT_TRUE(e.b->write("x").has_value());
    uint8_t byte = 0;
    auto n = e.a->read(std::span<uint8_t>(&byte, 1));
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(byte, 'x');
    return;
  }
  std::pair<size_t, Error> got;
  std::thread reader([&] { got = drain(*e.b); });
  std::vector<uint8_t> more(1 << 20, 'y');
  auto w = e.a->write(more);
  EXPECT_TRUE(w.has_value()) << w.error().text();
  e.a->close();
  reader.join();
  EXPECT_GE(got.first, more.size());
  EXPECT_TRUE(got.second.is(errEOF)) << got.second.text();
}

}  // namespace

pid_t threadId() { return pid_t(::syscall(SYS_gettid)); }

bool awaitBlocked(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    if (!in) return false;  // the thread has ended
    long nr = -1;
    if (in >> nr) {
      if (nr == SYS_poll || nr == SYS_ppoll || nr == SYS_futex) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

void pastDeadlineWakesBlockedCall(const MakeEnds& make, Dir dir) {
  Clock& clock = realClock();
  Ends e = make(clock);
  {
    BlockedCall c(*e.a, dir, clock);
    ASSERT_TRUE(c.awaitBlocked());
    setDeadline(*e.a, dir, clock.now() - 1s);
    expectTimeout(c.join());
  }
  setDeadline(*e.a, dir, kNoDeadline);
  expectUsable(e, dir);
}

void movedDeadlineExtends(const MakeEnds& make, Dir dir) {
  FakeClock clock;
  Ends e = make(clock);
  Time start = clock.now();
  setDeadline(*e.a, dir, start + 2s);
  {
    BlockedCall c(*e.a, dir, clock);
    ASSERT_TRUE(c.awaitBlocked());
    setDeadline(*e.a, dir, start + 5s);
    clock.advance(3s);  // past the old deadline
    ASSERT_TRUE(c.awaitBlocked());
    EXPECT_FALSE(c.hasEnded());
    clock.advance(2s);
    expectTimeout(c.join());
    EXPECT_EQ(c.endedAt - start, 5s);
  }
  setDeadline(*e.a, dir, kNoDeadline);
  expectUsable(e, dir);
}

void pastDeadlineFailsAtOnce(const MakeEnds& make) {
  FakeClock clock;
  Ends e = make(clock);
  ASSERT_TRUE(e.b->write("x").has_value());
  e.a->setDeadline(clock.now());
  uint8_t byte = 0;
  auto early = e.a->read(std::span<uint8_t>(&byte, 1));
  expectTimeout(status(early));
  if (early) return;  // the byte is gone: the rest would wait for it forever
  expectTimeout(e.a->write("y"));
  e.a->setDeadline(kNoDeadline);
  auto n = e.a->read(std::span<uint8_t>(&byte, 1));
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(byte, 'x');
  ASSERT_TRUE(e.a->write("y").has_value());
  ASSERT_TRUE(e.b->read(std::span<uint8_t>(&byte, 1)).has_value());
  EXPECT_EQ(byte, 'y');
}

void closeWakesBlockedCall(const MakeEnds& make, Dir dir) {
  Clock& clock = realClock();
  Ends e = make(clock);
  {
    BlockedCall c(*e.a, dir, clock);
    ASSERT_TRUE(c.awaitBlocked());
    e.a->close();
    expectClosed(c.join());
  }
  uint8_t byte = 0;
  expectClosed(status(e.a->read(std::span<uint8_t>(&byte, 1))));
  expectClosed(e.a->write("z"));
  e.a->close();  // idempotent
  auto [n, end] = drain(*e.b);
  EXPECT_TRUE(end.is(errEOF)) << end.text();
  if (dir == Dir::Read) {
    EXPECT_EQ(n, 0u);
  }
}

void peerCloseGivesDataThenEof(const MakeEnds& make) {
  FakeClock clock;
  Ends e = make(clock);
  ASSERT_TRUE(e.b->write("bye").has_value());
  e.b->close();
  uint8_t buf[3];
  auto r = readFull(*e.a, buf);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(std::string(buf, buf + 3), "bye");
  auto n = e.a->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is(errEOF));
  EXPECT_EQ(n.error().code, Code::Io);
  EXPECT_EQ(n.error().text(), "EOF");
}

}  // namespace qmr::conncheck
