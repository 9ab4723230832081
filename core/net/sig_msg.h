// sig_msg.h: a punch signal (`sigMsg`), the small JSON record that two devices exchange through
// the coordination service to set up one hole-punching attempt:
//   "offer"   initiator -> responder: sid, key, its candidates, its NAT description
//   "answer"  responder -> initiator: sid, its candidates, its NAT description
//   "go"      initiator -> responder: sid; priming is done, probing may start
//   "bday"    the many-socket side of the birthday method: sid; the other side may spray
//
// Pure functions and a value type; any thread, no lock. Decoding reads hostile bytes from
// another device: every failure is an error value, nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/net/cand.h"
#include "core/net/nat_info.h"

namespace qmr {

struct sigMsg {
  std::string T;               // "offer", "answer", "go" or "bday"
  std::string SID;             // the session ID, 16 hexadecimal digits (as sent)
  std::string Key;             // unpadded base64url session key; only an offer carries it
  std::vector<Cand> C;         // the sender's candidates
  std::optional<natInfo> NAT;  // the sender's NAT description, when it sent one

  friend bool operator==(const sigMsg&, const sigMsg&) = default;
};

// {"t", "sid", "key", "c", "nat"} in that order; "key" and "c" are left out when empty, "nat"
// when absent.
void to_json(ordered_json& j, const sigMsg& m);
std::string encodeSigMsg(const sigMsg& m);

// Reads what encodeSigMsg writes. Missing and null members stay empty; unknown ones are
// ignored.
// Errors (Code::Invalid): parseJson's "invalid JSON: …"; "signal: not an object";
// "signal: <t|sid|key>: not a string"; "signal: c: not a list"; "signal: c: candidate: …";
// "signal: nat: …" (natInfoFromJSON's reasons).
Result<sigMsg> decodeSigMsg(std::string_view data);

}  // namespace qmr
