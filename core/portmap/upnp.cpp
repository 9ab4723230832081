/*
 * Finds UPnP gateways and opens, renews and removes port forwards on them. A search or a given
 * description URL yields clients, and mapping tries them in order until one gives both an address
 * and a forward. The blocking library work runs in boundedCall workers that can outlive their
 * caller, so those workers capture copies and shared pointers. The winning client travels inside
 * the mapping, which is how a later renewal or removal reaches the same gateway without a new
 * search.
 */
#include "core/portmap/upnp.h"

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>
#include <string_view>

#include "core/base/mutex.h"
#include "core/portmap/bounded_call.h"

namespace qmr {
namespace {

// SSDP waits this long for answers, leaving time to read the descriptions within the limit.
constexpr int kSsdpWaitMs = 2000;

constexpr const char* kServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

Error soapError(std::string_view action, int code) {
  const char* text = strupnperror(code);
  // The number is kept beside the text, so a code without a text can still be told apart: "upnp:
  // AddPortMapping: unknown error (999)".
  return fail(Code::Protocol,
              fmt::format("upnp: {}: {} ({})", action, text ? text : "unknown error", code));
}

std::string upper(MapProto proto) { return proto == MapProto::Tcp ? "TCP" : "UDP"; }

struct UrlsDeleter {
  void operator()(UPNPUrls* u) const {
    FreeUPNPUrls(u);
    delete u;
  }
};

// The client of the description at `url`: its connection service of type `want` (any
// connection service when empty). Blocks on HTTP.
std::shared_ptr<igdClient> clientFromDescription(const std::string& url, std::string_view want) {
  // Zeroed on creation, so the deleter finds null members, not garbage, when the call below fails
  // before filling them.
  std::unique_ptr<UPNPUrls, UrlsDeleter> urls(new UPNPUrls{});
  IGDdatas data{};
  char lan[64] = {};
  if (UPNP_GetIGDFromUrl(url.c_str(), urls.get(), &data, lan, sizeof lan) != 1) return nullptr;
  const IGDdatas_service* svc = &data.first;
  // The first service is the default; the second is taken only when it matches `want` and the
  // first does not. An empty `want` therefore always takes the first.
  if (!want.empty() && want != data.first.servicetype && want == data.second.servicetype) {
    svc = &data.second;
  }
  if (urls->controlURL == nullptr || urls->controlURL[0] == '\0' || svc->servicetype[0] == '\0') {
    return nullptr;
  }
  std::string control = urls->controlURL;
  if (svc == &data.second) {
    // libminiupnpc builds its control URL from the first service; the second's is relative to
    // the same base.
    UPNPUrls second{};
    // GetUPNPUrls reads the control path from `first`, so the second service is put there in a
    // copy; `data` stays intact because `svc` still points into it.
    IGDdatas swapped = data;
    swapped.first = data.second;
    GetUPNPUrls(&second, &swapped, url.c_str(), 0);
    if (second.controlURL) control = second.controlURL;
    FreeUPNPUrls(&second);
  }
  return std::make_shared<igdClient>(control, svc->servicetype);
}

// Discovery's shared list: the three searches append as they finish.
struct Found {
  Mutex mu{"leaf"};
  CondVar cv;
  std::vector<std::shared_ptr<igdClient>> clients QMR_GUARDED_BY(mu);
  int running QMR_GUARDED_BY(mu) = 0;
};

}  // namespace

Result<std::string> igdClient::GetExternalIPAddress() const {
  char ip[64] = {};
  int rc = UPNP_GetExternalIPAddress(control.c_str(), service.c_str(), ip);
  if (rc != UPNPCOMMAND_SUCCESS) return soapError("GetExternalIPAddress", rc);
  return std::string(ip);
}

Result<> igdClient::AddPortMapping(uint16_t extPort, uint16_t intPort, const std::string& intClient,
                                   MapProto proto, uint32_t lease) const {
  int rc = UPNP_AddPortMapping(control.c_str(), service.c_str(), std::to_string(extPort).c_str(),
                               std::to_string(intPort).c_str(), intClient.c_str(), "Quillmere",
                               upper(proto).c_str(), nullptr, std::to_string(lease).c_str());
  if (rc != UPNPCOMMAND_SUCCESS) return soapError("AddPortMapping", rc);
  return {};
}

Result<> igdClient::DeletePortMapping(uint16_t extPort, MapProto proto) const {
  int rc = UPNP_DeletePortMapping(control.c_str(), service.c_str(), std::to_string(extPort).c_str(),
                                  upper(proto).c_str(), nullptr);
  if (rc != UPNPCOMMAND_SUCCESS) return soapError("DeletePortMapping", rc);
  return {};
}

std::vector<std::shared_ptr<igdClient>> findIGD(const std::shared_ptr<Context>& ctx, Clock& clock,
                                                const std::string& descURL) {
  Time deadline = clock.now() + kUpnpWorkLimit;
  if (!descURL.empty()) {
    auto client = boundedCall<std::shared_ptr<igdClient>>(
        clock, deadline, ctx, [descURL] { return clientFromDescription(descURL, ""); });
    if (!client || !*client) return {};
    return {*client};
  }

  // Shared ownership lets an abandoned worker append even after findIGD has returned its copy of
  // the list.
  auto found = std::make_shared<Found>();
  {
    Lock l(found->mu);
    // Set before any thread starts, or the wait below could see 0 and return an empty list.
    found->running = int(std::size(kServices));
  }
  for (const char* st : kServices) {
    // Each search is its own bounded call, so the three run at once; each appends to the list.
    std::thread([found, st, &clock, deadline, ctx] {
      (void)boundedCall<bool>(clock, deadline, ctx, [found, st] {
        int err = 0;
        UPNPDev* devs =
            upnpDiscoverDevice(st, kSsdpWaitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
        for (UPNPDev* d = devs; d != nullptr; d = d->pNext) {
          if (auto c = clientFromDescription(d->descURL, st)) {
            // Reading a description blocks on HTTP, so the lock is taken only for the append.
            Lock l(found->mu);
            found->clients.push_back(std::move(c));
          }
        }
        freeUPNPDevlist(devs);
        return true;
      });
      Lock l(found->mu);
      --found->running;
      found->cv.notifyAll();
    }).detach();
  }
  // This wait needs no timeout of its own: each boundedCall gives up at the common deadline, and
  // its thread then counts itself out.
  Lock l(found->mu);
  while (found->running > 0) found->cv.wait(l);
  return found->clients;
}

Result<mapping> upnpMap(const std::shared_ptr<Context>& ctx, Clock& clock,
                        const std::vector<std::shared_ptr<igdClient>>& clients,
                        const MapRequest& req) {
  std::string local = ipText(req.local);
  for (const auto& client : clients) {
    if (ctx && ctx->done()) return *ctx->err();
    // Each client gets a fresh limit that covers the address query and both attempts together, so
    // two stalled gateways cost about 6 s.
    auto ext = boundedCall<std::optional<IP16>>(
        clock, clock.now() + kUpnpWorkLimit, ctx, [client, req, local]() -> std::optional<IP16> {
          // The address comes first, so a gateway without a usable one is passed over before a
          // forward is opened on it.
          auto text = client->GetExternalIPAddress();
          if (!text) return std::nullopt;
          auto ip = parseIP(*text);
          if (!ip) return std::nullopt;
          if (client->AddPortMapping(req.suggestedPort, req.intPort, local, req.proto,
                                     uint32_t(kMapLease.count()))) {
            return ip;
          }
          if (!req.permanentFallback) return std::nullopt;
          if (client->AddPortMapping(req.suggestedPort, req.intPort, local, req.proto, 0)) {
            return ip;
          }
          return std::nullopt;
        });
    // The outer value is missing when the call was abandoned, the inner one when the gateway
    // failed; both move on to the next client.
    if (!ext || !*ext) continue;
    mapping m;
    m.proto = req.proto;
    m.method = MapMethod::Upnp;
    m.intPort = req.intPort;
    m.extIP = **ext;
    m.extPort = req.suggestedPort;
    m.expires = clock.now() + kMapLease;  // also for a permanent forward: renewed all the same
    m.upnp = client;
    return m;
  }
  // A cancellation during discovery or the last client shows up here and must not pass for a
  // missing gateway.
  if (ctx && ctx->done()) return *ctx->err();
  return fail(Code::NotFound, "upnp: no gateway");
}

Result<mapping> UpnpMapper::map(const std::shared_ptr<Context>& ctx, const MapRequest& req,
                                const mapping* existing) {
  if (existing && existing->method == MapMethod::Upnp && existing->upnp) {
    return upnpMap(ctx, clock, {existing->upnp}, req);
  }
  return upnpMap(ctx, clock, findIGD(ctx, clock, descURL), req);
}

void UpnpMapper::unmap(const mapping& m) {
  // Without a client there is nothing to remove here. The removal takes no context, so only the
  // time limit cuts it short, and the closure holds its own reference to the client for a worker
  // left running.
  if (!m.upnp) return;
  (void)boundedCall<bool>(clock, clock.now() + kUpnpRemoveLimit, nullptr,
                          [client = m.upnp, port = m.extPort, proto = m.proto] {
                            return bool(client->DeletePortMapping(port, proto));
                          });
}

}  // namespace qmr
