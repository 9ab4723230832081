// svc_msg.h: the message of the coordination-service connection (svcMsg), one JSON object per
// WebSocket text message in both directions, as qmr-service and the core's client both write
// and read it.
// Keys are written in a fixed order and every key but "t" is left out when empty or false.
// A signal's "data" and the "devices" list are JSON values carried as their text, byte for
// byte: the payload a device sends reaches the other device exactly as written, and each side
// reads the device records its own way (the client: core/sync/devices.h's decodeDeviceList).
// Plain values and pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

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
  std::string devices;  // "ready", "devices": the JSON text of the list; empty when absent
  std::string token;

  friend bool operator==(const svcMsg&, const svcMsg&) = default;
};

// What decodeSvcMsg does with "devices". qmr-service never reads a device list (Skip: any
// value passes and `devices` stays empty); the client reads the lists the service sends (List:
// null counts as absent, a list is kept as written, anything else is refused).
enum class SvcDevices { Skip, List };

// The JSON text of `m`. `data` and `devices` go in as they are and must each be one JSON value
// (or empty); strings with invalid UTF-8 come out with U+FFFD. Never throws.
std::string encodeSvcMsg(const svcMsg& m);

// Reads one message. Errors, all Code::Invalid: "not valid UTF-8" for invalid UTF-8 anywhere
// in the text (a string, a key, the "data" or a device record: none is relayed or read
// repaired), the JSON reader's ("invalid JSON: …", also for nesting deeper than
// kMaxJsonDepth), "not an object", "<key>: not a string", "ok: not a boolean", and with
// SvcDevices::List "devices: not a list". null counts as absent; unknown keys are skipped.
// Never throws.
Result<svcMsg> decodeSvcMsg(std::string_view text, SvcDevices devices);

}  // namespace qmr
