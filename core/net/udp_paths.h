// udp_paths.h: what the connector asks of the UDP transport (the shared socket with QUIC,
// STUN and hole punching) to reach a device over the internet. The UDP transport the engine
// holds (Engine::udp) implements this beside Transport; the connector finds it there with a
// dynamic cast, and a transport that does not implement it (or none at all) skips these steps.
//
// Shared by the engine and the connector's attempts; any thread. Each call may block for the
// network up to its own limit or until `stop` is done; call it with no lock held.
#pragma once

#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace qmr {

class UdpPaths {
 public:
  virtual ~UdpPaths() = default;
  // Dials QUIC to `address` ("host:port") expecting `deviceID` and hands the link to
  // Engine::addLink. Errors: the dial's, the handshake's.
  virtual Result<> dialQUIC(const std::string& address, const std::string& deviceID,
                            const std::shared_ptr<Context>& stop) = 0;
  // Forgets what was found out about this computer's NAT (the network changed). Never blocks.
  virtual void forgetNAT() = 0;
  // Whether `deviceID` sent an acceptable punch offer within the last `window`. False when the
  // transport does not take offers. Never blocks.
  virtual bool offeredWithin(const std::string& deviceID, Duration window) = 0;
  // Punches a hole to `deviceID` with signalling through the hub, giving up after `limit`,
  // and hands the link to Engine::addLink. Errors: the punch's.
  virtual Result<> connect(const std::string& deviceID, Duration limit,
                           const std::shared_ptr<Context>& stop) = 0;
};

}  // namespace qmr
