// The NAT side of the UDP transport: STUN queries on the shared socket, the NAT probe and its
// cache, candidate gathering, the NAT64 prefix. Declared in udp_net.h.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/base/log.h"
#include "core/net/nat64.h"
#include "core/net/udp_net.h"

namespace qmr {

void udpNet::handlePacket(std::span<const uint8_t> datagram, const SockAddr& from) {
  if (datagram.empty() || (datagram[0] & 0xC0) != 0) return;
  auto tx = stunTransaction(datagram);
  if (!tx) {
    punch->onDatagram(datagram, from);
    return;
  }
  // Anything with the cookie in place is STUN and nothing else.
  auto mapped = parseSTUNResponse(datagram);
  if (!mapped) return;
  std::shared_ptr<Chan<SockAddr>> waiter;
  {
    Lock l(mu);
    if (auto it = stunWait.find(*tx); it != stunWait.end()) waiter = it->second;
  }
  // A full slot means an earlier answer is still unread: this one is dropped.
  if (waiter) (void)waiter->trySend(std::move(*mapped));
}

Result<SockAddr> udpNet::stunQuery(const std::shared_ptr<Context>& stop, const SockAddr& server,
                                   const SendFn& send) {
  StunRequest req = stunRequest();
  auto slot = std::make_shared<Chan<SockAddr>>(1, clock);
  {
    Lock l(mu);
    stunWait[req.id] = slot;
  }
  struct Unregister {
    udpNet* u;
    StunTxID id;
    ~Unregister() {
      Lock l(u->mu);
      u->stunWait.erase(id);
    }
  } unregister{this, req.id};
  // The slot closes when stop ends, which wakes the wait below.
  Subscription sub = stop->onDone([slot] { slot->close(); });
  for (int i = 0; i < kStunTries; ++i) {
    if (stop->done()) break;
    send(req.bytes, server);
    auto got = slot->recv(clock.now() + kStunRetry);
    if (got) return std::move(*got);
    if (stop->done()) break;
  }
  if (auto e = stop->err()) return *e;
  return fail(Code::Unavailable, "no STUN reply");
}

natInfo udpNet::probeNAT(const std::shared_ptr<Context>& stop) {
  {
    Lock l(mu);
    if (nat.Kind != NatKind::None && clock.now() - nat.at < kNATCache) return nat;
  }
  auto scope = Context::withTimeout(stop, kProbeLimit);
  std::vector<std::string> servers;
  if (auto eng = e.lock())
    servers = eng->options().STUNServers.value_or(std::vector<std::string>{});
  std::vector<SockAddr> list;
  std::set<std::string> seen;
  for (const auto& s : servers) {
    for (bool v6 : {false, true}) {
      auto a = resolveUDP(*resolver, scope, s, v6);
      if (!a) continue;
      std::string ip = normAddr(*a).str();
      ip = ip.substr(0, ip.rfind(':'));
      if (seen.insert(ip).second) list.push_back(*a);
    }
  }
  // One task per server, each with its own slot in `answers`; they are all joined before the
  // answers are read, and each holds the transport while it runs.
  std::vector<std::optional<SockAddr>> answers(list.size());
  std::vector<std::thread> queries;
  auto self = shared_from_this();
  for (size_t i = 0; i < list.size(); ++i) {
    queries.emplace_back([self, scope, &answers, &list, i] {
      auto got = self->stunQuery(scope, list[i],
                                 [self](auto d, const SockAddr& to) { self->writeTo(d, to); });
      if (got) answers[i] = normAddr(*got);
    });
  }
  for (auto& t : queries) t.join();
  std::vector<res> found;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i]) found.push_back(res{int(i), *answers[i]});
  }
  natInfo n = classifyNAT(std::move(found), localIPs(), uint16_t(boundPort), clock.now());
  Lock l(mu);
  nat = n;
  return n;
}

void udpNet::forgetNAT() {
  Lock l(mu);
  nat = natInfo{};
}

int udpNet::lanPort() const {
  auto eng = e.lock();
  if (!eng) return 0;
  auto lan = eng->lan();
  return lan ? lan->port() : 0;
}

std::pair<std::vector<Cand>, natInfo> udpNet::gather(const std::shared_ptr<Context>& stop) {
  std::vector<Cand> out;
  std::optional<uint16_t> tcp;
  if (int p = lanPort(); p > 0) tcp = uint16_t(p);
  auto ifs = test.interfaces ? test.interfaces() : systemInterfaces();
  addHostCands(out, ifs, uint16_t(boundPort), tcp);
  natInfo n = probeNAT(stop);
  for (const auto& s : n.Srflx) addCand(out, Cand{s, "srflx"});
  if (pm) {
    if (auto m = pm->external("udp"); !m.empty()) addCand(out, Cand{m, "map"});
    if (auto m = pm->external("tcp"); !m.empty()) addCand(out, Cand{m, "tcpmap"});
  }
  addPredCands(out, n);
  return {std::move(out), std::move(n)};
}

void udpNet::findNAT64() {
  auto answers = resolver->lookup(kNAT64Name, true, kNAT64Limit, ctx);
  if (!answers) return;
  auto prefix = nat64Prefix(*answers);
  if (!prefix) return;
  {
    Lock l(mu);
    nat64 = *prefix;
  }
  logf("NAT64 prefix {}/96", ipText(*prefix));
}

std::optional<SockAddr> udpNet::synth64(const SockAddr& x) {
  Lock l(mu);
  if (!nat64) return std::nullopt;
  return synthesize64(*nat64, x);
}

std::pair<std::string, bool> udpNet::natForSnapshot() {
  Lock l(mu);
  return {std::string(toText(nat.Kind)), nat64.has_value()};
}

std::string udpNet::portMapStatus() const { return pm ? pm->Status() : ""; }

}  // namespace qmr
