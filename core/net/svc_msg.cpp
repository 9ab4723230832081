/*
 * Turns svcMsg values into JSON text and back, and signs the sign-in proof. The encoder assembles
 * the object by hand, which fixes the key order and lets `data` go in as raw text, while strings
 * and devices go through the JSON writer for escaping. The decoder parses the whole text for
 * checking and for the typed fields, but takes `data` from the original text. It returns at the
 * first bad field, so no partly filled message gets out.
 */
#include "core/net/svc_msg.h"

#include <fmt/format.h>

#include <span>

#include "core/account/encoding.h"
#include "core/base/json.h"
#include "core/base/utf8.h"

namespace qmr {
namespace {

// The leading comma is always right because encodeSvcMsg has written "t" first. `key` is not
// escaped, so it must be a plain literal.
void addText(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += fmt::format(",\"{}\":", key);
  out += dumpJson(ordered_json(value));
}

// An absent or null key succeeds and leaves `out` as it was, here the empty default.
Result<> readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(Code::Invalid, fmt::format("{}: not a string", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::string encodeSvcMsg(const svcMsg& m) {
  std::string out = "{\"t\":" + dumpJson(ordered_json(m.t));
  addText(out, "nonce", m.nonce);
  addText(out, "sig", m.sig);
  addText(out, "to", m.to);
  addText(out, "from", m.from);
  if (!m.data.empty()) out += ",\"data\":" + m.data;
  addText(out, "id", m.id);
  addText(out, "name", m.name);
  addText(out, "rid", m.rid);
  if (m.ok) out += ",\"ok\":true";
  addText(out, "err", m.err);
  addText(out, "account", m.account);
  if (!m.devices.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& d : m.devices) list.push_back(encodeDevice(d));
    out += ",\"devices\":" + dumpJson(list);
  }
  addText(out, "token", m.token);
  out += '}';
  return out;
}

Result<svcMsg> decodeSvcMsg(std::string_view text) {
  // A signal's "data" is kept as written, so invalid bytes would travel on unrepaired.
  if (!validUtf8(text)) return fail(Code::Invalid, "not valid UTF-8");
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  const json& obj = *parsed;
  if (!obj.is_object()) return fail(Code::Invalid, "not an object");
  svcMsg m;
  // Pointers into `m`, so one loop reads all text fields; a new text field needs a row here and an
  // addText call in the encoder.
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
    // Dumping the parsed value could change spacing or number spelling, such as 2.50, so that is
    // only the fallback when the raw text is not found.
    auto raw = rawMember(text, "data");
    m.data = raw ? std::string(*raw) : dumpJson(*it);
  }
  if (auto it = obj.find("devices"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return fail(Code::Invalid, "devices: not a list");
    // A record that does not decode is dropped like any other invalid record: the rest of
    // the list still counts, as the engine's own check does for records it refuses.
    for (const auto& rec : *it) {
      // The null test drops a null entry even if decodeDevice accepts it.
      if (auto d = decodeDevice(rec); d && !rec.is_null()) m.devices.push_back(std::move(*d));
    }
  }
  return m;
}

std::string signInProof(const Identity& id, std::string_view nonce, std::string_view account) {
  // The verifier must rebuild these bytes exactly: the order, the single newlines and the lack of
  // a final one are all part of what is signed.
  std::string text = fmt::format("qmr-auth-v1\n{}\n{}\n{}", nonce, account, id.id);
  auto sig = id.sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return base64UrlNoPad(sig);
}

}  // namespace qmr
