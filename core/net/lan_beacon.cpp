#include "core/net/lan_beacon.h"

#include <nettle/sha2.h>

#include <array>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace qmr {

std::string encodeBeacon(const lanBeacon& b) {
  ordered_json j;
  j["m"] = b.M;
  j["d"] = b.D;
  j["p"] = b.P;
  j["a"] = b.A;
  return dumpJson(j);
}

std::string accountTag(std::string_view accountID) {
  static constexpr std::string_view kPrefix = "qmr-lan|";
  sha256_ctx ctx;
  nettle_sha256_init(&ctx);
  nettle_sha256_update(&ctx, kPrefix.size(), reinterpret_cast<const uint8_t*>(kPrefix.data()));
  nettle_sha256_update(&ctx, accountID.size(), reinterpret_cast<const uint8_t*>(accountID.data()));
  std::array<uint8_t, SHA256_DIGEST_SIZE> sum;
  nettle_sha256_digest(&ctx, sum.size(), sum.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 6; i++) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

namespace {

bool takeText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A datagram is a whole beacon or nothing: a replaced byte could turn a forged ID into a
// listed one's look-alike, so invalid UTF-8 is refused rather than repaired.
std::optional<lanBeacon> decodeBeacon(std::string_view datagram, bool truncated) {
  if (truncated || !validUtf8(datagram)) return std::nullopt;
  auto j = parseJson(datagram, 1);
  if (!j || !j->is_object()) return std::nullopt;
  lanBeacon b;
  if (!takeText(*j, "m", b.M) || !takeText(*j, "d", b.D) || !takeText(*j, "a", b.A)) {
    return std::nullopt;
  }
  auto p = j->find("p");
  if (p == j->end()) return std::nullopt;
  // Range-checked as a 64-bit integer before anything narrows it: 2^32+47781 must stay that
  // number and fail the port rule, not wrap to 47781.
  auto port = jsonInt(*p);
  if (!port) return std::nullopt;
  b.P = *port;
  return b;
}

}  // namespace

BeaconVerdict checkBeacon(const std::optional<IP>& source, std::string_view datagram,
                          bool truncated, const BeaconRules& rules) {
  BeaconVerdict v;
  if (!isLAN(source)) {
    v.dropped = 'a';
    return v;
  }
  auto b = decodeBeacon(datagram, truncated);
  if (!b) {
    v.dropped = 'b';
    return v;
  }
  if (b->M != kBeaconMagic) {
    v.dropped = 'c';
  } else if (b->D == rules.selfID) {
    v.dropped = 'd';
  } else if (b->P < 1 || b->P > 65535) {
    v.dropped = 'e';
  } else if (b->D.size() > kMaxBeaconDeviceID) {
    v.dropped = 'f';
  } else if (!rules.tag || b->A != rules.tag()) {
    v.dropped = 'g';
  } else if (!rules.listed || !rules.listed(b->D)) {
    v.dropped = 'h';
  } else {
    v.beacon = std::move(*b);
  }
  return v;
}

}  // namespace qmr
