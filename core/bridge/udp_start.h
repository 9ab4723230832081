// udp_start.h: the core's UDP transport factory (EngineSeams::startUDP): the shared UDP socket
// with its router port mapper. The transport and the mapper live in libraries that do not know
// each other; this is where they meet: the mapper reaches the transport through PortMapHost
// (its ports and the public IPv4 address its NAT probe finds) and the transport runs the
// mapper through UdpMapper. Both adapters hold the transport weakly; the transport owns the
// mapper.
//
// Any thread; no lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/net/udp_net.h"
#include "core/portmap/port_mapper.h"

namespace qmr {

// What host tests change in the port mapper; unset fields keep the real behaviour.
struct PortMapTestOptions {
  // Where the gateway is: empty keeps /proc/net/route. Host tests give a loopback responder,
  // or a function answering none (no gateway: nothing is sent at all).
  portMapper::FindGateway gateway;
  // The methods to try; empty: PCP, NAT-PMP and UPnP (SSDP discovery, or `upnpDescURL`).
  std::function<std::vector<std::unique_ptr<Mapper>>(Clock& clock)> mappers;
  std::string upnpDescURL;
};

// The mapper factory the transport calls once its port is known.
MakeUdpMapper makeUdpMapper(Clock& clock, PortMapTestOptions test = {});

// The transport with the real mapper: what App hands the engine.
Result<std::shared_ptr<Transport>> startCoreUDP(const std::shared_ptr<Engine>& engine);
// The same with test options for both halves.
EngineSeams::StartTransport startCoreUDPForTest(UdpTestOptions udp, PortMapTestOptions pm);

// EngineSeams::onSignal: a punch signal from a listed device goes to the engine's UDP
// transport when that is a udpNet, and is dropped otherwise. Runs on the service's reading
// task; never blocks for the network.
void deliverSignal(Engine& engine, const std::string& from, const std::string& payload);

}  // namespace qmr
