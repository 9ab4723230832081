/*
 * Gathers what the app knows into one record and turns such a record into ordered JSON.
 * App::Snapshot asks the config, the sign-in state, the engine and the transports one after
 * another, so the parts may describe slightly different moments. The encoding looks nothing up: it
 * sees only the record, and the order of its assignments is the order of the keys in the text.
 */
#include "core/bridge/snapshot.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/bridge/app.h"
#include "core/net/udp_net.h"
#include "core/sync/folder_state.h"

namespace qmr {
namespace {

// A list as the snapshot writes it: null when empty.
template <class T, class F>
ordered_json listOrNull(const std::vector<T>& items, F&& encode) {
  // A nullptr converts to JSON null; without this return an empty list would come out as [].
  if (items.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(encode(item));
  return out;
}

ordered_json encodeFolder(const FolderView& f) {
  ordered_json j = ordered_json::object();
  j["id"] = f.id;
  j["label"] = f.label;
  j["path"] = f.path;
  j["status"] = f.status;
  j["files"] = f.files;
  j["bytes"] = f.bytes;
  j["on_devices"] = listOrNull(f.onDevices, [](const std::string& n) { return n; });
  if (f.missing) j["missing"] = true;
  return j;
}

ordered_json encodeOffer(const AvailableFolder& a) {
  const NetFolder& o = a.offer;
  ordered_json j = ordered_json::object();
  j["id"] = o.ID;
  j["label"] = o.Label;
  if (!o.Rel.empty()) j["rel"] = o.Rel;
  j["gen"] = o.Gen;
  j["from"] = o.From;
  j["from_id"] = o.FromID;
  j["reachable"] = o.Reachable;
  j["suggested_path"] = a.suggestedPath;
  return j;
}

ordered_json encodeNetwork(const NetworkInfo& n) {
  ordered_json j = ordered_json::object();
  if (!n.nat.empty()) j["nat"] = n.nat;
  if (!n.portMap.empty()) j["port_map"] = n.portMap;
  if (n.nat64) j["nat64"] = true;
  if (n.udpPort != 0) j["udp_port"] = n.udpPort;
  if (n.tcpPort != 0) j["tcp_port"] = n.tcpPort;
  return j;
}

// Whether `path`, links followed, is a directory that can be examined.
bool isDirectory(const std::string& path) {
  struct stat st;
  // stat fails for a path that is gone and also for one whose parent may not be searched; both
  // give false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ordered_json encodeSnapshot(const Snapshot& s) {
  ordered_json j = ordered_json::object();
  j["signed_in"] = s.signedIn;
  j["removed"] = s.removed;
  // Written whenever the record has an account, even one marked removed, for which signed_in is
  // false.
  if (s.account) {
    ordered_json a = ordered_json::object();
    a["id"] = s.account->id;
    a["provider"] = s.account->provider;
    if (!s.account->display.empty()) a["display"] = s.account->display;
    if (s.account->varnel) a["varnel"] = true;
    j["account"] = std::move(a);
  }
  j["device_id"] = s.deviceID;
  j["device_name"] = s.deviceName;
  j["providers"] = listOrNull(s.providers, [](const ProviderInfo& p) {
    ordered_json o = ordered_json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    return o;
  });
  if (!s.signingIn.empty()) j["signing_in"] = s.signingIn;
  if (!s.signInError.empty()) j["sign_in_error"] = s.signInError;
  ordered_json svc = ordered_json::object();
  svc["connected"] = s.service.connected;
  if (!s.service.error.empty()) svc["error"] = s.service.error;
  j["service"] = std::move(svc);
  j["folders"] = listOrNull(s.folders, encodeFolder);
  j["available"] = listOrNull(s.available, encodeOffer);
  j["devices"] = listOrNull(s.devices, [](const ordered_json& d) { return d; });
  j["recovered"] = s.recovered;
  j["network"] = encodeNetwork(s.network);
  return j;
}

qmr::Snapshot App::Snapshot() {
  qmr::Snapshot s;
  // One withConfig call fills all four fields, so the account and the two flags agree with each
  // other.
  eng->withConfig([&](Config& c) {
    s.removed = c.removed;
    s.signedIn = c.account.has_value() && !c.removed;
    s.account = c.account;
    s.deviceName = c.name;
  });
  s.deviceID = id->id;
  for (const auto& p : Providers()) s.providers.push_back(ProviderInfo{p.ID, p.Name});
  std::shared_ptr<Service> conn;
  {
    // The lock covers only the copies. The shared pointer keeps the connection alive once mu is
    // released, and Connected() then runs without this lock.
    Lock l(mu);
    s.signingIn = signing;
    s.signInError = signErr;
    conn = svc;
  }
  if (conn) {
    auto state = conn->Connected();
    s.service.connected = state.connected;
    s.service.error = state.lastErr;
  }

  auto holders = eng->folderHolders();
  for (const auto& f : eng->Folders()) {
    FolderView v;
    v.id = f->ID();
    v.label = f->Label();
    v.path = f->Path();
    v.status = eng->Status(v.id);
    if (auto it = holders.find(v.id); it != holders.end()) {
      v.onDevices = std::move(it->second);
      // Byte order puts capitals first, "A" before "b"; equal names stay as separate elements.
      std::sort(v.onDevices.begin(), v.onDevices.end());
    }
    f->withIndex([&](const Index& files, int64_t) {
      for (const auto& [rel, e] : files) {
        // Size is added only past this check, so a deletion record that still carries a size adds
        // nothing.
        if (e.Deleted || e.Dir) continue;
        v.files++;
        v.bytes += e.Size;
      }
    });
    // Checked after the engine's status is read so that it overrides it, while the counts taken
    // from the index stay.
    if (!isDirectory(v.path)) {
      v.missing = true;
      v.status = kFolderNotFound;
    }
    s.folders.push_back(std::move(v));
  }

  HostEnv env = HostEnv::system();
  for (auto& offer : eng->NetworkFolders()) {
    AvailableFolder a;
    // Must come before the move below, which may leave the offer's label and rel empty.
    a.suggestedPath = defaultJoinPath(offer.Label, offer.Rel, env);
    a.offer = std::move(offer);
    s.available.push_back(std::move(a));
  }

  for (const auto& row : eng->PeerStatuses()) s.devices.push_back(encodePeerStatus(row));

  s.recovered = static_cast<int64_t>(Recovered().size());

  // A transport that does not run ("no_listen") leaves its keys out.
  if (auto udp = eng->udp()) {
    s.network.udpPort = udp->port();
    // NAT and port mapping are asked of a udpNet only; with another transport these fields keep
    // their defaults and encodeNetwork drops them.
    if (auto u = std::dynamic_pointer_cast<udpNet>(udp)) {
      std::tie(s.network.nat, s.network.nat64) = u->natForSnapshot();
      // The mapper's own lock, taken after the transport's is released.
      s.network.portMap = u->portMapStatus();
    }
  }
  if (auto lan = eng->lan()) s.network.tcpPort = lan->port();
  return s;
}

}  // namespace qmr
