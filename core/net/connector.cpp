/*
 * Keeps trying to get the engine's other devices onto a good link. run is the loop: it looks for
 * network changes and calls pass, which picks the devices that are due and spawns an attempt task
 * for each. attempt goes through the steps of tryConnect and writes the outcome back for the next
 * pass. Loop and tasks share `st`, `running` and `deferred` under `mu`, and `pokeCh` wakes the
 * loop early. The engine is held weakly and locked only where it is needed, so a long wait does
 * not keep it alive.
 */
#include "core/net/connector.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "core/base/log.h"
#include "core/base/sock_addr.h"
#include "core/base/utf8.h"
#include "core/net/relay.h"
#include "core/net/tcp_links.h"
#include "core/net/udp_paths.h"
#include "core/sync/engine.h"
#include "core/sync/link_registry.h"

namespace qmr {
namespace {

// Null when the engine has no UDP side or one of another type, so callers check the result.
std::shared_ptr<UdpPaths> udpPathsOf(Engine& e) {
  return std::dynamic_pointer_cast<UdpPaths>(e.udp());
}

bool loopbackOrLinkLocal(const IP& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) return b[0] == 127 || (b[0] == 169 && b[1] == 254);
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoop || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::string ipText(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace

// Zero or less starts at kBackoffFirst, and then each call doubles the wait until it reaches
// kBackoffMax. A value already at or above the maximum comes back unchanged.
Duration nextBackoff(Duration current) {
  if (current <= Duration::zero()) return kBackoffFirst;
  if (current >= kBackoffMax) return current;
  return std::min<Duration>(current * 2, kBackoffMax);
}

std::string networkFingerprintFrom(const std::vector<IfAddr>& list) {
  std::vector<std::string> addrs;
  for (const auto& a : list) {
    if (!a.addr) continue;
    IP ip = a.addr->unmapped();
    if (loopbackOrLinkLocal(ip)) continue;
    if (auto t = ipText(ip); !t.empty()) addrs.push_back(std::move(t));
  }
  std::sort(addrs.begin(), addrs.end());
  std::string out;
  for (const auto& t : addrs) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

std::string networkFingerprint() { return networkFingerprintFrom(systemInterfaces()); }

connector::connector(Private, const std::shared_ptr<Engine>& engine, ConnectorTestOptions t)
    : eng(engine),
      selfID(engine->ID()),
      clock(engine->clock()),
      test(std::move(t)),
      stop(engine->stopSignal()),
      stopCtx(Context::root(engine->clock())),
      pokeCh(std::make_shared<Notify>(engine->clock())) {}

connector::~connector() = default;

std::shared_ptr<connector> connector::create(const std::shared_ptr<Engine>& engine,
                                             ConnectorTestOptions test) {
  auto c = std::make_shared<connector>(Private{}, engine, std::move(test));
  // The subscriber holds only what it touches, never the connector: it may fire while the
  // connector is being dropped.
  c->stopSub = Signal::Subscription(*c->stop, [ctx = c->stopCtx, wake = c->pokeCh] {
    ctx->cancel();
    wake->notify();
  });
  return c;
}

std::shared_ptr<ConnectorSeam> makeConnector(const std::shared_ptr<Engine>& engine) {
  return connector::create(engine);
}

std::function<std::shared_ptr<ConnectorSeam>(const std::shared_ptr<Engine>&)> makeConnectorForTest(
    ConnectorTestOptions test) {
  return [test](const std::shared_ptr<Engine>& engine) -> std::shared_ptr<ConnectorSeam> {
    return connector::create(engine, test);
  };
}

// Creates a fresh entry for an unknown device. The caller must hold `mu` for as long as it uses
// the reference.
connState& connector::state(const std::string& deviceID) { return st[deviceID]; }

void connector::run() {
  // Both times are taken before the fingerprint, which may take a while to list.
  Time lastCheck = clock.now();
  Time nextTick = lastCheck + kConnectorTick;
  netFP = test.fingerprint ? test.fingerprint() : networkFingerprint();
  for (;;) {
    if (stop->fired()) return;
    // Checked on each turn of the loop, so a poke can bring the check about too, but not until
    // more than kNetCheckEvery has passed since the last one.
    if (clock.now() - lastCheck > kNetCheckEvery) {
      lastCheck = clock.now();
      checkNetwork();
    }
    pass();

    bool poked = false;
    // A false return from the wait is not taken to mean that the tick is due; the clock is read
    // again, and the loop waits on if it came early.
    while (!stop->fired()) {
      if (pokeCh->waitUntil(nextTick)) {
        poked = true;
        break;
      }
      if (clock.now() >= nextTick) break;
    }
    if (stop->fired()) return;
    // Ticks advance from the previous tick, so a poke does not shift them. With a tick of 10 and
    // nextTick at 30, waking at 32 sets 40; waking at 47 sets 57, so missed ticks are skipped and
    // not run in a burst.
    if (Time now = clock.now(); now >= nextTick) {
      nextTick += kConnectorTick;
      if (nextTick <= now) nextTick = now + kConnectorTick;
    }
    // The pause keeps a burst of pokes from causing a pass each. A true result means stop fired.
    if (poked && stop->waitUntil(clock.now() + kPokePause)) return;
  }
}

// Runs on the loop's own thread, as run does, and `netFP` is touched nowhere else, so it needs no
// lock.
void connector::checkNetwork() {
  std::string fp = test.fingerprint ? test.fingerprint() : networkFingerprint();
  if (fp == netFP) return;
  netFP = std::move(fp);
  logf("network changed; trying every device again");
  resetAll();
  if (auto e = eng.lock()) {
    if (auto u = udpPathsOf(*e)) u->forgetNAT();
  }
}

void connector::poke() { pokeCh->notify(); }

void connector::resetAll() {
  {
    Lock l(mu);
    // `busy` stays as it is, because a running attempt still owns its slot. Clearing `lastDirect`
    // lets a device with a lesser link be tried again without waiting out kRelayedRetry; resetPeer
    // leaves that time alone.
    for (auto& [id, s] : st) {
      s.nextTry = Time{};
      s.backoff = Duration::zero();
      s.lastDirect = Time{};
    }
  }
  poke();
}

void connector::resetPeer(const std::string& deviceID) {
  {
    Lock l(mu);
    if (auto it = st.find(deviceID); it != st.end()) {
      it->second.nextTry = Time{};
      it->second.backoff = Duration::zero();
    }
  }
  poke();
}

// An unknown device gives a default Wait and, unlike state(), no new entry.
ConnectorSeam::Wait connector::waitOf(const std::string& deviceID) {
  Lock l(mu);
  auto it = st.find(deviceID);
  if (it == st.end()) return {};
  return Wait{it->second.waiting, it->second.lastErr};
}

void connector::setErr(const std::string& deviceID, const std::string& text) {
  Lock l(mu);
  state(deviceID).lastErr = text;
}

bool connector::stopping() const { return stop->fired() || stopCtx->done(); }

bool connector::goodLink(Engine& e, const std::string& deviceID) {
  auto li = e.link(deviceID);
  return li && rank(li->path()) == 3;
}

void connector::pass() {
  auto e = eng.lock();
  if (!e || e->isStopped()) return;
  if (e->withConfig([](Config& c) { return c.removed; })) return;
  auto lanT = e->lan();
  for (const Device& d : e->Devices()) {
    if (d.ID == selfID) continue;
    auto li = e->link(d.ID);
    bool good = li && rank(li->path()) == 3;
    // Asked before connector.mu is taken, though the order would allow it under the lock.
    bool reachable = !good && (d.Online || (lanT && !lanT->lanAddr(d.ID).empty()));
    Time now = clock.now();
    {
      Lock l(mu);
      connState& s = state(d.ID);
      if (good) {
        s.backoff = Duration::zero();
        s.waiting = false;
        s.lastErr.clear();
        continue;
      }
      // One attempt per device at a time, not before its backoff has run out, and only if it is
      // online or has a LAN address.
      if (s.busy || now < s.nextTry || !reachable) continue;
      // A device that has a link, though not a good one, is tried for a better one at most every
      // kRelayedRetry, counted from the end of the last such attempt.
      if (li && s.lastDirect != Time{} && now - s.lastDirect < kRelayedRetry) continue;
      // All slots are taken. `deferred` makes the next attempt to finish poke the loop, so this
      // device need not wait for the tick.
      if (running >= test.maxAttempts) {
        deferred = true;
        continue;
      }
      // Claimed under the same lock as the checks and before the spawn, so the attempt cannot
      // finish ahead of its own bookkeeping. A refused spawn undoes both below.
      s.busy = true;
      running++;
    }
    bool linked = li != nullptr;
    if (!e->tasks()->spawn("connector attempt",
                           [self = shared_from_this(), d, linked] { self->attempt(d, linked); })) {
      Lock l(mu);
      state(d.ID).busy = false;
      running--;
    }
  }
}

void connector::attempt(const Device& d, bool linked) {
  bool ok = tryConnect(d, linked);
  auto e = eng.lock();
  // Looked up afresh, since the other side may have made a link while this attempt was failing.
  bool anyLink = e && e->link(d.ID) != nullptr;
  bool wake = false;
  {
    Lock l(mu);
    connState& s = state(d.ID);
    s.busy = false;
    running--;
    Time now = clock.now();
    // Set whatever the outcome; pass spaces later attempts on a linked device by this time, since
    // the backoff is cleared below while any link stands.
    if (linked) s.lastDirect = now;
    if (ok || anyLink) {
      s.backoff = Duration::zero();
      s.waiting = false;
    } else {
      // The first failure waits kBackoffFirst, the second twice that, and so on up to the maximum.
      s.backoff = nextBackoff(s.backoff);
      s.nextTry = now + s.backoff;
      s.waiting = true;
    }
    // Read and cleared under the lock, so one poke serves all devices that were passed over.
    wake = deferred;
    deferred = false;
  }
  if (wake) poke();
  if (e) e->update();
}

// Takes the steps in order and ends at the first success. With a link already there, the last QUIC
// address and the relay are skipped, because only a better path is of use. The final lookup counts
// a link that the other side made meanwhile.
bool connector::tryConnect(const Device& d, bool linked) {
  if (stepLAN(d)) return true;
  if (!linked && stepLastQUIC(d)) return true;
  if (stepPunch(d, linked)) return true;
  if (linked) return false;
  if (stepRelay(d)) return true;
  auto e = eng.lock();
  return e && e->link(d.ID) != nullptr;
}

bool connector::stepLAN(const Device& d) {
  auto e = eng.lock();
  if (!e || stopping()) return false;
  auto lanT = e->lan();
  if (!lanT) return false;
  std::string addr = lanT->lanAddr(d.ID);
  if (addr.empty()) return false;
  auto r = test.dialLAN ? test.dialLAN(e, addr, d.ID, stopCtx)
                        : dialTCP(e, addr, d.ID, kConnectLanDial, stopCtx);
  return r.has_value();
}

bool connector::stepLastQUIC(const Device& d) {
  auto e = eng.lock();
  if (!e || stopping()) return false;
  auto u = udpPathsOf(*e);
  if (!u) return false;
  auto p = e->peerInfo(d.ID);
  // A zero `linkEnded` means no ended link is on record, so the remembered address is used only
  // shortly after a link was lost.
  if (!p || p->linkEnded == Time{} || clock.now() - p->linkEnded >= kLastQUICFresh) return false;
  if (p->lastQUIC.empty() || !parseSockAddr(p->lastQUIC)) return false;
  if (u->dialQUIC(p->lastQUIC, d.ID, stopCtx)) return true;
  // A failed dial does not settle it: a good link may have come up some other way during the wait.
  return goodLink(*e, d.ID);
}

bool connector::stepPunch(const Device& d, bool linked) {
  std::shared_ptr<UdpPaths> u;
  {
    // The engine is released at the end of this block, while `u` stays held for the long calls
    // below.
    auto e = eng.lock();
    if (!e || stopping()) return false;
    u = udpPathsOf(*e);
    if (!u || !e->getHub() || !d.Online) return false;
  }
  // Both sides may want to punch at once, so the larger ID gives way: between "a" and "b", "b"
  // waits kPunchLead and then leaves it to "a" if an offer from there is fresh. With a link in
  // place the wait is skipped but the checks still run.
  if (selfID > d.ID) {
    // The engine is not held across the wait: Stop may drop it meanwhile.
    if (!linked && stop->waitUntil(clock.now() + kPunchLead)) return false;
    auto e = eng.lock();
    if (!e) return false;
    if (goodLink(*e, d.ID)) return true;
    if (u->offeredWithin(d.ID, kOfferFresh)) return false;
  }
  auto r = u->connect(d.ID, kPunchLimit, stopCtx);
  if (r) return true;
  auto e = eng.lock();
  if (!e) return false;
  if (goodLink(*e, d.ID)) return true;
  // A punch that Stop ended is no failure to show.
  if (stopping()) return false;
  setErr(d.ID, r.error().text());
  logf("no direct path to {}: {}", d.Name, oneShortLine(r.error().text(), kMaxLoggedError));
  return false;
}

bool connector::stepRelay(const Device& d) {
  auto e = eng.lock();
  if (!e || stopping()) return false;
  auto candidates =
      test.relayCandidates ? test.relayCandidates(*e, d.ID) : e->relayCandidates(d.ID);
  // Relays are tried in the order given until one works. A failure is logged and does not replace
  // the error that the punch stored for display.
  for (const auto& relay : candidates) {
    if (stopping()) return false;
    auto r = test.dialViaRelay ? test.dialViaRelay(e, relay, d.ID) : dialViaRelay(e, relay, d.ID);
    if (r) return true;
    logf("relay to {} via {}: {}", d.Name, e->deviceName(relay->peer()),
         oneShortLine(r.error().text(), kMaxLoggedError));
  }
  return false;
}

std::optional<connState> connector::stateForTest(const std::string& deviceID) {
  Lock l(mu);
  auto it = st.find(deviceID);
  if (it == st.end()) return std::nullopt;
  return it->second;
}

void connector::setStateForTest(const std::string& deviceID, connState s) {
  Lock l(mu);
  st[deviceID] = std::move(s);
}

int connector::runningForTest() {
  Lock l(mu);
  return running;
}

}  // namespace qmr
