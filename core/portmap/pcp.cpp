/*
 * Makes, renews or removes a forward in one round trip: a fixed 60-byte request is filled in by
 * offset, and the reply, laid out alike, is checked before any of it goes into the mapping. The
 * nonce ties the calls together: it is returned in the mapping, and a later renewal or removal
 * passes that mapping back so that the same nonce is sent.
 */
#include "core/portmap/pcp.h"

#include <sys/random.h>

#include <cstring>

#include "core/portmap/exchange.h"
#include "core/portmap/gateway.h"

namespace qmr {
namespace {

constexpr uint8_t kVersion = 2;
constexpr uint8_t kOpMap = 1;
constexpr size_t kMapSize = 60;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

}  // namespace

Result<mapping> pcpMap(const std::shared_ptr<Context>& ctx, Clock& clock, const SockAddr& gateway,
                       const std::optional<IP16>& local, MapProto proto, uint16_t intPort,
                       uint16_t suggestedPort, std::chrono::seconds lifetime,
                       const mapping* existing) {
  if (!local) return fail(Code::Unavailable, "no local address");
  std::array<uint8_t, 12> nonce{};
  // The method is checked because a mapping from natpmpMap never had its nonce set.
  if (existing && existing->method == MapMethod::Pcp) {
    nonce = existing->nonce;
  } else {
    // A short read leaves zeros: the nonce only tells our own mappings apart.
    (void)!getrandom(nonce.data(), nonce.size(), 0);
  }
  uint8_t req[kMapSize] = {};
  req[0] = kVersion;
  req[1] = kOpMap;
  put32(req + 4, uint32_t(lifetime.count()));
  std::memcpy(req + 8, local->data(), 16);
  std::memcpy(req + 24, nonce.data(), 12);
  // IP protocol numbers: 6 is TCP, 17 is UDP.
  req[36] = proto == MapProto::Tcp ? 6 : 17;
  put16(req + 40, intPort);
  put16(req + 42, suggestedPort);
  req[54] = 0xff;  // suggested external address: the IPv4 any-address, IPv4-mapped
  req[55] = 0xff;

  auto reply = exchange(ctx, gateway, req);
  if (!reply) return reply.error();
  const auto& r = *reply;
  // The size test guards the fixed offsets read below, the highest being byte 59, the end of the
  // outside address. A reply sets the top bit of the opcode, so MAP answers as 0x81.
  if (r.size() < kMapSize || r[0] != kVersion || r[1] != (0x80 | kOpMap)) {
    return fail(Code::Protocol, "pcp: not supported");
  }
  if (r[3] != 0) return fail(Code::Protocol, "pcp: result " + std::to_string(r[3]));
  // Checked after the result code, so a refusal is reported as such even if its nonce differs.
  if (std::memcmp(r.data() + 24, nonce.data(), 12) != 0) {
    return fail(Code::Protocol, "pcp: nonce mismatch");
  }
  mapping m;
  m.proto = proto;
  m.method = MapMethod::Pcp;
  m.intPort = intPort;
  m.extPort = get16(r.data() + 42);
  std::memcpy(m.extIP.data(), r.data() + 44, 16);
  m.expires = clock.now() + std::chrono::seconds(get32(r.data() + 4));
  m.gw = gateway;
  m.nonce = nonce;
  return m;
}

Result<mapping> PcpMapper::map(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                               const mapping* existing) {
  return pcpMap(ctx, clock, req.gateway, req.local, req.proto, req.intPort, req.suggestedPort,
                kMapLease, existing);
}

// Suggests the outside port the mapping has. With no local address toward the gateway, pcpMap
// returns before sending, and that error is dropped too.
void PcpMapper::unmap(const mapping& m) {
  (void)pcpMap(nullptr, clock, m.gw, localIPToward(m.gw), m.proto, m.intPort, m.extPort,
               std::chrono::seconds(0), &m);
}

}  // namespace qmr
