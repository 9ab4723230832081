/*
 * Carries a link between two devices over streams of a third. dialViaRelay asks the relay,
 * serveRelay tells the target and answers, and acceptRelayed takes the stream at the target; both
 * ends then meet in secureRelayed, one as TLS client and one as server, while the relay stays in
 * splice. Each stream starts under short handshake deadlines that are lifted once it turns
 * long-lived, and passes from a session to a bufConn, which keeps bytes the session had read
 * ahead.
 */
#include "core/net/relay.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/log.h"
#include "core/base/signal.h"
#include "core/base/utf8.h"
#include "core/link/link.h"
#include "core/link/path.h"
#include "core/link/secure_mux.h"
#include "core/net/source_slots.h"
#include "core/sync/engine.h"
#include "core/sync/link_registry.h"

namespace qmr {
namespace {

Path relayPathVia(const std::string& via) {
  Path p;
  p.Kind = "relay";
  p.Via = via;
  p.Net = "relay";
  return p;
}

// Opens a stream on `link`, giving up after kRelayOpenLimit or when the engine stops.
Result<std::shared_ptr<Conn>> openStream(Engine& engine, Link& link) {
  auto ctx = Context::withTimeout(Context::root(engine.clock()), kRelayOpenLimit);
  Signal::Subscription cancel(*engine.stopSignal(), [ctx] { ctx->cancel(); });
  return link.open(*ctx);
}

Msg openMsg(const std::string& kind) {
  Msg m;
  m.T = "open";
  m.Kind = kind;
  return m;
}

// Writes the refusal within kRelayRefusalLimit and closes the stream.
void refuse(session& s, const char* text) {
  s.conn().setWriteDeadline(s.conn().clock().now() + kRelayRefusalLimit);
  Msg m;
  m.T = "err";
  m.Err = text;
  (void)s.send(m);
  s.conn().close();
}

// Secures a relayed stream and hands the link to the engine unless it stopped meanwhile. The
// stop signal closes the stream, so a handshake under way ends at once.
Result<> secureRelayed(const std::shared_ptr<Engine>& engine, session s, bool initiator,
                       const std::string& peer, const std::string& via) {
  auto conn = std::make_shared<bufConn>(std::move(s));
  std::shared_ptr<muxLink> link;
  {
    // The subscription covers the handshake alone. Once the block ends, the stream belongs to the
    // link, and a stop no longer closes it from here.
    Signal::Subscription closer(*engine->stopSignal(), [conn] { conn->close(); });
    auto secured = secureMux(engine->options().Identity, engine->trustFunc(), conn, initiator, peer,
                             relayPathVia(via));
    if (!secured) return secured.error();
    link = std::move(*secured);
  }
  // The stop may come after secureMux has succeeded, when closing conn no longer makes a step here
  // fail; the finished link is then closed and not registered.
  if (engine->isStopped()) {
    (void)link->close();
    return fail(Code::Cancelled, "engine stopped");
  }
  engine->addLink(std::move(link));
  return {};
}

// The relayed handshakes under way at each target, per requesting device. One table for the
// process, the source named by the target device's ID and the requester's, since the stream
// handler is a plain function of the engine's seams; the engines of one process (tests) differ
// in their IDs.
SourceSlots& relayedHandshakes() {
  // Allocated once and never deleted, so handler threads still running at process exit do not find
  // it destroyed.
  static SourceSlots* slots =
      new SourceSlots(realClock(), std::numeric_limits<int>::max(), kMaxRelayedHandshakes);
  return *slots;
}

// Copies `from` to `to` until either fails or a write stalls for kSpliceStallLimit.
void copyStream(Conn& from, Conn& to) {
  std::vector<uint8_t> buf(kSpliceBufferSize);
  for (;;) {
    auto n = from.read(buf);
    if (!n) return;
    // No read deadline is set here, so an idle splice stays up. Each write gets a fresh 60 s:
    // buffers that take 50 s apiece keep the copy going, one that needs 70 s ends it.
    to.setWriteDeadline(to.clock().now() + kSpliceStallLimit);
    if (!to.write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

}  // namespace

Result<> dialViaRelay(const std::shared_ptr<Engine>& engine, const std::shared_ptr<linkInfo>& relay,
                      const std::string& target) {
  auto stream = openStream(*engine, *relay);
  if (!stream) return stream.error();
  std::shared_ptr<Conn> conn = *stream;
  session s(conn, relay->peer());
  {
    Signal::Subscription closer(*engine->stopSignal(), [conn] { conn->close(); });
    // One deadline spans the request and the reply: if the write takes 5 s, 15 s remain for the
    // answer.
    conn->setDeadline(conn->clock().now() + kRelayReplyLimit);
    Msg ask = openMsg("relay");
    ask.To = target;
    if (auto sent = s.send(ask); !sent) {
      conn->close();
      return sent.error();
    }
    auto reply = s.recv();
    if (!reply) {
      conn->close();
      return reply.error();
    }
    if (reply->T != "ok") {
      conn->close();
      return fail(Code::Unavailable, oneShortLine(reply->Err, kRelayErrTextMax));
    }
    // Without this the finished link would run into the 20-second limit, since it lives on the
    // same stream.
    conn->setDeadline(kNoDeadline);
  }
  return secureRelayed(engine, std::move(s), true, target, relay->peer());
}

void serveRelay(const std::shared_ptr<Engine>& engine, const std::shared_ptr<linkInfo>& link,
                session s, const std::string& to) {
  const std::string& from = link->peer();
  if (!engine->listed(to) || to == engine->ID() || to == from || link->path().Kind == "relay") {
    return refuse(s, kCannotRelay);
  }
  auto onward = engine->link(to);
  if (!onward || onward->path().Kind == "relay") return refuse(s, kNotReachable);
  auto stream = openStream(*engine, *onward);
  if (!stream) return refuse(s, kNotReachable);

  session t(*stream, to);
  Clock& clock = t.conn().clock();
  t.conn().setWriteDeadline(clock.now() + kRelayWriteLimit);
  Msg tell = openMsg("relayed");
  tell.From = from;
  // The target is told before the requester gets its "ok", so a failure here can still be answered
  // with a refusal. After "ok" the requester takes what follows for TLS bytes, and a refusal could
  // no longer be read as one.
  if (!t.send(tell)) {
    t.conn().close();
    return refuse(s, kNotReachable);
  }
  t.conn().setWriteDeadline(kNoDeadline);

  s.conn().setWriteDeadline(s.conn().clock().now() + kRelayWriteLimit);
  Msg ok;
  ok.T = "ok";
  if (!s.send(ok)) {
    s.conn().close();
    t.conn().close();
    return;
  }
  s.conn().setDeadline(kNoDeadline);  // also lifts the dispatcher's read deadline

  logf("relaying between {} and {}", engine->deviceName(from), engine->deviceName(to));
  splice(std::make_shared<bufConn>(std::move(s)), std::make_shared<bufConn>(std::move(t)));
}

void acceptRelayed(const std::shared_ptr<Engine>& engine, const std::shared_ptr<linkInfo>& link,
                   session s, const std::string& from) {
  if (link->path().Kind == "relay") return s.conn().close();
  const std::string via = link->peer();
  // The place is held by taken, which lives until the function returns, so it covers the whole of
  // secureRelayed. With a limit of 4, a fifth stream from the same device gets no slot while four
  // are under way.
  auto taken = relayedHandshakes().take(engine->ID() + " " + from);
  if (!taken.slot) {
    s.conn().close();
    if (taken.log) {
      logf("relayed connection from {} via {}: too many at once", engine->deviceName(from),
           engine->deviceName(via));
    }
    return;
  }
  s.conn().setDeadline(kNoDeadline);
  auto added = secureRelayed(engine, std::move(s), false, from, via);
  if (!added && !engine->isStopped()) {
    logf("relayed connection from {} via {}: {}", engine->deviceName(from), engine->deviceName(via),
         added.error().text());
  }
}

int relayedHandshakesForTest(const Engine& engine, const std::string& from) {
  // The key must be built just as acceptRelayed builds it, or the count would be another source's.
  return relayedHandshakes().heldBy(engine.ID() + " " + from);
}

bufConn::bufConn(session s) : s(std::move(s)) {}

Result<size_t> bufConn::read(std::span<uint8_t> buf) { return s.r().read(buf); }
Result<> bufConn::write(std::span<const uint8_t> data) { return s.conn().write(data); }
void bufConn::close() { s.conn().close(); }
void bufConn::setReadDeadline(Time t) { s.conn().setReadDeadline(t); }
void bufConn::setWriteDeadline(Time t) { s.conn().setWriteDeadline(t); }
Clock& bufConn::clock() { return s.conn().clock(); }
std::string bufConn::localAddr() const { return s.conn().localAddr(); }
std::string bufConn::remoteAddr() const { return s.conn().remoteAddr(); }

void splice(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto closeBoth = [a, b, closed] {
    // exchange returns the earlier value: the first copy to end gets false and closes both, the
    // second gets true and leaves.
    if (closed->exchange(true)) return;
    a->close();
    b->close();
  };
  std::thread forward([a, b, closeBoth] {
    copyStream(*a, *b);
    closeBoth();
  });
  copyStream(*b, *a);
  // Closing comes before the join because it wakes a copy blocked in a read or write; joining
  // first could wait for as long as the other side stays idle.
  closeBoth();
  forward.join();
}

}  // namespace qmr
