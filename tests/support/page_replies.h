// page_replies.h: replies of the core's "snapshot" and "recovered" as the core writes them (its
// key order, lists null when empty, "devices" null), for app tests on a fake function table.
// Build a PageReplies, add folders and offers, and take reply(). Plain values; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
  struct RecoveredJ {
    std::string path, folder, folderId, rel, name;
    int64_t when = 0, size = 0, expires = 0;
  };

  bool signedIn = true;
  bool connected = true;
  std::string deviceName = "Desk";
  std::vector<FolderJ> folders;
  std::vector<OfferJ> offers;
  int64_t recovered = 0;

  std::string reply() const {
    using nlohmann::ordered_json;
    ordered_json r = ordered_json::object();
    r["signed_in"] = signedIn;
    r["removed"] = false;
    if (signedIn) r["account"] = {{"id", "ACC"}, {"provider", "email"}};
    r["device_id"] = "DESK-ID";
    r["device_name"] = deviceName;
    r["providers"] = nullptr;
    r["service"] = {{"connected", connected}};
    if (folders.empty()) {
      r["folders"] = nullptr;
    } else {
      r["folders"] = ordered_json::array();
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
        r["folders"].push_back(j);
      }
    }
    if (offers.empty()) {
      r["available"] = nullptr;
    } else {
      r["available"] = ordered_json::array();
      for (const auto& o : offers) {
        ordered_json j = ordered_json::object();
        j["id"] = o.id;
        j["label"] = o.label;
        j["gen"] = 1;
        j["from"] = o.from;
        j["from_id"] = o.fromId;
        j["reachable"] = o.reachable;
        j["suggested_path"] = o.suggestedPath;
        r["available"].push_back(j);
      }
    }
    r["devices"] = nullptr;
    r["recovered"] = recovered;
    r["network"] = ordered_json::object();
    ordered_json env = ordered_json::object();
    env["ok"] = true;
    env["result"] = r;
    return env.dump();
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
