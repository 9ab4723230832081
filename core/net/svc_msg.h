// svc_msg.h: the messages of the coordination-service connection (svcMsg), one JSON object per
// WebSocket text message in both directions, and the sign-in proof.
// Keys are written in a fixed order and every key but "t" is left out when empty, false or 0.
// A signal's "data" is a JSON value carried as its text, byte for byte both ways: the payload
// a device sends reaches the other device exactly as written.
// Plain values and pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/account/identity.h"
#include "core/base/error.h"
#include "core/sync/devices.h"

namespace qmr {

struct svcMsg {
  std::string t;
  std::string nonce;  // "challenge"
  std::string sig;    // "auth": the sign-in proof
  std::string to;     // outgoing "signal": the receiving device
  std::string from;   // incoming "signal": the sending device
  std::string data;   // "signal": the JSON text of the payload; empty when absent or null
  std::string id;     // requests naming a device
  std::string name;   // requests carrying a name
  std::string rid;    // requests and "reply": the request ID, decimal
  bool ok = false;    // "reply"
  std::string err;    // "reply", sign-in refusal
  std::string account;
  std::vector<Device> devices;  // "ready", "devices"
  std::string token;

  friend bool operator==(const svcMsg&, const svcMsg&) = default;
};

// The JSON text of `m`. `data` goes in as it is and must be one JSON value (or empty); strings
// with invalid UTF-8 come out with U+FFFD. Never throws.
std::string encodeSvcMsg(const svcMsg& m);

// Reads one message. Errors, all Code::Invalid: "not valid UTF-8" for invalid UTF-8 anywhere
// in the text (a string, a key or the "data"), the JSON reader's ("invalid JSON: …", also for
// nesting deeper than kMaxJsonDepth), "not an object", "<key>: not a string", "ok: not a
// boolean", "devices: not a list". null counts as absent; unknown keys are skipped. A device
// record that does not decode (not an object, a key of the wrong type) is left out of
// `devices`; the others are not checked for validity here (the engine drops invalid ones).
// Never throws.
Result<svcMsg> decodeSvcMsg(std::string_view text);

// The sign-in proof: the Ed25519 signature by `id` of "qmr-auth-v1\n<nonce>\n<account>\n<id>",
// in unpadded base64url (86 characters).
std::string signInProof(const Identity& id, std::string_view nonce, std::string_view account);

}  // namespace qmr
