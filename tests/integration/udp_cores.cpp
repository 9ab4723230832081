/*
 * Builds two app cores against one in-process service and checks that they link over QUIC and
 * exchange files. SetUp() starts the service, creates an account and registers both devices, but
 * opens neither core. A test sets the knobs, then calls open(), which reads them once to build the
 * config and options. TearDown() closes both cores.
 */
#include "tests/integration/udp_cores.h"

#include <array>
#include <chrono>
#include <filesystem>

#include "core/account/config.h"
#include "core/account/encoding.h"
#include "core/base/state_file.h"
#include "core/sync/link_registry.h"
#include "services/server_testing.h"
#include "tests/support/await.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/test_files.h"

namespace qmr {

using namespace std::chrono_literals;

std::string joined(const LogCapture& log) {
  std::string out;
  for (const auto& m : log.messages()) out += m + "\n";
  return out;
}

UdpCore::UdpCore(uint8_t seed, std::string n, std::string folder)
    : name(std::move(n)), folderID(std::move(folder)) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  ident = *IdentityFromSeed(s);
  // Encodes the same 32 bytes that produced `ident`, so the key file open() writes matches the
  // identity registered in SetUp().
  key = "plain1:" + base64Std(s);
}

Result<> UdpCore::open(const std::string& account, const std::string& service) {
  EXPECT_TRUE(writeStateFile(dir.file("device.key"), key));
  std::filesystem::create_directories(shared());
  Config c;
  c.deviceID = id();
  c.name = name;
  c.account = Account{account, "test", "", false};
  c.path = dir.file("config.json");
  c.folders = {Folder{folderID, "Shared", shared(), ""}};
  EXPECT_TRUE(c.save());

  AppOptions o;
  o.Service = service;
  o.Engine.LANPort = -1;
  o.Engine.BeaconPort = -1;
  o.Engine.UDPPort = 1;
  UdpTestOptions t;
  // Port 0 lets the system pick a free port, so two cores can share one host; addr() reads the
  // real port back afterwards.
  t.port = 0;
  t.bindHost = bindHost;
  t.quic.initialRtt = std::chrono::milliseconds(10);
  t.resolver = resolver ? resolver : std::make_shared<FakeResolver>();
  t.interfaces = interfaces;
  o.Engine.STUNServers = stunServers;
  o.Engine.seams.startUDP = startUDPForTest(t);
  auto a = OpenApp(dir.path(), o, realClock());
  if (!a) return a.error();
  // Set before Start(), so close() still stops the App when Start() fails; after an OpenApp error
  // `app` is left as it was.
  app = *a;
  return app->Start();
}

void UdpCore::close() {
  if (!app) return;
  // Taken while the App exists, since eng() goes through `app`; the shared handle is still needed
  // for the wait after the reset.
  auto tasks = eng().tasks();
  app->Stop();
  app.reset();
  EXPECT_TRUE(tasks->waitIdle(20s));
}

void UdpCores::SetUp() {
  auto s = server.start();
  ASSERT_TRUE(s) << s.error().text();
  auto acct = createAccountForTest(*server);
  ASSERT_TRUE(acct);
  account = *acct;
  for (UdpCore* c : {&A, &B}) {
    ASSERT_TRUE(addDeviceForTest(*server, account, PubText(c->ident->pub), c->name));
  }
}

void UdpCores::TearDown() {
  // A core that was never opened, or that the test already closed, returns at once.
  for (UdpCore* c : {&A, &B}) c->close();
}

bool UdpCores::linked(const std::string& notID) {
  auto ab = A.eng().link(B.id());
  auto ba = B.eng().link(A.id());
  // The null checks come first because either end may not have a link yet. Comparing IDs rejects
  // two ends that hold different links, and `notID` lets a test demand a new link after an earlier
  // one.
  return ab && ba && ab->id() == ba->id() && ab->id() != notID && ab->path().Net == "quic" &&
         ba->path().Net == "quic";
}

}  // namespace qmr

namespace qmr {

void UdpCores::syncsBothWays(const std::string& hello, const std::string& notes) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(eventually([&] { return readFile(B.shared() + "/hello.txt") == hello; }, 60s))
      << "hello.txt did not reach Bravo";
  // Written only after the wait for hello.txt ends, so the two directions are exercised in turn.
  writeFile(B.shared() + "/notes.txt", notes);
  EXPECT_TRUE(eventually([&] { return readFile(A.shared() + "/notes.txt") == notes; }, 60s))
      << "notes.txt did not reach Alpha";
  // Checks both files on both cores, so a source copy altered by the sync back fails too.
  for (UdpCore* c : {&A, &B}) {
    EXPECT_EQ(readFile(c->shared() + "/hello.txt"), hello) << c->name;
    EXPECT_EQ(readFile(c->shared() + "/notes.txt"), notes) << c->name;
  }
}

}  // namespace qmr
