// birthday_rules.h: the pure rules of the birthday method, the fallback when exactly one of
// two devices sits behind a hard NAT: the hard side opens many extra sockets and pings the
// easy side's public address from each; the easy side sprays pings at random ports of the
// hard side's public IPv4 address until one lands on a mapping the extra sockets opened.
// Here: who plays which side, where each side aims, and the spray's port choice.
//
// Pure functions and a per-attempt value type; any thread. The spray hook is process-wide.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/sock_addr.h"
#include "core/link/path.h"
#include "core/net/nat_info.h"

namespace qmr {

inline constexpr size_t kBdaySockets = 256;  // extra sockets of the hard side, at most
inline constexpr int kBdayRounds = 15;       // pings per extra socket, one per round
inline constexpr auto kBdayRoundEvery = std::chrono::seconds(2);
inline constexpr auto kBdayWait = std::chrono::seconds(6);  // the easy side's wait for "bday"
inline constexpr size_t kSprayPings = 2048;                 // pings of the easy side, at most
inline constexpr auto kSprayEvery = std::chrono::milliseconds(10);
inline constexpr uint16_t kSprayLow = 1024;  // spray ports, both ends included
inline constexpr uint16_t kSprayHigh = 65534;
inline constexpr size_t kBdayReadBuffer = 1500;  // bytes
inline constexpr auto kClaimLife =
    std::chrono::seconds(20);  // a claimed socket without a connection

// The side a device plays in the birthday method; None: no birthday attempt.
enum class BirthdayRole { None, Hard, Easy };

// "", "hard" or "easy".
std::string_view toText(BirthdayRole r);

// Both devices compute it from the same two descriptions and get mirrored roles: one hard and
// one easy, or neither.
// None without the peer's description or with either public4 empty; Hard for hard against
// easy or open; Easy for easy or open against hard; None otherwise ("unknown" included).
BirthdayRole birthdayRole(const natInfo& mine, const std::optional<natInfo>& peer);

// Where the hard side's extra sockets aim: the peer's public4 (an IPv4 address; IPv4-mapped
// counts) with the first of its ports. None when public4 is no IPv4 address or the first port
// is missing, 0 or above 65535: no birthday attempt is made from such a description.
std::optional<SockAddr> birthdayTarget(const natInfo& peer);

// The easy side's spray address: the peer's public4 as IPv4, or none.
std::optional<IP> sprayTarget(const natInfo& peer);

// The ports of one spray: each uniform over kSprayLow..kSprayHigh (rejection sampling of 16
// random bits, so no port is likelier than another) and never one already given out.
class SprayPorts {
 public:
  // 16 uniformly random bits per call. Errors pass through next().
  using Draw = std::function<Result<uint16_t>()>;

  // `draw` empty: the secure random source, or the hook set by setDrawForTest.
  explicit SprayPorts(Draw draw = {});

  // The next port. Errors: the draw's; Code::Internal "no spray port left" after every port
  // of the range was given out, or when the draw keeps repeating itself.
  Result<uint16_t> next();
  size_t given() const { return count; }

  // Makes every SprayPorts built later with an empty draw use `d` (empty: the secure random
  // source again). Integration tests force a hit with it. Set it while no spray runs.
  static void setDrawForTest(Draw d);

 private:
  Draw draw;
  std::bitset<65536> used;
  size_t count = 0;
};

}  // namespace qmr
