// e2e_bench: what a sync costs end to end, through the core's C interface alone, between two
// computers as far as one machine can show it: two cores (qmr-drive, which uses nothing but
// include/qmr.h) in two network namespaces joined by veth pairs (tests/netlab's lab), finding
// each other by their LAN beacons and linking over TCP. Both devices know the account and each
// other (config.json and peers.json, as a device list leaves them); Alpha's copy of the folder
// holds the data, Beta's is empty. Needs root; otherwise it says so and exits 0.
//
// For each set of files, per round: `cp -r` of Alpha's folder and `sync`, timed; then the
// clock from both opens to Beta's folder saying "Up to date" with Alpha and every file; the
// two folders compared byte for byte; each side's peak resident memory, CPU time and voluntary
// context switches (the whole process, all threads, from its open to its close). Seed files
// are dated 10 s back, so the sender's first scan records them at once, and flushed before
// either copy starts. Prints each set's figures beside the copy's, with its target and
// "met"/"missed" (the median over the rounds).
//
//   e2e_bench [--set 10k|1g|100k|smoke] [--rounds N] [--drive PATH] [--smoke]
//
// Sets: 10k = 10,000 files of 1-8 KiB in 100 directories; 1g = 1 GiB in 8 files; 100k =
// 100,000 files of 100 B, 10 per directory; smoke = 200 small files, no target (--smoke runs
// only that one, quickly, as the test does). Default: 10k, 1g and 100k, one round each.
// Exit status: 0 (also when skipped), 1 when a sync failed or the folders differ.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/account/config.h"
#include "core/account/identity.h"
#include "core/account/key_store.h"
#include "core/base/json.h"
#include "core/base/state_file.h"
#include "core/sync/peer_cache.h"
#include "tests/netlab/drive_process.h"
#include "tests/netlab/net_lab.h"

namespace qmr::netlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kAccount[] = "e2e-bench-account";
constexpr char kFolderID[] = "e2eb0000f01de001";
// Where neither core finds a coordination service: each namespace's own loopback.
constexpr char kNoService[] = R"({"service":"http://127.0.0.1:47790"})";
constexpr auto kOpenLimit = 30s;
constexpr auto kSyncLimit = 30min;

struct FileSet {
  std::string key;
  std::string title;
  int files;
  int64_t minSize, maxSize;
  int perDir;  // files per directory
  // The target, as the issue of speed states it: the sync's time at most `maxTimeRatio` times
  // the copy's (0: none).
  double maxTimeRatio;
  bool bySpeed;  // print the target as speed: sync speed / copy speed >= 1 / maxTimeRatio
};

const std::vector<FileSet> kSets = {
    {"10k", "10,000 files of 1-8 KiB", 10000, 1024, 8192, 100, 1.5, false},
    {"1g", "1 GiB in 8 files", 8, int64_t(128) << 20, int64_t(128) << 20, 8, 1.25, true},
    {"100k", "100,000 files of 100 B", 100000, 100, 100, 10, 2.0, false},
    {"smoke", "200 files of 0.1-4 KiB", 200, 100, 4096, 20, 0, false},
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

// Writes the set into `dir`: deterministic contents, every file dated 10 s back. Returns the
// bytes written.
int64_t seed(const FileSet& set, const std::string& dir) {
  std::mt19937_64 rng(42);
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::uniform_int_distribution<int64_t> size(set.minSize, set.maxSize);
  struct timespec past[2];
  ::clock_gettime(CLOCK_REALTIME, &past[0]);
  past[0].tv_sec -= 10;
  past[1] = past[0];
  int64_t total = 0;
  for (int i = 0; i < set.files; i++) {
    std::string sub = fmt::format("{}/d{:05}", dir, i / set.perDir);
    if (i % set.perDir == 0) fs::create_directories(sub);
    std::string path = fmt::format("{}/f{:06}.bin", sub, i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    int64_t left = size(rng);
    total += left;
    uint64_t chunk = uint64_t(i) << 20;
    while (left > 0) {
      // Each file and each MiB of it differs from the others in its first bytes.
      std::memcpy(block.data(), &chunk, 8);
      chunk++;
      size_t n = size_t(std::min<int64_t>(left, int64_t(block.size())));
      if (::write(fd, block.data(), n) != ssize_t(n)) die("write " + path);
      left -= int64_t(n);
    }
    ::futimens(fd, past);
    ::close(fd);
  }
  return total;
}

// Whether the two trees hold the same directories and files with the same bytes; the first
// difference otherwise.
std::optional<std::string> differs(const std::string& a, const std::string& b) {
  auto list = [](const std::string& root) {
    std::map<std::string, bool> out;  // relative path -> is a directory
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      out[fs::relative(it->path(), root).string()] = it->is_directory();
    }
    return out;
  };
  auto la = list(a), lb = list(b);
  for (const auto& [rel, dir] : la) {
    if (!lb.contains(rel)) return rel + " is missing";
  }
  for (const auto& [rel, dir] : lb) {
    if (!la.contains(rel)) return rel + " should not be there";
  }
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (const auto& [rel, dir] : la) {
    if (dir != lb[rel]) return rel + " differs in kind";
    if (dir) continue;
    std::ifstream fa(a + "/" + rel, std::ios::binary), fb(b + "/" + rel, std::ios::binary);
    for (;;) {
      fa.read(ba.data(), std::streamsize(ba.size()));
      fb.read(bb.data(), std::streamsize(bb.size()));
      if (fa.gcount() != fb.gcount() ||
          std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) {
        return rel + " differs";
      }
      if (fa.gcount() == 0) break;
    }
  }
  return std::nullopt;
}

struct Device {
  std::string name;
  std::string home;  // the host's directory in this round
  std::string data;
  std::string folder;
  std::shared_ptr<const Identity> ident;
  const LabHost* host = nullptr;
  std::unique_ptr<DriveProcess> drive;
};

struct Side {
  double peakMB = 0, cpuSeconds = 0;
  long switches = 0;  // voluntary
};

Side sideOf(const DriveProcess& d) {
  const auto& u = d.usage();
  Side s;
  s.peakMB = double(u.ru_maxrss) / 1024.0;  // KiB
  s.cpuSeconds = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  s.switches = u.ru_nvcsw;
  return s;
}

struct Round {
  double copySeconds = 0, syncSeconds = 0;
  Side sender, receiver;
};

class Bench {
 public:
  Bench(NetLab& lab, std::string drive) : lab(lab), drivePath(std::move(drive)) {}

  Round run(const FileSet& set, int round, int64_t& bytes) {
    std::string base = fmt::format("{}/{}-{}", lab.dir(), set.key, round);
    Device alpha, beta;
    alpha.name = "Alpha";
    beta.name = "Beta";
    setUp(alpha, base + "/alpha", lab.host("alpha"));
    setUp(beta, base + "/beta", lab.host("beta"));
    for (auto* d : {&alpha, &beta}) configure(*d, {&alpha, &beta});

    bytes = seed(set, alpha.folder);
    NetLab::run({"sync"});

    Round r;
    std::string copy = base + "/cp-copy";
    auto t = Steady::now();
    if (NetLab::run({"cp", "-r", alpha.folder, copy}) != 0) die("cp -r failed");
    if (NetLab::run({"sync"}) != 0) die("sync failed");
    r.copySeconds = secondsSince(t);
    fs::remove_all(copy);
    NetLab::run({"sync"});

    t = Steady::now();
    start(alpha);
    start(beta);
    bool done = await(beta, set.files);
    r.syncSeconds = secondsSince(t);
    for (auto* d : {&alpha, &beta}) d->drive->close(30s);
    if (!done) {
      for (auto* d : {&alpha, &beta}) {
        std::ifstream in(d->data + "/qmrbox.log");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::fprintf(stderr, "---- %s's log ----\n%s\n", d->name.c_str(), text.c_str());
      }
      die(set.title + ": Beta's folder did not become \"Up to date\" with every file");
    }
    if (auto diff = differs(alpha.folder, beta.folder)) {
      die(fmt::format("{}: the folders differ after the sync: {}", set.title, *diff));
    }
    r.sender = sideOf(*alpha.drive);
    r.receiver = sideOf(*beta.drive);
    fs::remove_all(base);
    return r;
  }

 private:
  void setUp(Device& d, const std::string& home, const LabHost& host) {
    d.home = home;
    d.data = home + "/data";
    d.folder = home + "/Shared";
    d.host = &host;
    fs::create_directories(d.data);
    fs::create_directories(d.folder);
    auto store = makeDefaultKeyStore();
    auto id = LoadIdentity(d.data, *store);
    if (!id) die("device key: " + id.error().text());
    d.ident = *id;
  }

  // Both know the account and each other, and both have the folder configured.
  static void configure(Device& d, const std::vector<Device*>& both) {
    auto cfg = LoadConfig(d.data, d.ident->id);
    if (!cfg) die("config.json: " + cfg.error().text());
    (*cfg)->name = d.name;
    (*cfg)->account = Account{kAccount, "email", "", false};
    (*cfg)->folders = {Folder{kFolderID, "Shared", d.folder, ""}};
    if (auto s = (*cfg)->save(); !s) die("config.json: " + s.error().text());
    std::vector<qmr::Device> devs;
    for (const auto* o : both) {
      qmr::Device rec;
      rec.ID = o->ident->id;
      rec.Name = o->name;
      rec.Pub = PubText(o->ident->pub);
      devs.push_back(rec);
    }
    if (auto s = writeStateFile(d.data + "/" + kPeerCacheName, encodeCache(devs, {})); !s) {
      die("peers.json: " + s.error().text());
    }
  }

  void start(Device& d) {
    // The core's home is the host's directory in the lab, never this machine's own.
    const char* home = std::getenv("HOME");
    std::string oldHome = home ? home : "";
    ::setenv("HOME", d.home.c_str(), 1);
    auto p = DriveProcess::start(d.host->ns, drivePath, d.data, kNoService, d.home + "/drive.err",
                                 kOpenLimit);
    if (home) {
      ::setenv("HOME", oldHome.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    if (!p) die("start " + d.name + "'s core: " + p.error().text());
    d.drive = std::move(*p);
  }

  // Waits until `d`'s folder says "Up to date" with Alpha and counts every file.
  static bool await(Device& d, int files) {
    auto until = Steady::now() + kSyncLimit;
    for (;;) {
      auto snap = d.drive->call("snapshot");
      if (snap && snap->contains("folders") && (*snap)["folders"].is_array()) {
        for (const auto& f : (*snap)["folders"]) {
          if (f.value("status", "") == "Up to date" &&
              f["on_devices"] == ordered_json::array({"Alpha"}) &&
              f.value("files", int64_t(-1)) == files) {
            return true;
          }
        }
      }
      if (Steady::now() >= until || !d.drive->alive()) return false;
      if (!d.drive->wait(1000ms)) return false;
    }
  }

  NetLab& lab;
  std::string drivePath;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const FileSet& set, int64_t bytes, const std::vector<Round>& rounds) {
  std::vector<double> sync, copy, ratio;
  for (const auto& r : rounds) {
    sync.push_back(r.syncSeconds);
    copy.push_back(r.copySeconds);
    ratio.push_back(r.syncSeconds / r.copySeconds);
  }
  std::printf("%s (%.1f MB), %zu round(s)\n", set.title.c_str(), double(bytes) / 1e6,
              rounds.size());
  for (size_t i = 0; i < rounds.size(); i++) {
    const auto& r = rounds[i];
    std::printf("  round %zu: sync %.2f s (%.0f files/s, %.0f MB/s), cp -r + sync %.2f s: %.2fx\n",
                i + 1, r.syncSeconds, set.files / r.syncSeconds,
                double(bytes) / 1e6 / r.syncSeconds, r.copySeconds, r.syncSeconds / r.copySeconds);
    for (auto [who, s] : {std::pair{"sender", r.sender}, std::pair{"receiver", r.receiver}}) {
      std::printf(
          "    %-8s peak resident %6.1f MB, CPU %6.2f s (%5.0f us/file), %5.2f voluntary "
          "switches/file\n",
          who, s.peakMB, s.cpuSeconds, s.cpuSeconds * 1e6 / set.files,
          double(s.switches) / set.files);
    }
  }
  double m = median(ratio);
  std::printf("  folders byte-identical after every round: yes\n");
  if (set.maxTimeRatio <= 0) {
    std::printf("  median sync / (cp -r + sync) %.2fx (no target)\n\n", m);
  } else if (set.bySpeed) {
    double speed = 1 / m;
    std::printf("  median sync speed / (cp -r + sync) speed %.2fx   (target >= %.2fx: %s)\n\n",
                speed, 1 / set.maxTimeRatio, speed >= 1 / set.maxTimeRatio ? "met" : "missed");
  } else {
    std::printf("  median sync / (cp -r + sync) %.2fx   (target <= %.2fx: %s)\n\n", m,
                set.maxTimeRatio, m <= set.maxTimeRatio ? "met" : "missed");
  }
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: e2e_bench [--set 10k|1g|100k|smoke]... [--rounds N] [--drive PATH] "
               "[--smoke]\n");
  return 64;
}

}  // namespace
}  // namespace qmr::netlab

int main(int argc, char** argv) {
  using namespace qmr::netlab;
  std::string drive = QMR_DRIVE;
  std::vector<std::string> keys;
  int rounds = 1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--set" && i + 1 < argc) {
      keys.push_back(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--drive" && i + 1 < argc) {
      drive = argv[++i];
    } else if (a == "--smoke") {
      keys = {"smoke"};
    } else {
      return usage();
    }
  }
  if (keys.empty()) keys = {"10k", "1g", "100k"};
  std::vector<const FileSet*> sets;
  for (const auto& k : keys) {
    auto it =
        std::find_if(kSets.begin(), kSets.end(), [&](const FileSet& s) { return s.key == k; });
    if (it == kSets.end()) return usage();
    sets.push_back(&*it);
  }
  if (::geteuid() != 0) {
    std::printf("e2e_bench: skipped: needs root to create network namespaces (run it with sudo)\n");
    return 0;
  }
  if (NetLab::run({"ip", "-V"}) != 0) {
    std::printf("e2e_bench: skipped: needs iproute2's ip command to build the network lab\n");
    return 0;
  }
  endLabOnSignals("e2e_bench");
  auto lab = NetLab::create({"alpha", "beta"});
  if (!lab) {
    std::printf("e2e_bench: skipped: cannot build the network lab here: %s\n",
                lab.error().text().c_str());
    return 0;
  }
  double load[3] = {0, 0, 0};
  (void)!::getloadavg(load, 3);
  std::printf(
      "e2e_bench: two cores (qmr-drive, the C interface) in network namespaces %s and "
      "%s, veth pairs on one bridge, LAN beacons and TCP; load average %.2f\n\n",
      (*lab)->host("alpha").ns.c_str(), (*lab)->host("beta").ns.c_str(), load[0]);
  std::fflush(stdout);
  Bench bench(**lab, drive);
  for (const auto* set : sets) {
    std::vector<Round> done;
    int64_t bytes = 0;
    for (int r = 0; r < rounds; r++) done.push_back(bench.run(*set, r, bytes));
    report(*set, bytes, done);
  }
  (*lab)->close();
  return 0;
}
