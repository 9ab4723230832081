/*
 * Builds the 20-byte Binding request and reads replies to it from untrusted datagrams. Every
 * reader first passes looksLikeStun, which proves that the whole header is there, so fixed offsets
 * below 20 need no further check. parseSTUNResponse then walks the attributes inside the declared
 * length and hands each address value to decodeAddr, which checks the value's own size.
 */
#include "core/net/stun_message.h"

#include <netinet/in.h>

#include <cstring>

#include "core/account/secure_random.h"

namespace qmr {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

// Reads big-endian without a bounds check; the caller must have shown that `at + 1` lies inside
// `b`.
uint16_t be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
         uint32_t(b[at + 3]);
}

// The size test must come first, since the later operands index the header.
bool looksLikeStun(std::span<const uint8_t> b) {
  return b.size() >= kStunHeader && (b[0] & 0xC0) == 0 && be32(b, 4) == kStunCookie;
}

}  // namespace

StunRequest stunRequest() {
  // Zeroing matters: bytes 2 and 3, the message length, are not written below and must be 0.
  StunRequest r{};
  (void)secureRandom(r.id);
  r.bytes[0] = kBindingRequest >> 8;
  r.bytes[1] = kBindingRequest & 0xff;
  r.bytes[4] = kStunCookie >> 24;
  r.bytes[5] = (kStunCookie >> 16) & 0xff;
  r.bytes[6] = (kStunCookie >> 8) & 0xff;
  r.bytes[7] = kStunCookie & 0xff;
  std::memcpy(&r.bytes[8], r.id.data(), r.id.size());
  return r;
}

std::optional<StunTxID> stunTransaction(std::span<const uint8_t> b) {
  if (!looksLikeStun(b)) return std::nullopt;
  StunTxID id;
  std::memcpy(id.data(), &b[8], id.size());
  return id;
}

std::optional<SockAddr> decodeAddr(std::span<const uint8_t> v, std::span<const uint8_t, 16> key,
                                   bool xored) {
  if (v.size() < 8) return std::nullopt;
  uint16_t port = be16(v, 2);
  // Example: a147 on the wire XOR 2112 gives 8055, port 32853.
  if (xored) port ^= kStunCookie >> 16;
  size_t n;
  if (v[1] == 1) {
    n = 4;
  } else if (v[1] == 2) {
    if (v.size() < 20) return std::nullopt;
    n = 16;
  } else {
    return std::nullopt;
  }
  uint8_t ip[16];
  for (size_t k = 0; k < n; k++) ip[k] = xored ? uint8_t(v[4 + k] ^ key[k]) : v[4 + k];

  SockAddr out;
  if (n == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip, 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip, 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

Result<SockAddr> parseSTUNResponse(std::span<const uint8_t> b) {
  if (!looksLikeStun(b) || be16(b, 0) != kBindingSuccess) {
    return fail(Code::Protocol, "not a binding success");
  }
  size_t length = be16(b, 2);
  if (b.size() < kStunHeader + length) return fail(Code::Protocol, "short stun message");
  // Bytes 4 to 19 of the header, the cookie and then the transaction ID, are exactly the XOR key.
  std::span<const uint8_t, 16> key(b.subspan(4, 16).data(), 16);

  std::optional<SockAddr> mapped;
  size_t at = kStunHeader;
  size_t end = kStunHeader + length;
  // `at` never passes `end`, so these unsigned subtractions cannot wrap; the break on `step` below
  // keeps it so.
  while (end - at >= 4) {
    uint16_t type = be16(b, at);
    size_t n = be16(b, at + 2);
    if (end - at - 4 < n) break;
    auto value = b.subspan(at + 4, n);
    if (type == kXorMappedAddress) {
      if (auto a = decodeAddr(value, key, true)) return *a;
    } else if (type == kMappedAddress) {
      if (auto a = decodeAddr(value, key, false)) mapped = *a;
    }
    // Values are padded to 4 bytes but `n` excludes the padding: n = 5 gives a step of 4 + 8 = 12.
    size_t step = 4 + ((n + 3) & ~size_t(3));
    // Checked only after the value was used, so a last attribute lacking just its padding still
    // counts.
    if (step > end - at) break;
    at += step;
  }
  if (mapped) return *mapped;
  return fail(Code::Protocol, "no mapped address");
}

}  // namespace qmr
