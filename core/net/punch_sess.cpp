/*
 * Runs one hole-punching attempt from the first signal to a link or an error. connect() and
 * respond() exchange descriptions with the peer and then share run(), which primes the NAT, starts
 * the ping and TCP tasks, watches for a link and, failing that, tries the birthday method. Probes
 * arrive on another thread through onProbe() and may start a QUIC dial. The attempt's waits hang
 * on one scoped context that finish() cancels, so ending the session from any thread also ends its
 * tasks. What the peer sent and the dial state sit under mu; the ended state sits under doneMu.
 */
#include "core/net/punch_sess.h"

#include <sys/socket.h>

#include <algorithm>

#include "core/account/encoding.h"
#include "core/base/log.h"
#include "core/net/birthday_rules.h"
#include "core/net/resolver.h"
#include "core/net/udp_ttl.h"

namespace qmr {

const Error errNoPath = sentinel(Code::Unavailable, "no direct path");
const Error errNoAnswer = sentinel(Code::Unavailable, "no answer");

std::shared_ptr<punchSess> punchSess::make(PunchIO& io, Clock& clock, std::string peer,
                                           SessionID sid, std::vector<uint8_t> key,
                                           bool initiator) {
  // Shared ownership is required: run() and onProbe() call shared_from_this(), which throws when
  // no shared_ptr owns the object.
  return std::make_shared<punchSess>(Private(), io, clock, std::move(peer), sid, std::move(key),
                                     initiator);
}

punchSess::punchSess(Private, PunchIO& io, Clock& clock, std::string peer, SessionID sid,
                     std::vector<uint8_t> key, bool initiator)
    : io(io),
      clock(clock),
      peer(std::move(peer)),
      sid(sid),
      sidStr(qmr::sidText(sid)),
      key(std::move(key)),
      isInitiator(initiator),
      inbox(clock),
      dialSlots(clock, kMaxSessionTCPDials) {}

bool punchSess::deliver(const sigMsg& m) { return inbox.deliver(m); }

bool punchSess::ended() {
  Lock l(doneMu);
  return done;
}

void punchSess::finish() {
  std::shared_ptr<Context> attempt;
  {
    Lock l(doneMu);
    // The first caller does the work; a later or concurrent one returns at once, possibly before
    // the steps below are through.
    if (done) return;
    done = true;
    attempt = std::move(scope);
    doneCv.notifyAll();
  }
  // Context locks may not be taken under doneMu.
  if (attempt) attempt->cancel();
  inbox.close();
  io.dropSess(*this);
  std::shared_ptr<BirthdayRunner> r;
  {
    Lock l(mu);
    // done was set before extra is taken. setExtra() tests it under mu, so a runner handed over at
    // the same moment is stopped either here or there.
    r = std::move(extra);
  }
  if (r) r->stop();
}

punchSess::Woken punchSess::pause(const std::shared_ptr<Context>& ctx, Time deadline) {
  // Context::done takes the context's own leaf lock, which may not be taken under doneMu:
  // the callback records it instead.
  bool cancelled = false;
  // Subscribed before doneMu is taken, because the callback locks it. The lock below is declared
  // later and so is released before the subscription goes.
  auto sub = ctx->onDone([&] {
    Lock l(doneMu);
    cancelled = true;
    doneCv.notifyAll();
  });
  Lock l(doneMu);
  for (;;) {
    if (done) return Woken::Finished;
    if (cancelled) return Woken::Cancelled;
    if (!clock.waitUntil(doneCv, l, deadline)) {
      // The flags are read again after a timeout, so an end that coincides with the deadline is
      // not reported as Deadline.
      if (done) return Woken::Finished;
      return cancelled ? Woken::Cancelled : Woken::Deadline;
    }
  }
}

std::shared_ptr<Context> punchSess::scoped(const std::shared_ptr<Context>& ctx) {
  // The child is made, and if need be cancelled, outside doneMu. If finish() came first it found
  // no scope to cancel, so that falls to this method.
  auto c = Context::withCancel(ctx);
  bool finished;
  {
    Lock l(doneMu);
    finished = done;
    if (!done) scope = c;
  }
  if (finished) c->cancel();
  return c;
}

Error punchSess::ctxError(const std::shared_ptr<Context>& ctx) const {
  if (auto e = ctx->err()) return *e;
  return errCanceled;  // the session was finished from outside
}

std::vector<uint8_t> punchSess::probe(uint8_t kind) const {
  return makeProbe(kind, sid, io.selfID(), key);
}

std::vector<SockAddr> punchSess::targets() {
  Lock l(mu);
  return udpTargets(remote, [this](const SockAddr& a) { return io.synth64(a); });
}

Result<> punchSess::connect(const std::shared_ptr<Context>& outer) {
  // Finishes the session on every way out. The returned value is built before this destructor
  // runs, so ctxError() still sees the context as it was, not as cancelled by the guard.
  struct Finish {
    punchSess& s;
    ~Finish() { s.finish(); }
  } atEnd{*this};
  auto ctx = scoped(outer);
  auto [cands, nat] = io.gather(ctx);
  {
    Lock l(mu);
    // Copied before the offer below moves nat away; birthdayRole() needs it later.
    mine = nat;
  }
  // The offer carries the session key, 24 bytes as 32 base64 characters. The answer leaves that
  // field empty because the responder took the key from the offer.
  sigMsg offer{"offer", sidStr, base64UrlNoPad(key), std::move(cands), std::move(nat)};
  if (auto r = io.sendSignal(peer, offer); !r) return r;
  sigMsg answer;
  switch (inbox.waitAnswer(ctx, clock.now() + kAnswerWait, answer)) {
    case PunchInbox::Wait::Got:
      break;
    case PunchInbox::Wait::TimedOut:
      return errNoAnswer;
    case PunchInbox::Wait::Ended:
      return ctxError(ctx);
  }
  {
    Lock l(mu);
    remote = std::move(answer.C);
    rnat = std::move(answer.NAT);
  }
  return run(ctx);
}

void punchSess::respond(sigMsg offer, const std::shared_ptr<Context>& outer) {
  struct Finish {
    punchSess& s;
    ~Finish() { s.finish(); }
  } atEnd{*this};
  auto ctx = scoped(outer);
  {
    Lock l(mu);
    remote = std::move(offer.C);
    rnat = std::move(offer.NAT);
  }
  auto [cands, nat] = io.gather(ctx);
  {
    Lock l(mu);
    mine = nat;
  }
  // Replaced by a newer offer meanwhile: its initiator waits for another answer.
  if (ctx->done()) return;
  if (!io.sendSignal(peer, {"answer", sidStr, "", std::move(cands), std::move(nat)})) return;
  (void)run(ctx);
}

Result<> punchSess::run(const std::shared_ptr<Context>& ctx) {
  // A burst of an ended session would only hold up the live ones' bursts.
  if (ctx->done()) return ctxError(ctx);
  prime();
  if (isInitiator) {
    (void)io.sendSignal(peer, {"go", sidStr, "", {}, {}});
    // The pause gives "go" time to reach the peer. A result other than Deadline means the attempt
    // has ended.
    if (pause(ctx, clock.now() + kAfterGo) != Woken::Deadline) return ctxError(ctx);
  } else if (inbox.waitGo(ctx, clock.now() + kGoWait) == PunchInbox::Wait::Ended) {
    return ctxError(ctx);
  }
  // The tasks hold the session, so it outlives run() until they notice the cancelled context.
  auto self = shared_from_this();
  io.spawn([self, ctx] { self->tcpDials(ctx); });
  io.spawn([self, ctx] { self->pinger(ctx, kFirstPhase); });
  if (waitLinked(ctx, kFirstPhase)) return {};
  // Ended from outside (a newer offer replaced it): no birthday phase for a dead session.
  if (ctx->done() || ended()) return ctxError(ctx);

  BirthdayRole role = birthdayRole();
  if (role == BirthdayRole::None) return errNoPath;
  {
    Lock l(mu);
    // Set before the birthday phase starts, because it changes who dials in onProbe(): the easy
    // side does, and an initiator on the hard side no longer does.
    bdayRole = role;
  }
  logf("punch {}: trying the birthday method as the {} side", io.deviceName(peer), toText(role));
  if (auto r = birthday(ctx, role); !r) return r;
  if (waitLinked(ctx, kLastWait)) return {};
  return errNoPath;
}

Result<> punchSess::birthday(const std::shared_ptr<Context>& ctx, BirthdayRole role) {
  if (role == BirthdayRole::Hard) {
    std::optional<SockAddr> target;
    {
      Lock l(mu);
      target = birthdayTarget(*rnat);
    }
    // Without a usable first port of the peer there is nothing to aim at.
    if (!target) return errNoPath;
    // The sockets must be open before "bday" goes out, since the peer starts its spray on that
    // signal.
    if (auto r = io.startBirthday(shared_from_this(), *target); !r) return r;
    (void)io.sendSignal(peer, {"bday", sidStr, "", {}, {}});
    return {};
  }
  switch (inbox.waitBday(ctx, clock.now() + kBdayWait)) {
    case PunchInbox::Wait::Got:
      break;
    case PunchInbox::Wait::TimedOut:
      return errNoPath;
    case PunchInbox::Wait::Ended:
      return ctxError(ctx);
  }
  auto self = shared_from_this();
  io.spawn([self, ctx] { self->birthdayProbe(ctx); });
  return {};
}

void punchSess::prime() {
  auto ping = probe(kProbePing);
  (void)io.prime(targets(), ping);
}

void punchSess::pinger(const std::shared_ptr<Context>& ctx, Duration d) {
  auto ping = probe(kProbePing);
  auto list = targets();
  Time end = clock.now() + d;
  while (clock.now() < end && !linked()) {
    for (const auto& t : list) io.writeTo(t, ping);
    // The wait is cut at the end of the phase. With 9 s and 200 ms that makes at most 45 rounds.
    if (pause(ctx, std::min(end, clock.now() + kPingEvery)) != Woken::Deadline) return;
  }
}

void punchSess::tcpDials(const std::shared_ptr<Context>& ctx) {
  std::vector<std::string> list;
  {
    Lock l(mu);
    list = tcpTargets(remote);
  }
  auto self = shared_from_this();
  for (auto& address : list) {
    if (ctx->done() || linked()) return;
    // The session's own place comes first, so a session at its limit does not sit on a shared
    // place while it waits. With 64 candidates, the ninth dial waits for one of the first eight to
    // end.
    auto mine = dialSlots.take(*ctx);
    if (!mine) return;
    auto shared = io.tcpDialSlots().take(*ctx);
    if (!shared) return;
    // Both places go back when the task ends (or is dropped unstarted).
    auto held = std::make_shared<std::pair<WaitSlots::Slot, WaitSlots::Slot>>(std::move(*mine),
                                                                              std::move(*shared));
    io.spawn([self, ctx, address, held] {
      // Checked again, because the session may have ended or linked before the task got to run.
      if (!ctx->done() && !self->linked()) {
        (void)self->io.dialTCP(address, self->peer, kTCPDialLimit, ctx);
      }
    });
  }
}

void punchSess::birthdayProbe(const std::shared_ptr<Context>& ctx) {
  std::optional<IP> target;
  {
    Lock l(mu);
    if (rnat) target = sprayTarget(*rnat);
  }
  if (!target) return;
  auto ping = probe(kProbePing);
  SprayPorts ports;
  Time tick = clock.now();
  for (size_t i = 0; i < kSprayPings && !linked(); i++) {
    auto port = ports.next();
    if (!port) return;
    io.writeTo(sockAddrOf(*target, *port), ping);
    // The next tick is counted from the last one, not from the current time, so the time spent
    // sending does not stretch the spray.
    tick += kSprayEvery;
    if (pause(ctx, tick) != Woken::Deadline) return;
  }
}

void punchSess::onProbe(const ParsedProbe& p, const SockAddr& from) {
  if (p.kind == kProbePing) io.writeTo(from, probe(kProbePong));
  {
    Lock l(mu);
    bool dialer = (isInitiator && bdayRole == BirthdayRole::None) || bdayRole == BirthdayRole::Easy;
    // One dial runs at a time. A probe that arrives meanwhile starts none, but the peer's repeated
    // pings bring another chance if this dial fails.
    if (!dialer || dialing) return;
    dialing = true;
  }
  auto self = shared_from_this();
  io.spawn([self, from] {
    if (!self->linked()) {
      if (auto r = self->io.dialQUIC(from, self->peer); !r) {
        logf("punch {}: QUIC to {}: {}", self->io.deviceName(self->peer), from.str(),
             r.error().text());
      }
    }
    // Cleared on success and failure alike, so a later probe, perhaps from another address, can
    // start a new dial. The linked() test above stops needless ones.
    Lock l(self->mu);
    self->dialing = false;
  });
}

bool punchSess::linked() { return io.linked(peer); }

bool punchSess::waitLinked(const std::shared_ptr<Context>& ctx, Duration d) {
  Time end = clock.now() + d;
  while (clock.now() < end) {
    if (linked()) return true;
    // Links are registered with the engine, which does not wake this wait, so the state is polled
    // every 100 ms. The pause still returns early when the session or its context ends.
    switch (pause(ctx, std::min(end, clock.now() + kLinkedPoll))) {
      case Woken::Deadline:
        break;
      case Woken::Cancelled:
        return false;
      case Woken::Finished:
        return linked();
    }
  }
  return linked();
}

BirthdayRole punchSess::birthdayRole() {
  Lock l(mu);
  return qmr::birthdayRole(mine, rnat);
}

void punchSess::setExtra(std::shared_ptr<BirthdayRunner> r) {
  {
    Lock l(mu);
    // Finished meanwhile: nothing may outlive the session but a claimed socket.
    if (!ended()) {
      // After the swap r holds the earlier runner, if there was one; if the session has ended it
      // still holds the new one. Either way it is stopped below, outside mu.
      std::swap(extra, r);
    }
  }
  if (r) r->stop();
}

std::shared_ptr<Fd> punchSess::onBirthdayProbe(const ParsedProbe& p, const SockAddr& from,
                                               const std::shared_ptr<Fd>& sock) {
  // The pong leaves before the claim and from the socket that was reached, so the peer gets its
  // reply even when another socket has already won.
  if (p.kind == kProbePing) {
    (void)setTTL(sock->get(), kNormalTTL);  // the pong must reach the peer, not die in transit
    auto pong = probe(kProbePong);
    (void)sendto(sock->get(), pong.data(), pong.size(), MSG_DONTWAIT, from.get(), from.len);
  }
  auto mine = claim(sock);
  if (!mine) return nullptr;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(mine->get(), reinterpret_cast<sockaddr*>(&local), &len);
  logf("punch {}: birthday socket {} got through from {}", io.deviceName(peer),
       sockAddrFrom(reinterpret_cast<sockaddr*>(&local), len).str(), from.str());
  return mine;
}

std::shared_ptr<Fd> punchSess::claim(const std::shared_ptr<Fd>& sock) {
  std::shared_ptr<BirthdayRunner> r;
  {
    Lock l(mu);
    // The copy keeps the runner alive while claim() runs outside mu, even if finish() drops it
    // meanwhile.
    r = extra;
  }
  return r ? r->claim(sock) : nullptr;
}

}  // namespace qmr
