#include "services/message.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/base/json.h"

namespace qmr::svc {

namespace {

void addText(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += fmt::format(",\"{}\":", key);
  out += dumpJson(ordered_json(value));
}

void addRaw(std::string& out, std::string_view key, const std::string& raw) {
  if (raw.empty()) return;
  out += fmt::format(",\"{}\":", key);
  out += raw;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string token starting at s[i] == '"'.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i]. The text is known to be valid JSON.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// The raw text of the last top-level member named `key` of the object in `s` (valid JSON).
std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  size_t i = 0;
  if (s.starts_with("\xEF\xBB\xBF")) i = 3;
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = skipString(s, i);
    std::string_view token = s.substr(i, keyEnd - i);
    bool match;
    if (token.find('\\') == std::string_view::npos) {
      match = token.substr(1, token.size() - 2) == key;
    } else {
      auto decoded = parseJson(token);
      match = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return found;
    i = skipSpace(s, i + 1);
    size_t valueEnd = skipValue(s, i);
    if (match) found = s.substr(i, valueEnd - i);
    i = skipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return found;
}

Result<> readText(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(Code::Invalid, fmt::format("{}: not a string", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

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
  for (const auto& raw : extra) {
    if (!first) out += ',';
    first = false;
    out += raw;
  }
  out += ']';
  return out;
}

}  // namespace qmr::svc
