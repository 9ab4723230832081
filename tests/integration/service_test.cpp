// Cores in processes of their own (qmr-drive, the C interface only) signed in to one account
// of qmr-service: device lists, renaming, removal, a killed and restarted service, wss.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/account/config.h"
#include "core/account/encoding.h"
#include "core/account/identity.h"
#include "core/base/fd.h"
#include "core/base/state_file.h"
#include "core/bridge/app.h"
#include "core/bridge/snapshot.h"
#include "services/server.h"
#include "services/server_testing.h"
#include "services/store.h"
#include "services/test_cert.h"
#include "tests/integration/child_process.h"
#include "tests/support/await.h"
#include "tests/support/local_service.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using itest::Child;
using nlohmann::json;

// A look at a core in another process is a round trip to it: one every 20 ms.
constexpr auto kLookEvery = 20ms;

// One core in a qmr-drive process, its data directory seeded with a fixed device key and a
// configuration that holds the account and the service address.
class Core {
 public:
  // The same seed byte yields the same identity on every call, so a test can register the public
  // key with the service first and build the core with the matching private key later. Seed 41
  // stands for 32 bytes that each hold 41.
  static std::shared_ptr<const Identity> identityOf(uint8_t seed) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    return *IdentityFromSeed(s);
  }

  // The device must be on the account before it starts: a device the service does not know
  // is refused for good.
  Core(uint8_t seed, const std::string& name, const std::string& account,
       const std::string& service, const std::vector<std::string>& env = {}) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    ident = identityOf(seed);
    // The key file must hold the very seed that `ident` was made from: the configured device ID
    // and the key listed on the account both derive from it. Both files are written before the
    // process starts, as it opens this directory.
    EXPECT_TRUE(writeStateFile(dir.file("device.key"), "plain1:" + base64Std(s)));
    Config c;
    c.deviceID = ident->id;
    c.name = name;
    c.account = Account{account, "test", "", false};
    c.service = service;
    c.path = dir.file("config.json");
    EXPECT_TRUE(c.save());
    drive = std::make_unique<Child>(
        QMR_DRIVE,
        std::vector<std::string>{"--data", dir.path(), "--options", R"({"no_listen":true})"}, env);
    // Waiting for this line makes the constructor return only once the core is open, and takes the
    // line off the stream so that the first `call` reads its own reply.
    EXPECT_EQ(drive->line(), "opened");
  }
  ~Core() {
    if (drive) drive->finish();
  }

  // Strict lockstep: one request line out, one reply line in, so a reply left unread would be
  // taken for the next call's. `call("rename_device", {{"name", "Alpha 2"}})` sends `rename_device
  // {"name":"Alpha 2"}`; null args send the bare method. An unparsable reply does not throw: it
  // comes back as a discarded value, which fails the object check.
  json call(const std::string& method, const json& args = nullptr) {
    drive->send(method + (args.is_null() ? "" : " " + args.dump()));
    auto reply = json::parse(drive->line(), nullptr, false);
    EXPECT_TRUE(reply.is_object()) << method;
    return reply;
  }
  json snapshot() {
    auto r = call("snapshot");
    return r.is_object() ? r.value("result", json()) : json();
  }
  bool connected() { return snapshot()["service"].value("connected", false); }
  // The device IDs and names in "peers.json".
  std::map<std::string, std::string> cached() {
    // A file that is absent, unparsable or without a device array gives an empty map, so polling
    // callers simply look again.
    std::map<std::string, std::string> out;
    auto text = readRegularFile(dir.file("peers.json"));
    if (!text) return out;
    auto j = json::parse(*text, nullptr, false);
    if (!j.is_object() || !j["devices"].is_array()) return out;
    for (const auto& d : j["devices"]) out[d.value("id", "")] = d.value("name", "");
    return out;
  }
  std::string log() {
    auto text = readRegularFile(dir.file("qmrbox.log"));
    return text ? *text : "";
  }

  // Declared before `drive` and therefore destroyed after it: the directory outlasts the process
  // that uses it.
  TempDir dir;
  std::shared_ptr<const Identity> ident;
  std::unique_ptr<Child> drive;
};

// Holds the plain service and its one account. Starting is left to each test because the TLS test
// runs services of its own. The fixture outlives the locals of a test body, so cores declared
// there end before the service does.
class ServiceIntegration : public ::testing::Test {
 protected:
  void startServer() {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    // The account is created on the first start only; a further start would keep using it.
    if (account.empty()) {
      auto a = createAccountForTest(*server);
      ASSERT_TRUE(a);
      account = *a;
    }
  }
  // The seed ties this entry to a core: `list(41, ...)` registers the key with which a `Core`
  // built from 41 signs in.
  void list(uint8_t seed, const std::string& name) {
    ASSERT_TRUE(addDeviceForTest(*server, account, PubText(Core::identityOf(seed)->pub), name));
  }

  LocalService server;
  std::string account;
};

TEST_F(ServiceIntegration, ThreeCoresRenameAndRemove) {
  startServer();
  list(41, "Alpha");
  list(42, "Bravo");
  list(43, "Charlie");
  Core a(41, "Alpha", account, server->url());
  Core b(42, "Bravo", account, server->url());
  Core c(43, "Charlie", account, server->url());
  for (Core* core : {&a, &b, &c}) {
    EXPECT_TRUE(eventually([&] { return core->connected(); }, 30s, kLookEvery)) << core->ident->id;
  }

  auto renamed = a.call("rename_device", {{"name", "Alpha 2"}});
  EXPECT_EQ(renamed.dump(), R"({"ok":true,"result":null})");
  // `[]` adds an empty name while A is absent from the file, which just compares unequal until the
  // real entry arrives.
  EXPECT_TRUE(eventually([&] { return b.cached()[a.ident->id] == "Alpha 2"; }, 30s, kLookEvery));

  auto removed = a.call("remove_device", {{"id", c.ident->id}});
  EXPECT_EQ(removed.dump(), R"({"ok":true,"result":null})");
  EXPECT_TRUE(eventually(
      [&] {
        // One snapshot serves all three checks, so they describe the same moment. Each default is
        // the value that fails its check, so a missing field cannot pass for a finished removal.
        auto s = c.snapshot();
        // The removal is marked before the service connection winds down: await both.
        return s.value("removed", false) && !s.value("signed_in", true) &&
               !s["service"].value("connected", true);
      },
      30s, kLookEvery));
  auto cs = c.snapshot();
  EXPECT_EQ(cs["service"].dump(),
            R"({"connected":false,"error":"this device was removed from the account"})");
  EXPECT_NE(c.log().find("this device was removed from the account"), std::string::npos);
  for (Core* core : {&a, &b}) {
    EXPECT_TRUE(eventually(
        [&] {
          // The cached list includes the device itself: three entries shrink to two, A and B.
          auto m = core->cached();
          return m.size() == 2 && !m.contains(c.ident->id);
        },
        30s, kLookEvery));
  }
  EXPECT_TRUE(a.connected());
  EXPECT_TRUE(b.connected());
}

// Two application objects in this process (the C interface holds one core per process): a
// payload handed to A's hub arrives at B's signal handler byte for byte, named as from A.
TEST_F(ServiceIntegration, HubSendReachesTheOtherDevicesSignalHandler) {
  startServer();
  struct Received {
    // Guards `signals`, which the engine's handler fills while the test polls it.
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> signals;
  };
  struct Device {
    TempDir dir;
    std::shared_ptr<const Identity> ident;
    std::shared_ptr<App> app;
    std::shared_ptr<Received> got = std::make_shared<Received>();
  };
  auto open = [&](Device& d, uint8_t seed, const std::string& name) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    d.ident = Core::identityOf(seed);
    ASSERT_TRUE(writeStateFile(d.dir.file("device.key"), "plain1:" + base64Std(s)));
    Config c;
    c.deviceID = d.ident->id;
    c.name = name;
    c.account = Account{account, "test", "", false};
    c.path = d.dir.file("config.json");
    ASSERT_TRUE(c.save());
    list(seed, name);
    AppOptions o;
    o.Service = server->url();
    o.Engine.LANPort = o.Engine.BeaconPort = o.Engine.UDPPort = -1;
    // The handler captures its own shared pointer to the record, not the `Device`, so the record
    // lives as long as the handler does.
    o.Engine.seams.onSignal = [got = d.got](Engine&, const std::string& from,
                                            const std::string& payload) {
      std::lock_guard g(got->m);
      got->signals.emplace_back(from, payload);
    };
    auto a = OpenApp(d.dir.path(), o, realClock());
    ASSERT_TRUE(a) << a.error().text();
    d.app = *a;
    ASSERT_TRUE(d.app->Start());
  };
  Device a, b;
  open(a, 71, "Alpha");
  open(b, 72, "Bravo");
  ASSERT_TRUE(eventually(
      [&] { return a.app->Snapshot().service.connected && b.app->Snapshot().service.connected; },
      30s, kLookEvery));
  // B must be on A's list as online before A's service relays to it.
  ASSERT_TRUE(waitOnlineForTest(*server, account, b.ident->id, true, 20s));
  // The text is deliberately not in canonical JSON form: parsing and dumping it again would drop
  // the space after the first comma, turn 2.50 into 2.5 and could reorder the keys. Comparing
  // strings therefore catches any re-encoding on the way.
  const std::string payload = R"({"kind":"offer", "addrs":["198.51.100.7:47782"],"n":2.50})";
  auto hub = a.app->engine().getHub();
  ASSERT_NE(hub, nullptr);
  auto sent = hub->send(b.ident->id, payload);
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard g(b.got->m);
        return !b.got->signals.empty();
      },
      30s, kLookEvery));
  {
    std::lock_guard g(b.got->m);
    // Comparing the whole list also fails if the signal has arrived twice by now.
    EXPECT_EQ(b.got->signals,
              (std::vector<std::pair<std::string, std::string>>{{a.ident->id, payload}}));
  }
  for (Device* d : {&a, &b}) {
    // The task group is fetched before `Stop` and waited on after it, so that the engine's tasks
    // are over before the `Device` and its directory go.
    auto tasks = d->app->engine().tasks();
    d->app->Stop();
    EXPECT_TRUE(tasks->waitIdle(20s));
  }
}

TEST_F(ServiceIntegration, KilledServiceIsRejoinedAndKeepsWhatItAcknowledged) {
  // Seed the state with the in-process service, then run the program on the same directory
  // as the README does.
  startServer();
  auto idA = Core::identityOf(51);
  auto idB = Core::identityOf(52);
  auto idC = Core::identityOf(53);  // listed, never started: A removes it
  ASSERT_TRUE(addDeviceForTest(*server, account, PubText(idA->pub), "Alpha"));
  ASSERT_TRUE(addDeviceForTest(*server, account, PubText(idB->pub), "Bravo"));
  ASSERT_TRUE(addDeviceForTest(*server, account, PubText(idC->pub), "Charlie"));
  // The in-process service lets go of the state directory before the program opens it.
  server.stop();

  auto program = std::make_unique<Child>(
      QMR_SERVICE_BIN,
      std::vector<std::string>{"--state", server.stateDir(), "--listen", "127.0.0.1:0"});
  std::string first = program->line();
  ASSERT_TRUE(first.starts_with("listening on http://127.0.0.1:")) << first;
  std::string url = first.substr(std::string("listening on ").size());
  std::string port = url.substr(url.rfind(':') + 1);

  Core a(51, "Alpha", account, url);
  Core b(52, "Bravo", account, url);
  ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }, 30s, kLookEvery));
  // Acknowledged changes, then the kill at once: no time for anything but what was stored
  // before each answer.
  EXPECT_EQ(a.call("rename_device", {{"name", "Alpha 2"}}).dump(), R"({"ok":true,"result":null})");
  EXPECT_EQ(a.call("remove_device", {{"id", idC->id}}).dump(), R"({"ok":true,"result":null})");

  program->kill();
  // Both cores must notice the loss before the restart; otherwise the next wait for a connection
  // could be met by the old state.
  ASSERT_TRUE(eventually([&] { return !a.connected() && !b.connected(); }, 30s, kLookEvery));
  // The cores' configurations hold the first URL, so the new process must take the same port as
  // well as the same state. The assignment constructs the new child before it drops the old one,
  // which is why the kill has to come first.
  program = std::make_unique<Child>(
      QMR_SERVICE_BIN,
      std::vector<std::string>{"--state", server.stateDir(), "--listen", "127.0.0.1:" + port});
  ASSERT_EQ(program->line(), "listening on " + url);
  ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }, 30s, kLookEvery));
  EXPECT_TRUE(eventually(
      [&] {
        auto m = b.cached();
        // The name is checked first: when it matches, `[]` has found an existing entry and added
        // none, so the size is that of the file's list.
        return m[idA->id] == "Alpha 2" && !m.contains(idC->id) && m.size() == 2;
      },
      30s, kLookEvery));

  program->kill();
  // Reading the store directly, with the program killed once more, shows what is on disk and not
  // what a running service remembers.
  auto store = svc::Store::open(server.stateDir());
  ASSERT_TRUE(store) << store.error().text();
  auto rows = (*store)->devices(account);
  ASSERT_TRUE(rows);
  std::map<std::string, std::string> names;
  for (const auto& r : *rows) names[r.id] = r.name;
  EXPECT_EQ(names, (std::map<std::string, std::string>{{idA->id, "Alpha 2"}, {idB->id, "Bravo"}}));
}

TEST_F(ServiceIntegration, WssTrustsTheAuthorityAndChecksTheName) {
  struct Case {
    std::string name;
    std::vector<std::string> certHosts;
    bool connects;
  };
  const Case cases[] = {
      {"certificate for this address", {"127.0.0.1"}, true},
      {"certificate for another name", {"other.example"}, false},
  };
  // Raised once per case, where the core is built: the first case uses 61 and the second 62, each
  // registered just before with the same value.
  uint8_t seed = 61;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the service and the core, so the certificate files outlast both.
    TempDir pkiDir;
    auto pki = svc::makeTestPki(pkiDir.path(), c.certHosts);
    ASSERT_TRUE(pki) << pki.error().text();
    svc::ServerOptions o;
    o.tlsCert = pki->certFile;
    o.tlsKey = pki->keyFile;
    LocalService tls;
    auto s = tls.start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    auto acct = createAccountForTest(*tls);
    ASSERT_TRUE(acct);
    ASSERT_TRUE(tls->url().starts_with("https://"));
    ASSERT_TRUE(addDeviceForTest(*tls, *acct, PubText(Core::identityOf(seed)->pub), "Tls"));
    // OpenSSL takes its default authorities from `SSL_CERT_FILE`. Both cases trust the issuing
    // authority this way, leaving the host name in the certificate as the only difference between
    // them.
    Core core(seed++, "Tls", *acct, tls->url(), {"SSL_CERT_FILE=" + pki->caFile});
    if (c.connects) {
      EXPECT_TRUE(eventually([&] { return core.connected(); }, 30s, kLookEvery))
          << core.snapshot().dump();
    } else {
      EXPECT_TRUE(eventually(
          [&] {
            // Waiting for this exact ending proves that a connection was tried and failed on the
            // name. A mere "not connected" would already hold before the first attempt, and an
            // untrusted authority would satisfy it too.
            auto err = core.snapshot()["service"].value("error", "");
            return err.ends_with("certificate verify failed: the certificate is not for 127.0.0.1");
          },
          30s, kLookEvery))
          << core.snapshot().dump();
      EXPECT_FALSE(core.connected());
    }
  }
}

}  // namespace
}  // namespace qmr
