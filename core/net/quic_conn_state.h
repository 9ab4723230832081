// quic_conn_state.h: the state one QUIC connection shares between the adapter's loop thread and
// the application's threads (QuicConnState, the QuicConn the adapter hands out), and one
// stream's buffers (QuicStreamState). Private to the QUIC adapter and qstream; nothing else
// includes it. What only the loop touches (the library's connection, the TLS session, routing
// keys) sits behind `ls`, defined by the loop (quic_loop.h). Methods in quic_conn_state.cpp.
//
// Locks: `mu` (a leaf) guards every field marked so and the buffers of every stream of the
// connection; `cv` wakes the waits on the connection (accept, open, dial), each stream's own
// `cv` its reads and writes; the connection's end wakes them all. Nothing is taken under `mu`,
// and the library is never called with it held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/base/signal.h"
#include "core/net/quic_adapter.h"

namespace qmr {

class QuicLoop;
struct QuicLoopSide;

// One stream's buffers. Guarded by its connection's `mu`.
class QuicStreamState {
 public:
  explicit QuicStreamState(int64_t id) : id(id) {}
  const int64_t id;

  // Receiving.
  std::deque<std::vector<uint8_t>> in;
  size_t inPos = 0;    // bytes of in.front() already read
  size_t inBytes = 0;  // unread bytes in `in`
  bool finRecv = false;
  std::optional<uint64_t> resetCode;  // the peer reset its sending side
  bool readShut = false;              // we stopped reading (close)
  Time readDeadline = kNoDeadline;

  // Sending. The chunks hold [ackedOff, endOff); the library may point into [ackedOff, sentOff)
  // until it is acknowledged.
  std::deque<std::vector<uint8_t>> out;
  uint64_t outBase = 0;  // stream offset of out.front()[0]
  uint64_t ackedOff = 0;
  uint64_t sentOff = 0;
  uint64_t endOff = 0;
  uint64_t reserved = 0;  // room taken by writes copying their bytes outside the lock
  bool finWanted = false;
  bool finSent = false;
  std::optional<uint64_t> stopCode;  // the peer stopped reading
  Time writeDeadline = kNoDeadline;

  bool closed = false;  // the library closed the stream (both sides done)
  bool localClosed = false;

  // Wakes this stream's reads and writes (with the connection's `mu`): a stream's traffic
  // does not wake the waits of the connection or of other streams.
  CondVar cv;
  bool wakeQueued = false;  // the loop's own: a wake of `cv` is due after the current read batch

  bool hasUnsent() const { return sentOff < endOff || (finWanted && !finSent); }
};

class QuicConnState final : public QuicConn, public std::enable_shared_from_this<QuicConnState> {
 public:
  QuicConnState(std::shared_ptr<QuicLoop> loop, Clock& clock, bool server);
  ~QuicConnState() override;

  Result<std::shared_ptr<Conn>> acceptStream(Context& ctx) override;
  Result<std::shared_ptr<Conn>> openStream(Context& ctx) override;
  Result<> close(uint64_t code) override;
  Signal& done() override { return doneSig; }
  std::optional<Error> endError() const override {
    Lock l(mu);
    return endErr;
  }
  const std::string& linkId() const override { return linkIdText; }
  const std::string& peerId() const override { return peerIdText; }
  const SockAddr& remote() const override { return remoteAddr; }
  const SockAddr& local() const override { return localAddr; }

  // Wakes this connection's waiters when a context ends. Made before `mu` is taken (the
  // callback runs at once when the context is done already); `fired` is what waits read,
  // since the context's own lock may not be taken under `mu`.
  struct CtxWake {
    CtxWake(QuicConnState& c, Context& ctx)
        : sub(ctx.onDone([&c, f = fired] {
            Lock l(c.mu);
            f->store(true);
            c.cv.notifyAll();
          })),
          deadline(ctx.deadline()) {}
    std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
    Subscription sub;
    Time deadline;
  };
  enum class Woke { Ready, Timeout, Context };
  // Waits on `cv` until `ready()`, the deadline or the context's end. Requires `l` on `mu`.
  template <class F>
  Woke waitFor(Lock& l, F ready, Time deadline, const CtxWake* ctx);

  const std::shared_ptr<QuicLoop> loop;
  Clock& clock;
  const bool server;

  // What the loop alone uses: the library's connection, the TLS session, routing keys.
  const std::unique_ptr<QuicLoopSide> ls;

  // Set once on the loop before the connection is handed out (dial wakes, accept queue).
  std::string linkIdText, peerIdText;
  SockAddr remoteAddr, localAddr;

  mutable Mutex mu{"leaf"};
  CondVar cv;
  bool established QMR_GUARDED_BY(mu) = false;
  bool ended QMR_GUARDED_BY(mu) = false;
  std::optional<Error> endErr QMR_GUARDED_BY(mu);
  std::map<int64_t, std::shared_ptr<QuicStreamState>> streams QMR_GUARDED_BY(mu);
  std::deque<std::shared_ptr<QuicStreamState>> incoming QMR_GUARDED_BY(mu);
  uint64_t streamCredit QMR_GUARDED_BY(mu) = 0;           // grows when the peer allows more streams
  std::set<int64_t> sendable QMR_GUARDED_BY(mu);          // streams with unsent data or FIN
  int64_t lastSent QMR_GUARDED_BY(mu) = -1;               // round-robin position in `sendable`
  std::map<int64_t, uint64_t> credit QMR_GUARDED_BY(mu);  // read bytes not yet returned
  uint64_t connCredit QMR_GUARDED_BY(mu) = 0;
  std::vector<int64_t> stopReading QMR_GUARDED_BY(mu);   // streams closed by the application
  std::optional<uint64_t> closeCode QMR_GUARDED_BY(mu);  // application close requested

 private:
  Signal doneSig;
};

// Implemented with the loop (quic_conn_state.cpp): asking the loop to look at the connection's
// streams, credit and close request; the send cap per stream.
void pokeLoop(QuicConnState& c);
uint64_t sendCapOf(const QuicConnState& c);

// Read bytes are handed back to the loop as credit once this much is pending on the stream or
// the connection, rather than with every read: a sender blocked on flow control has a whole
// window pending here, far more. The loop also returns whatever is pending on each pass.
inline constexpr uint64_t kCreditStep = 64 << 10;
uint64_t creditStepOf(const QuicConnState& c);

// A write blocked at the send cap goes on once this much room is free (or all it has left
// fits): large chunks, and few wakes of the writer, rather than one per acknowledgement.
inline uint64_t writeRefill(uint64_t cap) { return std::max<uint64_t>(cap / 4, 1); }

template <class F>
QuicConnState::Woke QuicConnState::waitFor(Lock& l, F ready, Time deadline, const CtxWake* ctx) {
  for (;;) {
    if (ready()) return Woke::Ready;
    if (ctx && ctx->fired->load()) return Woke::Context;
    Time now = clock.now();
    if (now >= deadline) return Woke::Timeout;
    Time until = deadline;
    if (ctx && ctx->deadline < until) {
      // The context's deadline fires its callback on the timer thread; wait a little past it.
      until = ctx->deadline;
      if (now >= until) until = now + std::chrono::milliseconds(5);
    }
    clock.waitUntil(cv, l, until);
  }
}

}  // namespace qmr
