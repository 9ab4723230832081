// Three cores in one process on the real clock, each an App with its LAN transport on loopback
// (ephemeral ports; the TCP listener is an IPv6 socket with IPv4 peers allowed, bound to
// ::ffff:127.0.0.1, so peers arrive IPv4-mapped as on a dual-stack listener, yet nothing outside
// this machine can reach it): A and B send their beacons to each other's beacon port on
// 127.0.0.1, list each other and share one folder; C knows the account but is on neither list,
// and sends its beacons to both. A and B find each other, link once (either side may dial: the
// smaller ID on a beacon, or a connector) and sync a file each way over that link; C never
// links. No beacon leaves the loopback
// interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bridge/app.h"
#include "core/net/lan_net.h"
#include "core/net/tcp_links.h"
#include "tests/support/await.h"
#include "tests/support/engine_rig.h"
#include "tests/support/lan_core.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kAccount[] = "demo-account";
constexpr char kFolderID[] = "5eedf01de7000001";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Core : LanCore {
  using LanCore::LanCore;
  TempDir tree;  // the shared folder's copy on this core (A and B only)

  std::string id() { return eng().ID(); }
  std::string shared() { return tree.file("Shared"); }

  Result<> open(bool sharesFolder, std::optional<int> tcpPort = 0) {
    auto a = OpenApp(dir.path(), lanOptions("[::ffff:127.0.0.1]", tcpPort));
    if (!a) return a.error();
    app = *a;
    eng().withConfig([&](Config& c) {
      c.name = name;
      c.account = Account{kAccount, "email", "", false};
      if (sharesFolder) c.folders = {Folder{kFolderID, "Shared", shared(), ""}};
    });
    if (sharesFolder) fs::create_directories(shared());
    return app->Start();
  }
};

class LanCores : public testing::Test {
 protected:
  void TearDown() override {
    for (auto* c : {&A, &B, &C}) c->close();
  }

  // Opens the three cores and points the beacons: A and B at each other, C at both.
  void openAll(std::optional<int> tcpPortOfA = 0) {
    // A's folder holds a file before the cores start; B's copy starts empty.
    fs::create_directories(A.shared());
    writeFile(A.shared() + "/hello.txt", "Hello from Alpha.\n");
    ASSERT_TRUE(A.open(true, tcpPortOfA).has_value());
    ASSERT_TRUE(B.open(true).has_value());
    ASSERT_TRUE(C.open(false).has_value());
    A.eng().SetDevices({A.device(), B.device()});
    B.eng().SetDevices({A.device(), B.device()});
    C.eng().SetDevices({A.device(), B.device(), C.device()});
    A.targets->set({B.beaconAddr()});
    B.targets->set({A.beaconAddr()});
    C.targets->set({A.beaconAddr(), B.beaconAddr()});
  }

  // Awaits the one link between A and B and checks it from both ends. Either may dial it: the
  // smaller ID on its first beacon, or either side's connector as soon as it sights the other
  // (the connector's LAN step has no tie-break); of two links at once both ends keep the same.
  void expectOneLink() {
    auto sameLink = [&] {
      auto ab = A.eng().link(B.id());
      auto ba = B.eng().link(A.id());
      return ab && ba && ab->id() == ba->id();
    };
    ASSERT_TRUE(eventually(sameLink, 60s));
    auto ab = A.eng().link(B.id());
    auto ba = B.eng().link(A.id());
    EXPECT_EQ(ab->id().size(), 16u);
    EXPECT_EQ(ab->initiator(), ba->initiator());
    for (auto* li : {ab.get(), ba.get()}) {
      EXPECT_EQ(li->path().Kind, "lan");
      EXPECT_EQ(li->path().Net, "tcp");
      EXPECT_TRUE(String(li->path()).starts_with("lan tcp 127.0.0.1:")) << String(li->path());
    }
    // The dialler's path names the other's listener.
    Core& dialler = ab->initiator() == A.id() ? A : B;
    Core& dialled = ab->initiator() == A.id() ? B : A;
    EXPECT_EQ(dialler.eng().link(dialled.id())->path().Addr,
              "127.0.0.1:" + std::to_string(dialled.lan()->port()));

    // The greater ID waits 4 s from its first sighting before its beacons may dial, then finds
    // the link and never dials: await a beacon it heard after that wait.
    Core& greater = A.id() > B.id() ? A : B;
    Core& smaller = A.id() > B.id() ? B : A;
    ASSERT_TRUE(eventually(
        [&] {
          auto s = greater.lan()->sightingForTest(smaller.id());
          return s && s->last - s->first >= kTieBreakWait;
        },
        60s));
    EXPECT_EQ(greater.lan()->triesForTest(), 0u);
    // Two connector dials that crossed may have made a second link after the first was seen:
    // the ends then settle on the same one of the two.
    EXPECT_TRUE(eventually(sameLink, 20s));

    // C's beacons made no sighting; C sighted nobody, dialled nobody and has no link.
    EXPECT_EQ(A.lan()->sightingsForTest(), 1u);
    EXPECT_EQ(B.lan()->sightingsForTest(), 1u);
    EXPECT_EQ(C.lan()->sightingsForTest(), 0u);
    EXPECT_FALSE(A.eng().link(C.id()));
    EXPECT_FALSE(B.eng().link(C.id()));
    EXPECT_FALSE(C.eng().link(A.id()));
    EXPECT_FALSE(C.eng().link(B.id()));
  }

  // Over the one link: A's hello.txt reaches B, then a file made on B reaches A.
  void expectSyncEachWay() {
    const std::string hello = "Hello from Alpha.\n", notes = "Made on Bravo.\n";
    EXPECT_TRUE(eventually([&] { return readFile(B.shared() + "/hello.txt") == hello; }, 60s))
        << "hello.txt did not reach Bravo";
    writeFile(B.shared() + "/notes.txt", notes);
    EXPECT_TRUE(eventually([&] { return readFile(A.shared() + "/notes.txt") == notes; }, 60s))
        << "notes.txt did not reach Alpha";
    // C shares nothing and was never linked: it holds no copy anywhere.
    EXPECT_TRUE(C.eng().Folders().empty());
  }

  Core A{"Alpha"}, B{"Bravo"}, C{"Charlie"};
};

TEST_F(LanCores, TwoLinkOnceTheUnlistedNever) {
  LogCapture log;
  openAll();
  expectOneLink();
  // Dials may cross (the smaller ID's beacon dial and either side's connector); each end logs
  // every link it registered on the way to the one both keep.
  for (const char* line :
       {"linked to Alpha (lan tcp 127.0.0.1:", "linked to Bravo (lan tcp 127.0.0.1:"}) {
    EXPECT_GE(log.count(line), 1) << line;
    EXPECT_LE(log.count(line), 3) << line;
  }
  expectSyncEachWay();

  // C, knowing the account, dials A itself: A refuses it in the handshake.
  auto stop = Context::root();
  auto r = dialTCP(C.app->engine().shared_from_this(),
                   "127.0.0.1:" + std::to_string(A.lan()->port()), A.id(), kLanDialTimeout, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::Protocol) << r.error().text();
  EXPECT_FALSE(A.eng().link(C.id()));
  EXPECT_EQ(log.count("linked to Charlie"), 0);
}

TEST_F(LanCores, BusyPortIsReplacedAndAnnounced) {
  auto busy = TcpListener::listen("[::ffff:127.0.0.1]:0", realClock(), ListenOptions{true, 128});
  ASSERT_TRUE(busy.has_value());
  openAll((*busy)->port());
  EXPECT_NE(A.lan()->port(), (*busy)->port());
  EXPECT_NE(A.lan()->beaconText().find(",\"p\":" + std::to_string(A.lan()->port()) + ","),
            std::string::npos);
  EXPECT_EQ(A.app->Snapshot().network.tcpPort, A.lan()->port());
  expectOneLink();
  // B reaches A at the port A announced, whoever dialled.
  EXPECT_EQ(B.lan()->lanAddr(A.id()), "127.0.0.1:" + std::to_string(A.lan()->port()));
  expectSyncEachWay();
}

}  // namespace
}  // namespace qmr
