// The random sync test: two or three cores (qmr-drive, driven through include/qmr.h alone)
// signed in to one account through qmr-service, each in a network namespace of its own on one
// lab network, share a folder; then, for a while, a seeded generator acts as the user of every
// device at once (creates, in-place and atomic edits, appends, same-size edits on two devices
// 0.3 s apart, deletes, renames and case-only renames, deep trees, directories and files taking
// each other's place, symbolic links, equal modification times, chains past PATH_MAX) and
// disturbs the devices (interfaces down, pairs that stop hearing each other, kill -9 and a
// restart). Then everything is mended and the test awaits the quiet end, up to a deadline:
// every folder byte-identical but for paths past the bound on what syncs (safe_rel.h), which
// stay where they were made, and every device saying "Up to date" (a device holding files past
// that bound names them instead). Last, every version the test wrote must be in some device's
// folder or recovered files, unless the test itself, as a user, overwrote or deleted it where
// it lay (version_ledger.h), every link a device made must be there as made, and every core
// must have stayed alive.
//
// Environment:
//   QMR_RANDOM_SYNC_SECONDS    seconds of random work (default 60)
//   QMR_RANDOM_SYNC_SEED       the seed to replay (default: a new one, printed)
//   QMR_RANDOM_SYNC_LEAVE_OUT  kinds of action to leave out, comma-separated (random_user.h),
//                              e.g. "swaps,equal-times,long-paths"
//   QMR_RANDOM_SYNC_QUIET_SECONDS  the quiet end's deadline (default 240)
//   QMR_RANDOM_SYNC_KEEP       a directory to copy the lab's files to when the run fails
//   QMR_RANDOM_SYNC_VERBOSE    "1": print every action as it happens
// A seed replays the same choices; what the cores do between them follows the timing, so a
// replay meets the same kinds of situation rather than the very same ones.
//
// Needs root (network namespaces), iproute2 and nftables; skipped otherwise.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/safe_rel.h"
#include "tests/netlab/demo_kit.h"
#include "tests/netlab/folder_tree.h"
#include "tests/netlab/link_cutter.h"
#include "tests/netlab/net_lab.h"
#include "tests/netlab/random_user.h"
#include "tests/netlab/service_process.h"
#include "tests/netlab/version_ledger.h"
#include "tests/support/await.h"

namespace qmr::netlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kNames[] = {"Alpha", "Beta", "Gamma"};
const char* const kHosts[] = {"alpha", "beta", "gamma"};

// How often each kind of action comes, relative to the others.
const std::vector<std::pair<std::string, double>> kWeights = {
    {"create", 14}, {"edit", 9},        {"atomic", 8},   {"append", 6},      {"same-size", 4},
    {"delete", 8},  {"delete-tree", 3}, {"rename", 7},   {"case-rename", 3}, {"rename-dir", 3},
    {"deep", 2},    {"swaps", 4},       {"symlinks", 2}, {"equal-times", 2}, {"long-paths", 0.3},
    {"cuts", 1.5},  {"blocks", 1.5},    {"kills", 1.5}};

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Settings {
  int cores = 2;
  double seconds = 60;
  uint64_t seed = 0;
  OpMix mix;
  double quietSeconds = 240;
  std::string keep;
  bool verbose = false;
};

Result<Settings> settingsFor(int cores) {
  Settings s;
  s.cores = cores;
  try {
    s.seconds = std::stod(env("QMR_RANDOM_SYNC_SECONDS", "60"));
    s.quietSeconds = std::stod(env("QMR_RANDOM_SYNC_QUIET_SECONDS", "240"));
    std::string seed = env("QMR_RANDOM_SYNC_SEED");
    s.seed = seed.empty() ? std::random_device()() ^ (uint64_t(std::random_device()()) << 32)
                          : std::stoull(seed);
  } catch (const std::exception& e) {
    return fail(Code::Invalid,
                std::string("a QMR_RANDOM_SYNC_ variable does not read: ") + e.what());
  }
  auto mix = OpMix::leavingOut(env("QMR_RANDOM_SYNC_LEAVE_OUT"));
  if (!mix) return mix.error();
  s.mix = *mix;
  s.keep = env("QMR_RANDOM_SYNC_KEEP");
  s.verbose = env("QMR_RANDOM_SYNC_VERBOSE") == "1";
  return s;
}

// One core's device and what the run does to it.
struct Core {
  DemoDevice dev;
  std::string host;
  bool killedOnPurpose = false;  // its process is down because the test killed it
  std::optional<double> restartAt;
  bool crashed = false;  // it ended when nobody killed it
};

class RandomSyncRun {
 public:
  // The lab has one host per core, named as kHosts, and one named "service".
  RandomSyncRun(Settings s, std::unique_ptr<NetLab> lab)
      : set(std::move(s)), rng(set.seed), lab(std::move(lab)) {}

  void run();

 private:
  double now() const { return secondsSince(started); }
  void log(const std::string& line);
  void setUpLab();
  void shareFolder();
  void randomWork();
  void labAction(const std::string& kind);
  void dueRestores(bool all);
  void startCoreOf(Core& c);
  void noteCrashes();
  // Whether every copy holds the same tree and every live core says "Up to date"; the
  // differences and statuses in `why` otherwise.
  bool settled(std::vector<std::string>& why);
  std::string statusOf(Core& c);
  void verifyEnd();
  std::string failureReport(const std::vector<std::string>& why);
  std::string replayLine() const;

  Settings set;
  std::mt19937_64 rng;
  Steady::time_point started = Steady::now();
  std::unique_ptr<NetLab> lab;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<LinkCutter> cutter;
  std::vector<std::unique_ptr<Core>> cores;
  std::string options;  // the open options of every core
  std::string folderID;
  VersionLedger ledger;
  std::unique_ptr<RandomUser> user;
  std::deque<std::string> opsLog;  // the last kOpsKept lines
  std::map<std::string, int> counts;
  // Undo steps of cuts and blocks: when (seconds into the run), what.
  std::multimap<double, std::function<void()>> undo;
  double settleSeconds = 0;
  long endFiles = 0, endDirs = 0;       // in the first device's folder at the end
  std::vector<std::string> quietNotes;  // what kept the quiet end waiting, every 10 s
};

constexpr size_t kOpsKept = 400;

void RandomSyncRun::log(const std::string& line) {
  std::string l = fmt::format("[{:7.2f} s] {}", now(), line);
  if (set.verbose) {
    std::printf("%s\n", l.c_str());
    std::fflush(stdout);
  }
  opsLog.push_back(std::move(l));
  if (opsLog.size() > kOpsKept) opsLog.pop_front();
}

std::string RandomSyncRun::replayLine() const {
  std::string out = set.mix.leftOut();
  return fmt::format(
      "QMR_RANDOM_SYNC_SEED={} QMR_RANDOM_SYNC_SECONDS={}{} build/bin/random_sync_test "
      "--gtest_filter=RandomSync.{}",
      set.seed, set.seconds, out.empty() ? "" : " QMR_RANDOM_SYNC_LEAVE_OUT=" + out,
      set.cores == 2 ? "TwoCores" : "ThreeCores");
}

void RandomSyncRun::startCoreOf(Core& c) {
  netlab::startCore(c.dev, QMR_DRIVE, options, service->url());
}

void RandomSyncRun::setUpLab() {
  cutter = std::make_unique<LinkCutter>(*lab);

  const auto& sh = lab->host("service");
  std::string state = lab->dir() + "/service-state";
  fs::create_directories(state);
  auto s = ServiceProcess::start(sh.ns, QMR_SERVICE, state,
                                 fmt::format("{}:{}", sh.ip, kDemoServicePort), kServiceLimit);
  check(s.has_value(), "start qmr-service: " + (s ? "" : s.error().text()));
  service = std::move(*s);
  options = dumpJson(ordered_json{{"service", service->url()}});

  std::vector<UserDevice> userDevices;
  for (int i = 0; i < set.cores; i++) {
    auto c = std::make_unique<Core>();
    c->host = kHosts[i];
    c->dev.name = kNames[i];
    c->dev.data = lab->dir() + "/" + c->host + "/data";
    c->dev.folder = lab->dir() + "/" + c->host + "/Shared";
    c->dev.ns = lab->host(c->host).ns;
    c->dev.ip = lab->host(c->host).ip;
    auto id = makeIdentity(c->dev.data);
    check(id.has_value(), "device key: " + (id ? "" : id.error().text()));
    c->dev.ident = *id;
    auto w = writeConfig(c->dev);
    check(w.has_value(), "config.json: " + (w ? "" : w.error().text()));
    fs::create_directories(c->dev.folder);
    userDevices.push_back(UserDevice{c->dev.name, c->dev.folder});
    cores.push_back(std::move(c));
  }
  user = std::make_unique<RandomUser>(userDevices, rng, ledger, [this] { return now(); });
  for (auto& c : cores) {
    startCoreOf(*c);
    signIn(c->dev, *service);
  }
}

void RandomSyncRun::shareFolder() {
  Core& first = *cores[0];
  auto a = user->writeAnchor();
  check(a.has_value(), "anchor.txt: " + (a ? "" : a.error().text()));
  auto added =
      first.dev.drive->call("add_folder", dumpJson(ordered_json{{"path", first.dev.folder}}));
  check(added.has_value(), "add_folder: " + (added ? "" : added.error().text()));
  for (size_t i = 1; i < cores.size(); i++) {
    Core& c = *cores[i];
    ordered_json offer;
    check(waitFor(kStepLimit, c.dev,
                  [&] {
                    auto available = c.dev.snapshot()["available"];
                    if (!available.is_array() || available.empty()) return false;
                    offer = available[0];
                    return true;
                  }),
          "the folder is not offered on " + c.dev.name);
    folderID = offer.value("id", "");
    auto joined = c.dev.drive->call(
        "join_folder", dumpJson(ordered_json{{"id", folderID}, {"path", c.dev.folder}}));
    check(joined.has_value(),
          c.dev.name + "'s join_folder: " + (joined ? "" : joined.error().text()));
  }
  std::vector<std::string> why;
  if (!eventually([&] { return settled(why); }, 120s, 500ms)) {
    throw Failure{"the shared folder did not settle at the start:\n" + failureReport(why)};
  }
  log(fmt::format("{} devices share folder {}", cores.size(), folderID));
}

std::string RandomSyncRun::statusOf(Core& c) {
  if (!c.dev.drive || !c.dev.drive->alive()) return "(not running)";
  auto snap = c.dev.drive->call("snapshot");
  if (!snap) return "(no snapshot: " + snap.error().text() + ")";
  if ((*snap)["folders"].is_array()) {
    for (const auto& f : (*snap)["folders"]) {
      if (f.value("id", "") == folderID) return f.value("status", "");
    }
  }
  return "(no folder)";
}

bool RandomSyncRun::settled(std::vector<std::string>& why) {
  why.clear();
  std::vector<Tree> trees;
  for (auto& c : cores) {
    auto t = readTree(c->dev.folder, true);
    if (!t) {
      why.push_back(c->dev.name + "'s folder: " + t.error().text());
      return false;
    }
    trees.push_back(std::move(*t));
  }
  for (size_t i = 1; i < cores.size(); i++) {
    auto d = treeDifferences(trees[0], cores[0]->dev.name, trees[i], cores[i]->dev.name, 40,
                             &RandomUser::localOnly);
    why.insert(why.end(), d.begin(), d.end());
  }
  bool same = why.empty();
  bool allUpToDate = true;
  for (size_t i = 0; i < cores.size(); i++) {
    std::string s = statusOf(*cores[i]);
    // A device holding files past the bound on what syncs names them instead.
    bool pastBound = std::ranges::any_of(trees[i], [](const auto& item) {
      return item.second.kind == ItemKind::File && !withinRelBounds(item.first);
    });
    bool settledText =
        s == "Up to date" || (pastBound && s.find(" not synced because of ") != std::string::npos);
    if (!settledText) allUpToDate = false;
    why.push_back(fmt::format("{} says \"{}\"", cores[i]->dev.name, s));
  }
  if (!same && allUpToDate) {
    why.push_back("every device says \"Up to date\" while the folders differ");
  }
  return same && allUpToDate;
}

void RandomSyncRun::noteCrashes() {
  for (auto& c : cores) {
    if (c->killedOnPurpose || c->crashed || !c->dev.drive) continue;
    if (!c->dev.drive->alive()) {
      c->crashed = true;
      log(c->dev.name + "'s core ended by itself");
    }
  }
}

void RandomSyncRun::dueRestores(bool all) {
  while (!undo.empty() && (all || undo.begin()->first <= now())) {
    auto step = std::move(undo.begin()->second);
    undo.erase(undo.begin());
    step();
  }
  for (auto& c : cores) {
    if (c->restartAt && (all || *c->restartAt <= now())) {
      c->restartAt.reset();
      startCoreOf(*c);
      c->killedOnPurpose = false;
      log(c->dev.name + "'s core started again");
    }
  }
}

void RandomSyncRun::labAction(const std::string& kind) {
  size_t i = rng() % cores.size();
  Core& c = *cores[i];
  if (kind == "cuts") {
    if (cutter->unplugged(c.host)) return;
    auto r = cutter->unplug(c.host);
    check(r.has_value(), "unplug " + c.host + ": " + (r ? "" : r.error().text()));
    double back = now() + 1 + double(rng() % 11000) / 1000;
    log(fmt::format("{}: network interface down until {:.2f} s", c.dev.name, back));
    undo.emplace(back, [this, host = c.host, name = c.dev.name] {
      auto r = cutter->plug(host);
      check(r.has_value(), "plug " + host + ": " + (r ? "" : r.error().text()));
      log(name + ": network interface up");
    });
  } else if (kind == "blocks") {
    size_t j = (i + 1 + rng() % (cores.size() - 1)) % cores.size();
    Core& o = *cores[j];
    if (cutter->blocked(c.host, o.host)) return;
    auto r = cutter->block(c.host, o.host);
    check(r.has_value(), "block: " + (r ? "" : r.error().text()));
    double back = now() + 1 + double(rng() % 14000) / 1000;
    log(fmt::format("{} and {} stop hearing each other until {:.2f} s", c.dev.name, o.dev.name,
                    back));
    undo.emplace(back, [this, a = c.host, b = o.host, an = c.dev.name, bn = o.dev.name] {
      auto r = cutter->unblock(a, b);
      check(r.has_value(), "unblock: " + (r ? "" : r.error().text()));
      log(an + " and " + bn + " hear each other again");
    });
  } else if (kind == "kills") {
    if (c.killedOnPurpose || c.crashed) return;
    c.dev.drive.reset();  // SIGKILL, then reaped
    c.killedOnPurpose = true;
    c.restartAt = now() + double(rng() % 6000) / 1000;
    log(fmt::format("{}: kill -9 of its core, started again at {:.2f} s", c.dev.name,
                    *c.restartAt));
  }
}

void RandomSyncRun::randomWork() {
  std::vector<std::string> kinds;
  std::vector<double> weights;
  for (const auto& [k, w] : kWeights) {
    if (!set.mix.has(k)) continue;
    if (cores.size() < 2 && (k == "blocks" || k == "same-size" || k == "equal-times")) continue;
    kinds.push_back(k);
    weights.push_back(w);
  }
  check(!kinds.empty(), "every kind of action is left out");
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  const double end = now() + set.seconds;
  while (now() < end) {
    dueRestores(false);
    noteCrashes();
    const std::string& kind = kinds[pick(rng)];
    counts[kind]++;
    if (kind == "cuts" || kind == "blocks" || kind == "kills") {
      labAction(kind);
    } else if (auto line = user->act(kind); !line.empty()) {
      log(line);
    }
    // Mostly quick bursts, now and then a pause long enough for a scan and a pull.
    uint64_t r = rng() % 100;
    auto pause = r < 50   ? std::chrono::milliseconds(rng() % 40)
                 : r < 80 ? std::chrono::milliseconds(40 + rng() % 260)
                 : r < 95 ? std::chrono::milliseconds(300 + rng() % 700)
                          : std::chrono::milliseconds(1000 + rng() % 1500);
    std::this_thread::sleep_for(pause);
  }
}

void RandomSyncRun::verifyEnd() {
  std::set<std::string> kept;
  std::vector<std::string> problems;
  for (auto& c : cores) {
    auto folder = readTree(c->dev.folder, true);
    auto trash = readTree(c->dev.data + "/trash/" + folderID, true);
    check(folder.has_value() && trash.has_value(), c->dev.name + ": cannot read its files");
    std::map<std::string, std::string> links;
    if (&c == &cores[0]) {
      endFiles = std::count_if(folder->begin(), folder->end(),
                               [](const auto& e) { return e.second.kind == ItemKind::File; });
      endDirs = std::count_if(folder->begin(), folder->end(),
                              [](const auto& e) { return e.second.kind == ItemKind::Dir; });
    }
    for (const auto& [rel, item] : *folder) {
      if (item.kind == ItemKind::File) kept.insert(item.digest);
      if (item.kind == ItemKind::Link) links[rel] = item.target;
    }
    for (const auto& [rel, item] : *trash) {
      if (item.kind == ItemKind::File) kept.insert(item.digest);
    }
    std::map<std::string, std::string> made;
    if (auto it = user->links().find(c->dev.name); it != user->links().end()) made = it->second;
    if (links != made) {
      problems.push_back(fmt::format("{}'s links are {} but it made {}", c->dev.name,
                                     dumpJson(ordered_json(links)), dumpJson(ordered_json(made))));
    }
    if (c->crashed) problems.push_back(c->dev.name + "'s core ended by itself during the run");
  }
  auto lost = ledger.lost(kept);
  for (size_t i = 0; i < lost.size() && i < 40; i++) {
    const auto& v = lost[i];
    problems.push_back(fmt::format(
        "lost: the version of {} that {} wrote at {:.2f} s ({} bytes, {}) is in no folder and no "
        "trash",
        v.rel.size() > 120 ? v.rel.substr(0, 120) + "…" : v.rel, v.device, v.at, v.size,
        v.digest.substr(0, 12)));
  }
  if (lost.size() > 40) problems.push_back(fmt::format("… and {} more lost", lost.size() - 40));
  if (!problems.empty()) throw Failure{"the end state is wrong:\n" + failureReport(problems)};
}

std::string RandomSyncRun::failureReport(const std::vector<std::string>& why) {
  std::string out;
  out += "replay: " + replayLine() + "\n";
  for (const auto& w : why) out += "  " + w + "\n";
  out += fmt::format("the last {} actions:\n", std::min<size_t>(opsLog.size(), 80));
  for (size_t i = opsLog.size() > 80 ? opsLog.size() - 80 : 0; i < opsLog.size(); i++) {
    out += "  " + opsLog[i] + "\n";
  }
  auto tail = [&](const std::string& title, const std::vector<std::string>& lines, size_t n) {
    out += "---- " + title + " ----\n";
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++) {
      out += lines[i] + "\n";
    }
  };
  for (auto& c : cores) {
    tail(fmt::format("the end of {}'s log", c->dev.name), c->dev.logLines(""), 40);
    if (c->crashed) {
      std::vector<std::string> err;
      std::istringstream in(readFile(c->dev.data + "/../drive.err"));
      for (std::string l; std::getline(in, l);) err.push_back(l);
      tail(fmt::format("the end of what {}'s core wrote to its standard error", c->dev.name), err,
           80);
    }
  }
  if (!set.keep.empty() && lab) {
    std::error_code ec;
    fs::create_directories(set.keep, ec);
    NetLab::run({"cp", "-a", lab->dir(), set.keep});
    out += "the lab's files are copied to " + set.keep + "\n";
  }
  return out;
}

void RandomSyncRun::run() {
  std::printf("random sync: seed %llu, %d cores, %g s of random work%s\n  replay: %s\n",
              static_cast<unsigned long long>(set.seed), set.cores, set.seconds,
              set.mix.leftOut().empty() ? "" : (", leaving out " + set.mix.leftOut()).c_str(),
              replayLine().c_str());
  std::fflush(stdout);
  try {
    setUpLab();
    shareFolder();
    randomWork();
    // The quiet end: every cut mended, every core running, nothing more done by the user.
    auto r = cutter->restoreAll();
    check(r.has_value(), "mend the network: " + (r ? "" : r.error().text()));
    dueRestores(true);
    noteCrashes();
    log("quiet from here on");
    auto quietFrom = Steady::now();
    std::vector<std::string> why;
    double shown = 0;
    bool ok = eventually(
        [&] {
          if (settled(why)) return true;
          if (secondsSince(quietFrom) >= shown + 10) {
            shown = secondsSince(quietFrom);
            quietNotes.push_back(fmt::format("not settled after {:.0f} s of quiet:", shown));
            for (const auto& w : why) quietNotes.push_back("  " + w);
            for (size_t i = quietNotes.size() - why.size() - 1; i < quietNotes.size(); i++) {
              log(quietNotes[i]);
            }
          }
          return false;
        },
        std::chrono::milliseconds(int64_t(set.quietSeconds * 1000)), 1000ms);
    settleSeconds = secondsSince(quietFrom);
    if (ok && !set.verbose && !quietNotes.empty()) {
      // A slow end is no failure, but worth seeing.
      for (const auto& n : quietNotes) std::printf("  %s\n", n.c_str());
    }
    if (!ok) {
      throw Failure{fmt::format("the folders did not settle within {:.0f} s of quiet:\n{}",
                                set.quietSeconds, failureReport(why))};
    }
    verifyEnd();
  } catch (const Failure& f) {
    ADD_FAILURE() << "seed " << set.seed << ": " << f.step;
  }
  std::string tally;
  for (const auto& [k, n] : counts) tally += fmt::format(" {} {}", k, n);
  // Which kinds of link carried the run ("linked to Beta (lan quic …)", "(relay via …)").
  std::map<std::string, int> linkKinds;
  for (auto& c : cores) {
    for (const auto& l : c->dev.logLines("linked to ")) {
      auto open = l.find(" (");
      if (open == std::string::npos) continue;
      auto word = l.substr(open + 2, l.find_first_of(" )", open + 2) - open - 2);
      linkKinds[word]++;
    }
  }
  tally += ";  links made:";
  for (const auto& [k, n] : linkKinds) tally += fmt::format(" {} {}", k, n);
  std::printf(
      "random sync: seed %llu: %zu versions written, %zu thrown away by the user; settled %.1f s "
      "after the quiet began with %ld files in %ld directories; actions:%s\n",
      static_cast<unsigned long long>(set.seed), ledger.writtenCount(), ledger.discardedCount(),
      settleSeconds, endFiles, endDirs, tally.c_str());
  std::fflush(stdout);
  for (auto& c : cores) {
    if (c->dev.drive) c->dev.drive->close(30s);
  }
  if (service) service->stop();
  if (lab) lab->close();
}

class RandomSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { endLabOnSignals("random_sync_test"); }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (NetLab::run({"ip", "-V"}) != 0) GTEST_SKIP() << "needs iproute2 (ip)";
    if (NetLab::run({"nft", "--version"}) != 0) GTEST_SKIP() << "needs nftables (nft)";
  }
  void runWith(int cores) {
    auto s = settingsFor(cores);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    std::vector<std::string> hosts(kHosts, kHosts + cores);
    hosts.push_back("service");
    auto lab = NetLab::create(hosts);
    if (!lab) GTEST_SKIP() << "cannot build the network lab here: " << lab.error().text();
    RandomSyncRun(std::move(*s), std::move(*lab)).run();
  }
};

TEST_F(RandomSync, TwoCores) { runWith(2); }
TEST_F(RandomSync, ThreeCores) { runWith(3); }

}  // namespace
}  // namespace qmr::netlab
