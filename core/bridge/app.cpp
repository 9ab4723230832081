#include "core/bridge/app.h"

#include <algorithm>

#include "core/account/key_store.h"
#include "core/net/lan_net.h"

namespace qmr {

const Error errNotImplemented = sentinel(Code::Unavailable, "not implemented yet");

App::App(std::string dataDir, AppOptions o, std::shared_ptr<const Identity> identity,
         std::shared_ptr<Config> config, std::shared_ptr<Notify> changedQueue, Clock& c)
    : dir(std::move(dataDir)),
      opt(std::move(o)),
      id(std::move(identity)),
      cfg(std::move(config)),
      changed(std::move(changedQueue)),
      clock(c) {
  Options e = opt.Engine;
  e.DataDir = dir;
  e.Identity = id;
  e.Config = cfg;
  if (e.clock == nullptr) e.clock = &clock;  // one clock for the App and its engine
  // Tests that open an App hand in their own LAN transport (or none, with the ports off).
  if (!e.seams.startLAN) e.seams.startLAN = startLAN;
  // The engine may outlive this App's last user for a moment; it keeps the queue, not us.
  e.OnUpdate = [q = changed] { q->notify(); };
  // Every connection the engine opens is a Service (startService relies on it).
  e.seams.startService = [so = opt.serviceForTest](const std::shared_ptr<Engine>& engine,
                                                   const std::string& address) {
    return std::static_pointer_cast<Hub>(Service::start(engine, address, so));
  };
  eng = NewEngine(std::move(e));
}

Result<std::shared_ptr<App>> OpenApp(const std::string& dataDir, AppOptions opt, Clock& clock) {
  auto store = makeDefaultKeyStore();
  auto id = LoadIdentity(dataDir, *store);
  if (!id) return id.error();
  auto cfg = LoadConfig(dataDir, (*id)->id);
  if (!cfg) return cfg.error();
  // Only this thread knows the record yet, so it is read without Engine.mu.
  if (opt.Service.empty()) opt.Service = (*cfg)->service;
  auto changed = std::make_shared<Notify>(clock);
  return std::make_shared<App>(dataDir, std::move(opt), std::move(*id), std::move(*cfg),
                               std::move(changed), clock);
}

namespace {

std::function<Result<>(App&)>& startHook() {
  static auto* h = new std::function<Result<>(App&)>();
  return *h;
}

}  // namespace

void App::setStartHookForTest(std::function<Result<>(App&)> hook) { startHook() = std::move(hook); }

Result<> App::Start() {
  if (auto r = eng->Start(); !r) return r;
  bool signedIn = eng->withConfig([](Config& c) { return c.account.has_value() && !c.removed; });
  if (signedIn) startService();
  if (startHook()) return startHook()(*this);
  return {};
}

void App::Stop() {
  std::shared_ptr<Service> conn;
  {
    Lock l(mu);
    conn = std::move(svc);
  }
  if (conn) conn->close();
  eng->Stop();
}

void App::startService() {
  {
    Lock l(mu);
    if (svc) svc->close();
    svc = std::static_pointer_cast<Service>(eng->StartService(opt.Service));
  }
  notify();
}

void App::notify() { changed->notify(); }

bool App::WaitChanged(std::chrono::milliseconds timeout) {
  timeout = std::max(timeout, std::chrono::milliseconds(0));
  if (!changed->waitUntil(clock.now() + timeout)) return false;
  clock.sleepFor(kChangePause);
  changed->tryTake();
  return true;
}

Result<std::shared_ptr<Service>> App::service() {
  Lock l(mu);
  if (!svc) return fail(Code::Unavailable, "Not signed in.");
  return svc;
}

std::string App::AppleNonce() const { return DeviceNonce(id->pub); }

Result<> App::EmailSignIn(const std::string& email, const std::string& password) {
  (void)email;
  if (password.empty()) return fail(Code::Invalid, "Enter your password.");
  return errNotImplemented;
}

void App::CancelSignIn() {}

}  // namespace qmr
