/*
 * Keeps a table with one forward per protocol and brings it up to date in passes. run() alternates
 * refresh() with a wait from nextWait(); refresh() copies an entry out, renews or creates it
 * through mapPort() without the lock, and stores the result only if close() has not run. Forwards
 * are removed at the router either inline through unmap() or in counted threads from
 * removeInTask(), which close() waits for. The table, the status and the closed flag share mu; the
 * count of removals has tasksMu.
 */
#include "core/portmap/port_mapper.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/portmap/gateway.h"
#include "core/portmap/natpmp.h"
#include "core/portmap/pcp.h"
#include "core/portmap/upnp.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMaxWait = 20min;
constexpr Duration kMinWait = 30s;
constexpr Duration kEmptyWait = 5min;

// A renewal by the same method is the same forward at the router (same nonce, same internal
// port, same client): removing the new mapping removes it.
bool sameForward(const mapping& a, const mapping& b) {
  return a.proto == b.proto && a.method == b.method;
}

}  // namespace

std::shared_ptr<portMapper> portMapper::make(std::weak_ptr<PortMapHost> host, Clock& clock,
                                             Options options) {
  // Shared ownership is required: removeInTask() calls shared_from_this().
  return std::make_shared<portMapper>(Private{}, std::move(host), clock, std::move(options));
}

std::vector<std::unique_ptr<Mapper>> portMapper::standardMappers(Clock& clock,
                                                                 std::string upnpDescURL) {
  std::vector<std::unique_ptr<Mapper>> out;
  out.push_back(std::make_unique<PcpMapper>(clock));
  out.push_back(std::make_unique<NatPmpMapper>(clock));
  out.push_back(std::make_unique<UpnpMapper>(clock, std::move(upnpDescURL)));
  return out;
}

portMapper::portMapper(Private, std::weak_ptr<PortMapHost> host, Clock& clock, Options options)
    : host(std::move(host)),
      clock(clock),
      findGateway(options.gateway ? std::move(options.gateway)
                                  : FindGateway([] { return defaultGateway(); })),
      mappers(std::move(options.mappers)),
      pokeSlot(clock) {}

void portMapper::run(const std::shared_ptr<Context>& ctx) {
  // Without this, a cancelled context would be noticed only when the wait ran out.
  auto sub = ctx->onDone([this] { pokeSlot.notify(); });
  while (!ctx->done()) {
    refresh(ctx);
    if (ctx->done()) return;
    (void)pokeSlot.waitUntil(clock.now() + nextWait());
  }
}

Duration portMapper::nextWait() {
  Duration wait = kMaxWait;
  {
    Lock l(mu);
    if (maps.empty()) {
      wait = kEmptyWait;
    } else {
      Time earliest = kNoDeadline;
      for (const auto& [proto, m] : maps) earliest = std::min(earliest, m.expires);
      // A 10 min lease gives 5 min, and a 2 h lease gives 60 min, cut to 20. A 50 s lease gives 25
      // s and an ended one a negative time, both raised to 30 s below.
      wait = std::min(wait, (earliest - clock.now()) / 2);
    }
  }
  return std::max(wait, kMinWait);
}

void portMapper::poke() { pokeSlot.notify(); }

void portMapper::refresh(const std::shared_ptr<Context>& ctx) {
  auto gw = findGateway();
  // The table is left as it is, so external() still gives a forward whose lease is running.
  if (!gw) {
    setStatus("no gateway");
    return;
  }
  auto local = localIPToward(*gw);
  if (!local) return;
  auto h = host.lock();
  if (!h) return;

  std::vector<std::pair<MapProto, uint16_t>> wanted{{MapProto::Udp, uint16_t(h->udpPort())}};
  if (int tcp = h->tcpPort(); tcp > 0) wanted.emplace_back(MapProto::Tcp, uint16_t(tcp));

  bool made = false;
  std::optional<MapMethod> lastMethod;
  for (const auto& [proto, port] : wanted) {
    // A copy, because mapPort() blocks on the network and must run without mu.
    std::optional<mapping> existing;
    {
      Lock l(mu);
      if (auto it = maps.find(proto); it != maps.end()) existing = it->second;
    }
    const mapping* ex = existing ? &*existing : nullptr;
    MapRequest req{*gw, *local, proto, port, port, true};
    if (existing) {
      req.suggestedPort = existing->extPort;
    } else if (proto == MapProto::Tcp) {
      req.suggestedPort = kTcpSuggestion;
    }
    // A TCP forward of 443 is never made permanent: it would outlive a crash of the core.
    req.permanentFallback = !(proto == MapProto::Tcp && req.suggestedPort == kTcpSuggestion);
    auto res = mapPort(ctx, req, ex);
    // The second try, with the port itself, covers a new forward and also the renewal of one that
    // holds 443.
    if (!res && proto == MapProto::Tcp && req.suggestedPort == kTcpSuggestion && !ctx->done()) {
      req.suggestedPort = port;
      req.permanentFallback = true;
      res = mapPort(ctx, req, ex);
    }
    if (!res) {
      if (ctx->done()) return;  // stopping: what the table holds is close()'s to remove
      Lock l(mu);
      // Only the table entry goes; no removal is sent to the router for it.
      maps.erase(proto);
      continue;
    }
    mapping m = std::move(*res);

    if (!usableExternal(m.extIP)) {
      setStatus(fmt::format("double NAT ({} gave {})", toText(m.method), ipText(m.extIP)));
      unmap(m);
      // The other forwards lead to a router behind another NAT too: withdraw them at the router,
      // not just from the table, or they keep forwarding for the rest of their lease.
      Lock l(mu);
      for (auto& [p, other] : maps) {
        // The entry with m's protocol and method is the forward just removed, so a second removal
        // is skipped.
        if (!sameForward(other, m)) removeInTask(other);
      }
      maps.clear();
      return;
    }

    bool keep;
    {
      Lock l(mu);
      // Checked under the same lock that stores: close() sets the flag and takes the table in one
      // step, so a mapping is either taken by it or removed here.
      keep = !closed;
      if (keep) maps[proto] = m;
    }
    if (!keep) {
      // close() has emptied the table and will not look again: nobody would remove this one.
      unmap(m);
      continue;
    }
    if (!existing || existing->extIP != m.extIP || existing->extPort != m.extPort) {
      logf("port mapping: {} {} -> {} via {}", toText(proto), port, hostPort(m.extIP, m.extPort),
           toText(m.method));
    }
    made = true;
    lastMethod = m.method;
  }
  if (ctx->done()) return;

  std::string pub = h->public4(ctx);
  // Text that does not parse as an address gives no value, and the comparison is skipped.
  auto pub4 = parseIP(pub);
  Lock l(mu);
  if (pub4) {
    for (auto it = maps.begin(); it != maps.end();) {
      if (it->second.extIP != *pub4) {
        status = "double NAT (router says " + ipText(it->second.extIP) + ", STUN sees " +
                 ipText(*pub4) + ")";
        removeInTask(it->second);
        it = maps.erase(it);
      } else {
        ++it;
      }
    }
  }
  // An earlier status survives a pass that made nothing: after "pcp", a refused renewal leaves
  // "pcp".
  if (!made && maps.empty() && status.empty()) {
    status = "no port mapping on this router";
  } else if (!maps.empty() && lastMethod) {
    status = toText(*lastMethod);
  }
}

Mapper* portMapper::mapperFor(MapMethod method) const {
  for (const auto& m : mappers) {
    if (m->method() == method) return m.get();
  }
  return nullptr;
}

Result<mapping> portMapper::mapPort(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                                    const mapping* existing) {
  std::vector<std::pair<Mapper*, const mapping*>> plan;
  if (!existing) {
    for (const auto& m : mappers) plan.emplace_back(m.get(), nullptr);
  } else {
    Mapper* own = mapperFor(existing->method);
    Mapper* last = mappers.empty() ? nullptr : mappers.back().get();
    if (own) plan.emplace_back(own, existing);
    // For a PCP mapping with the standard mappers the plan is PCP with the mapping, then UPnP with
    // none; NAT-PMP is not asked.
    if (last && last != own) plan.emplace_back(last, nullptr);
  }
  Result<mapping> res = fail(Code::NotFound, "no port mapping method");
  for (auto [mapper, ex] : plan) {
    // Checked before each method, so that a stop does not start another exchange.
    if (ctx->done()) return *ctx->err();
    res = mapper->map(ctx, req, ex);
    if (res) return res;
  }
  return res;
}

void portMapper::unmap(const mapping& m) {
  if (Mapper* mapper = mapperFor(m.method)) mapper->unmap(m);
}

void portMapper::removeInTask(mapping m) {
  {
    Lock l(tasksMu);
    // Counted before the thread starts, so close() cannot see zero while a removal is about to
    // run.
    ++removing;
  }
  std::thread([self = shared_from_this(), m = std::move(m)] {
    self->unmap(m);
    Lock l(self->tasksMu);
    --self->removing;
    self->tasksDone.notifyAll();
  }).detach();
}

void portMapper::close() {
  std::map<MapProto, mapping> taken;
  {
    Lock l(mu);
    closed = true;
    taken.swap(maps);
    for (auto& [proto, m] : taken) removeInTask(m);
  }
  // mu is released by now, so Status() and external() still answer during the wait.
  Lock l(tasksMu);
  while (removing > 0) tasksDone.wait(l);
}

std::string portMapper::external(MapProto proto) const {
  Lock l(mu);
  auto it = maps.find(proto);
  // A lease has ended at its exact expiry: expires equal to now already gives "".
  if (it == maps.end() || it->second.expires <= clock.now()) return "";
  return hostPort(it->second.extIP, it->second.extPort);
}

std::string portMapper::Status() const {
  Lock l(mu);
  return status;
}

// Takes mu itself; refresh() assigns status directly where it already holds mu.
void portMapper::setStatus(std::string text) {
  Lock l(mu);
  status = std::move(text);
}

std::optional<mapping> portMapper::mappingForTest(MapProto proto) const {
  Lock l(mu);
  if (auto it = maps.find(proto); it != maps.end()) return it->second;
  return std::nullopt;
}

}  // namespace qmr
