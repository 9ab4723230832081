// qmr-relay-demo: two devices that cannot reach each other link through a third device of the
// account that reaches both, keep a folder in sync over that relayed link, and move to a
// direct LAN link as soon as a network joins them, shown in network namespaces.
//
//   qmr-relay-demo [--drive PATH] [--service PATH]
//
// The lab (tests/netlab/net_lab.h) has two segments: Alpha and Beta on 10.77.1.0/24, Beta and
// Charlie on 10.77.2.0/24, and nothing forwards between them, so Alpha cannot reach Charlie
// (probed with a TCP connect both ways). qmr-service runs in Beta's namespace; the three cores
// (qmr-drive, the core behind its C interface) sign in by e-mail as the LAN demo's do, each
// with the service at the Beta address of its own segment. The run then prints a timed
// account: Alpha and Charlie link through Beta ("relay via <Beta's ID>" at both ends), Alpha
// adds its folder and Charlie joins it, hello.txt arrives on Charlie, a file made on Charlie
// arrives on Alpha, Beta relays without ever syncing the folder, and the status rows say
// "Connected through Beta". Then a third segment joins Alpha and Charlie while everything
// runs: both notice the network change, a LAN link replaces the relayed one, the rows say
// "lan", and an edit syncs over it.
//
// Exit status: 0 when every step passed, 1 when one failed, 77 when it cannot run here (not
// root, no network namespaces). Everything it made is removed when it ends, however it ends.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/netlab/demo_kit.h"
#include "tests/netlab/net_lab.h"

namespace qmr::netlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLanPort = 47781;
// The relayed link waits for Beta to announce that it reaches both, and for the connector's
// back-off after an attempt that came too early (10 s, then 20 s).
constexpr auto kRelayLimit = 90s;
// The network check runs every 15 s; then beacons every 3 s and the dial.
constexpr auto kNewNetworkLimit = 60s;

// Whether a TCP connection from namespace `ns` to `host`:`port` opens within 3 s.
bool tcpReaches(const std::string& ns, const std::string& host, int port) {
  return NetLab::run({"ip", "netns", "exec", ns, "timeout", "3", "bash", "-c",
                      fmt::format("exec 3<>/dev/tcp/{}/{}", host, port)}) == 0;
}

class Demo {
 public:
  Demo(NetLab& lab, std::string drive, std::string service)
      : lab(lab), drivePath(std::move(drive)), servicePath(std::move(service)) {}

  int run() {
    try {
      steps();
    } catch (const Failure& f) {
      std::printf("FAILED: %s\n", f.step.c_str());
      for (auto* d : {&alpha, &beta, &charlie}) {
        std::printf("---- %s's log ----\n%s\n", d->name.c_str(), d->log().c_str());
      }
      if (service) std::printf("---- qmr-service ----\n%s\n", service->errText().c_str());
      std::fflush(stdout);
      stopAll();
      return 1;
    }
    stopAll();
    return 0;
  }

 private:
  // The row for device `id` in `d`'s snapshot, or null.
  static ordered_json row(DemoDevice& d, const std::string& id) {
    auto snap = d.snapshot();
    if (snap.contains("devices") && snap["devices"].is_array()) {
      for (const auto& r : snap["devices"]) {
        if (r.value("id", "") == id) return r;
      }
    }
    return nullptr;
  }
  static bool rowIs(DemoDevice& d, const DemoDevice& of, const std::string& state) {
    auto r = row(d, of.ident->id);
    return r.is_object() && r.value("state", "") == state;
  }
  void showRow(DemoDevice& d, const DemoDevice& of) {
    say(fmt::format("  {}'s row for {}: {}", d.name, of.name, dumpJson(row(d, of.ident->id))));
  }
  static ordered_json folderRow(DemoDevice& d) {
    auto snap = d.snapshot();
    if (snap.contains("folders") && snap["folders"].is_array()) {
      for (const auto& f : snap["folders"]) {
        if (f.value("label", "") == "Shared") return f;
      }
    }
    return nullptr;
  }

  void makeDevices() {
    auto setUp = [&](DemoDevice& d, std::string name, const std::string& host) {
      d.name = std::move(name);
      d.data = lab.dir() + "/" + host + "/data";
      d.folder = lab.dir() + "/" + host + "/Shared";
      d.ns = lab.host(host).ns;
      d.ip = lab.host(host).ip;
      auto id = makeIdentity(d.data);
      check(id.has_value(), d.name + "'s device key: " + (id ? "" : id.error().text()));
      d.ident = *id;
      auto r = writeConfig(d);
      check(r.has_value(), d.name + "'s config.json: " + (r ? "" : r.error().text()));
    };
    setUp(alpha, "Alpha", "alpha");
    setUp(beta, "Beta", "beta");
    setUp(charlie, "Charlie", "charlie");
    say(fmt::format("Alpha is device {}, Beta {}, Charlie {}", alpha.ident->id, beta.ident->id,
                    charlie.ident->id));
  }

  // Every core listens on its LAN port: a connection that does not open was not routed.
  void probe() {
    check(tcpReaches(alpha.ns, lab.address("beta", 1), kLanPort), "Alpha cannot reach Beta");
    check(tcpReaches(charlie.ns, lab.address("beta", 2), kLanPort), "Charlie cannot reach Beta");
    check(!tcpReaches(alpha.ns, lab.address("charlie", 2), kLanPort),
          "Alpha reaches Charlie directly");
    check(!tcpReaches(charlie.ns, lab.address("alpha", 1), kLanPort),
          "Charlie reaches Alpha directly");
    say(
        fmt::format("probed: Alpha and Charlie reach Beta's core; Alpha cannot open a TCP "
                    "connection to Charlie's ({}:{}) nor Charlie to Alpha's ({}:{})",
                    lab.address("charlie", 2), kLanPort, lab.address("alpha", 1), kLanPort));
  }

  void startService() {
    std::string state = lab.dir() + "/service-state";
    fs::create_directories(state);
    // On every address of Beta's: each device reaches it through its own segment.
    auto s = ServiceProcess::start(beta.ns, servicePath, state,
                                   fmt::format("0.0.0.0:{}", kDemoServicePort), kServiceLimit);
    check(s.has_value(), "start qmr-service: " + (s ? "" : s.error().text()));
    service = std::move(*s);
    say(fmt::format("qmr-service is up in Beta's namespace on port {}", kDemoServicePort));
  }

  std::string serviceFor(const DemoDevice& d) {
    std::string at = &d == &charlie ? lab.address("beta", 2) : lab.address("beta", 1);
    return fmt::format("http://{}:{}", at, kDemoServicePort);
  }

  void steps() {
    say(
        fmt::format("network: segment 1 {} Alpha {}, Beta {}; segment 2 {} Beta {}, Charlie {}; "
                    "no forwarding, no route to this machine",
                    "10.77.1.0/24", lab.address("alpha", 1), lab.address("beta", 1), "10.77.2.0/24",
                    lab.address("beta", 2), lab.address("charlie", 2)));
    makeDevices();
    const std::string hello = "Hello from Alpha.\n";
    fs::create_directories(alpha.folder);
    writeFile(alpha.folder + "/hello.txt", hello);
    say("Alpha's folder holds hello.txt");

    startService();
    for (auto* d : {&alpha, &beta, &charlie}) {
      std::string url = serviceFor(*d);
      startCore(*d, drivePath, dumpJson(ordered_json{{"service", url}}), url);
    }
    probe();
    std::string account;
    for (auto* d : {&alpha, &beta, &charlie}) {
      std::string a = signIn(*d, *service);
      check(account.empty() || a == account, d->name + " signed in to another account");
      account = a;
    }
    const std::vector<std::string> all = {"Alpha", "Beta", "Charlie"};
    check(waitFor(kStepLimit, alpha,
                  [&] {
                    return alpha.deviceNames() == all && beta.deviceNames() == all &&
                           charlie.deviceNames() == all;
                  }),
          "the device lists did not come to name all three on each");
    say("  each device list names Alpha, Beta and Charlie");

    auto t0 = Steady::now();
    const std::string viaBeta = "relay via " + beta.ident->id;
    check(waitFor(kRelayLimit, alpha,
                  [&] {
                    return !alpha.logLines("linked to Charlie (" + viaBeta + ")").empty() &&
                           !charlie.logLines("linked to Alpha (" + viaBeta + ")").empty();
                  }),
          "Alpha and Charlie did not link through Beta");
    say(alpha.logLines("linked to Charlie (").front() + "   [on Alpha]");
    say(charlie.logLines("linked to Alpha (").front() + "   [on Charlie]");
    say(beta.logLines("relaying between ").front() + "   [on Beta]");
    say(fmt::format("  time to the relayed link: {:.2f} s after the device lists were complete",
                    secondsSince(t0)));

    auto added = alpha.drive->call("add_folder", dumpJson(ordered_json{{"path", alpha.folder}}));
    check(added.has_value(), "Alpha's add_folder: " + (added ? "" : added.error().text()));
    say("Alpha: add_folder " + alpha.folder);
    ordered_json offer;
    check(waitFor(kStepLimit, charlie,
                  [&] {
                    auto available = charlie.snapshot()["available"];
                    if (!available.is_array() || available.empty()) return false;
                    offer = available[0];
                    return true;
                  }),
          "Alpha's folder is not offered on Charlie");
    say("  Charlie's snapshot: available " + dumpJson(offer));
    auto t1 = Steady::now();
    auto joined = charlie.drive->call(
        "join_folder", dumpJson(ordered_json{{"id", offer["id"]}, {"path", charlie.folder}}));
    check(joined.has_value(), "Charlie's join_folder: " + (joined ? "" : joined.error().text()));
    say("Charlie: join_folder " + offer["id"].get<std::string>() + " at " + charlie.folder);
    check(waitFor(kStepLimit, charlie,
                  [&] { return readFile(charlie.folder + "/hello.txt") == hello; }),
          "hello.txt did not arrive on Charlie");
    say(fmt::format("hello.txt arrived on Charlie through Beta in {:.2f} s", secondsSince(t1)));

    const std::string notes = "Made on Charlie.\n";
    t1 = Steady::now();
    writeFile(charlie.folder + "/notes.txt", notes);
    check(
        waitFor(kStepLimit, alpha, [&] { return readFile(alpha.folder + "/notes.txt") == notes; }),
        "notes.txt made on Charlie did not arrive on Alpha");
    say(fmt::format("notes.txt made on Charlie arrived on Alpha in {:.2f} s", secondsSince(t1)));

    check(waitFor(kStepLimit, alpha,
                  [&] { return rowIs(alpha, charlie, "relay") && rowIs(charlie, alpha, "relay"); }),
          "the rows do not show the relayed link");
    auto r = row(alpha, charlie.ident->id);
    check(r.value("text", "") == "Connected through Beta" && r.value("via", "") == "Beta" &&
              r.value("path", "") == viaBeta,
          "Alpha's row for Charlie: " + dumpJson(r));
    showRow(alpha, charlie);
    showRow(alpha, beta);
    showRow(charlie, alpha);
    // Beta carries the bytes and nothing else: it holds no copy and syncs nothing.
    check(folderRow(beta).is_null() && !fs::exists(lab.dir() + "/beta/Shared"),
          "Beta holds a copy of the folder");
    check(beta.logLines("] sync with").empty() && beta.logLines("Syncing with").empty(),
          "Beta synced the folder");
    say("  Beta relays without syncing: no folder, no sync in its log");

    // A network now joins Alpha and Charlie directly.
    t1 = Steady::now();
    auto seg = lab.addSegment({"alpha", "charlie"});
    check(seg.has_value(), "add a segment: " + (seg ? "" : seg.error().text()));
    say(fmt::format("segment {} joins Alpha ({}) and Charlie ({}) while everything runs", *seg,
                    lab.address("alpha", *seg), lab.address("charlie", *seg)));
    // Both are awaited together, each timed when first seen: the beacons on the new segment
    // may bring the LAN link before the next network check notices the change.
    const std::string changed = "network changed; trying every device again";
    double changedAt = -1, linkedAt = -1;
    check(waitFor(kNewNetworkLimit, alpha,
                  [&] {
                    if (changedAt < 0 && !alpha.logLines(changed).empty() &&
                        !charlie.logLines(changed).empty()) {
                      changedAt = secondsSince(t1);
                    }
                    if (linkedAt < 0 && !alpha.logLines("linked to Charlie (lan ").empty() &&
                        !charlie.logLines("linked to Alpha (lan ").empty() &&
                        rowIs(alpha, charlie, "lan") && rowIs(charlie, alpha, "lan")) {
                      linkedAt = secondsSince(t1);
                    }
                    return changedAt >= 0 && linkedAt >= 0;
                  }),
          changedAt < 0 ? "Alpha and Charlie did not notice the new network"
                        : "no LAN link replaced the relayed one");
    say(fmt::format("  \"{}\" on Alpha and on Charlie, {:.2f} s after the segment came", changed,
                    changedAt));
    say(alpha.logLines("linked to Charlie (lan ").front() + "   [on Alpha]");
    say(charlie.logLines("linked to Alpha (lan ").front() + "   [on Charlie]");
    say(fmt::format("  LAN link, rows \"lan\" at both ends {:.2f} s after the segment came",
                    linkedAt));
    showRow(alpha, charlie);
    showRow(charlie, alpha);

    const std::string edited = "Hello from Alpha, over the LAN.\n";
    t1 = Steady::now();
    writeFile(alpha.folder + "/hello.txt", edited);
    check(waitFor(kStepLimit, charlie,
                  [&] { return readFile(charlie.folder + "/hello.txt") == edited; }),
          "the edit of hello.txt did not reach Charlie");
    say(fmt::format("hello.txt edited on Alpha: Charlie has the new text in {:.2f} s",
                    secondsSince(t1)));
    check(rowIs(alpha, charlie, "lan"), "Alpha's row for Charlie left \"lan\"");
    say(fmt::format("done: every step passed in {:.2f} s", secondsSince(programStart())));
  }

  void stopAll() {
    for (auto* d : {&alpha, &beta, &charlie}) {
      if (d->drive) d->drive->close();
    }
    if (service) service->stop();
  }

  NetLab& lab;
  std::string drivePath;
  std::string servicePath;
  std::unique_ptr<ServiceProcess> service;
  DemoDevice alpha, beta, charlie;
};

}  // namespace
}  // namespace qmr::netlab

int main(int argc, char** argv) {
  using namespace qmr::netlab;
  std::string drive = QMR_DRIVE;
  std::string service = QMR_SERVICE;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--drive") == 0 && i + 1 < argc) {
      drive = argv[++i];
    } else if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
      service = argv[++i];
    } else {
      std::fprintf(stderr, "usage: qmr-relay-demo [--drive PATH] [--service PATH]\n");
      return 64;
    }
  }
  if (::geteuid() != 0) {
    std::printf("qmr-relay-demo: needs root to create network namespaces (run it with sudo)\n");
    return 77;
  }
  endLabOnSignals("qmr-relay-demo");
  if (NetLab::run({"ip", "-V"}) != 0) {
    std::printf("qmr-relay-demo: needs iproute2's ip command to build the network lab\n");
    return 77;
  }
  auto lab = NetLab::createSegmented({"alpha", "beta", "charlie"},
                                     {{"alpha", "beta"}, {"beta", "charlie"}});
  if (!lab) {
    std::printf("qmr-relay-demo: cannot build the network lab here: %s\n",
                lab.error().text().c_str());
    return 77;
  }
  int rc = Demo(**lab, drive, service).run();
  (*lab)->close();
  return rc;
}
