/*
 * Ties the punch sessions and their table to the transport, the engine and the hub. An attempt
 * from this side starts in connect, which makes a session, files it and runs it on the caller's
 * thread; a device's offer enters through onSignal, and its session is made by newResponder and
 * run as a task by startResponder. Running sessions come back here to send, prime and dial. The
 * transport's context ends both kinds, so code that files or starts a session checks it and
 * finishes the session itself when no task will.
 */
#include "core/net/udp_punch.h"

#include "core/account/secure_random.h"
#include "core/net/birthday_claim.h"
#include "core/net/service.h"
#include "core/net/sig_send.h"
#include "core/net/tcp_links.h"
#include "core/net/udp_net.h"
#include "core/sync/link_registry.h"

namespace qmr {

// The table receives this object before primes, gate and dialSlots are built, so its constructor
// must not call back through the reference.
UdpPunch::UdpPunch(udpNet& u, Mutex& mu, Clock& clock)
    : u(u),
      clock(clock),
      table(mu, clock, *this),
      primes(clock),
      dialSlots(clock, kMaxPunchTCPDials) {}

SigOutcome UdpPunch::onSignal(const std::string& from, std::string_view data) {
  return table.onSignal(from, data);
}

void UdpPunch::onDatagram(std::span<const uint8_t> datagram, const SockAddr& from) {
  auto p = parseProbe(datagram);
  if (!p) return;
  if (auto s = table.forProbe(*p)) s->onProbe(*p, normAddr(from));
}

bool UdpPunch::offeredWithin(const std::string& deviceID, Duration window) {
  return table.offeredWithin(deviceID, window);
}

Result<> UdpPunch::connect(const std::string& deviceID, Duration limit,
                           const std::shared_ptr<Context>& stop) {
  if (u.ctx->done()) return errClosed;
  // Three things end this context: the limit, the transport's own context and, through the
  // subscription below, the caller's stop.
  auto ctx = Context::withTimeout(u.ctx, limit);
  Subscription stopSub;
  if (stop) stopSub = stop->onDone([ctx] { ctx->cancel(); });

  std::vector<uint8_t> key(24);
  if (auto r = secureRandom(key); !r) return r;
  std::shared_ptr<punchSess> s;
  // A refused session ID costs one draw, and the key stays the same; after kSIDDraws refusals s is
  // still null and the attempt fails.
  for (int i = 0; i < kSIDDraws && !s; i++) {
    auto [sid, sidStr] = randSID();
    auto candidate = punchSess::make(*this, clock, deviceID, sid, key, true);
    if (table.file(candidate)) s = std::move(candidate);
  }
  if (!s) return fail(Code::Internal, "no free session ID");
  // Filed after close() emptied the table: finish it here, or nothing would.
  if (u.ctx->done()) {
    s->finish();
    return errClosed;
  }
  auto r = s->connect(ctx);
  // Closing the transport also cancels ctx, so the session may report a plain cancellation;
  // callers get errClosed instead. A success is returned even if the transport is closing.
  if (!r && u.ctx->done()) return errClosed;
  return r;
}

void UdpPunch::finishAll() { table.finishAll(); }

const std::string& UdpPunch::selfID() { return u.selfID; }

std::string UdpPunch::deviceName(const std::string& id) {
  auto eng = u.e.lock();
  return eng ? eng->deviceName(id) : "another device";
}

Result<> UdpPunch::sendSignal(const std::string& to, const sigMsg& m) {
  std::shared_ptr<Hub> hub;
  std::string name = "another device";
  if (auto eng = u.e.lock()) {
    // The hub stays null when the engine is gone or has no connection to the service; an attempt
    // then ends with errNotConnected.
    hub = eng->getHub();
    name = eng->deviceName(to);
  }
  return qmr::sendSignal(hub, to, name, m);
}

std::pair<std::vector<Cand>, natInfo> UdpPunch::gather(const std::shared_ptr<Context>& ctx) {
  return u.gather(ctx);
}

std::optional<SockAddr> UdpPunch::synth64(const SockAddr& v4) { return u.synth64(v4); }

void UdpPunch::writeTo(const SockAddr& to, std::span<const uint8_t> datagram) {
  u.writeTo(datagram, to);
}

Result<> UdpPunch::prime(const std::vector<SockAddr>& targets, std::span<const uint8_t> probe) {
  if (u.ctx->done()) return errClosed;
  // The probes go out through the transport's writer; burst uses the descriptor only to change the
  // TTL.
  auto write = [this](const SockAddr& to, std::span<const uint8_t> d) { u.writeTo(d, to); };
  return primes.burst(u.tr->socketFd(), write, targets, probe);
}

Result<> UdpPunch::dialQUIC(const SockAddr& to, const std::string& peer) {
  return u.dialQUICTo(to, peer, nullptr);
}

Result<> UdpPunch::dialTCP(const std::string& address, const std::string& peer, Duration limit,
                           const std::shared_ptr<Context>& stop) {
  // The session's context ends with the transport's too.
  if (u.test.punchTCPDial) return u.test.punchTCPDial(address, peer, stop);
  auto eng = u.e.lock();
  if (!eng) return errClosed;
  return qmr::dialTCP(eng, address, peer, limit, stop);
}

bool UdpPunch::linked(const std::string& peer) {
  auto eng = u.e.lock();
  if (!eng) return false;
  auto l = eng->link(peer);
  // A link over any other kind of path counts as not linked.
  return l && (l->path().Kind == "lan" || l->path().Kind == "direct");
}

void UdpPunch::spawn(std::function<void()> task) {
  // The task holds the transport, so close() (which waits for the set) outlives it.
  auto keep = u.weak_from_this().lock();
  // With the transport's last reference gone, the task is dropped and the caller is not told.
  if (!keep) return;
  // The task's captures go before the transport's last reference can.
  (void)u.tasks->spawn("punch", [keep, task = std::move(task)]() mutable {
    task();
    task = nullptr;
  });
}

Result<> UdpPunch::startBirthday(const std::shared_ptr<punchSess>& s, const SockAddr& target) {
  auto eng = u.e.lock();
  if (!eng || u.ctx->done()) return errClosed;
  // A claimed socket listens as the shared one does: the same TLS settings and QUIC settings,
  // its links handed to the engine; the transport's end closes it, and close waits for it.
  BirthdayEnv env{clock,
                  TLSConfig{eng->options().Identity, "", eng->trustFunc()},
                  u.test.quic,
                  u.ctx,
                  u.tasks,
                  [w = u.e](std::shared_ptr<Link> l) {
                    // The weak reference keeps birthday sockets from holding the engine alive; a
                    // link that arrives after the engine has gone is closed, as nobody would take
                    // it.
                    if (auto e = w.lock()) {
                      e->addLink(std::move(l));
                    } else {
                      (void)l->close();
                    }
                  }};
  return startBirthdaySide(s, target, gate, env);
}

void UdpPunch::dropSess(punchSess& s) { table.drop(s); }

std::shared_ptr<PunchEntry> UdpPunch::newResponder(const std::string& peer, const SessionID& sid,
                                                   const std::string&, std::vector<uint8_t> key) {
  return punchSess::make(*this, clock, peer, sid, std::move(key), false);
}

void UdpPunch::startResponder(std::shared_ptr<PunchEntry> s, sigMsg offer) {
  // The cast relies on the entry having come from newResponder, which makes only punchSess
  // objects.
  auto sess = std::static_pointer_cast<punchSess>(std::move(s));
  auto keep = u.weak_from_this().lock();
  if (!keep || u.ctx->done()) {
    sess->finish();
    return;
  }
  auto ctx = Context::withTimeout(u.ctx, kRespondLimit);
  bool started =
      u.tasks->spawn("punch responder", [keep, sess, offer = std::move(offer), ctx]() mutable {
        sess->respond(std::move(offer), ctx);
        // The session was made with a reference to this object, so it is released while keep still
        // holds the transport.
        sess.reset();
      });
  // The task copied sess rather than moving it, so it is still valid here when the task set
  // refuses the task.
  if (!started) sess->finish();
}

}  // namespace qmr
