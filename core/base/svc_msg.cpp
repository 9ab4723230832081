/*
 * Writes and reads service messages as JSON text. Encoding appends members by hand in a fixed
 * order, quoting plain strings through the JSON library and pasting "data" and "devices" in as
 * ready-made JSON. Decoding validates and parses the whole text, then goes back to that same text
 * for those two members, so their bytes survive the round trip.
 */
#include "core/base/svc_msg.h"

#include <fmt/format.h>

#include <utility>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace qmr {
namespace {

// The leading comma is always right because encodeSvcMsg writes "t" first, even when it is empty.
void addText(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += fmt::format(",\"{}\":", key);
  out += dumpJson(ordered_json(value));
}

// Nothing checks or escapes the value here: text that is not one complete JSON value would break
// the whole message.
void addRaw(std::string& out, std::string_view key, const std::string& raw) {
  if (raw.empty()) return;
  out += fmt::format(",\"{}\":", key);
  out += raw;
}

// An absent or null member leaves `out` as it was, which for a fresh svcMsg is empty.
Result<> readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(Code::Invalid, fmt::format("{}: not a string", key));
  out = it->get<std::string>();
  return {};
}

// The member's text as the sender wrote it, not a re-encoding: a relayed value arrives
// unchanged.
std::string rawText(std::string_view text, const char* key, const json& value) {
  // If no raw slice is found, the parsed value is dumped again: same meaning, though spacing may
  // differ.
  auto raw = rawMember(text, key);
  return raw ? std::string(*raw) : dumpJson(value);
}

}  // namespace

std::string encodeSvcMsg(const svcMsg& m) {
  std::string out = "{\"t\":" + dumpJson(ordered_json(m.t));
  addText(out, "nonce", m.nonce);
  addText(out, "sig", m.sig);
  addText(out, "to", m.to);
  addText(out, "from", m.from);
  addRaw(out, "data", m.data);
  addText(out, "id", m.id);
  addText(out, "name", m.name);
  addText(out, "rid", m.rid);
  if (m.ok) out += ",\"ok\":true";
  addText(out, "err", m.err);
  addText(out, "account", m.account);
  addRaw(out, "devices", m.devices);
  addText(out, "token", m.token);
  out += '}';
  return out;
}

Result<svcMsg> decodeSvcMsg(std::string_view text, SvcDevices devices) {
  // The reader would take invalid bytes as U+FFFD, but a signal's "data" is relayed as written:
  // a receiver's WebSocket ends the session on a text message that is not UTF-8.
  if (!validUtf8(text)) return fail(Code::Invalid, "not valid UTF-8");
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  const json& obj = *parsed;
  if (!obj.is_object()) return fail(Code::Invalid, "not an object");
  svcMsg m;
  // Pairs each key with the field it fills. Reading follows this order and stops at the first
  // wrong type, so with both "sig" and "id" numeric the error names "sig".
  std::pair<const char*, std::string*> texts[] = {
      {"t", &m.t},       {"nonce", &m.nonce},     {"sig", &m.sig},     {"to", &m.to},
      {"from", &m.from}, {"id", &m.id},           {"name", &m.name},   {"rid", &m.rid},
      {"err", &m.err},   {"account", &m.account}, {"token", &m.token},
  };
  for (auto& [key, field] : texts) {
    if (auto r = readText(obj, key, *field); !r) return r.error();
  }
  if (auto it = obj.find("ok"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(Code::Invalid, "ok: not a boolean");
    m.ok = it->get<bool>();
  }
  // The payload may be of any JSON type; an empty string arrives as the two characters "" and so
  // stays distinct from an absent member.
  if (auto it = obj.find("data"); it != obj.end() && !it->is_null()) {
    m.data = rawText(text, "data", *it);
  }
  // Under Skip even a "devices" of the wrong type passes, since its type is tested just for List.
  if (devices == SvcDevices::List) {
    if (auto it = obj.find("devices"); it != obj.end() && !it->is_null()) {
      if (!it->is_array()) return fail(Code::Invalid, "devices: not a list");
      m.devices = rawText(text, "devices", *it);
    }
  }
  return m;
}

}  // namespace qmr
