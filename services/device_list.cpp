/*
 * Builds the JSON array by joining one serialized object per record and then the raw extra values,
 * with a single comma rule across both.
 */
#include "services/device_list.h"

#include "core/base/json.h"

namespace qmr::svc {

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
  // Raw values go in unparsed, so a malformed one makes the whole list malformed; `first` carries
  // over from the records.
  for (const auto& raw : extra) {
    if (!first) out += ',';
    first = false;
    out += raw;
  }
  out += ']';
  return out;
}

}  // namespace qmr::svc
