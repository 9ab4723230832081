// snapshot_json.h: "snapshot" replies shaped exactly as the core writes them (every key present,
// in the core's order; empty lists as null, devices null without peers), for the app's tests on
// the fake function table. Pieces of JSON the caller gives (folders, offers, devices) go in as
// they are.
#pragma once

#include <string>

namespace qmr::app {

struct SnapshotJson {
  bool signedIn = true;
  int64_t recovered = 0;
  std::string deviceName = "Desk";
  std::string folders = "null";    // a JSON array, or null
  std::string available = "null";  // a JSON array, or null
  std::string devices = "null";    // a JSON array, or null
  std::string display = "ann@example.com";
  bool connected = true;

  // The whole reply: {"ok":true,"result":{...}}.
  std::string reply() const {
    std::string account =
        signedIn ? R"("account":{"id":"acct-1","provider":"email","display":")" + display + R"("},)"
                 : std::string();
    return std::string(R"({"ok":true,"result":{"signed_in":)") + (signedIn ? "true" : "false") +
           R"(,"removed":false,)" + account + R"("device_id":"DEV-1","device_name":")" +
           deviceName + R"(","providers":null,"service":{"connected":)" +
           (connected ? "true" : "false") + R"(},"folders":)" + folders + R"(,"available":)" +
           available + R"(,"devices":)" + devices + R"(,"recovered":)" + std::to_string(recovered) +
           R"(,"network":{"nat":"","port_map":"","nat64":false,"udp_port":0,"tcp_port":0}}})";
  }
};

}  // namespace qmr::app
