// message.h: the service messages as qmr-service reads and writes them: one JSON object per
// WebSocket text message, keys in a fixed order, every key but "t" left out when empty, false
// or 0. A signal's "data" travels as the JSON text the sender wrote, byte for byte.
// Also the device record of every device list. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace qmr::svc {

struct Msg {
  std::string t;
  std::string nonce;
  std::string sig;
  std::string to;
  std::string from;
  std::string data;  // raw JSON text of the value; empty when absent or null
  std::string id;
  std::string name;
  std::string rid;
  bool ok = false;
  std::string err;
  std::string account;
  std::string devices;  // raw JSON text of the list (encoding only); empty when absent
  std::string token;
};

// One line of a device list; `online` and `sameNetwork` are for the receiver.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string pub;
  std::string platform;
  int64_t created = 0;   // ms
  int64_t lastSeen = 0;  // ms
  bool online = false;
  bool sameNetwork = false;
};

// The JSON text of `m`. Never throws; invalid UTF-8 in texts comes out as U+FFFD.
std::string encodeMsg(const Msg& m);

// Reads one message. Errors (Invalid): "not valid UTF-8" for a text with invalid UTF-8 anywhere
// (never relayed, never repaired); the JSON reader's errors for bad or too deeply nested
// text; "not an object"; "<key>: not a string" / "ok: not a boolean" for a member of the
// wrong type. Unknown members are ignored; "devices" is not read.
Result<Msg> decodeMsg(std::string_view text);

// The JSON list of `records`, followed by the raw JSON values in `extra` (test knobs).
std::string encodeDevices(const std::vector<DeviceRecord>& records,
                          const std::vector<std::string>& extra = {});

}  // namespace qmr::svc
