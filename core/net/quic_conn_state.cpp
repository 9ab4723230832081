/*
 * Implements the application's side of a connection: accepting and opening streams and asking for
 * a close. Library calls belong to the loop thread, so openStream posts its work there and waits
 * for the answer, while close only records a code and pokes the loop. Waits sleep on `cv` under
 * `mu` and end on the awaited change, the connection's end or, where allowed, the context.
 */
#include "core/net/quic_conn_state.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <string>

#include "core/net/qstream.h"
#include "core/net/quic_loop.h"

namespace qmr {

QuicConnState::QuicConnState(std::shared_ptr<QuicLoop> loop, Clock& clock, bool server)
    : loop(std::move(loop)),
      clock(clock),
      server(server),
      ls(std::make_unique<QuicLoopSide>()),
      doneSig(clock) {}

void pokeLoop(QuicConnState& c) { c.loop->poke(c.shared_from_this()); }

uint64_t sendCapOf(const QuicConnState& c) { return c.loop->settings.sendCap; }

uint64_t creditStepOf(const QuicConnState& c) {
  const auto& st = c.loop->settings;
  // At most a quarter of either window, so credit returns before a small window runs dry: a 100
  // KiB stream window gives 25 KiB, not 64. The floor of 1 covers windows under 4 bytes.
  return std::max<uint64_t>(1, std::min({kCreditStep, st.streamWindow / 4, st.connWindow / 4}));
}

// Defined here, where quic_loop.h has completed QuicLoopSide, as the unique_ptr needs to delete
// it.
QuicConnState::~QuicConnState() = default;

Result<std::shared_ptr<Conn>> QuicConnState::acceptStream(Context& ctx) {
  auto self = shared_from_this();
  CtxWake wake(*this, ctx);
  Lock l(mu);
  (void)waitFor(
      l, [&] { return !incoming.empty() || ended; }, kNoDeadline, &wake);
  // Checked before `ended`, so streams that were queued before the connection ended are still
  // handed out.
  if (!incoming.empty()) {
    auto s = incoming.front();
    incoming.pop_front();
    l.unlock();
    return std::shared_ptr<Conn>(std::make_shared<qstream>(self, std::move(s)));
  }
  if (ended) return *endErr;
  l.unlock();
  return ctxError(ctx);
}

Result<std::shared_ptr<Conn>> QuicConnState::openStream(Context& ctx) {
  auto self = shared_from_this();
  CtxWake wake(*this, ctx);
  for (;;) {
    if (ctx.done()) return ctxError(ctx);
    uint64_t gen;
    {
      Lock l(mu);
      if (ended) return *endErr;
      // Must be read before the attempt: credit granted after it then ends the blocked wait at
      // once.
      gen = streamCredit;
    }
    // The loop answers: a stream, "blocked" (the peer's limit), or the connection's end.
    struct Answer {
      bool done = false;
      bool blocked = false;
      std::shared_ptr<QuicStreamState> s;
      std::optional<Error> err;
    };
    auto ans = std::make_shared<Answer>();
    bool posted = loop->post([self, ans] {
      Lock l(self->mu);
      if (self->ended || !self->ls->nc) {
        ans->err = self->ended ? *self->endErr : errClosed;
      } else {
        l.unlock();
        int64_t sid = -1;
        int rv = ngtcp2_conn_open_bidi_stream(self->ls->nc, &sid, nullptr);
        l.lock();
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
          ans->blocked = true;
        } else if (rv != 0) {
          ans->err = fail(Code::Io, std::string("quic: open stream: ") + ngtcp2_strerror(rv));
        } else {
          ans->s = std::make_shared<QuicStreamState>(sid);
          // Entered on the loop thread right after opening, so the stream's callbacks find its
          // state.
          self->streams[sid] = ans->s;
        }
      }
      ans->done = true;
      self->cv.notifyAll();
    });
    if (!posted) return errClosed;
    // This wait ignores ctx: leaving early would strand a stream the loop had just opened, with
    // nobody to close it.
    Lock l(mu);
    (void)waitFor(
        l, [&] { return ans->done; }, kNoDeadline, nullptr);
    if (ans->err) return *ans->err;
    if (ans->s) {
      l.unlock();
      return std::shared_ptr<Conn>(std::make_shared<qstream>(self, ans->s));
    }
    // Blocked: wait until the peer allows more streams, the connection ends or ctx does.
    if (waitFor(
            l, [&] { return streamCredit != gen || ended; }, kNoDeadline, &wake) == Woke::Context) {
      l.unlock();
      return ctxError(ctx);
    }
  }
}

Result<> QuicConnState::close(uint64_t code) {
  {
    Lock l(mu);
    // The first code wins; a repeated close succeeds and changes nothing.
    if (ended || closeCode) return {};
    closeCode = code;
  }
  loop->poke(shared_from_this());
  return {};
}

}  // namespace qmr
