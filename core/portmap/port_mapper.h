// port_mapper.h: portMapper, the keeper of the router forwards of the core's two ports: the
// shared UDP socket's (QUIC, STUN, punch probes) and the LAN listener's TCP port. It asks the
// default gateway by each Mapper in turn (PCP, NAT-PMP, UPnP), renews before the leases end,
// withdraws its forwards when the router's public address is not the internet's (double NAT),
// and removes them all at close.
//
// Ownership: shared. The UDP transport creates it, runs run() on a task of its own with the
// transport's context and calls close() when it closes; the keeper task holds a reference while
// it runs, and each removal task holds one too, so a pass that outlives close (close does not
// wait for it) still finds its mapper. The transport is reached through PortMapHost, held
// weakly: a pass that finds it gone ends.
//
// Threads: run() and every pass on the keeper task; Status(), external(), poke() from any task
// (the snapshot, candidate gathering); close() from the transport's closing.
// Lock: portMapper.mu guards the table and the status, is taken alone and never across network
// traffic; removal tasks are started while it is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/base/notify.h"
#include "core/base/sock_addr.h"
#include "core/portmap/mapper.h"

namespace qmr {

// What the mapper needs of the transport whose ports it forwards. Implemented by the UDP
// transport (tests: a fake). Called from the keeper task with no lock of the mapper held.
class PortMapHost {
 public:
  virtual ~PortMapHost() = default;
  virtual int udpPort() const = 0;  // the shared UDP socket's port
  virtual int tcpPort() const = 0;  // the LAN listener's port; 0 when there is no LAN transport
  // The public IPv4 address STUN sees (the NAT probe's public4, dotted), "" when none. May block
  // for the probe (at most 2.5 s); ends early when `ctx` is done.
  virtual std::string public4(const std::shared_ptr<Context>& ctx) = 0;
};

inline constexpr uint16_t kTcpSuggestion = 443;  // asked first for a new TCP forward

class portMapper : public std::enable_shared_from_this<portMapper> {
 public:
  // The gateway's PCP/NAT-PMP address (port 5351), none when there is no default route.
  using FindGateway = std::function<std::optional<SockAddr>()>;
  struct Options {
    FindGateway gateway;  // empty: defaultGateway() from /proc/net/route
    // In order of preference. A renewal asks the mapping's own method and then the last one
    // here afresh (UPnP, which rediscovers its gateway), unless the last is its own.
    std::vector<std::unique_ptr<Mapper>> mappers;
  };

  // `clock` (the engine's) times leases and the keeper's waits and outlives the mapper.
  static std::shared_ptr<portMapper> make(std::weak_ptr<PortMapHost> host, Clock& clock,
                                          Options options);
  // PCP, NAT-PMP, then UPnP by SSDP discovery, or by the IGD described at `upnpDescURL`.
  static std::vector<std::unique_ptr<Mapper>> standardMappers(Clock& clock,
                                                              std::string upnpDescURL = "");

  // The keeper loop: a pass, then a wait of 20 min, lowered to half the time left on the
  // earliest lease, 5 min with no mapping, never under 30 s; a poke or the end of `ctx` cuts it
  // short. Returns when `ctx` is done.
  void run(const std::shared_ptr<Context>& ctx);
  // One pass: creates or renews each wanted forward, drops the failed ones, withdraws them on a
  // double-NAT finding and sets the status. Blocks on the network (bounded per method); returns
  // promptly once `ctx` is done, leaving the table to close().
  void refresh(const std::shared_ptr<Context>& ctx);
  // Wakes the keeper for an early pass. Never blocks.
  void poke();

  // "host:port" outside for `proto` (IPv6 host bracketed), "" when there is no forward or its
  // lease has ended.
  std::string external(MapProto proto) const;
  // "" until the first pass; then "pcp", "nat-pmp", "upnp", "no gateway",
  // "no port mapping on this router", "double NAT (<method> gave <address>)" or
  // "double NAT (router says <address>, STUN sees <address>)". Never cleared.
  std::string Status() const;
  void setStatus(std::string text);

  // Removes every forward, each in a task of its own, and returns when those and every removal
  // still running have ended (bounded by the methods' removal limits). A pass still running
  // afterwards removes what it makes instead of keeping it. The status stays.
  void close();

  // The methods in the order `existing` calls for (see Options); the first success, or the last
  // error. Blocks.
  Result<mapping> mapPort(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                          const mapping* existing);
  // Removes `m` at the router by its own method; waits; errors are ignored.
  void unmap(const mapping& m);

  std::optional<mapping> mappingForTest(MapProto proto) const;

  struct Private {
    explicit Private() = default;
  };
  portMapper(Private, std::weak_ptr<PortMapHost> host, Clock& clock, Options options);

 private:
  Mapper* mapperFor(MapMethod method) const;
  // Starts a removal task; close() waits for every one started.
  void removeInTask(mapping m);
  Duration nextWait();

  const std::weak_ptr<PortMapHost> host;
  Clock& clock;  // the engine's; see make()
  const FindGateway findGateway;
  const std::vector<std::unique_ptr<Mapper>> mappers;
  Notify pokeSlot;

  mutable Mutex mu{"portMapper.mu"};
  std::map<MapProto, mapping> maps QMR_GUARDED_BY(mu);  // proto -> its one live forward
  std::string status QMR_GUARDED_BY(mu);
  bool closed QMR_GUARDED_BY(mu) = false;

  Mutex tasksMu{"leaf"};
  CondVar tasksDone;
  int removing QMR_GUARDED_BY(tasksMu) = 0;  // removal tasks not yet ended
};

}  // namespace qmr
