// The account's device record: its validity rule and its JSON form (devices.h).
#include "core/sync/devices.h"

#include "core/account/identity.h"

namespace qmr {

// The ID is recomputed from the key and compared as exact text, so a record pairing one device's
// ID with another's key fails, and so does an ID in other letter case. The key must have parsed
// before it is dereferenced, hence the order of the last test.
bool validDevice(const Device& d) {
  if (d.ID.empty() || d.Pub.empty()) return false;
  auto pub = ParsePub(d.Pub);
  return pub && DeviceIDFromPub(*pub) == d.ID;
}

// The order of the assignments is the order of the keys in the text. ID, name and key are written
// even when empty.
ordered_json encodeDevice(const Device& d) {
  ordered_json j;
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["pub"] = d.Pub;
  if (!d.Platform.empty()) j["platform"] = d.Platform;
  if (d.Created != 0) j["created"] = d.Created;
  if (d.LastSeen != 0) j["last_seen"] = d.LastSeen;
  if (d.Online) j["online"] = true;
  if (d.SameNetwork) j["same_network"] = true;
  return j;
}

namespace {

Error badKey(const std::string& key) { return fail(Code::Invalid, "bad device record: " + key); }

// Like the two helpers below, returns false only for a wrong type; null leaves the output as it
// was, so the field keeps its default.
bool takeString(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool takeInt(const json& v, int64_t& out) {
  if (v.is_null()) return true;
  auto n = jsonInt(v);
  if (!n) return false;
  out = *n;
  return true;
}

bool takeBool(const json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

}  // namespace

Result<Device> decodeDevice(const json& j) {
  Device d;
  // Null succeeds with an empty record, so a caller that must tell the two apart checks for null
  // itself, as decodeDeviceList does.
  if (j.is_null()) return d;
  if (!j.is_object()) return fail(Code::Invalid, "bad device record: not an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // Stays true for a key no branch matches, which is how unknown keys are skipped.
    bool ok = true;
    if (k == "id") {
      ok = takeString(v, d.ID);
    } else if (k == "name") {
      ok = takeString(v, d.Name);
    } else if (k == "pub") {
      ok = takeString(v, d.Pub);
    } else if (k == "platform") {
      ok = takeString(v, d.Platform);
    } else if (k == "created") {
      ok = takeInt(v, d.Created);
    } else if (k == "last_seen") {
      ok = takeInt(v, d.LastSeen);
    } else if (k == "online") {
      ok = takeBool(v, d.Online);
    } else if (k == "same_network") {
      ok = takeBool(v, d.SameNetwork);
    }
    if (!ok) return badKey(k);
  }
  return d;
}

std::vector<Device> decodeDeviceList(std::string_view text) {
  std::vector<Device> out;
  if (text.empty()) return out;
  auto list = parseJson(text);
  if (!list || !list->is_array()) return out;
  // A record that does not decode is dropped like any other invalid record: the rest of the
  // list still counts, as the engine's own check does for records it refuses.
  for (const auto& rec : *list) {
    // The null test is needed because decodeDevice accepts null. For example [null, 5, {"id":"a"}]
    // gives one record, with ID "a".
    if (auto d = decodeDevice(rec); d && !rec.is_null()) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace qmr
