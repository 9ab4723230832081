// udp_cores.h: two cores in one process on the real clock, each an App signed in to one account
// of an in-process qmr-service (both devices added), with its UDP transport on loopback and no
// LAN transport, and one folder "Shared" in a directory of its own. The fixture of the tests
// that link cores over QUIC; each sets the knobs of its cores (bind address, STUN servers,
// interfaces, resolver) before opening them.
// Threads: the test's thread alone calls these; close() waits for the core's tasks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/account/identity.h"
#include "core/bridge/app.h"
#include "core/net/udp_net.h"
#include "tests/support/local_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qmr {

// Every captured message, one a line: the story behind a wait that timed out.
std::string joined(const LogCapture& log);

// One core: its device key from a seed, its data directory and its folder's tree.
struct UdpCore {
  // `folderID`: the one folder's ID, the same on both cores.
  UdpCore(uint8_t seed, std::string name, std::string folderID);

  std::string name;
  std::string folderID;
  std::string key;  // the device key as "device.key" holds it
  std::shared_ptr<const Identity> ident;
  TempDir dir, tree;
  std::shared_ptr<App> app;  // while open

  // Knobs, read by open(). Nothing leaves loopback by default: no STUN server, no real DNS for
  // the NAT64 name, and no interface (the machine's own addresses would be candidates no
  // loopback socket can reach).
  std::string bindHost = "127.0.0.1";
  std::vector<std::string> stunServers;
  std::shared_ptr<Resolver> resolver;  // null: a FakeResolver
  std::function<std::vector<IfAddr>()> interfaces = [] { return std::vector<IfAddr>{}; };

  Engine& eng() { return app->engine(); }
  const std::string& id() const { return ident->id; }
  std::shared_ptr<udpNet> udp() { return std::dynamic_pointer_cast<udpNet>(eng().udp()); }
  // The UDP transport's address as the other core sees it.
  std::string addr() { return "127.0.0.1:" + std::to_string(udp()->port()); }
  std::string shared() { return tree.file("Shared"); }

  // Writes the device key and a config signed in to `account` with the folder, then opens and
  // starts the App against the service at `service`. Errors: OpenApp's and App::Start's.
  Result<> open(const std::string& account, const std::string& service);
  // Stops the App and waits for its tasks. Idempotent.
  void close();
};

// The fixture: the service with one account, and Alpha and Bravo as its devices.
class UdpCores : public testing::Test {
 protected:
  UdpCores(uint8_t seedA, uint8_t seedB, const std::string& folderID)
      : A(seedA, "Alpha", folderID), B(seedB, "Bravo", folderID) {}
  void SetUp() override;
  void TearDown() override;

  // Both ends hold one QUIC link to each other with the same ID, other than `notID`.
  bool linked(const std::string& notID = "");
  // Alpha's hello.txt (written before the cores opened) reaches Bravo, then a notes.txt made
  // on Bravo reaches Alpha; both folders end holding both files, byte for byte.
  void syncsBothWays(const std::string& hello, const std::string& notes);

  LocalService server;
  std::string account;
  UdpCore A, B;
};

}  // namespace qmr
