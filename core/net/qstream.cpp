/*
 * Blocking stream calls on top of state shared with the connection's loop. Reads take bytes from
 * the stream's queue and return flow-control credit; writes queue copies up to a cap on
 * unacknowledged data and mark the stream sendable. The connection's mutex guards all of this,
 * waits use the stream's condition variable, and the loop is poked after the mutex is released.
 * The destructor closes the stream, so an explicit close beforehand is optional.
 */
#include "core/net/qstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/net/quic_conn_state.h"

namespace qmr {

qstream::qstream(std::shared_ptr<QuicConnState> c, std::shared_ptr<QuicStreamState> s)
    : c(std::move(c)), s(std::move(s)) {}

qstream::~qstream() { close(); }

int64_t qstream::id() const { return s->id; }

Result<size_t> qstream::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  Lock l(c->mu);
  for (;;) {
    if (s->localClosed) return errClosed;
    // Buffered bytes come before the end of stream, a reset or the connection's end, so data that
    // has arrived is still handed out first.
    if (s->inBytes > 0) break;
    if (s->finRecv) return errEOF;
    if (s->resetCode) return fail(Code::Io, fmt::format("stream reset: code {}", *s->resetCode));
    if (c->ended) return *c->endErr;
    if (c->clock.now() >= s->readDeadline) return errTimeout;
    c->clock.waitUntil(s->cv, l, s->readDeadline);
  }
  size_t n = 0;
  while (n < buf.size() && !s->in.empty()) {
    auto& front = s->in.front();
    // `inPos` marks how far the front chunk has been read: with 1000 bytes and a buffer of 600,
    // this read leaves it at 600 and the next takes the other 400 and pops the chunk.
    size_t take = std::min(buf.size() - n, front.size() - s->inPos);
    std::memcpy(buf.data() + n, front.data() + s->inPos, take);
    n += take;
    s->inPos += take;
    if (s->inPos == front.size()) {
      s->in.pop_front();
      s->inPos = 0;
    }
  }
  s->inBytes -= n;
  // The credit goes back only now that the application has the bytes.
  uint64_t pending = c->credit[s->id] += n;
  c->connCredit += n;
  const uint64_t step = creditStepOf(*c);
  bool poke = pending >= step || c->connCredit >= step;
  l.unlock();
  if (poke) pokeLoop(*c);
  return n;
}

Result<> qstream::write(std::span<const uint8_t> data) {
  const uint64_t cap = sendCapOf(*c);
  size_t done = 0;
  Lock l(c->mu);
  auto failure = [&]() -> std::optional<Error> {
    if (s->localClosed || s->finWanted) return errClosed;
    if (s->stopCode) return fail(Code::Io, fmt::format("stream stopped: code {}", *s->stopCode));
    if (c->ended) return *c->endErr;
    if (s->closed) return errClosed;
    return std::nullopt;
  };
  while (done < data.size()) {
    const uint64_t want = std::min<uint64_t>(data.size() - done, writeRefill(cap));
    for (;;) {
      if (auto e = failure()) return *e;
      // Queued, reserved and unacknowledged bytes all count. With a cap of 100, endOff 80,
      // ackedOff 30 and nothing reserved, 50 are in use and a `want` of up to 50 passes.
      if (s->endOff + s->reserved - s->ackedOff + want <= cap) break;
      if (c->clock.now() >= s->writeDeadline) return errTimeout;
      c->clock.waitUntil(s->cv, l, s->writeDeadline);
    }
    if (c->clock.now() >= s->writeDeadline) return errTimeout;
    size_t room = size_t(cap - (s->endOff + s->reserved - s->ackedOff));
    size_t take = std::min(room, data.size() - done);
    // The copy is made outside the lock, which the loop takes for every packet it sends; the
    // room stays reserved meanwhile.
    s->reserved += take;
    l.unlock();
    std::vector<uint8_t> chunk(data.begin() + done, data.begin() + done + take);
    l.lock();
    s->reserved -= take;
    // The stream may have closed or the connection ended while the lock was free, so this is asked
    // again before queueing.
    if (auto e = failure()) return *e;
    s->out.push_back(std::move(chunk));
    s->endOff += take;
    done += take;
    c->sendable.insert(s->id);
    l.unlock();
    pokeLoop(*c);
    l.lock();
  }
  return {};
}

void qstream::close() {
  {
    Lock l(c->mu);
    if (s->localClosed) return;
    s->localClosed = true;
    // Unread bytes still count against the connection window: give them back.
    c->connCredit += s->inBytes;
    s->in.clear();
    s->inBytes = 0;
    s->inPos = 0;
    if (!s->closed) {
      s->readShut = true;
      c->stopReading.push_back(s->id);
      if (!s->stopCode) {
        s->finWanted = true;
        c->sendable.insert(s->id);
      }
    }
    // Wakes blocked readers and writers, which then see localClosed and return errClosed.
    s->cv.notifyAll();
  }
  pokeLoop(*c);
}

void qstream::setReadDeadline(Time t) {
  Lock l(c->mu);
  s->readDeadline = t;
  // A waiting read goes round its loop again and picks up the new deadline.
  s->cv.notifyAll();
}

void qstream::setWriteDeadline(Time t) {
  Lock l(c->mu);
  s->writeDeadline = t;
  s->cv.notifyAll();
}

Clock& qstream::clock() { return c->clock; }
std::string qstream::localAddr() const { return c->localAddr.str(); }
std::string qstream::remoteAddr() const { return c->remoteAddr.str(); }

}  // namespace qmr
