// punch_probe.h: the punch probe, the UDP datagram two devices fire at each other's candidate
// addresses to prove a path, and the session ID that names one attempt.
//
//   offset  size  field
//   0       4     magic 1E 51 4D 52 (0x1E, "QMR"): both top bits clear, so QUIC never claims it
//   4       1     kind: 1 ping, 2 pong (any value parses; only pings are answered)
//   5       8     session ID
//   13      1     n, the length of the sender's device ID, 0..64
//   14      n     the sender's device ID
//   14+n    16    tag: HMAC-SHA-256 keyed with the session key over bytes 0..13+n, cut to 16
//
// A probe is exactly 30 + n bytes: 46 with this system's 16-character device IDs.
// Pure functions; any thread, no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmr {

inline constexpr uint8_t kProbePing = 1;
inline constexpr uint8_t kProbePong = 2;
inline constexpr size_t kProbeMinSize = 30;   // a probe with an empty device ID
inline constexpr size_t kProbeMaxIDLen = 64;  // bytes of the sender's device ID
inline constexpr size_t kProbeTagSize = 16;

using SessionID = std::array<uint8_t, 8>;

struct ParsedProbe {
  uint8_t kind = 0;
  std::string sid;                  // the session ID as 16 lower-case hexadecimal digits
  std::string from;                 // the sender's device ID
  std::array<uint8_t, 16> tag{};    // the last 16 bytes
  std::vector<uint8_t> signedPart;  // bytes 0..13+n, what the tag covers
};

// The datagram of one probe. `deviceID` longer than 64 bytes makes a probe no one accepts;
// callers pass this device's own ID.
std::vector<uint8_t> makeProbe(uint8_t kind, const SessionID& sid, std::string_view deviceID,
                               std::span<const uint8_t> key);

// The fields of a well-formed datagram, or none when it is shorter than 30 bytes, lacks the
// magic, is not exactly 30 + n bytes long, or says n > 64 (tested in that order). The tag is
// not checked here: only the session knows the key (probeTagOK).
std::optional<ParsedProbe> parseProbe(std::span<const uint8_t> datagram);

// Whether the probe's tag is the session key's, compared in constant time over 16 bytes.
bool probeTagOK(const ParsedProbe& p, std::span<const uint8_t> key);

// A fresh session ID from the secure random source (a failure of the source is not reported:
// the ID is then less random, never absent) and its 16-digit lower-case text.
std::pair<SessionID, std::string> randSID();

// The 16-digit lower-case text of a session ID.
std::string sidText(const SessionID& sid);

// The session ID a text of exactly 16 hexadecimal digits (either letter case) names; none for
// anything else.
std::optional<SessionID> parseSID(std::string_view text);

}  // namespace qmr
