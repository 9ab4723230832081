// Two cores in one process on the real clock, each an App signed in to one account of an
// in-process qmr-service, with their UDP transports on 127.0.0.1, no LAN transport, and a
// scripted STUN server on loopback that reports each socket's own address (so the only
// candidates are loopback ones). Nobody dials by hand: the connectors punch, with the offer,
// answer and "go" carried by the service, and the probes over the shared sockets lead to one
// QUIC link, the same at both ends, over which a file syncs each way.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/account/config.h"
#include "core/account/encoding.h"
#include "core/base/state_file.h"
#include "core/bridge/app.h"
#include "core/net/udp_net.h"
#include "core/sync/link_registry.h"
#include "services/server_testing.h"
#include "tests/support/await.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/local_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/stun_responder.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kFolderID[] = "5eedf01de7000009";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string joined(const LogCapture& log) {
  std::string out;
  for (const auto& m : log.messages()) out += m + "\n";
  return out;
}

struct PunchCore {
  PunchCore(uint8_t seed, std::string n) : name(std::move(n)) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    ident = *IdentityFromSeed(s);
    key = "plain1:" + base64Std(s);
  }
  std::string name;
  std::string key;
  std::shared_ptr<const Identity> ident;
  TempDir dir, tree;
  std::shared_ptr<App> app;

  Engine& eng() { return app->engine(); }
  const std::string& id() const { return ident->id; }
  std::shared_ptr<udpNet> udp() { return std::dynamic_pointer_cast<udpNet>(eng().udp()); }
  std::string addr() { return "127.0.0.1:" + std::to_string(udp()->port()); }
  std::string shared() { return tree.file("Shared"); }

  Result<> open(const std::string& account, const std::string& service,
                const std::string& stunServer) {
    EXPECT_TRUE(writeStateFile(dir.file("device.key"), key));
    fs::create_directories(shared());
    Config c;
    c.deviceID = id();
    c.name = name;
    c.account = Account{account, "test", "", false};
    c.path = dir.file("config.json");
    c.folders = {Folder{kFolderID, "Shared", shared(), ""}};
    EXPECT_TRUE(c.save());

    AppOptions o;
    o.Service = service;
    o.Engine.LANPort = -1;
    o.Engine.BeaconPort = -1;
    o.Engine.UDPPort = 1;
    UdpTestOptions t;
    t.port = 0;
    t.bindHost = "127.0.0.1";
    t.quic.initialRtt = std::chrono::milliseconds(10);
    t.resolver = std::make_shared<FakeResolver>();
    // The machine's own addresses would be candidates no loopback socket can reach.
    t.interfaces = [] { return std::vector<IfAddr>{}; };
    o.Engine.STUNServers = std::vector<std::string>{stunServer};
    o.Engine.seams.startUDP = startUDPForTest(t);
    auto a = OpenApp(dir.path(), o, realClock());
    if (!a) return a.error();
    app = *a;
    return app->Start();
  }
  void close() {
    if (!app) return;
    auto tasks = eng().tasks();
    app->Stop();
    app.reset();
    EXPECT_TRUE(tasks->waitIdle(20s));
  }
};

class PunchCores : public testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    auto acct = createAccountForTest(*server);
    ASSERT_TRUE(acct);
    account = *acct;
    for (PunchCore* c : {&A, &B}) {
      ASSERT_TRUE(addDeviceForTest(*server, account, PubText(c->ident->pub), c->name));
    }
  }
  void TearDown() override {
    for (PunchCore* c : {&A, &B}) c->close();
  }

  // Both ends hold one QUIC link to each other with the same ID.
  bool linked() {
    auto ab = A.eng().link(B.id());
    auto ba = B.eng().link(A.id());
    return ab && ba && ab->id() == ba->id() && ab->path().Net == "quic" && ba->path().Net == "quic";
  }

  LocalService server;
  StunResponder stun{"127.0.0.1"};
  std::string account;
  PunchCore A{81, "Alpha"}, B{82, "Bravo"};
};

TEST_F(PunchCores, TheConnectorsPunchOneQuicLinkAndAFileSyncsBothWays) {
  LogCapture log;
  const std::string hello = "Hello through a punched hole.\n", notes = "Made on Bravo.\n";
  fs::create_directories(A.shared());
  writeFile(A.shared() + "/hello.txt", hello);
  ASSERT_TRUE(A.open(account, server->url(), stun.hostPort()).has_value());
  ASSERT_TRUE(B.open(account, server->url(), stun.hostPort()).has_value());
  for (PunchCore* c : {&A, &B}) {
    ASSERT_TRUE(waitOnlineForTest(*server, account, c->id(), true, 30s));
  }
  ASSERT_FALSE(A.eng().lan());
  ASSERT_TRUE(A.udp() && B.udp());

  ASSERT_TRUE(eventually([&] { return linked(); }, 60s)) << joined(log);
  auto ab = A.eng().link(B.id());
  auto ba = B.eng().link(A.id());
  EXPECT_EQ(String(ab->path()), "lan quic " + B.addr());
  EXPECT_EQ(String(ba->path()), "lan quic " + A.addr());
  // The smaller ID offers (the other side leaves the attempt to it); the answer came back.
  const PunchCore& offerer = A.id() < B.id() ? A : B;
  const PunchCore& answerer = A.id() < B.id() ? B : A;
  auto& offererUdp = A.id() < B.id() ? *A.udp() : *B.udp();
  auto& answererUdp = A.id() < B.id() ? *B.udp() : *A.udp();
  EXPECT_TRUE(answererUdp.offeredWithin(offerer.id(), 10min));
  EXPECT_FALSE(offererUdp.offeredWithin(answerer.id(), 10min));
  EXPECT_GE(stun.requests(), 2);
  EXPECT_EQ(log.count("no direct path"), 0) << joined(log);

  EXPECT_TRUE(eventually([&] { return readFile(B.shared() + "/hello.txt") == hello; }, 60s))
      << "hello.txt did not reach Bravo";
  writeFile(B.shared() + "/notes.txt", notes);
  EXPECT_TRUE(eventually([&] { return readFile(A.shared() + "/notes.txt") == notes; }, 60s))
      << "notes.txt did not reach Alpha";
  EXPECT_EQ(readFile(A.shared() + "/hello.txt"), hello);
  EXPECT_EQ(readFile(B.shared() + "/notes.txt"), notes);
  EXPECT_EQ(readFile(A.shared() + "/notes.txt"), notes);
  EXPECT_EQ(readFile(B.shared() + "/hello.txt"), hello);
  EXPECT_TRUE(linked());
}

}  // namespace
}  // namespace qmr
