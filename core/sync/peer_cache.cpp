// The text of "peers.json": its encoder and decoder (peer_cache.h).
#include "core/sync/peer_cache.h"

namespace qmr {

// ordered_json keeps keys as inserted, so devices come before states, and the states follow the
// map's order. The state pointers must not be null.
std::string encodeCache(const std::vector<Device>& devices,
                        const std::map<std::string, std::shared_ptr<const PeerState>>& states) {
  ordered_json root;
  if (devices.empty()) {
    root["devices"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& d : devices) list.push_back(encodeDevice(d));
    root["devices"] = std::move(list);
  }
  ordered_json byID = ordered_json::object();
  for (const auto& [dev, st] : states) {
    // The state's own encoder fixes its keys and omissions; re-reading it keeps that order.
    auto j = parseOrderedJson(encodePeerState(*st));
    // A state whose text cannot be read back is written as null, so its device keeps its key;
    // decodeCache turns that into an entry without a state.
    byID[dev] = j ? std::move(*j) : ordered_json(nullptr);
  }
  root["states"] = std::move(byID);
  return dumpJson(root, 1);
}

// A key that is missing or null leaves its part empty, which also covers the null that encodeCache
// writes for an empty device list. Other keys of the root are ignored.
Result<cacheFile> decodeCache(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  const json& root = *parsed;
  if (!root.is_object()) return fail(Code::Invalid, "peer cache: not an object");
  cacheFile out;
  if (auto it = root.find("devices"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return fail(Code::Invalid, "peer cache: devices is not a list");
    for (const auto& rec : *it) {
      auto d = decodeDevice(rec);
      if (!d) return d.error();
      out.Devices.push_back(std::move(*d));
    }
  }
  if (auto it = root.find("states"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return fail(Code::Invalid, "peer cache: states is not an object");
    for (auto s = it->begin(); s != it->end(); ++s) {
      if (s->is_null()) {
        // The ID is kept without a state, so it differs from a device that the file does not
        // mention.
        out.States.emplace(s.key(), std::nullopt);
        continue;
      }
      if (!s->is_object()) return fail(Code::Invalid, "peer cache: a state is not an object");
      // decodePeerState takes text, so the parsed value is dumped again.
      auto st = decodePeerState(dumpJson(*s));
      if (!st) return wrap(Code::Invalid, "peer cache", st.error());
      out.States.emplace(s.key(), std::move(*st));
    }
  }
  return out;
}

}  // namespace qmr
