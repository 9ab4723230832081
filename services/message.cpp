/*
 * Converts between Msg or device records and their JSON text. Encoding appends members one by one
 * to a string, because raw JSON such as "data" must go in untouched, which a rebuilt JSON tree
 * would not guarantee. Decoding parses the whole text to check the types, then goes back to the
 * original text for "data". The functions share no state, and the first error ends a decode.
 */
#include "services/message.h"

#include <fmt/format.h>

#include <utility>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace qmr::svc {

namespace {

// The leading comma relies on "t" having been written already. The value is escaped by dumpJson,
// while the key goes in as it is and must need no escaping.
void addText(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += fmt::format(",\"{}\":", key);
  out += dumpJson(ordered_json(value));
}

// The text is pasted without a check, so the caller must pass one complete JSON value or the whole
// message becomes malformed.
void addRaw(std::string& out, std::string_view key, const std::string& raw) {
  if (raw.empty()) return;
  out += fmt::format(",\"{}\":", key);
  out += raw;
}

// An absent member and a null one both leave `out` as it was, which for a fresh Msg means empty.
Result<> readText(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(Code::Invalid, fmt::format("{}: not a string", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

// The order of these calls is the key order on the wire, and the tests compare it exactly.
std::string encodeMsg(const Msg& m) {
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

Result<Msg> decodeMsg(std::string_view text) {
  // The reader would take invalid bytes as U+FFFD, but a signal's "data" is relayed as written:
  // a receiver's WebSocket ends the session on a text message that is not UTF-8.
  if (!validUtf8(text)) return fail(Code::Invalid, "not valid UTF-8");
  auto parsed = parseOrderedJson(text);
  if (!parsed) return parsed.error();
  const ordered_json& obj = *parsed;
  if (!obj.is_object()) return fail(Code::Invalid, "not an object");
  Msg m;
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
  if (auto it = obj.find("data"); it != obj.end() && !it->is_null()) {
    // The text the sender wrote, not a re-encoding: a relayed payload arrives unchanged.
    auto raw = rawMember(text, "data");
    // Should rawMember return nothing, the parsed value is written out again, which keeps its
    // meaning but not its spacing or number format.
    m.data = raw ? std::string(*raw) : dumpJson(*it);
  }
  return m;
}

std::string encodeDevices(const std::vector<DeviceRecord>& records,
                          const std::vector<std::string>& extra) {
  std::string out = "[";
  bool first = true;
  for (const auto& d : records) {
    ordered_json j;
    j["id"] = d.id;
    j["name"] = d.name;
    // id, name and pub are written even when empty; the members below are left out at their
    // defaults.
    j["pub"] = d.pub;
    if (!d.platform.empty()) j["platform"] = d.platform;
    if (d.created != 0) j["created"] = d.created;
    if (d.lastSeen != 0) j["last_seen"] = d.lastSeen;
    if (d.online) j["online"] = true;
    if (d.sameNetwork) j["same_network"] = true;
    if (!first) out += ',';
    first = false;
    out += dumpJson(j);
  }
  // `first` carries over from the records, so the comma is right when either list is empty: no
  // records and one extra "null" give [null].
  for (const auto& raw : extra) {
    if (!first) out += ',';
    first = false;
    out += raw;
  }
  out += ']';
  return out;
}

}  // namespace qmr::svc
