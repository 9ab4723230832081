/*
 * Turns a sigMsg into JSON text and back. Encoding fills an ordered object and dumps it; decoding
 * parses the text, then checks the JSON type of each known member before reading it. The first bad
 * member ends decoding with an error, so a half-filled message is never returned.
 */
#include "core/net/sig_msg.h"

namespace qmr {

void to_json(ordered_json& j, const sigMsg& m) {
  j = ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // text.
  j["t"] = m.T;
  j["sid"] = m.SID;
  if (!m.Key.empty()) j["key"] = m.Key;
  if (!m.C.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : m.C) list.push_back(c);
    j["c"] = std::move(list);
  }
  if (m.NAT) j["nat"] = *m.NAT;
}

std::string encodeSigMsg(const sigMsg& m) {
  ordered_json j;
  to_json(j, m);
  return dumpJson(j);
}

Result<sigMsg> decodeSigMsg(std::string_view data) {
  auto parsed = parseJson(data);
  if (!parsed) return parsed.error();
  const json& j = *parsed;
  if (!j.is_object()) return fail(Code::Invalid, "signal: not an object");
  sigMsg m;
  for (auto [key, out] :
       {std::pair<const char*, std::string*>{"t", &m.T}, {"sid", &m.SID}, {"key", &m.Key}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return fail(Code::Invalid, std::string("signal: ") + key + ": not a string");
    }
    *out = it->get<std::string>();
  }
  if (auto it = j.find("c"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(Code::Invalid, "signal: c: not a list");
    m.C.reserve(it->size());
    for (const auto& item : *it) {
      auto c = candFromJSON(item);
      // The prefix goes before the candidate's own reason, giving for example "signal: c:
      // candidate: not an object".
      if (!c) return wrap("signal: c", c.error());
      m.C.push_back(std::move(*c));
    }
  }
  if (auto it = j.find("nat"); it != j.end() && !it->is_null()) {
    auto n = natInfoFromJSON(*it);
    if (!n) return wrap("signal", n.error());
    m.NAT = std::move(*n);
  }
  return m;
}

}  // namespace qmr
