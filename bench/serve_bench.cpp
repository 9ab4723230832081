// serve_bench: what serving small files costs the sending device, per file. A folder is made and
// scanned, then served on one stream of a link over loopback TCP (TLS and the multiplexer, as
// between two computers) to a reader in this process that asks 64 files ahead, as the puller
// does, and drains each body. Prints, per file, the serving thread's CPU (getrusage of that
// thread: the request's decoding, the index lookup, the confined open and read, the reply's
// framing and its writes) and the wall time, the median of the rounds, for two sets:
//   - small: 10,000 files of 1-8 KiB, 100 per directory;
//   - many: 20,000 files of 100 bytes, 10 per directory.
// Usage: serve_bench [--rounds N] [work dir [small|many]]   (default $TMPDIR or /tmp; what it
//        makes is removed at the end)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/fd.h"
#include "core/base/log.h"
#include "core/link/session.h"
#include "core/sync/folder_state.h"
#include "core/sync/serve.h"
#include "tests/support/link_pair.h"

namespace qmr {
namespace {

constexpr int kAhead = 64;
constexpr int64_t kSecond = 1'000'000'000;

void die(const std::string& what) {
  std::fprintf(stderr, "serve_bench: %s\n", what.c_str());
  std::exit(1);
}

double threadCpu() {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// `dirs` directories of `perDir` files, sizes drawn from [minSize, maxSize], dated 10 s back;
// returns the relative paths in the order a puller asks for them.
std::vector<std::string> makeTree(const std::string& root, int dirs, int perDir, size_t minSize,
                                  size_t maxSize) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<size_t> sizes(minSize, maxSize);
  const int64_t when = realClock().wallNanos() - 10 * kSecond;
  struct timespec ts[2];
  ts[0].tv_sec = when / kSecond;
  ts[0].tv_nsec = when % kSecond;
  ts[1] = ts[0];
  std::vector<std::string> rels;
  std::string body(maxSize, '\0');
  for (int d = 0; d < dirs; d++) {
    std::string dir = fmt::format("d{:05}", d);
    std::filesystem::create_directories(root + "/" + dir);
    for (int f = 0; f < perDir; f++) {
      std::string rel = fmt::format("{}/f{:04}.dat", dir, f);
      std::string path = root + "/" + rel;
      Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      size_t size = sizes(rng);
      for (size_t i = 0; i < size; i++) body[i] = char(rng());
      if (!fd || ::write(fd.get(), body.data(), size) != ssize_t(size)) die("write " + path);
      if (::futimens(fd.get(), ts) != 0) die("futimens " + path);
      rels.push_back(rel);
    }
  }
  return rels;
}

struct Figures {
  double cpuPerFile = 0;   // µs, the serving thread
  double wallPerFile = 0;  // µs
};

Figures serveOnce(FolderState& fs, const std::shared_ptr<FolderState>& shared,
                  const std::vector<std::string>& rels) {
  auto pair = tcpLinkPair();
  if (!pair) die(pair.error().text());
  auto ctx = Context::root();
  auto opened = pair->dialler->open(*ctx);
  if (!opened) die(opened.error().text());
  session asker(*opened, pair->acceptor->peer());
  std::promise<double> cpu;
  auto served = cpu.get_future();
  std::thread server([&] {
    auto c = Context::root();
    auto s = pair->acceptor->accept(*c);
    if (!s) die(s.error().text());
    session ss(*s, pair->dialler->peer());
    const double before = threadCpu();
    serveSession(ss, [&](const std::string& id) { return id == "f1" ? shared : nullptr; });
    cpu.set_value(threadCpu() - before);
    (*s)->close();
  });
  (void)fs;
  const auto start = std::chrono::steady_clock::now();
  size_t asked = 0, taken = 0;
  uint8_t buf[16384];
  auto drain = [&](const Entry&, Reader& body) -> Result<> {
    for (;;) {
      auto n = body.read(buf);
      if (!n) return n.error().is(errEOF) ? Result<>() : Result<>(n.error());
    }
  };
  while (taken < rels.size()) {
    while (asked < rels.size() && asked - taken < kAhead) {
      if (auto r = asker.askFile("f1", rels[asked]); !r) die(r.error().text());
      asked++;
    }
    if (auto r = asker.takeFile(drain); !r) die(r.error().text());
    taken++;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Msg bye;
  bye.T = "bye";
  (void)asker.send(bye);
  const double serverCpu = served.get();
  server.join();
  (void)pair->dialler->close();
  (void)pair->acceptor->close();
  const double n = double(rels.size());
  return {1e6 * serverCpu / n, 1e6 * wall / n};
}

void runSet(const std::string& work, const char* what, int dirs, int perDir, size_t minSize,
            size_t maxSize, int rounds) {
  const std::string root = work + "/serve-folder", data = work + "/serve-data";
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  auto rels = makeTree(root, dirs, perDir, minSize, maxSize);
  FolderTestHooks hooks;
  hooks.watcherErrorForTest = fail(Code::Unavailable, "no watcher in this bench");
  auto fs = FolderState::create(data, "MEMEMEMEMEMEMEME", Folder{"f1", "Bench", root, ""}, {},
                                realClock(), hooks);
  fs->start();
  fs->waitScanned();
  std::vector<double> cpus, walls;
  for (int round = 0; round < rounds; round++) {
    Figures f = serveOnce(*fs, fs, rels);
    cpus.push_back(f.cpuPerFile);
    walls.push_back(f.wallPerFile);
  }
  fs->join();
  std::sort(cpus.begin(), cpus.end());
  std::sort(walls.begin(), walls.end());
  fmt::print(
      "{}: serving thread CPU per file {:.1f} us (rounds {:.1f}-{:.1f}), wall per file "
      "{:.1f} us (median of {})\n",
      what, cpus[cpus.size() / 2], cpus.front(), cpus.back(), walls[walls.size() / 2], rounds);
  std::fflush(stdout);
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace qmr

int main(int argc, char** argv) {
  using namespace qmr;
  setLogNone();
  int rounds = 5;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      args.push_back(a);
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string work = (args.size() > 0 ? args[0] : std::string(tmp ? tmp : "/tmp")) +
                     fmt::format("/serve_bench.{}", ::getpid());
  std::string only = args.size() > 1 ? args[1] : "";
  std::filesystem::create_directories(work);
  if (only.empty() || only == "small") {
    runSet(work, "10,000 files of 1-8 KiB, 100 per directory", 100, 100, 1024, 8192, rounds);
  }
  if (only.empty() || only == "many") {
    runSet(work, "20,000 files of 100 bytes, 10 per directory", 2000, 10, 100, 100, rounds);
  }
  std::filesystem::remove_all(work);
  return 0;
}
