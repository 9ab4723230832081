// mapper.h: one way of asking a router to forward a port (PCP, NAT-PMP or UPnP), as portMapper
// uses it, and the `mapping` such a request yields.
//
// A Mapper is owned by its portMapper and called from the mapper's keeper task (one pass at a
// time) and from removal tasks, which may overlap a pass: implementations keep no per-call
// state in the object. Every call is bounded in time and takes no lock of the caller's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sock_addr.h"
#include "core/portmap/ip16.h"

namespace qmr {

class igdClient;

inline constexpr auto kMapLease = std::chrono::seconds(7200);  // asked of every method
inline constexpr uint16_t kGatewayPort = 5351;                 // PCP and NAT-PMP

// The protocol of a forward. Tcp sorts before Udp, as their texts do: tables keyed by it are
// walked in the same order as when they were keyed by text.
enum class MapProto { Tcp, Udp };

// "tcp" or "udp": log lines and the router's requests.
std::string_view toText(MapProto p);
// The protocol `text` names; none for any other text.
std::optional<MapProto> parseMapProto(std::string_view text);

// The way a forward was asked for.
enum class MapMethod { Pcp, NatPmp, Upnp };

// "pcp", "nat-pmp" or "upnp": log lines and the port-mapping status text.
std::string_view toText(MapMethod m);
// The method `text` names; none for any other text.
std::optional<MapMethod> parseMapMethod(std::string_view text);

// One live forward at the router.
struct mapping {
  MapProto proto = MapProto::Udp;
  MapMethod method = MapMethod::Pcp;
  uint16_t intPort = 0;
  IP16 extIP{};  // as the router reported it; IPv4 held IPv4-mapped
  uint16_t extPort = 0;
  Time expires{};  // when the lease ends, on the mapper's clock, as computed at creation
  SockAddr gw;     // the gateway's PCP/NAT-PMP address it was made with; empty for UPnP
  std::array<uint8_t, 12> nonce{};  // PCP only
  std::shared_ptr<igdClient> upnp;  // UPnP only: the client it was made through
};

// What a pass asks for one protocol.
struct MapRequest {
  SockAddr gateway;  // IPv4, the gateway's port 5351 (another port in tests)
  IP16 local{};      // this device's address toward the gateway
  MapProto proto = MapProto::Udp;
  uint16_t intPort = 0;
  uint16_t suggestedPort = 0;
  // Whether UPnP may fall back to a permanent (lease 0) forward when the router refuses a
  // leased one. Off while a TCP forward asks for 443: a permanent forward of a well-known port
  // would outlive a crash of the core. The retry with the internal port has it again.
  bool permanentFallback = true;
};

class Mapper {
 public:
  virtual ~Mapper() = default;

  // The mapping's method; its text is the status text.
  virtual MapMethod method() const = 0;

  // Creates, or renews when `existing` (a mapping of this method) is given, the forward of
  // `req`, asking a lease of kMapLease. Blocks up to the method's own limits or until `ctx` is
  // done. Errors: the method's texts (see its header), the context's error.
  virtual Result<mapping> map(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                              const mapping* existing) = 0;

  // Removes `m` (made by this method) at the router. Errors are ignored; bounded in time
  // (PCP 1.75 s, NAT-PMP 3.5 s, UPnP 2 s); needs no context because it also runs at close,
  // after the transport's context has ended.
  virtual void unmap(const mapping& m) = 0;
};

}  // namespace qmr
