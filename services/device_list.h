// device_list.h: the device record of every device list qmr-service sends (the "devices" of a
// svcMsg, core/base/svc_msg.h), and the list's JSON text. Plain values and pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmr::svc {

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

// The JSON list of `records`, followed by the raw JSON values in `extra` (test knobs).
std::string encodeDevices(const std::vector<DeviceRecord>& records,
                          const std::vector<std::string>& extra = {});

}  // namespace qmr::svc
