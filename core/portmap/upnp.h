// upnp.h: port mapping through a UPnP Internet Gateway Device, with libminiupnpc.
//
// libminiupnpc blocks without a limit one can set, so every call into it runs through
// boundedCall: discovery and each client's work are abandoned at 3 s, a removal at 2 s, and the
// abandoned worker ends on its own. A client is found by SSDP (the three connection services
// WANIPConnection:2, WANIPConnection:1 and WANPPPConnection:1, searched at once) or, when a
// description URL is given, by reading that description alone (tests; no multicast).
// Any thread; no lock of the caller's is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/portmap/mapper.h"

namespace qmr {

inline constexpr auto kUpnpWorkLimit = std::chrono::seconds(3);    // discovery; each client
inline constexpr auto kUpnpRemoveLimit = std::chrono::seconds(2);  // DeletePortMapping

// One connection service of one IGD: its control URL and service type, copied out of
// libminiupnpc's structures, so a worker may keep it past its finder. Immutable; shared by the
// mappings made through it. Each call blocks on HTTP with no limit of its own: run it through
// boundedCall. Errors: Protocol "upnp: <action>: <libminiupnpc's text> (<code>)".
class igdClient {
 public:
  igdClient(std::string controlURL, std::string serviceType)
      : control(std::move(controlURL)), service(std::move(serviceType)) {}
  const std::string& controlURL() const { return control; }
  const std::string& serviceType() const { return service; }

  Result<std::string> GetExternalIPAddress() const;
  // Remote host empty, enabled, description "Quillmere"; `lease` in seconds (0: permanent).
  Result<> AddPortMapping(uint16_t extPort, uint16_t intPort, const std::string& intClient,
                          MapProto proto, uint32_t lease) const;
  Result<> DeletePortMapping(uint16_t extPort, MapProto proto) const;

 private:
  const std::string control;
  const std::string service;
};

// The clients of the gateways that answer within 3 s (or `ctx`'s end), in the order they were
// found; errors leave a service out. With `descURL`, only the IGD described there.
std::vector<std::shared_ptr<igdClient>> findIGD(const std::shared_ptr<Context>& ctx, Clock& clock,
                                                const std::string& descURL);

// Tries `clients` in turn, each for at most 3 s: its external address (skipped when absent or
// not an IP address), then AddPortMapping with lease 7200 and, when refused and
// `req.permanentFallback`, lease 0. The mapping expires 7200 s after now in either case.
// Errors: NotFound "upnp: no gateway" when no client succeeded; the context's error.
Result<mapping> upnpMap(const std::shared_ptr<Context>& ctx, Clock& clock,
                        const std::vector<std::shared_ptr<igdClient>>& clients,
                        const MapRequest& req);

class UpnpMapper final : public Mapper {
 public:
  // `clock` (the engine's) outlives the mapper. `descURL`: "" for SSDP discovery.
  explicit UpnpMapper(Clock& clock, std::string descURL = "")
      : clock(clock), descURL(std::move(descURL)) {}
  MapMethod method() const override { return MapMethod::Upnp; }
  // A renewal asks the mapping's own client only; a new mapping discovers afresh.
  Result<mapping> map(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                      const mapping* existing) override;
  void unmap(const mapping& m) override;

 private:
  Clock& clock;
  const std::string descURL;
};

}  // namespace qmr
