#include "core/net/lan_net.h"

#include <netinet/in.h>

#include <cstring>

#include "core/base/log.h"
#include "core/net/broadcast_targets.h"
#include "core/net/tcp_links.h"

namespace qmr {
namespace {

// The real time close() grants the tasks to end. They end promptly on the stop signal; the
// limit only keeps a fault from hanging the core's close.
constexpr auto kCloseLimit = std::chrono::seconds(60);

std::optional<IP> ipOf(const SockAddr& a) {
  IP ip;
  if (a.family() == AF_INET) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr, 4);
    return ip;
  }
  if (a.family() == AF_INET6) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

SockAddr v4Addr(const IP& ip, uint16_t port) {
  SockAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(a.get());
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
  a.len = sizeof(sockaddr_in);
  return a;
}

// `a` with its port replaced, as "host:port" text.
std::string withPort(SockAddr a, uint16_t port) {
  if (a.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(a.get())->sin_port = htons(port);
  } else if (a.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(a.get())->sin6_port = htons(port);
  }
  return a.str();
}

}  // namespace

lanNet::lanNet(Private, const std::shared_ptr<Engine>& engine, LanTestOptions t)
    : e(engine),
      selfID(engine->ID()),
      clock(engine->clock()),
      test(std::move(t)),
      stop(Context::root(engine->clock())),
      slots(engine->clock(), test.maxHandshakes, test.maxHandshakesPerSource) {}

lanNet::~lanNet() = default;

Result<std::shared_ptr<lanNet>> lanNet::start(const std::shared_ptr<Engine>& engine,
                                              LanTestOptions test) {
  const Options& o = engine->options();
  auto self = std::make_shared<lanNet>(Private(), engine, std::move(test));
  const LanTestOptions& t = self->test;

  std::string host = t.listenHost.empty() ? "[::]" : t.listenHost;
  int want = t.tcpPort.value_or(o.LANPort);
  ListenOptions lo;
  lo.dualStack = true;
  auto ln = TcpListener::listen(host + ":" + std::to_string(want), engine->clock(), lo);
  // Any port will do when ours is taken: peers learn it from the beacons.
  if (!ln) ln = TcpListener::listen(host + ":0", engine->clock(), lo);
  if (!ln) return wrap("cannot open a network port", std::move(ln.error()));
  self->ln = std::move(*ln);
  self->tcpPort = self->ln->port();

  if (o.BeaconPort > 0) {
    auto udp = BeaconSocket::open(t.beaconPort.value_or(o.BeaconPort));
    if (udp) {
      self->udp = std::move(*udp);
    } else {
      logf("LAN beacons unavailable: {}", udp.error().text());
    }
  }

  // The engine's stop signal stops us too: an engine dropped without Stop must not leave the
  // loops running.
  self->engineStop = engine->stopSignal();
  self->engineSub = Signal::Subscription(*self->engineStop, [w = self->weak_from_this()] {
    if (auto l = w.lock()) l->fireStop();
  });

  if (!self->spawn("LAN acceptor", [self] { self->acceptLoop(); })) {
    self->close();
    return fail(Code::Internal, "cannot open a network port: no thread for the acceptor");
  }
  if (self->udp) {
    if (!self->spawn("LAN beacon sender", [self] { self->beaconSend(); }) ||
        !self->spawn("LAN beacon receiver", [self] { self->beaconRecv(); })) {
      // The listener alone still serves incoming links.
      logf("LAN beacons unavailable: no thread");
      self->udp->close();
    }
  }
  return self;
}

bool lanNet::spawn(std::string name, std::function<void()> fn) {
  return tasks->spawn(std::move(name), std::move(fn));
}

void lanNet::fireStop() {
  stop->cancel();
  if (ln) ln->close();
  if (udp) udp->close();
}

void lanNet::close() {
  if (closing.exchange(true)) return;
  // After unsubscribe the engine's signal no longer runs fireStop, so nothing but this thread
  // touches the sockets from here on.
  engineSub.reset();
  fireStop();
  if (!tasks->waitIdle(kCloseLimit)) {
    // The descriptors stay with the object (its destructor closes them), never under a task.
    logf("LAN transport: {} tasks still running at close", tasks->count());
    return;
  }
  ln.reset();
  udp.reset();
}

std::string lanNet::tag(Engine& engine) {
  return accountTag(
      engine.withConfig([](Config& c) { return c.account ? c.account->id : std::string(); }));
}

std::string lanNet::beaconText() {
  lanBeacon b;
  b.M = std::string(kBeaconMagic);
  b.D = selfID;
  b.P = tcpPort;
  // Computed for every beacon, so a change of account shows in the next one.
  if (auto eng = e.lock()) b.A = tag(*eng);
  return encodeBeacon(b);
}

void lanNet::beaconSend() {
  for (;;) {
    if (e.expired()) return;
    std::string text = beaconText();
    std::vector<SockAddr> targets;
    if (test.beaconTargets) {
      for (const auto& t : test.beaconTargets()) {
        if (auto a = parseSockAddr(t)) targets.push_back(*a);
      }
    } else {
      for (const auto& ip : broadcastTargets()) targets.push_back(v4Addr(ip, udp->port()));
      // Without a default route (an isolated network) this fails with ENETUNREACH; the
      // directed broadcasts above carry the beacon there.
      IP all;
      all.v4 = true;
      all.bytes[0] = all.bytes[1] = all.bytes[2] = all.bytes[3] = 255;
      targets.push_back(v4Addr(all, udp->port()));
    }
    for (const auto& to : targets) (void)udp->sendTo(to, text);
    if (stop->waitUntil(clock.now() + kBeaconEvery)) return;
  }
}

void lanNet::beaconRecv() {
  for (;;) {
    auto d = udp->recv(buf);
    if (!d) {
      if (stop->done()) return;
      if (stop->waitUntil(clock.now() + kBeaconReadRetry)) return;
      continue;
    }
    if (stop->done()) return;
    (void)heard(d->from, std::string_view(reinterpret_cast<const char*>(buf.data()), d->size),
                d->truncated);
  }
}

bool lanNet::heard(const SockAddr& from, std::string_view datagram, bool truncated) {
  auto eng = e.lock();
  if (!eng) return false;
  BeaconRules rules;
  rules.selfID = selfID;
  rules.tag = [this, &eng] { return tag(*eng); };
  rules.listed = [&eng](const std::string& id) { return eng->listed(id); };
  auto v = checkBeacon(ipOf(from), datagram, truncated, rules);
  if (v.dropped != 0) return false;
  const std::string& dev = v.beacon.D;
  std::string candidate = withPort(from, uint16_t(v.beacon.P));
  // Asked before lanNet.mu: the link lookup takes Engine.mu.
  bool linked = goodLink(*eng, dev);
  eng.reset();
  Time now = clock.now();
  {
    Lock l(mu);
    auto [it, fresh] = seen.try_emplace(dev);
    lanSighting& s = it->second;
    if (fresh) {
      s = lanSighting{candidate, now, now, "", {}, {}};
    } else if (s.addr == candidate) {
      s.last = now;
    } else if (s.alt == candidate) {
      s.altLast = now;
    } else if (linked) {
      // Whoever sent it, a device with a good link stays where it is.
    } else if (now - s.last > kSightingFresh) {
      // A new address restarts the tie-break wait.
      s.addr = candidate;
      s.first = s.last = now;
    } else {
      s.alt = candidate;
      s.altFirst = s.altLast = now;
    }
  }
  return maybeDial(dev);
}

bool lanNet::goodLink(Engine& engine, const std::string& deviceID) {
  auto li = engine.link(deviceID);
  if (!li) return false;
  const std::string& kind = li->path().Kind;
  return kind == "lan" || kind == "direct";
}

bool lanNet::maybeDial(const std::string& deviceID) {
  if (stop->done()) return false;
  {
    auto eng = e.lock();
    if (!eng) return false;
    // Asked before lanNet.mu: the link lookup takes Engine.mu.
    if (goodLink(*eng, deviceID)) return false;
  }
  std::vector<std::string> addrs;
  {
    Lock l(mu);
    Time now = clock.now();
    auto s = seen.find(deviceID);
    if (s == seen.end()) return false;
    // The device with the smaller ID dials at once, the greater one waits, for each address.
    auto due = [&](const std::string& a, Time first, Time last) {
      return !a.empty() && now - last <= kSightingFresh &&
             !(selfID > deviceID && now - first < kTieBreakWait);
    };
    if (due(s->second.addr, s->second.first, s->second.last)) addrs.push_back(s->second.addr);
    if (due(s->second.alt, s->second.altFirst, s->second.altLast)) addrs.push_back(s->second.alt);
    if (addrs.empty()) return false;
    if (auto t = tries.find(deviceID); t != tries.end() && now - t->second < kDialEvery) {
      return false;
    }
    tries[deviceID] = now;
  }
  bool started = false;
  for (auto& addr : addrs) {
    started |= spawn("LAN dial",
                     [self = shared_from_this(), deviceID, addr] { self->dial(deviceID, addr); });
  }
  return started;
}

void lanNet::dial(std::string deviceID, std::string addr) {
  Result<> r;
  if (test.dial) {
    r = test.dial(addr, deviceID);
  } else {
    auto eng = e.lock();
    if (!eng) return;
    r = dialTCP(eng, addr, deviceID, kLanDialTimeout, stop);
  }
  if (r) {
    // The device answered here: this address is where it is.
    Lock l(mu);
    auto s = seen.find(deviceID);
    if (s == seen.end()) return;
    if (s->second.alt == addr) {
      s->second.addr = addr;
      s->second.first = s->second.altFirst;
      s->second.last = s->second.altLast;
    }
    if (s->second.addr == addr) s->second.alt.clear();
    return;
  }
  if (stop->done()) return;
  if (auto eng = e.lock()) {
    logf("LAN dial to {} at {}: {}", eng->deviceName(deviceID), addr, r.error().text());
  }
}

void lanNet::acceptLoop() {
  for (;;) {
    auto c = test.accept ? test.accept() : ln->accept();
    if (!c) {
      if (stop->done()) return;
      // EMFILE and the like leave the connection queued, so accepting again at once would
      // spin: wait a little first.
      if (stop->waitUntil(clock.now() + kAcceptRetry)) return;
      continue;
    }
    std::shared_ptr<Conn> conn = std::move(*c);
    if (stop->done()) {
      conn->close();
      return;
    }
    std::string source = sourceOf(conn->remoteAddr());
    auto taken = slots.take(source);
    if (!taken.slot) {
      conn->close();
      if (taken.log) {
        logf("LAN listener: {} from {}, connection closed",
             taken.why == SourceSlots::Refused::SourceFull ? "too many handshakes"
                                                           : "no free handshake place",
             source);
      }
      continue;
    }
    if (!spawn("LAN handshake",
               [self = shared_from_this(), conn,
                slot = std::make_shared<SourceSlots::Slot>(std::move(taken.slot))]() mutable {
                 self->handshake(conn, std::move(*slot));
               })) {
      conn->close();
    }
  }
}

void lanNet::handshake(std::shared_ptr<Conn> conn, SourceSlots::Slot slot) {
  // The place stays taken until the handshake has ended, whichever way.
  const SourceSlots::Slot held = std::move(slot);
  auto eng = e.lock();
  if (!eng) {
    conn->close();
    return;
  }
  // A refused or failed handshake is not logged: anyone on the network can connect.
  (void)acceptTCP(eng, std::move(conn), stop);
}

std::string lanNet::lanAddr(const std::string& deviceID) const {
  Lock l(mu);
  auto s = seen.find(deviceID);
  if (s == seen.end()) return "";
  Time now = clock.now();
  if (now - s->second.last < kSightingFresh) return s->second.addr;
  if (!s->second.alt.empty() && now - s->second.altLast < kSightingFresh) return s->second.alt;
  return "";
}

size_t lanNet::sightingsForTest() const {
  Lock l(mu);
  return seen.size();
}

size_t lanNet::triesForTest() const {
  Lock l(mu);
  return tries.size();
}

std::optional<lanSighting> lanNet::sightingForTest(const std::string& deviceID) const {
  Lock l(mu);
  auto s = seen.find(deviceID);
  if (s == seen.end()) return std::nullopt;
  return s->second;
}

Result<std::shared_ptr<Transport>> startLAN(const std::shared_ptr<Engine>& engine) {
  auto l = lanNet::start(engine);
  if (!l) return l.error();
  return std::shared_ptr<Transport>(std::move(*l));
}

EngineSeams::StartTransport startLANForTest(LanTestOptions test) {
  return [test](const std::shared_ptr<Engine>& engine) -> Result<std::shared_ptr<Transport>> {
    auto l = lanNet::start(engine, test);
    if (!l) return l.error();
    return std::shared_ptr<Transport>(std::move(*l));
  };
}

}  // namespace qmr
