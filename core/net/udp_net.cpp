/*
 * Opens the one UDP socket, gives it to a QUIC adapter and runs the tasks that live off that
 * adapter. Accepted and dialled connections both end up as a quicLink passed to the engine's
 * addLink, while other datagrams go from readLoop to handlePacket. Every task and dial hangs off
 * one context, so cancelling it, from close or from the engine's stop signal, ends their waits.
 * The engine is held weakly and locked only for short steps. Binding must come first in start,
 * since the adapter takes over the socket and the port is read back from it.
 */
#include "core/net/udp_net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/base/log.h"
#include "core/link/path.h"
#include "core/net/quic_link.h"

namespace qmr {
namespace {

// The real time close() grants the tasks to end; they end promptly once ctx is cancelled and
// the adapter closed. The limit only keeps a fault from hanging the core's close.
constexpr auto kCloseLimit = std::chrono::seconds(60);

}  // namespace

Result<Fd> bindUDP(const UdpBind& attempt, const std::string& host) {
  SockAddr at;
  if (!host.empty()) {
    auto a = parseSockAddr((host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                           std::to_string(attempt.port));
    if (!a) return a.error();
    at = *a;
  } else if (attempt.dualStack) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(at.get());
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(uint16_t(attempt.port));
    at.len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(at.get());
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(uint16_t(attempt.port));
    at.len = sizeof(sockaddr_in);
  }
  // Names the requested port, not the one obtained, so an error from an ephemeral attempt reads
  // "listen udp :0".
  std::string what = fmt::format("listen udp :{}", attempt.port);
  int s = ::socket(at.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return wrap(what, sysError("socket"));
  Fd fd(s);
  // Set explicitly because the system-wide default for IPV6_V6ONLY can be changed; with it on, the
  // socket would get no IPv4 traffic.
  if (at.family() == AF_INET6) {
    int off = 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd.get(), at.get(), at.len) != 0) return wrap(what, sysError("bind"));
  return fd;
}

Result<Fd> listenUDP(int port, const UdpBinder& bind) {
  auto attempt = [&](UdpBind b) { return bind ? bind(b) : bindUDP(b); };
  // The errors of the first two attempts are dropped; a caller sees only that of the third.
  if (auto fd = attempt({port, true})) return fd;
  if (auto fd = attempt({0, true})) return fd;
  // Never the configured port on this last try: a v4-only socket there would hide the
  // dual-stack one another process holds.
  return attempt({0, false});
}

udpNet::udpNet(Private, const std::shared_ptr<Engine>& engine, UdpTestOptions t)
    : e(engine),
      selfID(engine->ID()),
      clock(engine->clock()),
      test(std::move(t)),
      ctx(Context::root(engine->clock())),
      punch(std::make_unique<UdpPunch>(*this, mu, engine->clock())) {}

udpNet::~udpNet() {
  if (tr) tr->close();
}

Result<std::shared_ptr<udpNet>> udpNet::start(const std::shared_ptr<Engine>& engine,
                                              UdpTestOptions test, MakeUdpMapper makeMapper) {
  // Shared from the first moment: the tasks capture this pointer, and weak_from_this below needs a
  // shared owner.
  auto self = std::make_shared<udpNet>(Private(), engine, std::move(test));
  const UdpTestOptions& t = self->test;
  // An explicit 0 in the test options counts as set and asks for an ephemeral port; only an unset
  // option falls back to UDPPort.
  int want = t.port.value_or(engine->options().UDPPort);
  UdpBinder binder = t.bind;
  if (!binder && !t.bindHost.empty()) {
    binder = [host = t.bindHost](const UdpBind& b) { return bindUDP(b, host); };
  }
  auto fd = listenUDP(want, binder);
  if (!fd) return fd.error();

  TLSConfig server{engine->options().Identity, "", engine->trustFunc()};
  auto tr = QuicAdapter::start(std::move(*fd), engine->clock(), std::move(server), t.quic);
  if (!tr) return tr.error();
  self->tr = std::move(*tr);
  self->boundPort = self->tr->localAddr().port();
  self->resolver = t.resolver ? t.resolver : std::shared_ptr<Resolver>(systemResolver());
  if (makeMapper) self->pm = makeMapper(self);

  self->engineStop = engine->stopSignal();
  // The weak pointer keeps the subscription, which the transport itself owns, from holding the
  // transport alive in a cycle.
  self->engineSub = Signal::Subscription(*self->engineStop, [w = self->weak_from_this()] {
    if (auto u = w.lock()) u->fireStop();
  });
  // The chain stops at the first spawn that fails, and close then ends the tasks already started.
  // Each lambda keeps the transport alive until its function returns.
  if (!self->tasks->spawn("QUIC acceptor", [self] { self->acceptLoop(); }) ||
      !self->tasks->spawn("UDP reader", [self] { self->readLoop(); }) ||
      (self->pm && !self->tasks->spawn("port mapper", [self] { self->pm->run(self->ctx); })) ||
      !self->tasks->spawn("NAT64 look-up", [self] { self->findNAT64(); })) {
    self->close();
    return fail(Code::Internal, "quic: no thread for the acceptor");
  }
  return self;
}

// Only cancels and never waits, so the stop signal can call it; the full teardown is left to
// close.
void udpNet::fireStop() { ctx->cancel(); }

void udpNet::close() {
  // The first caller does the teardown. A repeated or concurrent call returns at once, without
  // waiting for the first to finish.
  if (closing.exchange(true)) return;
  engineSub.reset();
  fireStop();
  // The cancelled context ends every wait of a session; finishing them also drops them from
  // the table, so no late probe or signal reaches one.
  punch->finishAll();
  if (tr) tr->close();
  if (!tasks->waitIdle(kCloseLimit)) {
    logf("UDP transport: {} tasks still running at close", tasks->count());
  }
  // Last: the router forwards are removed once nothing can make new ones through this socket.
  if (pm) pm->close();
}

void udpNet::acceptLoop() {
  acceptLinks(*tr, *ctx, [this](std::shared_ptr<quicLink> link) {
    // Locked afresh for each connection, so an idle acceptor does not keep the engine alive.
    auto eng = e.lock();
    if (!eng) {
      (void)link->close();
      return false;
    }
    eng->addLink(std::move(link));
    return true;
  });
}

void udpNet::readLoop() {
  for (;;) {
    // Any failed receive ends the task, with no retry. Packets are handled one at a time here, so
    // a slow handlePacket delays the next one.
    auto d = tr->rawRecv(*ctx);
    if (!d) return;
    handlePacket(d->data, d->from);
  }
}

void udpNet::writeTo(std::span<const uint8_t> datagram, const SockAddr& to) {
  SockAddr dest = tr->localAddr().family() == AF_INET6 ? mappedAddr(to) : to;
  (void)tr->sendRaw(datagram, dest);
}

std::string udpNet::String() const { return fmt::format("udp :{}", boundPort); }

Result<> udpNet::dialQUIC(const std::string& address, const std::string& deviceID,
                          const std::shared_ptr<Context>& stop) {
  auto addr = parseSockAddr(address);
  if (!addr) return addr.error();
  return dialQUICTo(*addr, deviceID, stop);
}

Result<> udpNet::dialQUICTo(const SockAddr& addr, const std::string& deviceID,
                            const std::shared_ptr<Context>& stop) {
  auto eng = e.lock();
  if (!eng) return errClosed;
  if (ctx->done()) return errClosed;
  // As a child of ctx, this ends on whichever comes first: the 8 seconds, close or engine stop, or
  // the caller's stop through the hook below.
  auto dialCtx = Context::withTimeout(ctx, kQuicDialLimit);
  Subscription stopSub;
  if (stop) stopSub = stop->onDone([dialCtx] { dialCtx->cancel(); });
  SockAddr to = tr->localAddr().family() == AF_INET6 ? mappedAddr(addr) : normAddr(addr);
  TLSConfig tls{eng->options().Identity, deviceID, eng->trustFunc()};
  // The dial can block for seconds, so the strong reference is dropped for that time and taken
  // again afterwards.
  eng.reset();
  auto c = tr->dial(to, std::move(tls), *dialCtx);
  stopSub.stop();
  if (!c) {
    // A dial cut short by the transport's end reports errClosed; a timeout or the caller's stop
    // keeps the adapter's own error.
    if (ctx->done()) return errClosed;
    return c.error();
  }
  eng = e.lock();
  // The engine went away during the dial, so nothing can own the new connection and it is closed
  // here.
  if (!eng) {
    (void)(*c)->close(0);
    return errClosed;
  }
  // The path records the unmapped address, so an IPv4 peer looks the same whether the socket is
  // dual-stack or not.
  Path path = pathFor("quic", normAddr(addr).str());
  eng->addLink(std::make_shared<quicLink>(std::move(*c), deviceID, selfID, std::move(path)));
  return {};
}

bool udpNet::offeredWithin(const std::string& deviceID, Duration window) {
  return punch->offeredWithin(deviceID, window);
}

Result<> udpNet::connect(const std::string& deviceID, Duration limit,
                         const std::shared_ptr<Context>& stop) {
  return punch->connect(deviceID, limit, stop);
}

void udpNet::onSignal(const std::string& from, std::string_view data) {
  (void)punch->onSignal(from, data);
}

Result<std::shared_ptr<Transport>> startUDP(const std::shared_ptr<Engine>& engine) {
  auto u = udpNet::start(engine);
  if (!u) return u.error();
  return std::shared_ptr<Transport>(std::move(*u));
}

// The options and mapper factory are captured by value, so the returned function can outlive the
// caller's copies and start a transport each time it runs.
EngineSeams::StartTransport startUDPForTest(UdpTestOptions test, MakeUdpMapper makeMapper) {
  return [test,
          makeMapper](const std::shared_ptr<Engine>& engine) -> Result<std::shared_ptr<Transport>> {
    auto u = udpNet::start(engine, test, makeMapper);
    if (!u) return u.error();
    return std::shared_ptr<Transport>(std::move(*u));
  };
}

}  // namespace qmr
