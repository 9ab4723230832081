// Two cores in one process on the real clock, each an App signed in to one account of an
// in-process qmr-service (both online there), with their UDP transports on loopback (an IPv6
// socket with IPv4 peers allowed, bound to ::ffff:127.0.0.1, so peers arrive IPv4-mapped as on
// a dual-stack socket, yet nothing outside this machine can reach it) and no LAN transport.
// Alpha dials Bravo over QUIC by hand (hole punching is what finds the address in real life):
// one link, the same at both ends, and a file syncs each way over it. When the link is closed,
// a connector dials the address of the last QUIC link again at its next pass.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/account/config.h"
#include "core/account/encoding.h"
#include "core/base/json.h"
#include "core/base/state_file.h"
#include "core/bridge/app.h"
#include "core/bridge/snapshot.h"
#include "core/net/udp_net.h"
#include "core/sync/link_registry.h"
#include "services/server_testing.h"
#include "tests/support/await.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/local_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kFolderID[] = "5eedf01de7000003";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct QuicCore {
  QuicCore(uint8_t seed, std::string n) : name(std::move(n)) {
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

  Result<> open(const std::string& account, const std::string& service) {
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
    t.bindHost = "::ffff:127.0.0.1";
    t.quic.initialRtt = std::chrono::milliseconds(10);
    // Nothing leaves loopback: no STUN server, no real DNS for the NAT64 name, no mapper.
    t.resolver = std::make_shared<FakeResolver>();
    t.interfaces = [] { return std::vector<IfAddr>{}; };  // no candidate off loopback to punch
    o.Engine.STUNServers.emplace();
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

class QuicCores : public testing::Test {
 protected:
  void SetUp() override {
    auto s = server.start();
    ASSERT_TRUE(s) << s.error().text();
    auto acct = createAccountForTest(*server);
    ASSERT_TRUE(acct);
    account = *acct;
    for (QuicCore* c : {&A, &B}) {
      ASSERT_TRUE(addDeviceForTest(*server, account, PubText(c->ident->pub), c->name));
    }
  }
  void TearDown() override {
    for (QuicCore* c : {&A, &B}) c->close();
  }

  // Both ends hold one QUIC link to each other with the same ID, other than `not`.
  bool linked(const std::string& notID = "") {
    auto ab = A.eng().link(B.id());
    auto ba = B.eng().link(A.id());
    return ab && ba && ab->id() == ba->id() && ab->id() != notID && ab->path().Net == "quic" &&
           ba->path().Net == "quic";
  }

  LocalService server;
  std::string account;
  QuicCore A{71, "Alpha"}, B{72, "Bravo"};
};

TEST_F(QuicCores, DialLinksOnceSyncsBothWaysAndTheConnectorRedials) {
  LogCapture log;
  const std::string hello = "Hello over QUIC.\n", notes = "Made on Bravo.\n";
  fs::create_directories(A.shared());
  writeFile(A.shared() + "/hello.txt", hello);
  ASSERT_TRUE(A.open(account, server->url()).has_value());
  ASSERT_TRUE(B.open(account, server->url()).has_value());
  for (QuicCore* c : {&A, &B}) {
    ASSERT_TRUE(waitOnlineForTest(*server, account, c->id(), true, 30s));
  }
  EXPECT_FALSE(A.eng().lan());
  ASSERT_TRUE(A.udp() && B.udp());
  EXPECT_EQ(A.app->Snapshot().network.udpPort, A.udp()->port());
  std::string doc = dumpJson(encodeSnapshot(A.app->Snapshot()));
  EXPECT_NE(doc.find("\"udp_port\":" + std::to_string(A.udp()->port())), std::string::npos)
      << doc;

  auto r = A.udp()->dialQUIC(B.addr(), B.id(), Context::root());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(eventually([&] { return linked(); }, 60s));
  auto ab = A.eng().link(B.id());
  auto ba = B.eng().link(A.id());
  EXPECT_EQ(ab->id().size(), 16u);
  EXPECT_EQ(ab->initiator(), A.id());
  EXPECT_EQ(ba->initiator(), A.id());
  EXPECT_EQ(String(ab->path()), "lan quic " + B.addr());
  EXPECT_EQ(String(ba->path()), "lan quic " + A.addr());
  // The link is in the table a moment before its "linked to" line is written.
  const std::string toB = "linked to Bravo (lan quic " + B.addr() + ")",
                    toA = "linked to Alpha (lan quic " + A.addr() + ")";
  EXPECT_TRUE(eventually([&] { return log.count(toB) >= 1 && log.count(toA) >= 1; }, 10s));
  EXPECT_EQ(log.count(toB), 1);
  EXPECT_EQ(log.count(toA), 1);

  EXPECT_TRUE(eventually([&] { return readFile(B.shared() + "/hello.txt") == hello; }, 60s))
      << "hello.txt did not reach Bravo";
  writeFile(B.shared() + "/notes.txt", notes);
  EXPECT_TRUE(eventually([&] { return readFile(A.shared() + "/notes.txt") == notes; }, 60s))
      << "notes.txt did not reach Alpha";
  EXPECT_EQ(readFile(A.shared() + "/hello.txt"), hello);
  EXPECT_EQ(readFile(B.shared() + "/notes.txt"), notes);

  // The link ends: a connector dials the last QUIC address again at its next pass.
  std::string oldID = ab->id();
  (void)ab->close();
  ASSERT_TRUE(eventually([&] { return linked(oldID); }, 60s));
  EXPECT_EQ(A.eng().link(B.id())->path().Kind, "lan");
}

}  // namespace
}  // namespace qmr
