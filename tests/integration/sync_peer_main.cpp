// qmr-sync-peer: one device of a sync test in a process of its own, so that a test can kill it
// at an exact point of a receive and start it again on the same data directory.
//
// Usage: qmr-sync-peer DATA_DIR FOLDER SEED PEER_SEED PORT [KILL_POINT KILL_PATH]
// Starts an engine in DATA_DIR syncing FOLDER (folder ID "f1") as the device made from SEED,
// lists itself and the device made from PEER_SEED, and dials that device at 127.0.0.1:PORT.
// With KILL_POINT ("body", "received", "flushed", "kept", "renamed") the process kills itself
// with SIGKILL when a receive of KILL_PATH reaches that point. Runs until its standard input
// ends, then stops the engine (saving the index) and exits 0; exits 1 when it cannot start or
// link.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/tcp_conn.h"
#include "tests/integration/sync_device.h"

using namespace qmr;

namespace {

std::optional<ReceivePoint> pointNamed(const std::string& s) {
  if (s == "body") return ReceivePoint::Body;
  if (s == "received") return ReceivePoint::Received;
  if (s == "flushed") return ReceivePoint::Flushed;
  if (s == "kept") return ReceivePoint::Kept;
  if (s == "renamed") return ReceivePoint::Renamed;
  return std::nullopt;
}

int failed(const std::string& what) {
  std::fprintf(stderr, "qmr-sync-peer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 8) return failed("wrong arguments");
  const std::string dataDir = argv[1], folder = argv[2];
  const int seed = std::atoi(argv[3]), peerSeed = std::atoi(argv[4]);
  const std::string port = argv[5];
  FolderTestHooks hooks;
  if (argc == 8) {
    auto point = pointNamed(argv[6]);
    if (!point) return failed("unknown kill point");
    hooks.receivePoint = [point = *point, path = std::string(argv[7])](ReceivePoint p,
                                                                       std::string_view rel) {
      if (p == point && rel == path) ::raise(SIGKILL);
    };
  }

  synctest::SyncDevice me(static_cast<uint8_t>(seed), "Bravo", dataDir, folder);
  synctest::SyncDevice peer(static_cast<uint8_t>(peerSeed), "Alpha", "", "");
  if (auto r = me.start(std::move(hooks)); !r) return failed(r.error().text());
  me.eng->SetDevices({me.device(), peer.device()});
  auto conn = dialTcpAddress("127.0.0.1:" + port, realClock().now() + std::chrono::seconds(30));
  if (!conn) return failed(conn.error().text());
  if (auto r = me.linkOver(*conn, true, peer.id()); !r) return failed(r.error().text());

  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  me.stop();
  return 0;
}
