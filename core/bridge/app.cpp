#include "core/bridge/app.h"

#include <algorithm>

#include "core/account/key_store.h"
#include "core/base/log.h"
#include "core/bridge/udp_start.h"
#include "core/net/connector.h"
#include "core/net/lan_net.h"
#include "core/net/relay.h"
#include "core/net/udp_net.h"

namespace qmr {
namespace {

// How long Stop waits for the token loop and the sign-in waiters once they are cancelled:
// their requests end at once on cancellation, so this only bounds a stuck disk or close.
constexpr auto kTasksStopLimit = std::chrono::seconds(30);

}  // namespace

App::App(std::string dataDir, AppOptions o, std::shared_ptr<const Identity> identity,
         std::shared_ptr<Config> config, std::shared_ptr<Notify> changedQueue, Clock& c)
    : dir(std::move(dataDir)),
      opt(std::move(o)),
      id(std::move(identity)),
      cfg(std::move(config)),
      changed(std::move(changedQueue)),
      clock(c),
      life(Context::root(c)) {
  Options e = opt.Engine;
  e.DataDir = dir;
  e.Identity = id;
  e.Config = cfg;
  if (e.clock == nullptr) e.clock = &clock;  // one clock for the App and its engine
  // Tests that open an App hand in their own LAN transport (or none, with the ports off).
  if (!e.seams.startLAN) e.seams.startLAN = startLAN;
  if (!e.seams.startUDP) e.seams.startUDP = startCoreUDP;
  if (!e.seams.makeConnector && !opt.noConnectorForTest) e.seams.makeConnector = makeConnector;
  if (!e.seams.onSignal) e.seams.onSignal = deliverSignal;
  // The engine may outlive this App's last user for a moment; it keeps the queue, not us.
  e.OnUpdate = [q = changed] { q->notify(); };
  // Every connection the engine opens is a Service (startService relies on it).
  e.seams.startService = [so = opt.serviceForTest](const std::shared_ptr<Engine>& engine,
                                                   const std::string& address) {
    return std::static_pointer_cast<Hub>(Service::start(engine, address, so));
  };
  // Tests that link engines by hand may set their own relay handlers.
  if (!e.seams.serveRelay) e.seams.serveRelay = serveRelay;
  if (!e.seams.acceptRelayed) e.seams.acceptRelayed = acceptRelayed;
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
  if (signedIn) {
    startService();
    if (AccountSignedIn()) startTokenLoop();
  }
  if (startHook()) return startHook()(*this);
  return {};
}

void App::Stop() {
  std::shared_ptr<Service> conn;
  std::shared_ptr<SignInFlow> pending;
  {
    Lock l(mu);
    stopped = true;
    conn = std::move(svc);
    pending = std::move(flow);
    signing.clear();
  }
  if (pending) pending->Cancel();
  life->cancel();  // every account request, join and wait of the tasks ends with it
  if (conn) conn->close();
  // The tasks end promptly once cancelled; waiting for them means none saves the
  // configuration or reopens a connection after Stop (a reopened core would see it).
  if (!tasks->waitIdle(kTasksStopLimit)) {
    logf("stop: {} sign-in or account task(s) still running", tasks->count());
  }
  eng->Stop();
}

bool App::spawn(std::string name, std::function<void()> fn) {
  return tasks->spawn(std::move(name), std::move(fn));
}

void App::startService() {
  {
    Lock l(mu);
    if (stopped) return;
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

}  // namespace qmr
