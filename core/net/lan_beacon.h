// lan_beacon.h: the LAN beacon datagram (lanBeacon), the account tag it carries, and the
// rules a received datagram must pass before it may count as a sighting. Devices of one
// account on one network announce themselves with these every few seconds; whatever else
// arrives on the beacon port (garbage, other accounts, forgeries of our own ID, devices not on
// the account) is dropped here, before anything is stored or logged.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/link/path.h"

namespace qmr {

inline constexpr std::string_view kBeaconMagic = "qmr1";
// The one receive buffer's size: a longer datagram never decodes.
inline constexpr size_t kBeaconBufferSize = 2048;
// Longest device ID a beacon may carry, in bytes.
inline constexpr size_t kMaxBeaconDeviceID = 64;

// JSON keys, always all four and in this order: "m", "d", "p", "a".
struct lanBeacon {
  std::string M;  // magic, kBeaconMagic
  std::string D;  // the sender's device ID
  int64_t P = 0;  // the sender's LAN TCP port
  std::string A;  // the sender's account tag

  friend bool operator==(const lanBeacon&, const lanBeacon&) = default;
};

// The datagram's text: {"m":"qmr1","d":"…","p":47781,"a":"…"} (invalid UTF-8 as U+FFFD).
std::string encodeBeacon(const lanBeacon& b);

// The account tag of an account ID ("" when signed out): the lower-case hex of the first 6
// bytes of SHA-256 over "qmr-lan|" followed by the ID. Devices of other accounts carry other
// tags and ignore each other.
std::string accountTag(std::string_view accountID);

// What the receiver knows to judge a datagram. `tag` and `listed` are asked only when the
// rules before them held, in that order (`listed` takes Engine.mu).
struct BeaconRules {
  std::string selfID;
  std::function<std::string()> tag;
  std::function<bool(const std::string& deviceID)> listed;
};

// The verdict on one datagram: `dropped` names the first rule that failed, 0 when every rule
// held and `beacon` is the decoded beacon.
struct BeaconVerdict {
  char dropped = 0;
  lanBeacon beacon;
};

// Judges one datagram from `source` (its bytes; `truncated` when it was longer than the
// receive buffer). Rules, tested in this order:
//   a  the source IP is a LAN address (isLAN);
//   b  it decodes as a lanBeacon: a whole datagram of valid UTF-8 holding one JSON object with
//      the four keys, "m", "d" and "a" texts and "p" a JSON integer that fits 64 bits (a
//      fraction, an exponent, a text or a larger number do not decode);
//   c  "m" is exactly "qmr1";
//   d  "d" is not this device's ID;
//   e  "p" is between 1 and 65535;
//   f  "d" is at most 64 bytes long;
//   g  "a" equals this device's account tag;
//   h  "d" is in the account's device list.
BeaconVerdict checkBeacon(const std::optional<IP>& source, std::string_view datagram,
                          bool truncated, const BeaconRules& rules);

}  // namespace qmr
