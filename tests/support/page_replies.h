// page_replies.h: the folders, offers, computers and recovered files of the core's replies, written
// as the core writes them (its key order, lists null when empty), for the page tests on a fake
// function table; the snapshot around them is snapshot_json.h's. Build a PageReplies, add folders,
// offers and computers, and take reply(). Plain values; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/snapshot_json.h"

namespace qmr::app {

struct PageReplies {
  struct FolderJ {
    std::string id, label, path, status = "Up to date";
    int64_t files = 0, bytes = 0;
    std::vector<std::string> onDevices = {};
    bool missing = false;
  };
  struct OfferJ {
    std::string id, label, from = "Beta", fromId = "BETA-ID";
    bool reachable = true;
    std::string suggestedPath;
  };
  struct DeviceJ {  // empty texts and a 0 last_seen are left out, as the core leaves them out
    std::string id, name, state, text, via, path;
    int64_t lastSeen = 0;
    std::string detail, platform;
  };
  struct RecoveredJ {
    std::string path, folder, folderId, rel, name;
    int64_t when = 0, size = 0, expires = 0;
  };

  bool signedIn = true;
  bool connected = true;
  std::string deviceName = "Desk";
  std::vector<FolderJ> folders;
  std::vector<OfferJ> offers;
  std::vector<DeviceJ> devices;
  std::string display = "ann@example.com";
  int64_t recovered = 0;

  // The snapshot reply (snapshot_json.h) with these folders and offers.
  std::string reply() const {
    using nlohmann::ordered_json;
    SnapshotJson s;
    s.signedIn = signedIn;
    s.connected = connected;
    s.deviceName = deviceName;
    s.recovered = recovered;
    s.display = display;
    if (!folders.empty()) {
      ordered_json list = ordered_json::array();
      for (const auto& f : folders) {
        ordered_json j = ordered_json::object();
        j["id"] = f.id;
        j["label"] = f.label;
        j["path"] = f.path;
        j["status"] = f.status;
        j["files"] = f.files;
        j["bytes"] = f.bytes;
        j["on_devices"] = f.onDevices.empty() ? ordered_json(nullptr) : ordered_json(f.onDevices);
        if (f.missing) j["missing"] = true;
        list.push_back(j);
      }
      s.folders = list.dump();
    }
    if (!offers.empty()) {
      ordered_json list = ordered_json::array();
      for (const auto& o : offers) {
        ordered_json j = ordered_json::object();
        j["id"] = o.id;
        j["label"] = o.label;
        j["gen"] = 1;
        j["from"] = o.from;
        j["from_id"] = o.fromId;
        j["reachable"] = o.reachable;
        j["suggested_path"] = o.suggestedPath;
        list.push_back(j);
      }
      s.available = list.dump();
    }
    if (!devices.empty()) {
      ordered_json list = ordered_json::array();
      for (const auto& d : devices) {
        ordered_json j = ordered_json::object();
        j["id"] = d.id;
        j["name"] = d.name;
        j["state"] = d.state;
        j["text"] = d.text;
        if (!d.via.empty()) j["via"] = d.via;
        if (!d.path.empty()) j["path"] = d.path;
        if (d.lastSeen != 0) j["last_seen"] = d.lastSeen;
        if (!d.detail.empty()) j["detail"] = d.detail;
        if (!d.platform.empty()) j["platform"] = d.platform;
        list.push_back(j);
      }
      s.devices = list.dump();
    }
    return s.reply();
  }

  static std::string recoveredReply(const std::vector<RecoveredJ>& files) {
    using nlohmann::ordered_json;
    ordered_json env = ordered_json::object();
    env["ok"] = true;
    if (files.empty()) {
      env["result"] = nullptr;
      return env.dump();
    }
    env["result"] = ordered_json::array();
    for (const auto& f : files) {
      ordered_json j = ordered_json::object();
      j["path"] = f.path;
      j["folder"] = f.folder;
      j["folder_id"] = f.folderId;
      j["rel"] = f.rel;
      j["name"] = f.name;
      j["when"] = f.when;
      j["size"] = f.size;
      j["expires"] = f.expires;
      env["result"].push_back(j);
    }
    return env.dump();
  }
};

}  // namespace qmr::app
