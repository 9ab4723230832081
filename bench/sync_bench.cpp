// sync_bench: what syncing a folder between two devices costs, against copying it.
//
// Two engines linked over loopback TCP (TLS and the multiplexer, as between two computers):
// the sender runs in a child process (this program again, in its peer mode), the receiver in
// this one, so each side's resident memory can be read on its own. Seed files are dated 10 s
// back, so the sender's first scan records them at once. A sync is timed from link-up until
// the receiver holds every file and has no pull running, then syncfs(); `cp -r` of the same
// tree is timed with its syncfs() too. Each sync runs twice: as the engine does it, flushing
// received files before it renames them into place, and with that flush turned off
// (EngineSeams::noFlushForTest), to show what the flush costs; targets apply to the first. Prints,
// each with its target:
//   - 1 GiB in 8 files of 128 MiB: sync against cp -r, alternating, 3 rounds (or
//     --bulk-rounds), each round printed, then the medians (target: sync at least 0.8x the
//     speed of cp in every round);
//   - 10,000 files of 1-8 KiB in 100 directories: seconds and files/s, beside cp -r (target:
//     within 1.5x of the copy); 100,000 files of 100 bytes, 10 per directory: the same ratio
//     (target: within 2x), and resident memory per file on both sides after the sync;
//   - edit -> peer latency over 20 edits (median, max) beside edit -> own index in the same run
//     (target: peer < 3.5 s and at most 0.5 s above own);
//   - with the 100,000-file set, in a fresh receiving process of its own: resident bytes per
//     file of each whole process once the sync has settled, and after ten edits of single files
//     on the sender, with each side's peak during those edits against its resident memory after
//     the sync (targets: <= 300 B per file; peak <= 1.1x); with --300k, the same at 300,000;
//   - the receiver's CPU per file of each sync (getrusage of this process; target for small
//     files: <= 80 us);
//   - edit -> peer latency in a folder of 100,000 files (target: peer <= 3.5 s);
//   - with --300k: time per file at 300,000 files against 100,000 (target: <= 1.1x), beside
//     the same ratio for `cp -r` + syncfs (the file system's own slope) and for the receiver's
//     CPU per file;
//   - with --count-syscalls (alone): the receiver's system calls per received file, 10,000
//     files of 100 B under `strace -c -f` (target: <= 15).
//
// Usage: sync_bench [--300k] [--bulk-rounds N] [work dir [section]]   (default $TMPDIR or
//        /tmp; everything is removed at the end; section: bulk, small, many, latency,
//        latency-large, memory (only the memory figures of the 100,000-file set) or, with
//        --300k, scaling; default all)
//        sync_bench --count-syscalls [work dir]
//        sync_bench --peer DATA_DIR FOLDER PORT   (the sender; runs until its input ends)
//        sync_bench --memory WORK FOLDER FILES    (the memory figures' receiving process)
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fd.h"
#include "core/base/log.h"
#include "core/base/tcp_conn.h"
#include "tests/integration/sync_device.h"

extern char** environ;

namespace qmr {
namespace {

using Seconds = std::chrono::duration<double>;
using synctest::SyncDevice;

constexpr uint8_t kSenderSeed = 71, kReceiverSeed = 72;
constexpr int64_t kSecond = 1'000'000'000;

double since(std::chrono::steady_clock::time_point t) {
  return Seconds(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

// Flushes the volume that holds `path`.
void flushVolume(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0) die("syncfs " + path);
}

void dateBack(const std::string& path, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ns / kSecond;
  ts[0].tv_nsec = ns % kSecond;
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) die("utimensat " + path);
}

void writeData(const std::string& path, size_t size, std::mt19937_64& rng) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) die("create " + path);
  std::vector<uint64_t> buf((std::min<size_t>(size, 1 << 20) + 7) / 8);
  for (size_t left = size; left > 0;) {
    for (auto& w : buf) w = rng();
    size_t n = std::min(left, buf.size() * 8);
    if (::write(fd.get(), buf.data(), n) != static_cast<ssize_t>(n)) die("write " + path);
    left -= n;
  }
}

struct Tree {
  size_t files = 0;
  uint64_t bytes = 0;
};

// `dirs` directories of `perDir` files each, sizes drawn from [minSize, maxSize].
Tree makeTree(const std::string& root, int dirs, int perDir, size_t minSize, size_t maxSize) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<size_t> sizes(minSize, maxSize);
  const int64_t when = realClock().wallNanos() - 10 * kSecond;
  Tree t;
  for (int d = 0; d < dirs; d++) {
    std::string dir = fmt::format("{}/d{:05}", root, d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < perDir; f++) {
      std::string path = fmt::format("{}/f{:04}.dat", dir, f);
      size_t size = sizes(rng);
      writeData(path, size, rng);
      dateBack(path, when);
      t.files++;
      t.bytes += size;
    }
  }
  return t;
}

long rssKiB(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

double copyTime(const std::string& from, const std::string& to) {
  ::sync();
  auto t = std::chrono::steady_clock::now();
  std::string cmd = fmt::format("cp -r '{}' '{}'", from, to);
  if (std::system(cmd.c_str()) != 0) die("cp -r failed");
  flushVolume(to);
  double s = since(t);
  std::filesystem::remove_all(to);
  return s;
}

// The sender: this program again, in its peer mode, with its input on a pipe we hold.
class Sender {
 public:
  Sender(const std::string& self, const std::string& data, const std::string& folder, int port) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    Fd readEnd(fds[0]);
    input = Fd(fds[1]);
    std::vector<std::string> args{self, "--peer", data, folder, std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      die("cannot start the sender");
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Sender() {
    input.reset();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid_t id() const { return pid; }

 private:
  pid_t pid = -1;
  Fd input;
};

// One receiving device with its listener; the sender dials it.
class Run {
 public:
  Run(const std::string& self, const std::string& work, const std::string& source,
      bool flush = true)
      : self(self),
        receiver(kReceiverSeed, "Receiver", work + "/recv-data", work + "/recv-folder") {
    std::filesystem::create_directories(receiver.folderPath);
    receiver.noFlushForTest = !flush;
    if (!receiver.start()) die("receiver not started");
    receiver.folder->waitScanned();
    SyncDevice sender(kSenderSeed, "Sender", "", "");
    senderID = sender.id();
    receiver.eng->SetDevices({receiver.device(), sender.device()});
    auto l = TcpListener::listen("127.0.0.1:0");
    if (!l) die(l.error().text());
    listener = std::move(*l);
    sendData = work + "/send-data";
    sendFolder = source;
  }
  ~Run() { receiver.stop(); }

  // Starts the sender, waits for its link; returns the link-up time.
  std::chrono::steady_clock::time_point link() {
    proc.emplace(self, sendData, sendFolder, listener->port());
    auto c = listener->accept();
    if (!c) die(c.error().text());
    if (!receiver.linkOver(*c, false, "")) die("link refused");
    return std::chrono::steady_clock::now();
  }
  // Waits until the receiver holds `files` live files and no pull runs, looking every `poll`.
  void awaitSynced(size_t files, std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    for (;;) {
      // The status first: cheap, and "Up to date" only while no pull runs.
      if (receiver.eng->Status("f1") == "Up to date") {
        size_t live = receiver.folder->withIndex([](const Index& idx, int64_t) {
          size_t n = 0;
          for (const auto& [p, e] : idx) n += !e.Deleted && !e.Dir;
          return n;
        });
        if (live == files) return;
      }
      std::this_thread::sleep_for(poll);
    }
  }
  // Waits until `path` on the receiver's side holds `text`; false after a minute.
  bool awaitContent(const std::string& path, std::string_view text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      char buf[256];
      ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : -1;
      if (n == ssize_t(text.size()) && std::string_view(buf, size_t(n)) == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string self;
  SyncDevice receiver;
  std::string senderID;
  std::unique_ptr<TcpListener> listener;
  std::string sendData, sendFolder;
  std::optional<Sender> proc;
};

// CPU time this process (the receiver: the sender is its child) has used, in seconds.
struct CpuTime {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
};

CpuTime cpuNow() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

struct SyncFigures {
  double seconds = 0;
  long rssSender = 0, rssReceiver = 0;  // KiB
  CpuTime receiverCpu;                  // from link-up until the receiver holds every file
};

SyncFigures syncTime(const std::string& self, const std::string& work, const std::string& source,
                     size_t files, bool flush) {
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  ::sync();
  SyncFigures out;
  {
    Run run(self, work, source, flush);
    const CpuTime cpu = cpuNow();
    auto t = run.link();
    run.awaitSynced(files);
    const CpuTime end = cpuNow();
    out.receiverCpu = {end.user - cpu.user, end.sys - cpu.sys};
    flushVolume(run.receiver.folderPath);
    out.seconds = since(t);
    out.rssReceiver = rssKiB(::getpid());
    out.rssSender = rssKiB(run.proc->id());
  }
  std::filesystem::remove_all(work);
  return out;
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

void bulk(const std::string& self, const std::string& work, int rounds) {
  std::string src = work + "/bulk-src";
  std::filesystem::create_directories(src);
  std::mt19937_64 rng(7);
  const int64_t when = realClock().wallNanos() - 10 * kSecond;
  for (int i = 0; i < 8; i++) {
    std::string path = fmt::format("{}/part{}.bin", src, i);
    writeData(path, size_t{128} << 20, rng);
    dateBack(path, when);
  }
  std::vector<double> cps, syncs, unflushed;
  for (int round = 0; round < rounds; round++) {
    cps.push_back(copyTime(src, work + "/bulk-copy"));
    syncs.push_back(syncTime(self, work + "/bulk-run", src, 8, true).seconds);
    unflushed.push_back(syncTime(self, work + "/bulk-run", src, 8, false).seconds);
    fmt::print("  round {}: cp -r {:.2f} s, sync {:.2f} s ({:.2f}x), without the flush {:.2f} s\n",
               round + 1, cps.back(), syncs.back(), cps.back() / syncs.back(), unflushed.back());
    std::fflush(stdout);
  }
  double cp = median(cps), sy = median(syncs), un = median(unflushed);
  double worst = cps[0] / syncs[0];
  for (int round = 1; round < rounds; round++) worst = std::min(worst, cps[round] / syncs[round]);
  double mb = 1024.0;
  fmt::print(
      "1 GiB in 8 files: sync {:.2f} s ({:.0f} MiB/s; without the flush {:.2f} s, "
      "{:.0f} MiB/s), cp -r {:.2f} s ({:.0f} MiB/s); sync speed {:.2f}x cp (without the "
      "flush {:.2f}x), worst round {:.2f}x (target >= 0.8x every round: {})\n",
      sy, mb / sy, un, mb / un, cp, mb / cp, cp / sy, cp / un, worst, verdict(worst >= 0.8));
  std::filesystem::remove_all(src);
}

// ---- memory: resident bytes per file of each whole process, after the sync and edits ----

constexpr double kMaxResidentPerFile = 300;  // bytes, whole process
constexpr double kMaxEditPeakRatio = 1.1;    // peak during the edits / resident after the sync
constexpr int kMemoryEdits = 10;

long statusKiB(pid_t pid, const char* key) {
  FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  const size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, len) == 0) {
      kib = std::atol(line + len);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

// Restarts the process's peak resident figure (VmHWM) from its present resident size.
bool resetPeak(pid_t pid) {
  Fd fd(::open(fmt::format("/proc/{}/clear_refs", pid).c_str(), O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), "5", 1) == 1;
}

// Waits until neither process's resident size has moved by more than 1% for two seconds (the
// rescans and the pull back that follow a sync), at most 30 s.
void awaitSettled(pid_t a, pid_t b) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long lastA = -1, lastB = -1;
  int steady = 0;
  while (steady < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long ra = rssKiB(a), rb = rssKiB(b);
    bool still = std::abs(ra - lastA) * 100 <= ra && std::abs(rb - lastB) * 100 <= rb;
    steady = still ? steady + 1 : 0;
    lastA = ra;
    lastB = rb;
  }
}

void printSide(const char* side, size_t files, long synced, long edited, long peak) {
  double perFile = 1024.0 * double(synced) / double(files);
  double perFileEdited = 1024.0 * double(edited) / double(files);
  double ratio = double(peak) / double(synced);
  fmt::print(
      "  {} resident after the sync: {:.0f} B/file ({} KiB; target <= {:.0f} B/file: "
      "{})\n",
      side, perFile, synced, kMaxResidentPerFile, verdict(perFile <= kMaxResidentPerFile));
  fmt::print(
      "  {} after {} single-file edits: resident {:.0f} B/file ({} KiB; target <= "
      "{:.0f}: {}), peak {} KiB = {:.2f}x after the sync (target <= {:.1f}x: {})\n",
      side, kMemoryEdits, perFileEdited, edited, kMaxResidentPerFile,
      verdict(perFileEdited <= kMaxResidentPerFile), peak, ratio, kMaxEditPeakRatio,
      verdict(ratio <= kMaxEditPeakRatio));
}

// The receiving process of the memory figures (this program again, fresh, so that what earlier
// sections left in this process's heap does not count): syncs FOLDER's `files` files from a
// sender it starts, then edits single files of FOLDER one after another, each awaited on its
// side.
int memoryMain(const std::string& work, const std::string& folder, size_t files) {
  setLogNone();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<std::string> edits;
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator() && edits.size() < kMemoryEdits; ++it) {
    if (it->is_regular_file()) edits.push_back(it->path().string());
  }
  if (edits.size() < kMemoryEdits) die("too few files to edit");
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  long synced[2], edited[2], peak[2];
  {
    Run run(self, work, folder);
    run.link();
    run.awaitSynced(files);
    const pid_t side[2] = {run.proc->id(), ::getpid()};
    awaitSettled(side[0], side[1]);
    for (int i = 0; i < 2; i++) {
      synced[i] = rssKiB(side[i]);
      if (!resetPeak(side[i])) die("cannot reset the peak resident size");
    }
    for (int i = 0; i < kMemoryEdits; i++) {
      std::string text = fmt::format("edit {} of memory run {}", i, ::getpid());
      {
        Fd fd(::open(edits[i].c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd || ::write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) {
          die("edit " + edits[i]);
        }
      }
      std::string mine = run.receiver.folderPath + edits[i].substr(folder.size());
      if (!run.awaitContent(mine, text)) die("edit not received: " + mine);
    }
    awaitSettled(side[0], side[1]);
    for (int i = 0; i < 2; i++) {
      edited[i] = rssKiB(side[i]);
      peak[i] = statusKiB(side[i], "VmHWM:");
    }
  }
  std::filesystem::remove_all(work);
  fmt::print("  memory of each whole process, {} files (fresh processes):\n", files);
  printSide("sender", files, synced[0], edited[0], peak[0]);
  printSide("receiver", files, synced[1], edited[1], peak[1]);
  return 0;
}

// Runs memoryMain in a child process on the tree at `src` (which it edits) and waits for it.
void memoryFigures(const std::string& self, const std::string& work, const std::string& src,
                   size_t files) {
  std::fflush(stdout);
  std::vector<std::string> args{self, "--memory", work + "/memory-run", src, std::to_string(files)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    die("cannot start the memory run");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the memory run failed");
}

// The memory figures alone, on the 100,000-file set.
void memoryOnly(const std::string& self, const std::string& work) {
  std::string src = work + "/many-src";
  Tree t = makeTree(src, 10000, 10, 100, 100);
  fmt::print("100,000 files of 100 bytes, 10 per directory\n");
  memoryFigures(self, work, src, t.files);
  std::filesystem::remove_all(src);
}

// The receiver's CPU per file of a sync (the flushing one).
void printReceiverCpu(const SyncFigures& s, size_t files) {
  const double perFile = 1e6 * s.receiverCpu.total() / double(files);
  fmt::print(
      "  receiver CPU per file: {:.0f} us (user {:.0f} us, system {:.0f} us; target <= "
      "80 us): {}\n",
      perFile, 1e6 * s.receiverCpu.user / double(files), 1e6 * s.receiverCpu.sys / double(files),
      verdict(perFile <= 80));
}

void many(const std::string& self, const std::string& work, const char* what, int dirs, int perDir,
          size_t minSize, size_t maxSize, double target, bool memory) {
  std::string src = work + "/many-src";
  Tree t = makeTree(src, dirs, perDir, minSize, maxSize);
  double cp = copyTime(src, work + "/many-copy");
  SyncFigures s = syncTime(self, work + "/many-run", src, t.files, true);
  SyncFigures un = syncTime(self, work + "/many-run", src, t.files, false);
  fmt::print(
      "{}: sync {:.2f} s ({:.0f} files/s; without the flush {:.2f} s, {:.0f} files/s), "
      "cp -r + syncfs {:.2f} s; sync {:.1f}x the copy (without the flush {:.1f}x; target "
      "<= {:.1f}x: {})\n",
      what, s.seconds, double(t.files) / s.seconds, un.seconds, double(t.files) / un.seconds, cp,
      s.seconds / cp, un.seconds / cp, target, verdict(s.seconds / cp <= target));
  printReceiverCpu(s, t.files);
  if (memory) {
    fmt::print(
        "  resident memory after the sync: sender {:.0f} B/file ({} KiB), receiver "
        "{:.0f} B/file ({} KiB)\n",
        1024.0 * double(s.rssSender) / double(t.files), s.rssSender,
        1024.0 * double(s.rssReceiver) / double(t.files), s.rssReceiver);
    memoryFigures(self, work, src, t.files);
  }
  std::filesystem::remove_all(src);
}

// Makes `edits` edits of one file on the receiver's side of `run` (this process) and times
// each until this side's index has it and until the sender's folder `theirs` holds it.
void editLatencies(Run& run, const std::string& theirs, int edits, std::vector<double>& own,
                   std::vector<double>& peer) {
  const std::string mine = run.receiver.folderPath + "/edit.txt";
  const std::string there = theirs + "/edit.txt";
  for (int i = 0; i < edits; i++) {
    std::string text = fmt::format("edit number {}", i);
    auto t = std::chrono::steady_clock::now();
    int64_t mtime = 0;
    {
      Fd fd(::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      struct stat st;
      if (!fd || ::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()) ||
          ::fstat(fd.get(), &st) != 0) {
        die("edit");
      }
      mtime = int64_t(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
    }
    double ownAt = -1, peerAt = -1;
    while (ownAt < 0 || peerAt < 0) {
      if (ownAt < 0) {
        bool indexed = run.receiver.folder->withIndex([&](const Index& idx, int64_t) {
          auto it = idx.find("edit.txt");
          return it != idx.end() && !it->second.Deleted && it->second.MTime == mtime;
        });
        if (indexed) ownAt = since(t);
      }
      if (peerAt < 0) {
        Fd fd(::open(there.c_str(), O_RDONLY | O_CLOEXEC));
        char buf[64];
        ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : -1;
        if (n == ssize_t(text.size()) && std::string_view(buf, n) == text) peerAt = since(t);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    own.push_back(ownAt);
    peer.push_back(peerAt);
  }
}

void latency(const std::string& self, const std::string& work) {
  std::filesystem::remove_all(work + "/lat");
  std::string src = work + "/lat/send-folder";
  std::filesystem::create_directories(src);
  std::vector<double> own, peer;
  {
    // Edits are made on the receiver's side (this process) and travel to the child.
    Run run(self, work + "/lat", src);
    run.link();
    editLatencies(run, src, 20, own, peer);
  }
  double medOwn = median(own), medPeer = median(peer);
  double maxOwn = *std::max_element(own.begin(), own.end());
  double maxPeer = *std::max_element(peer.begin(), peer.end());
  fmt::print(
      "edit latency over 20 edits: own index median {:.2f} s (max {:.2f}), peer median "
      "{:.2f} s (max {:.2f}); peer {:.2f} s above own (target: peer < 3.5 s, at most "
      "0.5 s above own)\n",
      medOwn, maxOwn, medPeer, maxPeer, medPeer - medOwn);
  std::filesystem::remove_all(work + "/lat");
}

// The same edits in a folder of 100,000 files (100 B, 10 per directory), synced first: each
// edit's scan walks all of them, and the peer's pull compares whole indexes.
void latencyLarge(const std::string& self, const std::string& work) {
  const std::string dir = work + "/lat-large";
  std::filesystem::remove_all(dir);
  const std::string src = dir + "/send-folder";
  Tree t = makeTree(src, 10000, 10, 100, 100);
  std::vector<double> own, peer;
  {
    Run run(self, dir, src);
    run.link();
    run.awaitSynced(t.files);
    editLatencies(run, src, 10, own, peer);
  }
  double medPeer = median(peer);
  fmt::print(
      "edit latency at 100,000 files over 10 edits: own index median {:.2f} s, peer "
      "median {:.2f} s (max {:.2f}); target peer <= 3.5 s: {}\n",
      median(own), medPeer, *std::max_element(peer.begin(), peer.end()), verdict(medPeer <= 3.5));
  std::filesystem::remove_all(dir);
}

// The load average of the last minute, as /proc/loadavg gives it ("?" when unreadable): the
// machine may be shared, and each figure is only as steady as its load.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  return in >> first ? first : std::string("?");
}

// Time per file at 300,000 files against 100,000 (100 B, 10 per directory), flushing syncs
// only: whatever grows faster than the file count shows here. `cp -r` + syncfs of the same
// tree is timed beside each: its own ratio is the file system's slope (a larger tree costs the
// disk more per file), which a sync cannot beat. The receiver's CPU per file is compared too:
// unlike the clock, it hardly moves with the load of a shared machine. Long: behind --300k.
void scaling(const std::string& self, const std::string& work) {
  double perFile[2] = {0, 0}, copyPerFile[2] = {0, 0}, cpuPerFile[2] = {0, 0};
  const size_t counts[2] = {100'000, 300'000};
  for (int i = 0; i < 2; i++) {
    const std::string src = work + "/scale-src";
    Tree t = makeTree(src, int(counts[i] / 10), 10, 100, 100);
    const double files = double(t.files);
    const double cp = copyTime(src, work + "/scale-copy");
    SyncFigures s = syncTime(self, work + "/scale-run", src, t.files, true);
    perFile[i] = s.seconds / files;
    copyPerFile[i] = cp / files;
    cpuPerFile[i] = s.receiverCpu.total() / files;
    fmt::print(
        "  {} files: sync {:.2f} s ({:.0f} us/file), cp -r + syncfs {:.2f} s ({:.0f} "
        "us/file), receiver CPU {:.0f} us/file; load average {}\n",
        t.files, s.seconds, 1e6 * perFile[i], cp, 1e6 * copyPerFile[i], 1e6 * cpuPerFile[i],
        loadAverage());
    std::fflush(stdout);
    if (counts[i] == 300'000) memoryFigures(self, work, src, t.files);
    std::filesystem::remove_all(src);
  }
  const double ratio = perFile[1] / perFile[0];
  fmt::print(
      "time per file at 300,000 files / at 100,000: {:.2f}x (target <= 1.1x): {}; the "
      "same for cp -r + syncfs {:.2f}x, receiver CPU per file {:.2f}x\n",
      ratio, verdict(ratio <= 1.1), copyPerFile[1] / copyPerFile[0], cpuPerFile[1] / cpuPerFile[0]);
}

// strace counting the system calls of this process (the receiver), every thread of it, from
// construction to stop(). A process started meanwhile (the sender) is let go at its exec.
class SyscallCount {
 public:
  explicit SyscallCount(std::string outFile) : out(std::move(outFile)) {
    std::vector<std::string> args{"strace",
                                  "-q",
                                  "-c",
                                  "-f",
                                  "--detach-on=execve",
                                  "-o",
                                  out,
                                  "-p",
                                  std::to_string(::getpid())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "strace", nullptr, nullptr, argv.data(), environ) != 0) {
      die("cannot start strace (scripts/setup installs it)");
    }
    // Every thread that exists now is attached before the count begins.
    auto start = std::chrono::steady_clock::now();
    while (!allTraced()) {
      if (since(start) > 30) die("strace did not attach");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SyscallCount() { (void)stop(); }

  // Detaches strace and returns the calls it counted, by name ("total" for all of them).
  std::map<std::string, uint64_t> stop() {
    std::map<std::string, uint64_t> calls;
    if (pid < 0) return calls;
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    // strace -c's table: fixed columns, the call count in characters 31-39, the name from 51.
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 52 || line[0] == '%' || line[0] == '-') continue;
      calls[line.substr(51)] = std::strtoull(line.substr(31, 9).c_str(), nullptr, 10);
    }
    return calls;
  }

 private:
  static bool allTraced() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("TracerPid:") && std::strtol(line.c_str() + 10, nullptr, 10) == 0) {
          return false;
        }
      }
    }
    return true;
  }

  std::string out;
  pid_t pid = -1;
};

// --count-syscalls: 10,000 files of 100 B (10 per directory) received under strace; the calls
// per received file, the busiest ones beside the total.
void countSyscalls(const std::string& self, const std::string& work) {
  const std::string src = work + "/calls-src";
  Tree t = makeTree(src, 1000, 10, 100, 100);
  std::map<std::string, uint64_t> calls;
  {
    const std::string dir = work + "/calls-run";
    std::filesystem::create_directories(dir);
    Run run(self, dir, src);
    SyscallCount strace(work + "/strace.txt");
    run.link();
    // Seldom: the bench's own looking is counted too.
    run.awaitSynced(t.files, std::chrono::milliseconds(200));
    calls = strace.stop();
  }
  const double files = double(t.files);
  std::vector<std::pair<uint64_t, std::string>> top;
  for (const auto& [name, n] : calls) {
    if (name != "total") top.emplace_back(n, name);
  }
  std::sort(top.rbegin(), top.rend());
  std::string busiest;
  for (size_t i = 0; i < top.size() && i < 10; i++) {
    busiest +=
        fmt::format("{}{} {:.1f}", i ? ", " : "", top[i].second, double(top[i].first) / files);
  }
  const double perFile = double(calls["total"]) / files;
  fmt::print(
      "system calls per received file ({} files of 100 B, 10 per directory): {:.1f} "
      "({}; target <= 15): {}\n",
      t.files, perFile, busiest, verdict(perFile <= 15));
  std::filesystem::remove_all(src);
  std::filesystem::remove_all(work + "/calls-run");
}

// The sender's side: one device syncing FOLDER, dialling the receiver once its first scan is
// done, until its input ends.
int peerMain(const std::string& data, const std::string& folder, const std::string& port) {
  setLogNone();
  SyncDevice me(kSenderSeed, "Sender", data, folder);
  SyncDevice receiver(kReceiverSeed, "Receiver", "", "");
  if (!me.start()) die("sender not started");
  me.folder->waitScanned();
  me.eng->SetDevices({me.device(), receiver.device()});
  auto conn = dialTcpAddress("127.0.0.1:" + port, realClock().now() + std::chrono::seconds(30));
  if (!conn) die(conn.error().text());
  if (!me.linkOver(*conn, true, receiver.id())) die("link refused");
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  me.stop();
  return 0;
}

}  // namespace
}  // namespace qmr

int main(int argc, char** argv) {
  using namespace qmr;
  if (argc == 5 && std::string(argv[1]) == "--peer") return peerMain(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--memory") {
    return memoryMain(argv[2], argv[3], std::stoul(argv[4]));
  }
  bool countCalls = false, large = false;
  int bulkRounds = 3;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--count-syscalls") {
      countCalls = true;
    } else if (a == "--300k") {
      large = true;
    } else if (a == "--bulk-rounds" && i + 1 < argc) {
      bulkRounds = std::max(1, std::atoi(argv[++i]));
    } else {
      args.push_back(a);
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = !args.empty() ? args[0] : (tmp ? tmp : "/tmp");
  std::string work = base + "/qmr-sync-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);
  setLogNone();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (countCalls) {
    countSyscalls(self, work);
    std::filesystem::remove_all(work);
    return 0;
  }
  std::string only = args.size() > 1 ? args[1] : "";
  auto want = [&](const char* s) { return only.empty() || only == s; };
  if (want("bulk")) bulk(self, work, bulkRounds);
  if (want("small")) {
    many(self, work, "10,000 files of 1-8 KiB in 100 directories", 100, 100, 1024, 8192, 1.5,
         false);
  }
  if (want("many")) {
    many(self, work, "100,000 files of 100 bytes, 10 per directory", 10000, 10, 100, 100, 2.0,
         true);
  }
  if (want("latency")) latency(self, work);
  if (want("latency-large")) latencyLarge(self, work);
  if (large && want("scaling")) scaling(self, work);
  if (only == "memory") memoryOnly(self, work);
  std::filesystem::remove_all(work);
  return 0;
}
