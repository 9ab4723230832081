#include "core/bridge/udp_start.h"

namespace qmr {
namespace {

// The transport as the mapper sees it.
class TransportHost final : public PortMapHost {
 public:
  explicit TransportHost(std::weak_ptr<udpNet> u) : u(std::move(u)) {}
  int udpPort() const override {
    auto t = u.lock();
    return t ? t->port() : 0;
  }
  int tcpPort() const override {
    auto t = u.lock();
    return t ? t->lanPort() : 0;
  }
  std::string public4(const std::shared_ptr<Context>& ctx) override {
    auto t = u.lock();
    return t ? t->probeNAT(ctx).Public4 : "";
  }

 private:
  const std::weak_ptr<udpNet> u;
};

// The mapper as the transport sees it. Holds the host: the mapper itself holds it weakly.
class MapperSeat final : public UdpMapper {
 public:
  MapperSeat(std::shared_ptr<TransportHost> h, std::shared_ptr<portMapper> m)
      : host(std::move(h)), m(std::move(m)) {}
  void run(const std::shared_ptr<Context>& ctx) override { m->run(ctx); }
  // The transport names the protocol in text ("udp" or "tcp"): it does not know the mapper's
  // library. Any other text has no forward.
  std::string external(std::string_view proto) const override {
    auto p = parseMapProto(proto);
    return p ? m->external(*p) : "";
  }
  std::string Status() const override { return m->Status(); }
  void close() override { m->close(); }

 private:
  const std::shared_ptr<TransportHost> host;
  const std::shared_ptr<portMapper> m;
};

}  // namespace

MakeUdpMapper makeUdpMapper(Clock& clock, PortMapTestOptions test) {
  return [&clock, test](const std::shared_ptr<udpNet>& u) -> std::shared_ptr<UdpMapper> {
    auto host = std::make_shared<TransportHost>(u);
    portMapper::Options o;
    o.gateway = test.gateway;
    o.mappers =
        test.mappers ? test.mappers(clock) : portMapper::standardMappers(clock, test.upnpDescURL);
    auto m = portMapper::make(host, clock, std::move(o));
    return std::make_shared<MapperSeat>(std::move(host), std::move(m));
  };
}

Result<std::shared_ptr<Transport>> startCoreUDP(const std::shared_ptr<Engine>& engine) {
  auto u = udpNet::start(engine, {}, makeUdpMapper(engine->clock()));
  if (!u) return u.error();
  return std::shared_ptr<Transport>(std::move(*u));
}

EngineSeams::StartTransport startCoreUDPForTest(UdpTestOptions udp, PortMapTestOptions pm) {
  return [udp, pm](const std::shared_ptr<Engine>& engine) -> Result<std::shared_ptr<Transport>> {
    return startUDPForTest(udp, makeUdpMapper(engine->clock(), pm))(engine);
  };
}

void deliverSignal(Engine& engine, const std::string& from, const std::string& payload) {
  if (auto u = std::dynamic_pointer_cast<udpNet>(engine.udp())) u->onSignal(from, payload);
}

}  // namespace qmr
