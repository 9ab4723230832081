/*
 * Makes one forward in two round trips to the gateway and builds the mapping from both answers:
 * the outside address from the first, the port and lease from the second. Any failure returns
 * before the mapping is filled, so a caller gets a whole one or an error. Removal takes the same
 * path with lifetime 0 and drops the result.
 */
#include "core/portmap/natpmp.h"

#include "core/portmap/exchange.h"

namespace qmr {
namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The high half is widened before the shift: as a promoted int, 0x8000 << 16 would not fit.
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

}  // namespace

Result<mapping> natpmpMap(const std::shared_ptr<Context>& ctx, Clock& clock,
                          const SockAddr& gateway, MapProto proto, uint16_t intPort,
                          uint16_t suggestedPort, std::chrono::seconds lifetime) {
  const uint8_t ask[2] = {0, 0};
  auto addr = exchange(ctx, gateway, ask);
  if (!addr) return addr.error();
  const auto& a = *addr;
  // The size test comes first, so the reads of bytes 0 to 3 here and 8 to 11 below stay inside the
  // reply.
  if (a.size() < 12 || a[0] != 0 || a[1] != 128 || get16(a.data() + 2) != 0) {
    return fail(Code::Protocol, "nat-pmp: not supported");
  }
  IP16 ext = mapped4(a.data() + 8);

  uint8_t op = proto == MapProto::Udp ? 1 : 2;
  auto life = uint32_t(lifetime.count());
  const uint8_t req[12] = {0,
                           op,
                           0,
                           0,
                           uint8_t(intPort >> 8),
                           uint8_t(intPort),
                           uint8_t(suggestedPort >> 8),
                           uint8_t(suggestedPort),
                           uint8_t(life >> 24),
                           uint8_t(life >> 16),
                           uint8_t(life >> 8),
                           uint8_t(life)};
  auto reply = exchange(ctx, gateway, req);
  if (!reply) return reply.error();
  const auto& r = *reply;
  // A reply's opcode is the request's plus 128: 129 for UDP, 130 for TCP.
  if (r.size() < 16 || r[1] != op + 128) return fail(Code::Protocol, "nat-pmp: bad reply");
  if (uint16_t code = get16(r.data() + 2); code != 0) {
    return fail(Code::Protocol, "nat-pmp: result " + std::to_string(code));
  }
  mapping m;
  m.proto = proto;
  m.method = MapMethod::NatPmp;
  m.intPort = intPort;
  m.extIP = ext;
  m.extPort = get16(r.data() + 10);
  // Counted from the reply's arrival and by the granted lifetime, which may differ from the one
  // asked.
  m.expires = clock.now() + std::chrono::seconds(get32(r.data() + 12));
  m.gw = gateway;
  return m;
}

Result<mapping> NatPmpMapper::map(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                                  const mapping* existing) {
  (void)existing;  // NAT-PMP keys a mapping by its ports alone
  return natpmpMap(ctx, clock, req.gateway, req.proto, req.intPort, req.suggestedPort, kMapLease);
}

void NatPmpMapper::unmap(const mapping& m) {
  (void)natpmpMap(nullptr, clock, m.gw, m.proto, m.intPort, 0, std::chrono::seconds(0));
}

}  // namespace qmr
