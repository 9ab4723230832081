/*
 * Builds, parses and authenticates punch probes, and turns session IDs into text and back.
 * makeProbe lays out the fields and appends a tag over everything before it. parseProbe checks the
 * shape alone and keeps those same bytes in signedPart, so that probeTagOK can recompute the tag
 * once the caller has found the session's key. Until probeTagOK accepts a parsed probe, its fields
 * prove nothing about the sender.
 */
#include "core/net/punch_probe.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstring>

#include "core/account/encoding.h"
#include "core/account/secure_random.h"

namespace qmr {
namespace {

constexpr uint8_t kMagic[4] = {0x1E, 'Q', 'M', 'R'};

std::array<uint8_t, 16> tagOf(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, data.size(), data.data());
  std::array<uint8_t, 16> tag;
  // nettle hands out a truncated digest directly when asked for fewer bytes.
  hmac_sha256_digest(&ctx, tag.size(), tag.data());
  return tag;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> makeProbe(uint8_t kind, const SessionID& sid, std::string_view deviceID,
                               std::span<const uint8_t> key) {
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(64, kProbeMinSize + deviceID.size()));
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.push_back(kind);
  out.insert(out.end(), sid.begin(), sid.end());
  // The cast keeps the low eight bits. An ID of 256 bytes gives n = 0 in a 286-byte datagram,
  // which parseProbe refuses because it expects 30.
  out.push_back(uint8_t(deviceID.size()));
  out.insert(out.end(), deviceID.begin(), deviceID.end());
  auto tag = tagOf(key, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<ParsedProbe> parseProbe(std::span<const uint8_t> b) {
  if (b.size() < kProbeMinSize) return std::nullopt;
  if (std::memcmp(b.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  size_t n = b[13];
  // An exact match refuses trailing bytes and keeps the copies below in bounds: they end at 14 + n
  // + 16, which is 30 + n.
  if (b.size() != kProbeMinSize + n) return std::nullopt;
  if (n > kProbeMaxIDLen) return std::nullopt;
  ParsedProbe p;
  p.kind = b[4];
  SessionID sid;
  std::copy_n(b.begin() + 5, sid.size(), sid.begin());
  p.sid = sidText(sid);
  p.from.assign(reinterpret_cast<const char*>(b.data()) + 14, n);
  std::copy_n(b.begin() + 14 + n, kProbeTagSize, p.tag.begin());
  p.signedPart.assign(b.begin(), b.begin() + 14 + n);
  return p;
}

bool probeTagOK(const ParsedProbe& p, std::span<const uint8_t> key) {
  auto want = tagOf(key, p.signedPart);
  return memeql_sec(want.data(), p.tag.data(), kProbeTagSize) != 0;
}

std::pair<SessionID, std::string> randSID() {
  SessionID sid{};
  (void)secureRandom(sid);
  return {sid, sidText(sid)};
}

std::string sidText(const SessionID& sid) { return hexLower(sid); }

std::optional<SessionID> parseSID(std::string_view text) {
  if (text.size() != 2 * sizeof(SessionID)) return std::nullopt;
  SessionID sid;
  for (size_t i = 0; i < sid.size(); i++) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half of the byte: "ab" gives 10 << 4 | 11 = 0xab.
    sid[i] = uint8_t(hi << 4 | lo);
  }
  return sid;
}

}  // namespace qmr
