#include "core/net/udp_net.h"

namespace qmr {

udpNet::udpNet(Private, const std::shared_ptr<Engine>& engine, UdpTestOptions t)
    : e(engine),
      selfID(engine->ID()),
      clock(engine->clock()),
      test(std::move(t)),
      ctx(Context::root(engine->clock())) {}

udpNet::~udpNet() = default;

Result<std::shared_ptr<udpNet>> udpNet::start(const std::shared_ptr<Engine>&, UdpTestOptions) {
  return errNotBuilt;
}

void udpNet::close() {}

Result<> udpNet::dialQUIC(const std::string&, const std::string&, const std::shared_ptr<Context>&) {
  return errNotBuilt;
}

bool udpNet::offeredWithin(const std::string&, Duration) { return false; }

Result<> udpNet::connect(const std::string&, Duration, const std::shared_ptr<Context>&) {
  return errNotBuilt;
}

Result<std::shared_ptr<Transport>> startUDP(const std::shared_ptr<Engine>& engine) {
  auto u = udpNet::start(engine);
  if (!u) return u.error();
  return std::shared_ptr<Transport>(std::move(*u));
}

EngineSeams::StartTransport startUDPForTest(UdpTestOptions test) {
  return [test](const std::shared_ptr<Engine>& engine) -> Result<std::shared_ptr<Transport>> {
    auto u = udpNet::start(engine, test);
    if (!u) return u.error();
    return std::shared_ptr<Transport>(std::move(*u));
  };
}

}  // namespace qmr
