#include "core/link/mux_stream.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/link/mux_core.h"
#include "core/link/mux_error.h"

namespace qmr {

MuxStream::MuxStream(std::shared_ptr<MuxCore> core, uint32_t id)
    : core(std::move(core)), streamId(id) {}

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

void MuxStream::wakeParked() {
  ::syscall(SYS_futex, &changes, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

namespace {

// Sleeps while `word` holds `seen`, until `deadline` on the real clock at most.
void park(std::atomic<uint32_t>& word, uint32_t seen, Time deadline) {
  timespec ts{};
  timespec* limit = nullptr;
  if (deadline != kNoDeadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    ts.tv_sec = time_t(left.count() / 1000000000);
    ts.tv_nsec = long(left.count() % 1000000000);
    limit = &ts;
  }
  ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, limit, nullptr, 0);
}

}  // namespace

Result<size_t> MuxStream::read(std::span<uint8_t> out) {
  MuxCore& c = *core;
  Lock l(c.mu);
  for (;;) {
    // Handed the reading role while parked: read, or give it on at once.
    if (c.holdsRoleLocked(*this)) c.readAsLocked(*this, l);
    if (readClosed) return errClosed;
    if (!recvBuf.empty()) {
      if (out.empty()) return size_t{0};
      size_t n = recvBuf.read(out);
      if (live && !remoteFin) c.grantLocked(*this, 0);
      return n;
    }
    if (remoteFin) return errEOF;
    if (reset) return errMuxStreamReset;
    if (c.dead) return c.endErr;
    if (out.empty()) return size_t{0};
    if (c.clock.now() >= readDeadline) return errTimeout;
    if (c.mayReadLocked(*this)) {
      // Nobody reads the connection: read it here rather than wait for a thread to.
      c.readAsLocked(*this, l);
      continue;
    }
    sleepers++;
    // A condition variable's wait is what lets a FakeClock drive the deadline; on the real
    // clock a futex on `changes` does the same with one system call less per wake-up.
    if (&c.clock == &realClock()) {
      // Without a deadline this reader may be handed the role (a seeker); with one, it only
      // needs someone to read.
      const bool seeking = readDeadline == kNoDeadline;
      if (seeking) {
        c.seekers.push_back(this);
      } else {
        c.awaitFrameLocked();
      }
      parked++;
      uint32_t seen = changes.load(std::memory_order_relaxed);
      Time until = readDeadline;  // a change of it bumps `changes` and wakes the park
      l.unlock();
      park(changes, seen, until);
      l.lock();
      parked--;
      if (seeking) {
        std::erase(c.seekers, this);  // unless it was handed the role
      } else {
        c.awaitedFrameLocked();
      }
    } else {
      c.awaitFrameLocked();
      c.clock.waitUntil(cv, l, readDeadline);
      c.awaitedFrameLocked();
    }
    sleepers--;
  }
}

Result<> MuxStream::write(std::span<const uint8_t> data) {
  MuxCore& c = *core;
  Lock l(c.mu);
  while (!data.empty()) {
    if (localFin || readClosed) return errClosed;
    if (reset) return errMuxStreamReset;
    if (c.dead) return c.endErr;
    if (c.clock.now() >= writeDeadline) return errTimeout;
    if (sendWindow == 0) {
      sleepers++;
      c.awaitFrameLocked();  // the peer's window update
      c.clock.waitUntil(cv, l, writeDeadline);
      c.awaitedFrameLocked();
      sleepers--;
      continue;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>({sendWindow, data.size(), kMuxMaxDataFrame}));
    if (c.writing && data.size() > kMuxQueuedDataMax) {
      c.clock.waitUntil(c.sendCv, l, writeDeadline);
      continue;
    }
    sendWindow -= n;
    auto header = encodeMuxHeader(MuxType::Data, 0, streamId, static_cast<uint32_t>(n));
    if (c.writing) {
      // A small frame joins the queue: the token's next holder sends it with the others.
      uint64_t seq = c.queueDataLocked(header, data.first(n));
      if (auto r = c.waitSentLocked(l, seq, writeDeadline); !r) return r.error();
    } else if (auto r = c.writeLocked(l, &header, data.first(n)); !r) {
      return r.error();
    }
    data = data.subspan(n);
  }
  return {};
}

Result<> MuxStream::closeWrite() {
  auto keep = shared_from_this();  // freeing drops the session's reference
  MuxCore& c = *core;
  Lock l(c.mu);
  if (localFin) return {};
  if (reset) return errMuxStreamReset;
  if (c.dead) return c.endErr;
  c.sendFinLocked(*this);
  return {};
}

void MuxStream::close() {
  auto keep = shared_from_this();
  MuxCore& c = *core;
  bool holder;
  {
    Lock l(c.mu);
    if (readClosed) return;
    readClosed = true;
    recvBuf.clear();
    signalLocked();
    c.sendCv.notifyAll();
    if (!localFin && live && !c.dead) c.sendFinLocked(*this);
    holder = c.holdsRoleLocked(*this);
  }
  if (holder) c.interruptRead();  // its reader may wait in the connection
}

void MuxStream::setReadDeadline(Time t) {
  bool holder;
  {
    Lock l(core->mu);
    readDeadline = t;
    signalLocked();
    holder = t != kNoDeadline && core->holdsRoleLocked(*this);
  }
  if (holder) core->interruptRead();
}

void MuxStream::setWriteDeadline(Time t) {
  Lock l(core->mu);
  writeDeadline = t;
  signalLocked();
  core->sendCv.notifyAll();
}

uint32_t MuxStream::windowForTest() {
  Lock l(core->mu);
  return recvMax;
}

size_t MuxStream::bufferedForTest() {
  Lock l(core->mu);
  return recvBuf.size();
}

Clock& MuxStream::clock() { return core->clock; }
std::string MuxStream::localAddr() const { return core->conn->localAddr(); }
std::string MuxStream::remoteAddr() const { return core->conn->remoteAddr(); }

}  // namespace qmr
