// App's operations on the coordination service: removing a device, signing this device out,
// telling the service a new name.
#include <chrono>

#include "core/bridge/app.h"

namespace qmr {
namespace {

constexpr auto kRemoveLimit = std::chrono::seconds(10);
constexpr auto kSignOutLimit = std::chrono::seconds(8);
constexpr auto kServiceEndLimit = std::chrono::seconds(5);  // for the closed connection's task

}  // namespace

Result<> App::RemoveDevice(const std::string& deviceID) {
  if (deviceID == id->id) return SignOut();
  auto conn = service();
  if (!conn) return conn.error();
  auto ctx = Context::withTimeout(Context::root(clock), kRemoveLimit);
  svcMsg m;
  m.t = "remove";
  m.id = deviceID;
  auto r = (*conn)->Request(*ctx, std::move(m));
  if (!r) return r.error();
  return {};
}

Result<> App::SignOut() {
  if (AccountSignedIn()) accountSignOut();
  std::shared_ptr<Service> conn;
  {
    Lock l(mu);
    conn = std::move(svc);
    acctToken.clear();  // whatever is cached belongs to the account being left
    ++acctEpoch;
  }
  if (conn) {
    auto ctx = Context::withTimeout(Context::root(clock), kSignOutLimit);
    svcMsg m;
    m.t = "remove";
    m.id = id->id;
    (void)conn->Request(*ctx, std::move(m));  // an unreachable service learns of it later
    conn->close();
    // A device list or a removal read just before the close must not land after the account
    // is forgotten.
    (void)conn->done()->waitUntil(clock.now() + kServiceEndLimit);
  }
  forgetAccount();
  notify();
  return {};
}

void App::tellServiceName() {
  std::shared_ptr<Service> conn;
  {
    Lock l(mu);
    conn = svc;
  }
  // Without a connection there is nothing to tell: the next one compares the service's list
  // with the configured name as its session becomes ready.
  if (conn) conn->tellName();
}

void App::forgetAccount() {
  eng->withConfig([](Config& c) {
    c.account.reset();
    c.removed = false;
    (void)c.save();  // a failed save is ignored: the device is signed out in memory all the same
  });
  eng->setHub(nullptr);
  eng->SetDevices({});
}

}  // namespace qmr
