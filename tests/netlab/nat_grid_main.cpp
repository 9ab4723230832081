// qmr-nat-grid: hole punching across real NATs, one cell per pair of NAT kinds, all in one
// network lab and all at once.
//
//   qmr-nat-grid [--drive PATH] [--service PATH] [--only TAG,TAG…]
//
// TAG names a cell by Alpha's and Bravo's NAT: oo, oe, eo, ee, oh, ho, eh, he, hh, and ph (PCP).
//
// A cell is one account with two devices, Alpha and Bravo, each a qmr-drive core behind a router
// of its own (tests/netlab/nat_net.h): no NAT ("open"), nftables `masquerade` ("easy": one public
// port per socket) or `masquerade random` ("hard": a public port per destination). Alpha's
// router hangs off the transit router t1 and Bravo's off t2, so two routers lie between the NATs
// and the priming probes (TTL 3) die in transit instead of reaching the other NAT. Alpha always
// has the smaller device ID, so it leads the punch and both orders of a mixed pair are cells. The
// lab's coturn STUN servers, its dnsmasq and one qmr-service sit in the middle ("srv").
//
// Expected: every cell but hard<->hard ends with a "direct" link at both ends and syncs a file
// each way; easy<->hard gets through by the birthday method (the hard side logs "birthday socket
// … got through"); hard<->hard finds no direct path ("no direct path to …: no direct path") and
// links through Charlie, a third device of that account behind no NAT; and a hard NAT whose
// router grants port mappings by PCP links directly with a plain hard NAT through the mapping.
//
// For each cell it prints the path, the seconds from both devices online to linked (as the cores'
// log stamps have it: the later "signed in" to the later "linked to"), and the ratio to the
// open<->open cell of the same run: the target is 2x at most for cells of open and easy NATs;
// cells with a hard NAT report only (their punch phases are fixed lengths). A run fails only on
// a wrong path or a file that did not sync, never on time.
//
// Exit status: 0 when every cell passed, 1 when one failed, 77 when it cannot run here (not root,
// no network namespaces, a tool missing). Everything it made is removed when it ends.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/sync/engine.h"
#include "tests/netlab/demo_kit.h"
#include "tests/netlab/nat_net.h"

namespace qmr::netlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A punch takes at most 60 s (first phase, birthday phase, last wait); a failed attempt backs
// off 10 s before the next. The relayed cell needs two punches to Charlie before its own fails.
constexpr auto kLinkLimit = 150s;
constexpr auto kOnlineLimit = 60s;
constexpr auto kSyncLimit = 60s;
constexpr auto kPoll = 250ms;

// How a cell must end, beyond the row state.
enum class Proof {
  Direct,    // "direct" at both ends
  Birthday,  // "direct", and the hard side logs its birthday socket getting through
  Relay,     // "relay" through Charlie at both ends, after "no direct path"
  Map,       // "direct", Bravo's path ends at a port Alpha's router mapped for it
};

struct CellSpec {
  std::string tag;  // its hosts: "<tag>-a", "<tag>-b", "<tag>-c"; its account "<tag>@example.com"
  Nat a, b;
  Proof proof;
  bool pcpA = false;  // Alpha's router grants port mappings by PCP
};

const std::vector<CellSpec>& grid() {
  static const std::vector<CellSpec> cells = {
      {"oo", Nat::None, Nat::None, Proof::Direct},   {"oe", Nat::None, Nat::Easy, Proof::Direct},
      {"eo", Nat::Easy, Nat::None, Proof::Direct},   {"ee", Nat::Easy, Nat::Easy, Proof::Direct},
      {"oh", Nat::None, Nat::Hard, Proof::Direct},   {"ho", Nat::Hard, Nat::None, Proof::Direct},
      {"eh", Nat::Easy, Nat::Hard, Proof::Birthday}, {"he", Nat::Hard, Nat::Easy, Proof::Birthday},
      {"hh", Nat::Hard, Nat::Hard, Proof::Relay},    {"ph", Nat::Hard, Nat::Hard, Proof::Map, true},
  };
  return cells;
}

const char* kindName(Nat n) {
  switch (n) {
    case Nat::None:
      return "open";
    case Nat::Easy:
      return "easy";
    case Nat::Hard:
      return "hard";
  }
  return "?";
}

std::string label(const CellSpec& s) {
  return fmt::format("{}{}<->{}", s.pcpA ? "pcp-" : "", kindName(s.a), kindName(s.b));
}

// The row for device `id` in a snapshot, or null.
ordered_json rowOf(const ordered_json& snap, const std::string& id) {
  if (snap.contains("devices") && snap["devices"].is_array()) {
    for (const auto& r : snap["devices"]) {
      if (r.value("id", "") == id) return r;
    }
  }
  return nullptr;
}

// A text field of a row, "" when the row or the field is missing.
std::string field(const ordered_json& row, const char* key) {
  return row.is_object() && row.contains(key) && row[key].is_string() ? row[key].get<std::string>()
                                                                      : "";
}
std::string stateOf(const ordered_json& row) { return field(row, "state"); }

// The folder's files (names relative to it, dot entries and what lies under them left out)
// and their contents.
std::map<std::string, std::string> filesIn(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), folder).string()] = readFile(it->path().string());
    }
  }
  return out;
}

// When the first line of a core's `log` holding `what` was written, from its time stamp
// ("2026/12/13 14:56:28.854667 …"), in seconds; none without such a line.
std::optional<double> stampOf(const std::string& log, const std::string& what) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(what) == std::string::npos) continue;
    std::tm tm{};
    double sec = 0;
    if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &sec) != 6) {
      return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return double(::timegm(&tm)) + sec;
  }
  return std::nullopt;
}

// The last `n` lines of `text`.
std::string tail(const std::string& text, size_t n) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++) {
    out += lines[i] + "\n";
  }
  return out;
}

// One cell: its devices and the steps its own thread runs once they are signed in. The main
// thread builds the cell's hosts, starts its cores and signs them in; then run() owns them.
class GridCell {
 public:
  GridCell(CellSpec spec, NetLab& lab) : spec(std::move(spec)), lab(lab) {}

  // Makes the device keys and config files; Alpha gets the smaller ID.
  void makeDevices() {
    auto setUp = [&](DemoDevice& d, const std::string& dir) {
      d.data = dir + "/data";
      d.folder = dir + "/Shared";
      auto id = makeIdentity(d.data);
      check(id.has_value(), dir + ": device key: " + (id ? "" : id.error().text()));
      d.ident = *id;
    };
    std::string base = lab.dir() + "/" + spec.tag;
    setUp(alpha, base + "-1");
    setUp(bravo, base + "-2");
    if (bravo.ident->id < alpha.ident->id) std::swap(alpha, bravo);
    alpha.name = "Alpha";
    bravo.name = "Bravo";
    std::vector<DemoDevice*> all = {&alpha, &bravo};
    if (relayed()) {
      setUp(charlie, base + "-3");
      charlie.name = "Charlie";
      all.push_back(&charlie);
    }
    for (auto* d : all) {
      auto r = writeConfig(*d);
      check(r.has_value(), d->name + "'s config.json: " + (r ? "" : r.error().text()));
    }
    fs::create_directories(alpha.folder);
    writeFile(alpha.folder + "/hello.txt", hello());
  }

  // Adds the cell's hosts to the lab's internet.
  void addHosts(NatNet& net, const std::string& pcpRouter) {
    CellOptions a{spec.pcpA ? PortMapping::Pcp : PortMapping::None, spec.pcpA ? pcpRouter : "", 0,
                  "t1"};
    CellOptions b{PortMapping::None, "", 0, "t2"};
    place(alpha, net.addCell(spec.tag + "-a", spec.a, a));
    place(bravo, net.addCell(spec.tag + "-b", spec.b, b));
    if (relayed()) place(charlie, net.addCell(spec.tag + "-c", Nat::None, {}));
  }

  // Starts the cores (which sets this process's environment for a moment: before any cell's
  // thread runs).
  void startCores(const std::string& drive, const std::string& url) {
    for (auto* d : devices()) {
      startCore(*d, drive, dumpJson(ordered_json{{"service", url}}), url);
    }
  }

  // Signs the devices in to the cell's account, Charlie first so that it is listed when the
  // other two come online.
  void signInAll(ServiceProcess& service) {
    for (auto* d : devices()) signIn(*d, service, "", spec.tag + "@example.com");
  }

  // The cell's own thread: online, linked, the path proven, a file synced each way.
  void run() {
    try {
      steps();
      passed = true;
    } catch (const Failure& f) {
      failure = f.step;
    } catch (const std::exception& e) {
      failure = std::string("unexpected answer: ") + e.what();
    }
    if (!passed) say(fmt::format("{}: FAILED: {}", label(spec), failure));
    for (auto* d : devices()) {
      logs += fmt::format("---- {} {}'s log (last lines) ----\n{}", label(spec), d->name,
                          tail(d->log(), passed ? 0 : 120));
      if (d->drive) d->drive->close();
    }
  }

  const CellSpec& cellSpec() const { return spec; }
  bool ok() const { return passed; }
  const std::string& failed() const { return failure; }
  std::optional<double> seconds() const { return linkedAfter; }
  const std::string& path() const { return pathSeen; }
  const std::string& natKinds() const { return kinds; }
  const std::string& logText() const { return logs; }

 private:
  bool relayed() const { return spec.proof == Proof::Relay; }
  std::vector<DemoDevice*> devices() {
    if (relayed()) return {&charlie, &alpha, &bravo};
    return {&alpha, &bravo};
  }
  std::string hello() const { return "Hello from Alpha in the " + label(spec) + " cell.\n"; }
  std::string want() const { return relayed() ? "relay" : "direct"; }

  void place(DemoDevice& d, Result<NatCell> cell) {
    check(cell.has_value(),
          label(spec) + ": " + d.name + "'s host: " + (cell ? "" : cell.error().text()));
    d.ns = lab.host(cell->name).ns;
    d.ip = cell->ip;
  }

  // Polls both ends until `cond` holds or `limit` passes, waking early on Alpha's changes.
  bool await(std::chrono::seconds limit, const std::function<bool()>& cond) {
    auto until = Steady::now() + limit;
    while (!cond()) {
      if (Steady::now() >= until) return false;
      if (!alpha.drive->wait(kPoll)) return cond();
    }
    return true;
  }

  void steps() {
    ordered_json ra, rb;
    auto readRows = [&] {
      ra = rowOf(alpha.snapshot(), bravo.ident->id);
      rb = rowOf(bravo.snapshot(), alpha.ident->id);
    };
    // Online: each lists the other and sees it online (its row left "offline").
    auto seen = [](const ordered_json& r) {
      std::string s = stateOf(r);
      return !s.empty() && s != "offline";
    };
    check(await(kOnlineLimit,
                [&] {
                  readRows();
                  return seen(ra) && seen(rb);
                }),
          fmt::format("Alpha and Bravo did not see each other online: rows {} and {}", dumpJson(ra),
                      dumpJson(rb)));

    // Linked: both rows in a good state, or the relay.
    auto good = [](const std::string& s) { return s == "lan" || s == "direct" || s == "relay"; };
    bool linked = await(kLinkLimit, [&] {
      readRows();
      return stateOf(ra) == want() && stateOf(rb) == want();
    });
    if (linked) linkedAfter = fromLogs();
    kinds = fmt::format("Alpha {}, Bravo {}", field(alpha.snapshot()["network"], "nat"),
                        field(bravo.snapshot()["network"], "nat"));
    pathSeen = stateOf(ra) + ": " + field(ra, "path");
    check(linked, fmt::format("no {} link within {} s; Alpha's row for Bravo {}, Bravo's for "
                              "Alpha {}{}",
                              want(), kLinkLimit.count(), dumpJson(ra), dumpJson(rb),
                              good(stateOf(ra)) ? " (a link of the wrong kind)" : ""));
    check(linkedAfter.has_value(), "no \"signed in\" or \"linked to\" lines in the logs");
    say(
        fmt::format("{}: linked \"{}\" {:.2f} s after both were online; Alpha sees {}, Bravo sees "
                    "{}",
                    label(spec), want(), *linkedAfter, field(ra, "path"), field(rb, "path")));
    prove(ra, rb);
    sync();
    readRows();
    check(stateOf(ra) == want() && stateOf(rb) == want(),
          fmt::format("the link did not stay {}: rows {} and {}", want(), dumpJson(ra),
                      dumpJson(rb)));
  }

  // Seconds from both online to linked, as the cores logged them: the later of the two "signed
  // in" lines to the later of the first lines each logged for a link of the expected kind. A
  // link forms within a fraction of a second here, below what polling the snapshots resolves.
  std::optional<double> fromLogs() const {
    std::string kind = want() == "relay" ? "relay via " : "direct ";
    auto a0 = stampOf(alpha.log(), "signed in: ");
    auto b0 = stampOf(bravo.log(), "signed in: ");
    auto a1 = stampOf(alpha.log(), "linked to Bravo (" + kind);
    auto b1 = stampOf(bravo.log(), "linked to Alpha (" + kind);
    if (!a0 || !b0 || !a1 || !b1) return std::nullopt;
    return std::max(*a1, *b1) - std::max(*a0, *b0);
  }

  // What shows the path was the one this cell is for.
  void prove(const ordered_json& ra, const ordered_json& rb) {
    switch (spec.proof) {
      case Proof::Direct:
        return;
      case Proof::Birthday: {
        DemoDevice& hard = spec.a == Nat::Hard ? alpha : bravo;
        auto lines = hard.logLines("birthday socket ");
        bool through = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find(" got through from ") != std::string::npos;
        });
        check(through, hard.name + " (the hard side) logged no birthday socket getting through");
        say(fmt::format("{}: {} logged \"{}\"", label(spec), hard.name, lines.front()));
        return;
      }
      case Proof::Relay: {
        std::string via = "relay via " + charlie.ident->id;
        check(
            field(ra, "path") == via && field(rb, "path") == via && field(ra, "via") == "Charlie" &&
                field(rb, "via") == "Charlie",
            fmt::format("not relayed through Charlie: rows {} and {}", dumpJson(ra), dumpJson(rb)));
        // The greater ID leaves the punch to the other and relays at once; the punch ends
        // when its first phase has passed.
        std::vector<std::string> a, b;
        check(await(kLinkLimit,
                    [&] {
                      a = alpha.logLines("no direct path to Bravo: no direct path");
                      b = bravo.logLines("no direct path to Alpha: no direct path");
                      return !a.empty() || !b.empty();
                    }),
              "neither Alpha nor Bravo logged \"no direct path\"");
        say(fmt::format("{}: {} logged \"{}\"", label(spec), a.empty() ? "Bravo" : "Alpha",
                        a.empty() ? b.front() : a.front()));
        return;
      }
      case Proof::Map: {
        // Alpha's router forwards a public port to Alpha's UDP port (the "map" candidate) and
        // one to its TCP port ("tcpmap"); whichever the punch's dials won, Bravo's end of the
        // link is one of those addresses, which the random NAT alone never gives.
        std::map<std::string, std::string> mapped;  // public address -> its mapping line
        for (const auto& l : alpha.logLines("port mapping: ")) {
          auto arrow = l.find(" -> ");
          auto via = l.find(" via pcp");
          if (arrow != std::string::npos && via != std::string::npos) {
            mapped[l.substr(arrow + 4, via - arrow - 4)] = l;
          }
        }
        std::string path = field(rb, "path");
        std::string addr = path.substr(path.rfind(' ') + 1);
        check(mapped.contains(addr),
              fmt::format("Bravo's link to Alpha ends at {}, not at a mapped address (Alpha's "
                          "mappings: {})",
                          addr, fmt::join(keysOf(mapped), ", ")));
        say(fmt::format("{}: Bravo's link ends at {}, Alpha's mapping \"{}\"", label(spec), addr,
                        mapped[addr]));
        return;
      }
    }
  }

  // A file each way through the cell's link; both copies end byte-identical.
  void sync() {
    auto t0 = Steady::now();
    auto added = alpha.drive->call("add_folder", dumpJson(ordered_json{{"path", alpha.folder}}));
    check(added.has_value(), "Alpha's add_folder: " + (added ? "" : added.error().text()));
    ordered_json offer;
    check(await(kSyncLimit,
                [&] {
                  auto available = bravo.snapshot()["available"];
                  if (!available.is_array() || available.empty()) return false;
                  offer = available[0];
                  return true;
                }),
          "Alpha's folder is not offered on Bravo");
    auto joined = bravo.drive->call(
        "join_folder", dumpJson(ordered_json{{"id", offer["id"]}, {"path", bravo.folder}}));
    check(joined.has_value(), "Bravo's join_folder: " + (joined ? "" : joined.error().text()));
    check(await(kSyncLimit, [&] { return readFile(bravo.folder + "/hello.txt") == hello(); }),
          "hello.txt did not arrive on Bravo");
    const std::string reply = "Bravo answers the " + label(spec) + " cell.\n";
    writeFile(bravo.folder + "/reply.txt", reply);
    check(await(kSyncLimit, [&] { return readFile(alpha.folder + "/reply.txt") == reply; }),
          "reply.txt made on Bravo did not arrive on Alpha");
    std::map<std::string, std::string> want = {{"hello.txt", hello()}, {"reply.txt", reply}};
    auto onA = filesIn(alpha.folder);
    auto onB = filesIn(bravo.folder);
    check(onA == want && onB == want,
          fmt::format("the copies differ: Alpha holds [{}], Bravo [{}]",
                      fmt::join(keysOf(onA), ", "), fmt::join(keysOf(onB), ", ")));
    say(
        fmt::format("{}: hello.txt and reply.txt synced both ways in {:.2f} s; both copies "
                    "identical",
                    label(spec), secondsSince(t0)));
  }

  static std::vector<std::string> keysOf(const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  }

  CellSpec spec;
  NetLab& lab;  // the program's; outlives every cell
  DemoDevice alpha, bravo, charlie;
  bool passed = false;
  std::string failure;
  std::optional<double> linkedAfter;
  std::string pathSeen;
  std::string kinds;
  std::string logs;
};

class Grid {
 public:
  Grid(NetLab& lab, std::string drive, std::string service, std::set<std::string> only)
      : lab(lab), drivePath(std::move(drive)), servicePath(std::move(service)) {
    for (const auto& s : qmr::netlab::grid()) {
      if (only.empty() || only.contains(s.tag)) cells.push_back(std::make_unique<GridCell>(s, lab));
    }
  }

  int run() {
    int rc = 0;
    try {
      build();
      start();
      for (auto& t : threads) t.join();
      rc = report();
    } catch (const Failure& f) {
      std::printf("FAILED: %s\n", f.step.c_str());
      if (service) std::printf("---- qmr-service ----\n%s\n", tail(service->errText(), 80).c_str());
      rc = 1;
    }
    threads.clear();  // joins any started before a failure
    if (service) service->stop();
    return rc;
  }

 private:
  void build() {
    auto net = NatNet::create(lab, qmr::defaultSTUNServers(), QMR_STUN_ASK);
    check(net.has_value(), "the lab's internet: " + (net ? "" : net.error().text()));
    this->net = std::move(*net);
    for (auto& c : cells) {
      c->makeDevices();
      c->addHosts(*this->net, QMR_PCP_ROUTER);
    }
    say(
        fmt::format("built {} cells: Alpha's routers on t1, Bravo's on t2; STUN servers and DNS "
                    "answer",
                    cells.size()));
    std::string state = lab.dir() + "/service-state";
    fs::create_directories(state);
    auto s = ServiceProcess::start(lab.host("srv").ns, servicePath, state,
                                   fmt::format("0.0.0.0:{}", kDemoServicePort), kServiceLimit);
    check(s.has_value(), "start qmr-service: " + (s ? "" : s.error().text()));
    service = std::move(*s);
    url = fmt::format("http://{}:{}", kServiceIP, kDemoServicePort);
    say("qmr-service is up in \"srv\" at " + url);
  }

  // Every core starts first; then the cells sign in one after another (the service's e-mail
  // codes are read in order), each running on its own thread from then on, so all run at once.
  void start() {
    for (auto& c : cells) c->startCores(drivePath, url);
    for (auto& c : cells) {
      c->signInAll(*service);
      GridCell* cell = c.get();
      threads.emplace_back([cell] { cell->run(); });
    }
  }

  int report() {
    std::optional<double> base;
    for (auto& c : cells) {
      if (c->cellSpec().tag == "oo" && c->ok()) base = c->seconds();
    }
    std::printf("\n%-16s %-8s %9s %7s  %-14s %s\n", "cell", "result", "linked", "ratio", "target",
                "path (Alpha's row for Bravo); NAT kinds read");
    int rc = 0;
    for (auto& c : cells) {
      const auto& s = c->cellSpec();
      bool hard = s.a == Nat::Hard || s.b == Nat::Hard;
      std::string secs = c->seconds() ? fmt::format("{:.2f} s", *c->seconds()) : "-";
      std::string ratio =
          c->seconds() && base && *base > 0 ? fmt::format("{:.1f}x", *c->seconds() / *base) : "-";
      std::string target = hard ? "report only" : "<= 2x";
      if (!hard && c->seconds() && base && *c->seconds() > 2 * *base) target = "<= 2x (over)";
      std::printf("%-16s %-8s %9s %7s  %-14s %s; %s\n", label(s).c_str(), c->ok() ? "ok" : "FAILED",
                  secs.c_str(), ratio.c_str(), target.c_str(), c->path().c_str(),
                  c->natKinds().c_str());
      if (!c->ok()) rc = 1;
    }
    for (auto& c : cells) {
      if (!c->ok())
        std::printf("%s: %s\n%s", label(c->cellSpec()).c_str(), c->failed().c_str(),
                    c->logText().c_str());
    }
    if (rc != 0 && service) {
      std::printf("---- qmr-service ----\n%s\n", tail(service->errText(), 80).c_str());
    }
    std::printf("%s in %.2f s\n", rc == 0 ? "every cell passed" : "a cell FAILED",
                secondsSince(programStart()));
    std::fflush(stdout);
    return rc;
  }

  // The service listens on every address of "srv"; the cores reach it at its first one.
  static constexpr char kServiceIP[] = "203.0.113.10";

  NetLab& lab;
  std::string drivePath;
  std::string servicePath;
  std::unique_ptr<NatNet> net;
  std::unique_ptr<ServiceProcess> service;
  std::string url;
  std::vector<std::unique_ptr<GridCell>> cells;
  std::vector<std::jthread> threads;  // one per cell; last, so they end before the cells go
};

}  // namespace
}  // namespace qmr::netlab

int main(int argc, char** argv) {
  using namespace qmr::netlab;
  std::string drive = QMR_DRIVE;
  std::string service = QMR_SERVICE;
  std::set<std::string> only;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--drive") == 0 && i + 1 < argc) {
      drive = argv[++i];
    } else if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
      service = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      std::istringstream tags(argv[++i]);
      std::string tag;
      while (std::getline(tags, tag, ',')) only.insert(tag);
    } else {
      std::fprintf(stderr, "usage: qmr-nat-grid [--drive PATH] [--service PATH] [--only TAGS]\n");
      return 64;
    }
  }
  if (::geteuid() != 0) {
    std::printf("qmr-nat-grid: needs root to create network namespaces; skipped\n");
    return 77;
  }
  for (const char* tool : {"ip", "nft", "turnserver", "dnsmasq"}) {
    if (NetLab::run({"sh", "-c", std::string("command -v ") + tool}) != 0) {
      std::printf("qmr-nat-grid: needs %s; skipped\n", tool);
      return 77;
    }
  }
  endLabOnSignals("qmr-nat-grid");
  auto lab = NetLab::createSegmented({}, {});
  if (!lab) {
    std::printf("qmr-nat-grid: cannot build the network lab here: %s\n",
                lab.error().text().c_str());
    return 77;
  }
  // The punch's signals and steps go to each core's log: what a failed cell shows.
  ::setenv("QMR_DEBUG", "1", 1);
  int rc = Grid(**lab, drive, service, only).run();
  (*lab)->close();
  return rc;
}
