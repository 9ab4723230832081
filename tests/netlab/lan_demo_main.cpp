// qmr-lan-demo: two devices sign in to one account through qmr-service with an e-mail code,
// learn each other from the service's device list, link directly on one local network (QUIC on
// the shared UDP socket with the candidates the service passes, TCP after a LAN beacon) and keep
// a folder in sync, shown in network namespaces.
//
//   qmr-lan-demo [--intruder] [--app PROGRAM [--snapshot DIR] [--record FILE]
//                [--screen WxH@SCALE]] [--drive PATH] [--service PATH]
//
// It builds an isolated network (tests/netlab/net_lab.h): namespaces for Alpha (10.77.0.1) and
// Beta (10.77.0.2), with --intruder for Charlie (10.77.0.3), and one for qmr-service (the next
// address), on a bridge in a namespace of its own, with no route to this machine's networks.
// It starts qmr-service there with its state in the lab's temporary directory, writes each
// device's key and name with the core's own account layer (no account, no device list), starts
// qmr-drive (the core behind its C interface) in each namespace, each with a home folder of its
// own in the lab and both services at qmr-service, and signs each device in as a user would:
// "email_code" for the address, the code read from the line qmr-service prints for it, then
// "email_code_signin" with that code. It then prints a timed account: both device lists, the
// ports, the link, Alpha adding its folder and Beta joining it at the suggested place (both by
// the app's commands), hello.txt arriving on Beta, a file made on Beta arriving on Alpha, an
// edit, a deletion on Alpha listed among Beta's recovered files, Beta restoring it onto both,
// and what each snapshot says. Every step waits for its condition with a deadline.
//
// With --intruder, Charlie knows the account but is on no list: from the moment Alpha has
// signed in, before Beta signs in, it runs a core of its own (with the account in its
// configuration and no service) and sends garbage and forged beacons (Beta's ID at Charlie's
// address, and the same from two addresses outside the local-network ranges) all along. Alpha
// and Beta must still link and sync, Charlie must never link, nobody may dial an address a
// foreign-source beacon named, and every core must stay alive.
//
// With --app, a third computer, Desk, joins once every step has passed: qmr-drive signs its
// data directory in to the account by e-mail code and closes, and then PROGRAM (the desktop
// app) runs in Desk's namespace as the user who started the demo through sudo, on that user's
// display (DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XAUTHORITY and DBUS_SESSION_BUS_ADDRESS
// are passed on, to it alone), with QMR_DATA, QMR_SERVICE and QMR_ACCOUNT pointing it at Desk's
// data directory and qmr-service. Alpha and Beta keep running beside it; the demo ends when the
// user quits the program.
//
// The app's capture tools get the setting they need: Beta signs in with a code that also sets
// the account's password (the one the demo recorder types), so the account can be entered by
// password, and offers the folder; Beta's notes.txt is handed to the user, for the recorder to
// delete (QMR_REC_REMOTE). With --snapshot DIR the app takes its pictures into DIR while Desk is
// signed in, has joined "Shared" and keeps one recovered copy (draft.txt, deleted on Alpha once
// Desk had it), all done beforehand through qmr-drive; with --record FILE, Desk (then) leaves
// the folder, deletes that copy and signs out through qmr-drive, and the app plays its demo
// script into the movie FILE, after which notes.txt must be back on Beta and the account gone.
// Without a display these runs are headless: the offscreen platform with one screen, by default
// 1920x1200 at scale 2 (--screen WIDTHxHEIGHT@SCALE). The tools' progress lines are repeated as
// they come, each after "app| "; a silence of more than 10 s says what the run waits for.
//
// Exit status: 0 when every step passed (the app's runs ended with status 0), 1 when one failed, 77
// when it cannot run here (not root, no network namespaces). Everything it made is removed when it
// ends, however it ends.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/account/identity.h"
#include "core/base/json.h"
#include "core/net/lan_beacon.h"
#include "tests/netlab/app_process.h"
#include "tests/netlab/demo_kit.h"
#include "tests/netlab/drive_process.h"
#include "tests/netlab/intruder.h"
#include "tests/netlab/net_lab.h"
#include "tests/netlab/service_process.h"

namespace qmr::netlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Charlie's service address: its namespace's own loopback, where nothing listens.
constexpr char kNoService[] = R"({"service":"http://127.0.0.1:47790"})";
constexpr auto kLinkLimit = 60s;
// A run of the app's tools that prints nothing for longer says what it is waiting for.
constexpr auto kQuietLimit = 10s;
constexpr int kBeaconPort = 47780;
// Charlie's extra addresses, outside the local-network ranges: carrier-grade NAT and
// documentation space. Beacons from them must be dropped by their source alone.
constexpr const char* kForeignSources[] = {"100.64.0.3/10", "192.0.2.3/24"};
// What a desktop program needs of the user's session to show its windows; given to the app
// alone, never to the cores the demo runs as root (a session bus would put their device keys
// into the user's keyring).
constexpr const char* kDesktopVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                             "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"};

// The desktop variables of this process's environment, which it then drops.
std::vector<std::string> takeDesktopVariables() {
  std::vector<std::string> out;
  for (const char* name : kDesktopVariables) {
    if (const char* v = std::getenv(name)) {
      out.push_back(std::string(name) + "=" + v);
      ::unsetenv(name);
    }
  }
  return out;
}

// What the app does in the demo: a user's session, or its capture tools.
struct AppPlan {
  std::string program;                 // empty: no app
  std::string snapshot;                // --snapshot DIR
  std::string record;                  // --record FILE
  std::string screen = "1920x1200@2";  // the offscreen screen of a headless run
};

// "WxH@S" as the offscreen platform's configuration file of one screen named "desk"; empty
// when it does not read.
std::string screenConfig(const std::string& spec) {
  int w = 0, h = 0;
  double scale = 0;
  char tail = 0;
  if (std::sscanf(spec.c_str(), "%dx%d@%lf%c", &w, &h, &scale, &tail) != 3 || w <= 0 || h <= 0 ||
      !(scale > 0 && scale <= 4)) {
    return "";
  }
  return fmt::format(R"({{"screens":[{{"name":"desk","x":0,"y":0,"width":{},"height":{},)"
                     R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":{}}}]}})",
                     w, h, scale);
}

class Demo {
 public:
  Demo(NetLab& lab, std::string drive, std::string service, bool intruder, AppPlan app,
       std::vector<std::string> desktop)
      : lab(lab),
        drivePath(std::move(drive)),
        servicePath(std::move(service)),
        withIntruder(intruder),
        app(std::move(app)),
        desktopEnv(std::move(desktop)) {}

  int run() {
    try {
      steps();
    } catch (const Failure& f) {
      std::printf("FAILED: %s\n", f.step.c_str());
      for (auto* d : {&alpha, &beta}) {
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
  // The shared folder's row in a snapshot, or null.
  static ordered_json folderRow(const ordered_json& snap) {
    if (snap.contains("folders") && snap["folders"].is_array()) {
      for (const auto& f : snap["folders"]) {
        if (f.value("label", "") == "Shared") return f;
      }
    }
    return nullptr;
  }
  bool upToDate(DemoDevice& d, const std::string& other) {
    auto row = folderRow(snapshot(d));
    return row.is_object() && row.value("status", "") == "Up to date" &&
           row["on_devices"] == ordered_json::array({other});
  }
  void showFolder(DemoDevice& d) {
    auto row = folderRow(snapshot(d));
    say(fmt::format("  {}'s snapshot: folder \"Shared\" on_devices {} status {}", d.name,
                    dumpJson(row.value("on_devices", ordered_json())),
                    dumpJson(row.value("status", ordered_json()))));
  }

  void makeDevices() {
    std::vector<std::string> names = {"one", "two"};
    if (withIntruder) names.push_back("charlie");
    std::vector<std::shared_ptr<const Identity>> ids;
    for (const auto& n : names) {
      auto id = makeIdentity(lab.dir() + "/" + n + "/data");
      check(id.has_value(), "device key: " + (id ? "" : id.error().text()));
      ids.push_back(*id);
    }
    // Alpha is the device with the smaller ID: it dials at Beta's first beacon, so its link
    // names Beta's listening port.
    bool swap = ids[1]->id < ids[0]->id;
    fs::rename(lab.dir() + (swap ? "/two" : "/one"), lab.dir() + "/alpha");
    fs::rename(lab.dir() + (swap ? "/one" : "/two"), lab.dir() + "/beta");
    auto setUp = [&](DemoDevice& d, std::string name, const std::string& host,
                     std::shared_ptr<const Identity> id) {
      d.name = std::move(name);
      d.data = lab.dir() + "/" + host + "/data";
      d.folder = lab.dir() + "/" + host + "/Shared";
      d.ident = std::move(id);
      d.ns = lab.host(host).ns;
      d.ip = lab.host(host).ip;
    };
    setUp(alpha, "Alpha", "alpha", ids[swap ? 1 : 0]);
    setUp(beta, "Beta", "beta", ids[swap ? 0 : 1]);
    if (withIntruder) setUp(charlie, "Charlie", "charlie", ids[2]);
    for (auto* d : {&alpha, &beta}) {
      auto r = writeConfig(*d);
      check(r.has_value(), d->name + "'s config.json: " + (r ? "" : r.error().text()));
    }
    say(fmt::format("Alpha is device {}, Beta is device {}: neither signed in, no device list",
                    alpha.ident->id, beta.ident->id));
  }

  void startService() {
    const auto& host = lab.host("service");
    std::string state = lab.dir() + "/service-state";
    fs::create_directories(state);
    auto s = ServiceProcess::start(host.ns, servicePath, state,
                                   fmt::format("{}:{}", host.ip, kDemoServicePort), kServiceLimit);
    check(s.has_value(), "start qmr-service: " + (s ? "" : s.error().text()));
    service = std::move(*s);
    say(fmt::format("qmr-service is up in {}: {} (state in {})", host.ns, service->url(), state));
  }

  std::string signIn(DemoDevice& d) { return netlab::signIn(d, *service); }
  std::vector<std::string> deviceNames(DemoDevice& d) { return d.deviceNames(); }
  ordered_json snapshot(DemoDevice& d) { return d.snapshot(); }
  void startCore(DemoDevice& d, const std::string& options) {
    netlab::startCore(d, drivePath, options, service ? service->url() : "");
  }

  void steps() {
    std::string names;
    for (const auto& h : lab.hosts()) names += fmt::format(" {} {}", h.ns, h.ip);
    say(
        fmt::format("network: 10.77.0.0/24 on bridge {} (namespace {}); hosts:{}; no route "
                    "to this machine",
                    lab.bridgeName(), lab.bridgeNamespace(), names));
    makeDevices();
    const std::string hello = "Hello from Alpha.\n";
    fs::create_directories(alpha.folder);
    writeFile(alpha.folder + "/hello.txt", hello);
    say("Alpha's folder holds hello.txt");

    startService();
    const std::string options = dumpJson(ordered_json{{"service", service->url()}});
    startCore(alpha, options);
    startCore(beta, options);
    for (auto* d : {&alpha, &beta}) {
      auto net = snapshot(*d).value("network", ordered_json::object());
      say(fmt::format("{}'s core is up in {}: network {} (beacons on udp {})", d->name, d->ns,
                      dumpJson(net), kBeaconPort));
    }
    const std::string account = signIn(alpha);

    // Charlie is at work before Beta signs in, so its forged beacons compete with the genuine
    // ones from the first moment the two could link.
    std::optional<Intruder> intruder;
    if (withIntruder) {
      // Charlie knows the account and both devices, but neither of them lists Charlie.
      auto r = writeConfig(charlie, account);
      check(r.has_value(), "Charlie's config.json");
      r = writePeers(charlie, {&alpha, &beta, &charlie});
      check(r.has_value(), "Charlie's peers.json");
      for (const char* a : kForeignSources) {
        auto added = lab.addAddress("charlie", a);
        check(added.has_value(), "Charlie's address " + std::string(a));
      }
      IntruderPlan plan;
      plan.ns = charlie.ns;
      plan.broadcast = "10.77.0.255";
      plan.hosts = {alpha.ip, beta.ip};
      plan.beaconPort = kBeaconPort;
      plan.account = account;
      // Beta's ID at Charlie's address: Alpha's sighting of Beta moves to Charlie until a
      // genuine beacon returns, and a dial it makes then reaches Charlie's core and is refused.
      // (At Beta the same beacon carries Beta's own ID.)
      plan.forged = {encodeBeacon(lanBeacon{"qmr1", beta.ident->id, 47781, accountTag(account)})};
      for (const char* a : kForeignSources) {
        plan.foreignSources.push_back(std::string(a).substr(0, std::string(a).find('/')));
      }
      auto in = Intruder::start(plan);
      check(in.has_value(), "start Charlie's beacons");
      intruder.emplace(std::move(*in));
      startCore(charlie, kNoService);
      say(fmt::format(
          "Charlie ({}, on no device list) runs a core and sends, every second, {} "
          "garbage datagrams and a forged beacon of Beta, the forgery also from {} "
          "and {}",
          charlie.ip, garbageDatagrams(account).size(), kForeignSources[0], kForeignSources[1]));
    }

    auto t0 = Steady::now();
    // With the app, Beta's code also sets the account's password, which the demo recorder
    // signs in with.
    check(netlab::signIn(beta, *service, app.program.empty() ? "" : kDemoPassword) == account,
          "Beta signed in to another account");
    const std::vector<std::string> both = {"Alpha", "Beta"};
    check(waitFor(kStepLimit, beta,
                  [&] { return deviceNames(alpha) == both && deviceNames(beta) == both; }),
          "the device lists did not come to name Alpha and Beta on both");
    for (auto* d : {&alpha, &beta}) {
      say(fmt::format("  {}'s device list from qmr-service, in its peers.json: {}", d->name,
                      dumpJson(ordered_json(deviceNames(*d)))));
    }

    check(waitFor(kLinkLimit, alpha,
                  [&] {
                    return !alpha.logLines("linked to Beta (").empty() &&
                           !beta.logLines("linked to Alpha (").empty();
                  }),
          "Alpha and Beta did not link");
    double linkTime = secondsSince(t0);
    say(alpha.logLines("linked to Beta (").front() + "   [on Alpha]");
    say(beta.logLines("linked to Alpha (").front() + "   [on Beta]");
    say(fmt::format("  time to link: {:.2f} s after Beta asked for its code", linkTime));

    auto added = alpha.drive->call("add_folder", dumpJson(ordered_json{{"path", alpha.folder}}));
    check(added.has_value(), "Alpha's add_folder: " + (added ? "" : added.error().text()));
    say("Alpha: add_folder " + alpha.folder);
    ordered_json offer;
    check(waitFor(kStepLimit, beta,
                  [&] {
                    auto available = snapshot(beta)["available"];
                    if (!available.is_array() || available.empty()) return false;
                    offer = available[0];
                    return true;
                  }),
          "Alpha's folder is not offered on Beta");
    say("  Beta's snapshot: available " + dumpJson(offer));
    check(offer.value("suggested_path", "") == beta.folder,
          "Beta's suggested place is not " + beta.folder);
    auto joined = beta.drive->call(
        "join_folder", dumpJson(ordered_json{{"id", offer["id"]}, {"path", beta.folder}}));
    check(joined.has_value(), "Beta's join_folder: " + (joined ? "" : joined.error().text()));
    say("Beta: join_folder " + offer["id"].get<std::string>() + " at " + beta.folder);

    check(waitFor(kStepLimit, beta, [&] { return readFile(beta.folder + "/hello.txt") == hello; }),
          "hello.txt did not arrive on Beta");
    say(fmt::format("hello.txt arrived on Beta ({} bytes)", hello.size()));
    check(waitFor(kStepLimit, alpha,
                  [&] { return upToDate(alpha, "Beta") && upToDate(beta, "Alpha"); }),
          "the folder did not become \"Up to date\" with the other device on both");
    say(fmt::format("  time to sync: {:.2f} s after Beta asked for its code", secondsSince(t0)));
    showFolder(alpha);
    showFolder(beta);

    const std::string notes = "Made on Beta.\n";
    auto t1 = Steady::now();
    writeFile(beta.folder + "/notes.txt", notes);
    check(
        waitFor(kStepLimit, alpha, [&] { return readFile(alpha.folder + "/notes.txt") == notes; }),
        "notes.txt made on Beta did not arrive on Alpha");
    say(fmt::format("notes.txt made on Beta arrived on Alpha in {:.2f} s", secondsSince(t1)));

    const std::string edited = "Hello from Alpha, edited.\n";
    t1 = Steady::now();
    writeFile(alpha.folder + "/hello.txt", edited);
    check(waitFor(kStepLimit, beta, [&] { return readFile(beta.folder + "/hello.txt") == edited; }),
          "the edit of hello.txt did not reach Beta");
    say(fmt::format("hello.txt edited on Alpha: Beta has the new text in {:.2f} s",
                    secondsSince(t1)));

    t1 = Steady::now();
    fs::remove(alpha.folder + "/hello.txt");
    std::string recovered;
    check(waitFor(kStepLimit, beta,
                  [&] {
                    if (fs::exists(beta.folder + "/hello.txt")) return false;
                    auto list = beta.drive->call("recovered");
                    if (!list || !list->is_array()) return false;
                    for (const auto& f : *list) {
                      if (f.value("rel", "") == "hello.txt" &&
                          readFile(f.value("path", "")) == edited) {
                        recovered = f.value("path", "");
                        return true;
                      }
                    }
                    return false;
                  }),
          "the deletion of hello.txt did not reach Beta's recovered files");
    say(
        fmt::format("hello.txt deleted on Alpha: gone on Beta in {:.2f} s, Beta's \"recovered\" "
                    "lists {}",
                    secondsSince(t1), fs::relative(recovered, beta.data).string()));
    check(waitFor(kStepLimit, alpha,
                  [&] { return upToDate(alpha, "Beta") && upToDate(beta, "Alpha"); }),
          "the folder is not \"Up to date\" on both after the deletion");
    showFolder(alpha);
    showFolder(beta);

    t1 = Steady::now();
    auto restored =
        beta.drive->call("restore_recovered", dumpJson(ordered_json{{"path", recovered}}));
    check(restored.has_value(),
          "Beta's restore_recovered: " + (restored ? "" : restored.error().text()));
    check(restored->value("path", "") == beta.folder + "/hello.txt",
          "Beta restored to " + dumpJson(*restored));
    check(
        waitFor(kStepLimit, alpha, [&] { return readFile(alpha.folder + "/hello.txt") == edited; }),
        "hello.txt restored on Beta did not come back on Alpha");
    say(fmt::format("Beta: restore_recovered put it back at {}; Alpha has it again in {:.2f} s",
                    restored->value("path", ""), secondsSince(t1)));
    check(waitFor(kStepLimit, alpha,
                  [&] { return upToDate(alpha, "Beta") && upToDate(beta, "Alpha"); }),
          "the folder is not \"Up to date\" on both after the restore");
    showFolder(alpha);
    showFolder(beta);

    if (intruder) {
      int rounds = intruder->stop();
      intruder.reset();
      check(charlie.logLines("linked to").empty(), "Charlie linked");
      for (const auto& l : alpha.logLines("linked to")) {
        check(l.starts_with("linked to Beta ("), "Alpha linked to another: " + l);
      }
      for (const auto& l : beta.logLines("linked to")) {
        check(l.starts_with("linked to Alpha ("), "Beta linked to another: " + l);
      }
      for (auto* d : {&alpha, &beta, &charlie}) {
        check(d->drive->alive() && d->drive->call("snapshot").has_value(),
              d->name + "'s core is not alive");
      }
      // No beacon from a foreign source made a sighting: nobody dialled such an address.
      for (auto* d : {&alpha, &beta}) {
        for (const auto& l : d->logLines("LAN dial to ")) {
          for (const char* a : kForeignSources) {
            std::string host = std::string(a).substr(0, std::string(a).find('/'));
            check(l.find(" at " + host + ":") == std::string::npos,
                  d->name + " took a beacon from " + host + ": " + l);
          }
        }
      }
      size_t forgedDials = alpha.logLines("LAN dial to Beta at " + charlie.ip + ":").size();
      // Charlie's core also hears the forged beacon it sends itself, so some of its dials go to
      // its own address; those to Alpha's and Beta's are the ones that matter here.
      std::vector<std::string> charlieDials;
      for (const auto& l : charlie.logLines("LAN dial to ")) {
        if (l.find(" at " + alpha.ip + ":") != std::string::npos ||
            l.find(" at " + beta.ip + ":") != std::string::npos) {
          charlieDials.push_back(l);
        }
      }
      say(fmt::format("Charlie sent {} rounds of garbage and forged beacons", rounds));
      say(
          fmt::format("  Alpha dialled Charlie's address believing it Beta {} time(s), each "
                      "refused in the handshake",
                      forgedDials));
      for (const auto& l : alpha.logLines("LAN dial to Beta at " + charlie.ip + ":")) {
        say("    " + l + "   [on Alpha]");
        break;
      }
      say(fmt::format("  Charlie's own core dialled Alpha or Beta {} time(s), each refused",
                      charlieDials.size()));
      if (!charlieDials.empty()) say("    " + charlieDials.front() + "   [on Charlie]");
      say("  nobody dialled an address a foreign-source beacon named; Charlie never linked; all "
          "three cores are alive");
    }
    if (!app.program.empty()) runApp(options);
    say(fmt::format("done: every step passed in {:.2f} s", secondsSince(programStart())));
  }

  bool headless() const {
    for (const auto& e : desktopEnv) {
      if (e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY=")) return false;
    }
    return true;
  }

  // What Desk's core does through qmr-drive before the app takes its data directory over.
  enum class DeskStep {
    SignIn,            // signs in by e-mail code
    SignInWithFolder,  // the same, then joins "Shared" and keeps one recovered copy
    SignOut,           // leaves the folder, deletes its recovered copies, signs out
  };

  // "Shared" in Desk's snapshot reads "Up to date".
  bool deskUpToDate() {
    auto row = folderRow(snapshot(desk));
    return row.is_object() && row.value("status", "") == "Up to date";
  }

  // Desk joins Alpha's folder "Shared" at the suggested place and, once it has the files, loses
  // one of them to a deletion on Alpha, which it keeps among its recovered files: the pictures
  // then show a joined folder and a recovered copy.
  void joinAndRecover() {
    const std::string draft = "draft.txt";
    writeFile(alpha.folder + "/" + draft, "A draft, deleted on Alpha once Desk had it.\n");
    ordered_json offer;
    check(waitFor(kLinkLimit, desk,
                  [&] {
                    auto available = snapshot(desk)["available"];
                    if (!available.is_array()) return false;
                    for (const auto& a : available) {
                      if (a.value("label", "") == "Shared" && a.value("reachable", false)) {
                        offer = a;
                        return true;
                      }
                    }
                    return false;
                  }),
          "the folder \"Shared\" is not offered on Desk");
    check(offer.value("suggested_path", "") == desk.folder,
          "Desk's suggested place is not " + desk.folder);
    auto joined = desk.drive->call(
        "join_folder", dumpJson(ordered_json{{"id", offer["id"]}, {"path", desk.folder}}));
    check(joined.has_value(), "Desk's join_folder: " + (joined ? "" : joined.error().text()));
    say("Desk: join_folder " + offer["id"].get<std::string>() + " at " + desk.folder);
    check(waitFor(kStepLimit, desk,
                  [&] { return fs::exists(desk.folder + "/" + draft) && deskUpToDate(); }),
          "the folder \"Shared\" did not arrive on Desk");
    showFolder(desk);
    auto t1 = Steady::now();
    fs::remove(alpha.folder + "/" + draft);
    std::string kept;
    check(waitFor(kStepLimit, desk,
                  [&] {
                    if (fs::exists(desk.folder + "/" + draft)) return false;
                    auto list = desk.drive->call("recovered");
                    if (!list || !list->is_array()) return false;
                    for (const auto& f : *list) {
                      if (f.value("rel", "") == draft) kept = f.value("path", "");
                    }
                    return !kept.empty();
                  }),
          "the deletion of draft.txt did not reach Desk's recovered files");
    say(fmt::format("{} deleted on Alpha: gone on Desk in {:.2f} s, Desk's \"recovered\" lists {}",
                    draft, secondsSince(t1), fs::relative(kept, desk.data).string()));
    check(waitFor(kStepLimit, desk, [&] { return deskUpToDate(); }),
          "the folder is not \"Up to date\" on Desk after the deletion");
    showFolder(desk);
  }

  // Desk leaves "Shared" (its files go too: the recorder joins it anew) and deletes its
  // recovered copies, so the recorder starts where a computer new to the folder would.
  void leaveAndForget() {
    if (auto row = folderRow(snapshot(desk)); row.is_object()) {
      auto left = desk.drive->call("remove_folder", dumpJson(ordered_json{{"id", row["id"]}}));
      check(left.has_value(), "Desk's remove_folder: " + (left ? "" : left.error().text()));
      say("Desk: remove_folder " + row["id"].get<std::string>());
    }
    auto list = desk.drive->call("recovered");
    check(list.has_value(), "Desk's recovered: " + (list ? "" : list.error().text()));
    for (const auto& f : list->is_array() ? *list : ordered_json::array()) {
      auto gone = desk.drive->call("delete_recovered", dumpJson(ordered_json{{"path", f["path"]}}));
      check(gone.has_value(), "Desk's delete_recovered: " + (gone ? "" : gone.error().text()));
      say("Desk: delete_recovered " + fs::relative(f.value("path", ""), desk.data).string());
    }
    std::error_code ec;
    fs::remove_all(desk.folder, ec);
    check(!ec, "remove Desk's copy of the folder: " + ec.message());
  }

  // Desk's core, through qmr-drive, takes `step`; then it closes and the data directory goes
  // back to the user.
  void driveDesk(const std::string& options, DeskStep step) {
    startCore(desk, options);
    if (step != DeskStep::SignOut) {
      signIn(desk);
      if (step == DeskStep::SignInWithFolder) joinAndRecover();
    } else {
      leaveAndForget();
      auto out = desk.drive->call("sign_out");
      check(out.has_value(), "Desk's sign_out: " + (out ? "" : out.error().text()));
      check(!snapshot(desk).value("signed_in", true), "Desk is still signed in");
      say("Desk: sign_out");
    }
    desk.drive->close();
    desk.drive.reset();
    auto owned = chownTree(lab.dir() + "/desk", who);
    check(owned.has_value(),
          "give Desk's directory to the user: " + (owned ? "" : owned.error().text()));
    say("  Desk's core closed; its data directory is ready for the app");
  }

  // The app's environment: the display's variables or an offscreen screen, Desk's data and
  // the lab's qmr-service.
  std::vector<std::string> appEnvironment() {
    const std::string home = lab.dir() + "/desk";
    std::vector<std::string> env = desktopEnv;
    if (headless()) {
      const std::string screens = home + "/screens.json";
      writeFile(screens, screenConfig(app.screen));
      const std::string run = home + "/run";
      fs::create_directories(run);
      fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
      auto owned = chownTree(run, who);
      check(owned.has_value(), "give the runtime directory to the user");
      (void)::lchown(screens.c_str(), who.uid, who.gid);
      env.push_back("QT_QPA_PLATFORM=offscreen:configfile=" + screens);
      env.push_back("XDG_RUNTIME_DIR=" + run);
    }
    bool hasXauthority = false;
    for (const auto& e : env) hasXauthority = hasXauthority || e.starts_with("XAUTHORITY=");
    // Without XAUTHORITY, X clients look in $HOME, which here is Desk's directory.
    if (!headless() && !hasXauthority && !who.home.empty() &&
        fs::exists(who.home + "/.Xauthority")) {
      env.push_back("XAUTHORITY=" + who.home + "/.Xauthority");
    }
    for (const char* keep : {"LANG", "LANGUAGE", "LC_ALL", "LC_TIME", "LC_NUMERIC"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    env.push_back("HOME=" + home);
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    if (!who.name.empty()) {
      env.push_back("USER=" + who.name);
      env.push_back("LOGNAME=" + who.name);
    }
    env.push_back("QMR_DATA=" + desk.data);
    env.push_back("QMR_SERVICE=" + service->url());
    env.push_back("QMR_ACCOUNT=" + service->url());
    return env;
  }

  // Runs the app with `args` to its end, repeating its tools' progress lines as they come; a
  // silence of more than kQuietLimit says what the run is waiting for. A status other than 0
  // fails the step, with its output.
  void runTool(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
               const std::string& what) {
    const std::string home = lab.dir() + "/desk";
    std::vector<std::string> env = appEnvironment();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv = {fs::absolute(app.program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string output = home + "/app.log";
    OutputLines lines(output);
    auto p = AppProcess::start(desk.ns, who, argv, env, home, output);
    check(p.has_value(), "start " + argv[0] + ": " + (p ? "" : p.error().text()));
    say(fmt::format("Desk: {} {} runs in {} as uid {}{}", argv[0], what, desk.ns, who.uid,
                    headless() ? " (headless: " + app.screen + ")" : ""));
    std::optional<int> status;
    const auto started = Steady::now();
    auto heard = started;  // the last progress line, or the last word about a silence
    auto spoke = started;  // the last progress line
    std::string last;
    auto repeat = [&] {
      for (const auto& l : lines.next()) {
        if (!l.starts_with("snapshot: ") && !l.starts_with("record: ")) continue;
        say("app| " + l);
        heard = spoke = Steady::now();
        last = l;
      }
    };
    while (!status) {
      status = (*p)->wait(250ms);
      repeat();
      if (!status && Steady::now() - heard > kQuietLimit) {
        say(fmt::format("  still waiting for the app {}: no progress line for {:.0f} s{}", what,
                        secondsSince(spoke),
                        last.empty() ? std::string() : " (the last: \"" + last + "\")"));
        heard = Steady::now();
      }
    }
    check(WIFEXITED(*status) && WEXITSTATUS(*status) == 0, "the app " + what + " ended with " +
                                                               describeStatus(*status) +
                                                               "; its output:\n" + lines.all());
    say("Desk: the app " + what + " ended with exit status 0");
  }

  // Desk joins as the app: its capture tools run, or the user uses it until they quit it.
  void runApp(const std::string& options) {
    auto id = makeIdentity(lab.dir() + "/desk/data");
    check(id.has_value(), "Desk's device key: " + (id ? "" : id.error().text()));
    desk.name = "Desk";
    desk.data = lab.dir() + "/desk/data";
    desk.folder = lab.dir() + "/desk/Shared";
    desk.ident = *id;
    desk.ns = lab.host("desk").ns;
    desk.ip = lab.host("desk").ip;
    auto r = writeConfig(desk);
    check(r.has_value(), "Desk's config.json: " + (r ? "" : r.error().text()));

    // The app runs as the user, who must reach Desk's directory inside the lab's (root's).
    who = invokingUser();
    std::error_code ec;
    fs::permissions(lab.dir(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add, ec);
    check(!ec, "open the lab directory to the user: " + ec.message());

    if (app.snapshot.empty() && app.record.empty()) {
      driveDesk(options, DeskStep::SignIn);
      return runSession();
    }
    if (!app.snapshot.empty()) {
      driveDesk(options, DeskStep::SignInWithFolder);
      runTool({"--snapshot", app.snapshot}, {"QMR_SHOT_WAIT=5"}, "--snapshot");
    }
    if (app.record.empty()) return;
    if (!app.snapshot.empty()) driveDesk(options, DeskStep::SignOut);

    // The recorder's setting: a folder of Desk's own to add, and a file on Beta for it to
    // delete there, which the user may delete.
    const std::string own = lab.dir() + "/desk/Projects";
    fs::create_directories(own);
    writeFile(own + "/plan.txt", "What to make next.\n");
    auto owned = chownTree(lab.dir() + "/desk", who);
    check(owned.has_value(), "give Desk's directory to the user");
    const std::string remote = beta.folder + "/notes.txt";
    const std::string remoteText = readFile(remote);
    check(!remoteText.empty(), "Beta has no notes.txt");
    owned = chownTree(beta.folder, who);
    check(owned.has_value(), "give Beta's folder to the user");
    say("Beta's notes.txt is the user's, for the recorder to delete on Beta");

    runTool({"--record", app.record},
            {"QMR_REC_REMOTE=" + remote, "QMR_REC_ADD=" + own, "QMR_SHOT_SIZE=1100x720"},
            "--record");
    check(waitFor(kStepLimit, beta, [&] { return readFile(remote) == remoteText; }),
          "notes.txt, restored in the app, did not come back on Beta");
    say("notes.txt is back on Beta");
    check(waitFor(kStepLimit, beta, [&] { return !snapshot(beta).value("signed_in", true); }),
          "Beta still counts itself signed in to the account the app deleted: " +
              dumpJson(snapshot(beta)));
    say("the account is gone: Beta's snapshot is signed out");
  }

  // The user's session: the app on the display until the user quits it.
  void runSession() {
    const std::string home = lab.dir() + "/desk";
    std::vector<std::string> env = appEnvironment();
    std::string program = fs::absolute(app.program).string();
    const std::string output = home + "/app.log";
    auto proc = AppProcess::start(desk.ns, who, {program}, env, home, output);
    check(proc.has_value(), "start " + program + ": " + (proc ? "" : proc.error().text()));
    say(fmt::format("Desk: {} runs in {} ({}) as uid {}, QMR_DATA={}; quit it to end the demo",
                    program, desk.ns, desk.ip, who.uid, desk.data));

    // While the user looks, report the links the app's core makes.
    auto until = Steady::now() + kLinkLimit;
    bool reported = false;
    std::optional<int> status;
    while (!(status = (*proc)->wait(500ms)) && !reported && Steady::now() < until) {
      auto toAlpha = desk.logLines("linked to Alpha (");
      auto toBeta = desk.logLines("linked to Beta (");
      if (toAlpha.empty() || toBeta.empty()) continue;
      say(toAlpha.front() + "   [on Desk, in the app]");
      say(toBeta.front() + "   [on Desk, in the app]");
      reported = true;
    }
    if (!status && !reported) say("  the app's core has not linked to both Alpha and Beta yet");
    while (!status) status = (*proc)->wait(std::chrono::hours(1));
    check(WIFEXITED(*status) && WEXITSTATUS(*status) == 0,
          "the app ended with " + describeStatus(*status) + "; its output:\n" + readFile(output));
    say("Desk: the app quit (exit status 0)");
  }

  void stopAll() {
    for (auto* d : {&alpha, &beta, &charlie, &desk}) {
      if (d->drive) d->drive->close();
    }
    if (service) service->stop();
  }

  NetLab& lab;
  std::string drivePath;
  std::string servicePath;
  bool withIntruder;
  AppPlan app;
  Invoker who;                          // the user the app runs as
  std::vector<std::string> desktopEnv;  // "NAME=value" of kDesktopVariables, for the app
  std::unique_ptr<ServiceProcess> service;
  DemoDevice alpha, beta, charlie, desk;
};

}  // namespace
}  // namespace qmr::netlab

int main(int argc, char** argv) {
  using namespace qmr::netlab;
  std::string drive = QMR_DRIVE;
  std::string service = QMR_SERVICE;
  bool intruder = false;
  AppPlan app;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--intruder") == 0) {
      intruder = true;
    } else if (std::strcmp(argv[i], "--app") == 0 && i + 1 < argc) {
      app.program = argv[++i];
    } else if (std::strcmp(argv[i], "--snapshot") == 0 && i + 1 < argc) {
      app.snapshot = fs::absolute(argv[++i]).string();
    } else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      app.record = fs::absolute(argv[++i]).string();
    } else if (std::strcmp(argv[i], "--screen") == 0 && i + 1 < argc) {
      app.screen = argv[++i];
    } else if (std::strcmp(argv[i], "--drive") == 0 && i + 1 < argc) {
      drive = argv[++i];
    } else if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
      service = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: qmr-lan-demo [--intruder] [--app PROGRAM [--snapshot DIR] "
                   "[--record FILE] [--screen WxH@SCALE]] [--drive PATH] [--service PATH]\n");
      return 64;
    }
  }
  if (!app.program.empty() && ::access(app.program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "qmr-lan-demo: %s: %s\n", app.program.c_str(), std::strerror(errno));
    return 64;
  }
  if (app.program.empty() && !(app.snapshot.empty() && app.record.empty())) {
    std::fprintf(stderr, "qmr-lan-demo: --snapshot and --record need --app\n");
    return 64;
  }
  if (screenConfig(app.screen).empty()) {
    std::fprintf(stderr, "qmr-lan-demo: --screen %s: not WIDTHxHEIGHT@SCALE\n", app.screen.c_str());
    return 64;
  }
  if (::geteuid() != 0) {
    std::printf("qmr-lan-demo: needs root to create network namespaces (run it with sudo)\n");
    return 77;
  }
  endLabOnSignals("qmr-lan-demo");
  if (NetLab::run({"ip", "-V"}) != 0) {
    std::printf("qmr-lan-demo: needs iproute2's ip command to build the network lab\n");
    return 77;
  }
  std::vector<std::string> hosts = {"alpha", "beta"};
  if (intruder) hosts.push_back("charlie");
  hosts.push_back("service");
  // After the service, so the addresses of the others stay as they were.
  if (!app.program.empty()) hosts.push_back("desk");
  auto desktop = takeDesktopVariables();
  auto lab = NetLab::create(hosts);
  if (!lab) {
    std::printf("qmr-lan-demo: cannot build the network lab here: %s\n",
                lab.error().text().c_str());
    return 77;
  }
  int rc = Demo(**lab, drive, service, intruder, app, std::move(desktop)).run();
  (*lab)->close();
  return rc;
}
