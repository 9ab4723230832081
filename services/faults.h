// faults.h: the ways tests can tell qmr-service to misbehave, so the core's service client
// can be tried against each broken answer it must survive. All off by default; a server
// started by the program never sets any. Set through setFaultsForTest (server_testing.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qmr::svc {

// Where the service stops answering and stops reading (so it answers no WebSocket ping
// either) while keeping the connection open.
enum class Stall {
  None,
  Join,       // a "/v1/join" request is read but never answered
  Upgrade,    // a "/v1/connect" upgrade request is read but never answered
  Challenge,  // the upgrade is accepted but no challenge is sent
  Auth,       // the proof is read but neither "ready" nor a refusal follows
  Ready,      // right after "ready" has been sent
};

// What happens to requests ("remove", "rename", "delete_account", "token", any other).
enum class RequestFault {
  None,
  NoReply,  // ignored: no reply, no effect
  Refuse,   // a reply with ok false and `refuseText` as err (none when empty); no effect
};

struct Faults {
  // Only sessions of this device ID are affected; empty: every session and every join.
  std::string device;

  bool forbidUpgrade = false;          // 403 to every upgrade
  bool challengeWithoutNonce = false;  // {"t":"challenge"}
  bool removedAtChallenge = false;     // {"t":"removed"} instead of the challenge, then close
  bool removedAtReady = false;         // {"t":"removed"} instead of "ready", then close
  // A valid proof is refused: {"t":"error","err":<text>} (no err when empty), then close.
  std::optional<std::string> refuseAuth;
  Stall stall = Stall::None;
  RequestFault requests = RequestFault::None;
  std::string refuseText;
  // Raw JSON values appended to every device list the service sends (bogus records).
  std::vector<std::string> extraDevices;
};

}  // namespace qmr::svc
