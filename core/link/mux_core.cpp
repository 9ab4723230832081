#include "core/link/mux_core.h"

#include <algorithm>
#include <limits>

#include "core/base/context.h"
#include "core/link/mux_error.h"
#include "core/link/mux_frame_reader.h"
#include "core/link/mux_stream.h"

namespace qmr {
namespace {

// A Data frame body up to this size is copied behind its header so that both go out in one
// connection write (one TLS record); of a bigger body only the start is copied, the rest is
// written from the caller's buffer.
constexpr size_t kCoalesceMax = 16 * 1024;
// The reader's buffer: a TLS connection fills it with every whole record it has.
constexpr size_t kMuxReadBuffer = 256 * 1024;
// A sleeping stream reader is woken as soon as this much waits for it, even in the middle of a
// batch, so that it works while the reader thread decodes the rest.
constexpr size_t kMuxWakeBatch = 64 * 1024;

}  // namespace

MuxCore::MuxCore(std::shared_ptr<Conn> conn, MuxRole role, const MuxSettings& settings)
    : clock(conn->clock()),
      conn(std::move(conn)),
      settings(settings),
      role(role),
      streamsRead(&clock == &realClock()),
      in(std::make_unique<MuxFrameReader>(*this->conn, kMuxReadBuffer)),
      nextId(role == MuxRole::Client ? 1 : 2) {}

MuxCore::~MuxCore() = default;

void MuxCore::start() {
  if (!settings.keepAlive) return;
  Lock l(mu);
  armKeepAliveLocked(clock.now() + settings.keepAliveInterval);
}

// ---- session operations ----

Result<std::shared_ptr<MuxStream>> MuxCore::open(const std::atomic<bool>* stop) {
  Lock l(mu);
  for (;;) {
    if (dead) return endErr;
    if (remoteGoAway) return errMuxRemoteGoAway;
    if (inflight < settings.acceptBacklog) break;
    if (stop && *stop) return errCanceled;
    awaitFrameLocked();
    cv.wait(l);  // an ACK, reset or the end is near: each open awaits at most the open limit
    awaitedFrameLocked();
  }
  if (nextId >= std::numeric_limits<uint32_t>::max() - 1) return errMuxStreamsExhausted;
  uint32_t id = nextId;
  nextId += 2;
  auto s = std::make_shared<MuxStream>(shared_from_this(), id);
  s->awaitingAck = true;
  inflight++;
  streams.emplace(id, s);
  grantLocked(*s, kMuxSyn);
  armOpenTimerLocked(*s);
  return s;
}

Result<std::shared_ptr<MuxStream>> MuxCore::accept(Time deadline, const std::atomic<bool>* stop) {
  Lock l(mu);
  for (;;) {
    if (dead) return endErr;
    if (!acceptQueue.empty()) break;
    if (stop && *stop) return errCanceled;
    awaitFrameLocked();
    bool woken = clock.waitUntil(cv, l, deadline);
    awaitedFrameLocked();
    if (!woken && acceptQueue.empty() && !dead) return errTimeout;
  }
  auto s = std::move(acceptQueue.front());
  acceptQueue.pop_front();
  grantLocked(*s, kMuxAck);
  return s;
}

void MuxCore::wakeWaiters() {
  Lock l(mu);
  cv.notifyAll();
}

Result<Duration> MuxCore::ping(Time deadline) {
  Lock l(mu);
  if (dead) return endErr;
  uint32_t id = nextPingId++;
  pings[id] = false;
  queueLocked(encodeMuxHeader(MuxType::Ping, kMuxSyn, 0, id));
  Time start = clock.now();
  Time limit = std::min(deadline, start + settings.connectionWriteTimeout);
  for (;;) {
    if (pings[id]) {
      pings.erase(id);
      Duration rtt = clock.now() - start;
      noteRttLocked(rtt);
      return rtt;
    }
    if (dead) {
      pings.erase(id);
      return endErr;
    }
    awaitFrameLocked();
    bool woken = clock.waitUntil(cv, l, limit);
    awaitedFrameLocked();
    if (!woken && !pings[id] && !dead) {
      pings.erase(id);  // an answer that comes later is ignored
      return errTimeout;
    }
  }
}

Result<> MuxCore::goAway() {
  Lock l(mu);
  if (dead) return endErr;
  localGoAway = true;
  queueLocked(encodeMuxHeader(MuxType::GoAway, 0, 0, kGoAwayNormal));
  return {};
}

void MuxCore::end(Error reason, bool protocolGoAway) {
  bool now;
  {
    Lock l(mu);
    now = endLocked(std::move(reason), protocolGoAway);
  }
  if (now) wakeReader();
}

void MuxCore::wakeReader() {
  conn->setReadDeadline(clock.now());  // a deadline change wakes a blocked read
}

bool MuxCore::endLocked(Error reason, bool protocolGoAway) {
  if (dead) return false;
  dead = true;
  endErr = because(errMuxSessionShutdown, reason);
  endErr.code = reason.code;  // the reason says what the caller should do
  finalGoAway = protocolGoAway;
  keepAliveTimer.stop();
  for (auto& [id, s] : streams) {
    s->openTimer.stop();
    s->closeTimer.stop();
    s->live = false;
    s->signalLocked();
  }
  // Streams refer to the core; dropping them here breaks that cycle. Their destructors take
  // no lock, and each caller of endLocked holds a reference to the core.
  streams.clear();
  acceptQueue.clear();
  inflight = 0;
  // A reader handed the role, or waiting for it, may belong to a stream already freed.
  for (MuxStream* st : seekers) st->signalLocked();
  if (roleStream != nullptr) roleStream->signalLocked();
  roleCv.notifyAll();
  cv.notifyAll();
  sendCv.notifyAll();
  flushCv.notifyAll();
  sentCv.notifyAll();
  return true;
}

bool MuxCore::ended() {
  Lock l(mu);
  return dead;
}

Error MuxCore::endError() {
  Lock l(mu);
  return endErr;
}

size_t MuxCore::numStreams() {
  Lock l(mu);
  return streams.size();
}

size_t MuxCore::queuedBytesForTest() {
  Lock l(mu);
  return queued.size();
}

uint32_t MuxCore::readingStreamForTest() {
  Lock l(mu);
  return roleStream == nullptr ? 0 : roleStream->streamId;
}

size_t MuxCore::seekersForTest() {
  Lock l(mu);
  return seekers.size();
}

void MuxCore::setNextStreamIdForTest(uint32_t id) {
  Lock l(mu);
  nextId = id;
}

// ---- sending ----

void MuxCore::queueLocked(const MuxHeaderBytes& frame) {
  queued.insert(queued.end(), frame.begin(), frame.end());
  controlCount++;
  // A token holder wakes the writer when it is done.
  if (!writing) flushCv.notifyOne();
}

uint64_t MuxCore::queueDataLocked(const MuxHeaderBytes& header, std::span<const uint8_t> body) {
  queued.insert(queued.end(), header.begin(), header.end());
  queued.insert(queued.end(), body.begin(), body.end());
  return ++queuedSeq;
}

Result<> MuxCore::waitSentLocked(Lock& l, uint64_t seq, Time deadline) {
  for (;;) {
    if (sentSeq >= seq) return {};
    if (dead) return endErr;
    if (clock.now() >= deadline) return errTimeout;
    clock.waitUntil(sentCv, l, deadline);
  }
}

bool MuxCore::queuePeerLocked(Lock& l, const MuxHeaderBytes& frame) {
  while (!dead && controlCount >= kMuxControlQueueMax) sendCv.wait(l);
  if (dead) return false;
  queueLocked(frame);
  return true;
}

Result<> MuxCore::writeLocked(Lock& l, const MuxHeaderBytes* header,
                              std::span<const uint8_t> body) {
  writing = true;
  batch.swap(queued);
  const bool wasFull = controlCount >= kMuxControlQueueMax;
  controlCount = 0;
  const uint64_t upTo = queuedSeq;
  // The writer thread and the queued writers have conditions of their own: a busy stream
  // wakes nobody who cannot go on.
  if (wasFull) sendCv.notifyAll();  // room in the control queue
  l.unlock();
  auto r = writeOut(header, body);
  batch.clear();
  l.lock();
  writing = false;
  if (r && upTo > sentSeq) {
    sentSeq = upTo;
    sentCv.notifyAll();
  }
  sendCv.notifyAll();
  if (!queued.empty()) flushCv.notifyOne();  // queued while we wrote
  if (!r) {
    if (endLocked(r.error(), false)) {
      l.unlock();
      wakeReader();
      l.lock();
    }
    return endErr;
  }
  return {};
}

Result<> MuxCore::writeOut(const MuxHeaderBytes* header, std::span<const uint8_t> body) {
  scratch.swap(batch);  // the queued frames first; batch is cleared by the caller
  if (header != nullptr) {
    scratch.insert(scratch.end(), header->begin(), header->end());
    // A small body goes whole; of a big one, the start fills the first write to
    // kCoalesceMax, so that no tiny record carries the header alone.
    size_t take = body.size() <= kCoalesceMax
                      ? body.size()
                      : kCoalesceMax - std::min(kCoalesceMax, scratch.size());
    scratch.insert(scratch.end(), body.begin(), body.begin() + long(take));
    body = body.subspan(take);
  }
  // The limit is for the connection as a whole: a write that cannot finish in time means
  // the peer or the path is stuck. Moving the deadline costs a timer and a system call, so
  // it moves at most once per kMuxDeadlineStep.
  Time limit = clock.now() + settings.connectionWriteTimeout;
  if (connWriteDeadline == kNoDeadline || limit - connWriteDeadline >= kMuxDeadlineStep) {
    conn->setWriteDeadline(limit);
    connWriteDeadline = limit;
  }
  Result<> r;
  if (!scratch.empty()) r = conn->write(scratch);
  if (r && !body.empty()) r = conn->write(body);
  if (!r && r.error().is(errTimeout)) return because(errMuxWriteTimeout, r.error());
  return r;
}

void MuxCore::writeLoop() {
  Lock l(mu);
  while (!dead) {
    if (!writing && !queued.empty()) {
      (void)writeLocked(l, nullptr, {});
      continue;
    }
    flushCv.wait(l);
  }
}

// ---- receiving ----

void MuxCore::readLoop() {
  Lock l(mu);
  for (;;) {
    if (readRole == MuxReadRole::Thread) {
      l.unlock();
      readAsThread();
      l.lock();
      continue;
    }
    if (readRole == MuxReadRole::Free) {
      if (dead) break;
      if (readWaiters > 0 || seekers.size() > 1 || clock.now() - roleFreeSince >= kMuxRoleIdle) {
        readRole = MuxReadRole::Thread;
        continue;
      }
    }
    // While a stream's reader holds the role, look again now and then: it may leave the role
    // free without calling (one wake-up per kMuxRoleIdle, not one per hand-over).
    Time until =
        readRole == MuxReadRole::Free ? roleFreeSince + kMuxRoleIdle : clock.now() + kMuxRoleIdle;
    clock.waitUntil(roleCv, l, until);
  }
  l.unlock();
  // Nobody takes the role after the end: its state is this thread's. A frame cut short may
  // leave its stream here, which refers to the core.
  bodyStream.reset();
  inBody = false;
  finish();
}

void MuxCore::readAsThread() {
  for (;;) {
    if (readMayBlock()) {
      wakePending();
      Lock l(mu);
      if (dead) {
        releaseRoleLocked(l);
        return;
      }
      // One stream reader waits: the role is better with it, which then needs no hand-off.
      // With several, most bytes are for others, and this thread hands them out best.
      if (seekers.size() == 1) {
        releaseRoleLocked(l);
        return;
      }
    }
    if (!readStep()) {
      wakePending();
      Lock l(mu);
      releaseRoleLocked(l);
      return;
    }
  }
}

bool MuxCore::mayReadLocked(const MuxStream& s) const {
  return streamsRead && readRole == MuxReadRole::Free && s.readDeadline == kNoDeadline;
}

void MuxCore::readAsLocked(MuxStream& s, Lock& l) {
  readRole = MuxReadRole::Stream;
  roleStream = &s;
  while (s.recvBuf.empty() && !s.remoteFin && !s.reset && !s.readClosed && !dead &&
         s.readDeadline == kNoDeadline) {
    l.unlock();
    bool going = readStep();
    l.lock();
    if (!going) break;
  }
  l.unlock();
  wakePending();
  l.lock();
  releaseRoleLocked(l);
}

void MuxCore::releaseRoleLocked(Lock& l) {
  roleStream = nullptr;
  if (!dead && seekers.size() == 1) {
    MuxStream* next = seekers.front();
    seekers.erase(seekers.begin());
    readRole = MuxReadRole::Stream;
    roleStream = next;
    // It is parked (seekers are): bump its word, and wake it with the lock released.
    auto keep = next->shared_from_this();
    next->changes.fetch_add(1, std::memory_order_release);
    l.unlock();
    keep->wakeParked();
    l.lock();
    return;
  }
  readRole = MuxReadRole::Free;
  roleFreeSince = clock.now();
  if (dead || readWaiters > 0 || !seekers.empty()) roleCv.notifyAll();
}

void MuxCore::awaitFrameLocked() {
  if (readWaiters++ == 0 && readRole == MuxReadRole::Free) roleCv.notifyAll();
}

void MuxCore::interruptRead() { conn->setReadDeadline(clock.now()); }

void MuxCore::wakePending() {
  // Without the lock: a reader that went to sleep after its bytes were appended saw them
  // first, so a wake-up here is never one it needs and misses.
  for (auto& [s, parked] : pendingWakes) {
    s->cv.notifyAll();
    if (parked) s->wakeParked();
  }
  pendingWakes.clear();
}

bool MuxCore::readMayBlock() const {
  if (inBody) return bodyLeft > 0 && in->buffered() == 0;
  return in->buffered() < kMuxHeaderSize;
}

bool MuxCore::readFailed(const Error& err) {
  if (err.is(errTimeout)) {
    {
      Lock l(mu);
      if (dead) return false;
    }
    // Only the session moves the connection's read deadline, and only to now: an interruption.
    // Cleared before the holder looks at its state again, so a later one is never lost.
    conn->setReadDeadline(kNoDeadline);
    return true;
  }
  end(err);
  return false;
}

bool MuxCore::readStep() {
  if (inBody) return bodyStep();
  if (in->buffered() < kMuxHeaderSize) wakePending();
  auto h = in->readHeader();
  if (!h) return readFailed(h.error());
  if (auto ok = checkMuxHeader(*h); !ok) {
    end(ok.error());
    return false;
  }
  switch (static_cast<MuxType>(h->type)) {
    case MuxType::Data:
    case MuxType::WindowUpdate:
      return onStreamFrame(*h);
    case MuxType::Ping:
      return onPing(*h);
    case MuxType::GoAway:
      return onGoAway(*h);
  }
  return true;
}

void MuxCore::finish() {
  done.fire();
  bool goAway = false;
  {
    Lock l(mu);
    // The GoAway is a courtesy: it waits briefly for a writer still in the connection (no one
    // takes the token after the end), so that an ending session never waits on a stuck one.
    if (finalGoAway) {
      finalGoAway = false;
      Time until = clock.now() + kMuxGoAwayLimit;
      while (writing && clock.waitUntil(sendCv, l, until)) {
      }
      goAway = !writing;
      if (goAway) writing = true;
    }
  }
  if (goAway) {
    conn->setWriteDeadline(clock.now() + kMuxGoAwayLimit);
    (void)conn->write(encodeMuxHeader(MuxType::GoAway, 0, 0, kGoAwayProtocol));
  }
  conn->close();  // wakes any writer still in the connection
}

bool MuxCore::protocolErrorLocked(const Error& reason) {
  endLocked(reason, true);
  return false;
}

bool MuxCore::onStreamFrame(const MuxHeader& h) {
  const bool data = h.type == static_cast<uint8_t>(MuxType::Data);
  const uint32_t id = h.streamId;
  std::shared_ptr<MuxStream> s;  // null: the body is skipped
  {
    Lock l(mu);
    if (dead) return false;
    if (id == 0) return protocolErrorLocked(errMuxBadStreamId);
    if (h.flags & kMuxSyn) {
      if (isOurs(id)) return protocolErrorLocked(errMuxBadStreamId);
      if (streams.contains(id)) return protocolErrorLocked(errMuxDuplicateStream);
      if (localGoAway || acceptQueue.size() >= settings.acceptBacklog) {
        if (!queuePeerLocked(l, encodeMuxHeader(MuxType::WindowUpdate, kMuxRst, id, 0)))
          return false;
      } else {
        auto fresh = std::make_shared<MuxStream>(shared_from_this(), id);
        streams.emplace(id, fresh);
        acceptQueue.push_back(fresh);
        cv.notifyAll();
      }
    }
    if (auto it = streams.find(id); it != streams.end()) s = it->second;
    if (s) {
      if (h.flags & kMuxAck) ackLocked(*s);
      if (h.flags & kMuxRst) resetLocked(*s);
      if (!data) {
        if (!s->reset) {
          uint64_t window = s->sendWindow + h.length;
          if (window > std::numeric_limits<uint32_t>::max())
            return protocolErrorLocked(errMuxWindowOverflow);
          s->sendWindow = window;
          s->signalLocked();
        }
        if (h.flags & kMuxFin) finLocked(*s);
        return true;
      }
      if (s->reset) {
        s = nullptr;
      } else {
        if (h.length > s->recvWindow) return protocolErrorLocked(errMuxWindowExceeded);
        s->recvWindow -= h.length;
        s->incoming = h.length;
        if (s->probeSent != kNoDeadline) {
          noteRttLocked(clock.now() - s->probeSent);
          s->probeSent = kNoDeadline;
        }
      }
    }
  }
  if (!data) return true;  // a window update for a stream that is gone
  inBody = true;
  bodyStream = std::move(s);
  bodyLeft = h.length;
  bodyFin = (h.flags & kMuxFin) != 0;
  return bodyStep();
}

bool MuxCore::bodyStep() {
  const auto& s = bodyStream;
  if (bodyLeft > 0) {
    if (in->buffered() == 0) wakePending();
    auto piece = in->peek(bodyLeft);
    if (!piece) return readFailed(piece.error());
    bool wake = false;
    bool wakeParked = false;
    if (s) {
      Lock l(mu);
      if (dead) return false;
      s->incoming -= static_cast<uint32_t>(piece->size());
      if (!s->readClosed && !s->reset) {
        s->recvBuf.append(*piece);
        s->changes.fetch_add(1, std::memory_order_release);
        // One wake-up per batch the connection gave, not one per frame: a sleeping reader is
        // woken before the next read of the connection, which may wait, or once it has enough
        // to work on while the rest of the batch is decoded.
        if (s->sleepers > 0) {
          if (s->recvBuf.size() >= kMuxWakeBatch) {
            wake = true;
            wakeParked = s->parked > 0;
          } else if (std::find_if(pendingWakes.begin(), pendingWakes.end(),
                                  [&](auto& p) { return p.first == s; }) == pendingWakes.end()) {
            pendingWakes.emplace_back(s, s->parked > 0);
          }
        }
      }
    }
    // Outside the lock, so that the reader we wake does not at once wait for it.
    if (wake) {
      s->cv.notifyAll();
      if (wakeParked) s->wakeParked();
    }
    in->consume(piece->size());
    bodyLeft -= static_cast<uint32_t>(piece->size());
    if (bodyLeft > 0) return true;
  }
  inBody = false;
  auto st = std::move(bodyStream);
  if (st && bodyFin) {
    // Only now: a reader must not see the end before the bytes that precede it.
    Lock l(mu);
    if (dead) return false;
    if (st->live) finLocked(*st);
  }
  return true;
}

bool MuxCore::onPing(const MuxHeader& h) {
  Lock l(mu);
  if (dead) return false;
  if (h.flags & kMuxSyn) {
    return queuePeerLocked(l, encodeMuxHeader(MuxType::Ping, kMuxAck, 0, h.length));
  }
  if (h.flags & kMuxAck) {
    if (auto it = pings.find(h.length); it != pings.end()) {
      it->second = true;
      cv.notifyAll();
    }
    if (keepAlivePending && h.length == keepAliveId) {
      keepAlivePending = false;
      noteRttLocked(clock.now() - keepAliveSent);
      armKeepAliveLocked(clock.now() + settings.keepAliveInterval);
    }
  }
  return true;
}

bool MuxCore::onGoAway(const MuxHeader& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      Lock l(mu);
      remoteGoAway = true;
      cv.notifyAll();  // blocked opens fail now
      return !dead;
    }
    case kGoAwayProtocol:
      end(errMuxRemoteProtocol);
      return false;
    case kGoAwayInternal:
      end(errMuxRemoteInternal);
      return false;
    default:
      end(errMuxRemoteGoAwayCode);
      return false;
  }
}

// ---- stream bookkeeping ----

void MuxCore::grantLocked(MuxStream& s, uint16_t flags) {
  // buffered + in flight + still granted never exceeds the window: the peer cannot make us
  // hold more, and the deltas below cannot wrap.
  const uint64_t held = uint64_t(s.recvBuf.size()) + s.incoming + s.recvWindow;
  uint32_t delta = held >= s.recvMax ? 0 : static_cast<uint32_t>(s.recvMax - held);
  const Time now = clock.now();
  if (flags == 0) {
    if (delta < s.recvMax / 2) return;
    // Half the window read this soon after the last grant: the reader keeps up and the
    // window is what holds the sender back. A slow reader takes longer per half window at
    // every size, so its window stays where it is; the limit is never below a couple of
    // round trips, the least a grant needs to bring data back.
    if (s.recvMax < settings.maxStreamWindow &&
        now - s.lastGrant < std::max(settings.windowGrowTime, 2 * minRtt)) {
      s.recvMax = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t(s.recvMax) * 2, settings.maxStreamWindow));
      delta = static_cast<uint32_t>(s.recvMax - held);
    }
    // The peer used up all it had: it waits for this grant, and its next data will tell how
    // long a round trip takes.
    if (s.recvWindow == 0 && s.incoming == 0) s.probeSent = now;
  }
  s.lastGrant = now;
  s.recvWindow += delta;
  queueLocked(encodeMuxHeader(MuxType::WindowUpdate, flags, s.streamId, delta));
}

void MuxCore::noteRttLocked(Duration rtt) {
  if (rtt <= Duration::zero()) return;
  if (minRtt == Duration::zero() || rtt < minRtt) minRtt = rtt;
}

void MuxCore::ackLocked(MuxStream& s) {
  if (!s.awaitingAck) return;
  s.awaitingAck = false;
  s.openTimer.stop();
  inflight--;
  cv.notifyAll();
}

void MuxCore::finLocked(MuxStream& s) {
  if (s.remoteFin) return;
  s.remoteFin = true;
  s.signalLocked();
  if (s.localFin) freeLocked(s);
}

void MuxCore::resetLocked(MuxStream& s) {
  s.reset = true;
  s.signalLocked();
  sendCv.notifyAll();  // its writer may wait for the token
  std::erase_if(acceptQueue, [&](auto& q) { return q.get() == &s; });
  freeLocked(s);
}

void MuxCore::sendFinLocked(MuxStream& s) {
  s.localFin = true;
  queueLocked(encodeMuxHeader(MuxType::WindowUpdate, kMuxFin, s.streamId, 0));
  s.signalLocked();
  sendCv.notifyAll();
  if (s.remoteFin) {
    freeLocked(s);
  } else {
    armCloseTimerLocked(s);
  }
}

void MuxCore::freeLocked(MuxStream& s) {
  if (!s.live) return;
  s.live = false;
  if (s.awaitingAck) {
    s.awaitingAck = false;
    inflight--;
    cv.notifyAll();
  }
  s.openTimer.stop();
  s.closeTimer.stop();
  streams.erase(s.streamId);
}

void MuxCore::armOpenTimerLocked(MuxStream& s) {
  std::weak_ptr<MuxCore> wc = weak_from_this();
  std::weak_ptr<MuxStream> ws = s.weak_from_this();
  s.openTimer = clock.afterFunc(clock.now() + settings.streamOpenTimeout, [wc, ws] {
    auto c = wc.lock();
    auto st = ws.lock();
    if (!c || !st) return;
    bool now = false;
    {
      Lock l(c->mu);
      if (st->awaitingAck) now = c->endLocked(errMuxOpenTimeout, false);
    }
    if (now) c->wakeReader();
  });
}

void MuxCore::armCloseTimerLocked(MuxStream& s) {
  std::weak_ptr<MuxCore> wc = weak_from_this();
  std::weak_ptr<MuxStream> ws = s.weak_from_this();
  s.closeTimer = clock.afterFunc(clock.now() + settings.streamCloseTimeout, [wc, ws] {
    auto c = wc.lock();
    auto st = ws.lock();
    if (!c || !st) return;
    bool holder;
    {
      Lock l(c->mu);
      if (c->dead || !st->live) return;
      c->queueLocked(encodeMuxHeader(MuxType::WindowUpdate, kMuxRst, st->streamId, 0));
      c->resetLocked(*st);
      holder = c->holdsRoleLocked(*st);
    }
    if (holder) c->interruptRead();
  });
}

// ---- keep-alive ----

void MuxCore::armKeepAliveLocked(Time at) {
  keepAliveTimer.stop();
  std::weak_ptr<MuxCore> wc = weak_from_this();
  keepAliveTimer = clock.afterFunc(at, [wc] {
    if (auto c = wc.lock()) c->onKeepAliveTimer();
  });
}

void MuxCore::onKeepAliveTimer() {
  Lock l(mu);
  if (dead) return;
  Time now = clock.now();
  if (keepAlivePending) {
    if (now < keepAliveDeadline) {
      armKeepAliveLocked(keepAliveDeadline);
    } else if (endLocked(errMuxKeepAliveTimeout, false)) {
      l.unlock();
      wakeReader();
    }
    return;
  }
  keepAlivePending = true;
  keepAliveId = nextPingId++;
  keepAliveSent = now;
  keepAliveDeadline = now + settings.connectionWriteTimeout;
  queueLocked(encodeMuxHeader(MuxType::Ping, kMuxSyn, 0, keepAliveId));
  armKeepAliveLocked(keepAliveDeadline);
}

}  // namespace qmr
