/*
 * Runs the shared conncheck scenarios on the in-process pipe, passing pipeEnds as the factory that
 * builds a connected pair on a given clock. Cases of its own cover capacity, a write after the
 * peer closed, and addresses. Scenarios that apply to both directions loop over kDirs, and
 * SCOPED_TRACE names the direction in a failure.
 */
#include "tests/support/conn_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/conn_checks.h"
#include "tests/support/fake_clock.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using conncheck::Dir;
using conncheck::Ends;

Ends pipeEnds(Clock& clock) {
  auto [a, b] = connPair(clock);
  return {a, b};
}

const Dir kDirs[] = {Dir::Read, Dir::Write};

TEST(ConnPairTest, PastDeadlineWakesBlockedCallAndConnStaysUsable) {
  for (Dir d : kDirs) {
    SCOPED_TRACE(d == Dir::Read ? "read" : "write");
    conncheck::pastDeadlineWakesBlockedCall(pipeEnds, d);
  }
}

TEST(ConnPairTest, MovedDeadlineExtendsOnFakeClock) {
  for (Dir d : kDirs) {
    SCOPED_TRACE(d == Dir::Read ? "read" : "write");
    conncheck::movedDeadlineExtends(pipeEnds, d);
  }
}

TEST(ConnPairTest, DeadlineInPastFailsAtOnce) { conncheck::pastDeadlineFailsAtOnce(pipeEnds); }

TEST(ConnPairTest, CloseWakesBlockedCall) {
  for (Dir d : kDirs) {
    SCOPED_TRACE(d == Dir::Read ? "read" : "write");
    conncheck::closeWakesBlockedCall(pipeEnds, d);
  }
}

TEST(ConnPairTest, PeerCloseGivesDataThenEof) { conncheck::peerCloseGivesDataThenEof(pipeEnds); }

// Each direction buffers exactly `capacity` bytes: a write beyond it waits for the reader, and
// one full direction does not hold up the other.
TEST(ConnPairTest, CapacityBoundsEachDirection) {
  FakeClock clock;
  auto [a, b] = connPair(clock, 4);
  // Four bytes fill this direction. Nothing has been read when b writes its own four, so that
  // write succeeding shows the two buffers are separate.
  ASSERT_TRUE(a->write("abcd").has_value());
  ASSERT_TRUE(b->write("wxyz").has_value());

  a->setWriteDeadline(clock.now() + 1s);
  std::atomic<pid_t> tid{0};
  Result<> blocked;
  std::thread t([&] {
    tid.store(conncheck::threadId());
    blocked = a->write("e");
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Time may move only once the writer is blocked; otherwise the write could start after the
  // deadline and fail without having waited.
  ASSERT_TRUE(conncheck::awaitBlocked(tid.load()));
  clock.advance(1s);
  t.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is(errTimeout));

  uint8_t buf[4];
  ASSERT_TRUE(readFull(*b, buf).has_value());
  EXPECT_EQ(std::string(buf, buf + 4), "abcd");
  // The old deadline has been reached, so the next write would time out at once if it stayed.
  a->setWriteDeadline(kNoDeadline);
  ASSERT_TRUE(a->write("ef").has_value());
  // Had the timed-out "e" been left in the buffer, these two bytes would be "ee".
  ASSERT_TRUE(readFull(*b, std::span<uint8_t>(buf, 2)).has_value());
  EXPECT_EQ(std::string(buf, buf + 2), "ef");
  ASSERT_TRUE(readFull(*a, buf).has_value());
  EXPECT_EQ(std::string(buf, buf + 4), "wxyz");
}

TEST(ConnPairTest, WriteAfterPeerCloseFails) {
  FakeClock clock;
  auto [a, b] = connPair(clock);
  b->close();
  auto w = a->write("x");
  ASSERT_FALSE(w.has_value());
  // errClosed is for a close on this side; here the other end closed.
  EXPECT_FALSE(w.error().is(errClosed));
  EXPECT_EQ(w.error().code, Code::Io);
  EXPECT_EQ(w.error().text(), "io: read/write on closed pipe");
}

TEST(ConnPairTest, AddressesArePipe) {
  auto [a, b] = connPair();
  EXPECT_EQ(a->localAddr(), "pipe");
  EXPECT_EQ(b->remoteAddr(), "pipe");
}

}  // namespace
}  // namespace qmr
