// folder_bench: what scanning and the index file cost on a large folder.
//
// Builds a tree of 100,000 files (10 entries per directory, 4 levels of directories) and a
// flat one (100 files per directory), and prints:
//   - a `find` that stats every file (`find DIR -printf '%s %T@\n'`): the least any scan must do;
//   - the first scan (empty index: every entry recorded, the index written) and a rescan
//     (nothing changed), each with its ratio to that find (target for the rescan: <= 1.5x);
//   - encoding and decoding the 100k-entry index file against nlohmann's tree dump and parse;
//   - resident memory per indexed file after loading the index and after a rescan (target
//     <= 300 B), measured in a fresh child process, and its peak.
//
// Usage: folder_bench [work dir]   (default $TMPDIR or /tmp; the trees are removed at the end)
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/clock.h"
#include "core/base/state_file.h"
#include "core/sync/folder_state.h"
#include "core/sync/index_file.h"

namespace qmr {
namespace {

using Seconds = std::chrono::duration<double>;

// Real time, with the wall clock an hour ahead: the files just written count as settled.
class AheadClock final : public Clock {
 public:
  Time now() const override { return realClock().now(); }
  WallTime wallNow() const override { return realClock().wallNow() + std::chrono::hours(1); }
  bool waitUntil(CondVar& cv, Lock& lock, Time deadline) override {
    return realClock().waitUntil(cv, lock, deadline);
  }
  Timer afterFunc(Time at, std::function<void()> fn) override {
    return realClock().afterFunc(at, std::move(fn));
  }
};

double timeIt(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

void writeTree(const std::string& dir, int depth, int dirsPer, int filesPer) {
  std::filesystem::create_directories(dir);
  if (depth == 0) {
    for (int f = 0; f < filesPer; f++) {
      std::ofstream(dir + "/file" + std::to_string(f) + ".dat") << "content of " << f;
    }
    return;
  }
  for (int d = 0; d < dirsPer; d++) {
    writeTree(dir + "/dir" + std::to_string(d), depth - 1, dirsPer, filesPer);
  }
}

double findTime(const std::string& dir) {
  std::string cmd = "find '" + dir + "' -printf '%s %T@\\n' > /dev/null";
  return timeIt([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  });
}

Folder folderAt(const std::string& path) { return Folder{"bench", "Bench", path, ""}; }

struct ScanFigures {
  size_t entries = 0;
  double find = 0, cold = 0, rescan = 0;
};

ScanFigures scanFigures(const std::string& tree, const std::string& data, Clock& clock) {
  ScanFigures out;
  findTime(tree);  // warm the caches for everyone alike
  out.find = findTime(tree);
  auto fs = FolderState::create(data, "BENCHBENCHBENCH1", folderAt(tree), {}, clock);
  out.cold = timeIt([&] { fs->scan(); });
  out.rescan = timeIt([&] { fs->scan(); });
  out.entries = fs->snapshot().size();
  fs->join();
  return out;
}

void printScan(const char* name, const ScanFigures& f) {
  fmt::print("{}: {} entries\n", name, f.entries);
  fmt::print("  find (stats every file)  {:7.3f} s\n", f.find);
  fmt::print("  first scan               {:7.3f} s  {:5.2f}x find  ({:.0f} entries/s)\n", f.cold,
             f.cold / f.find, f.entries / f.cold);
  fmt::print("  rescan                   {:7.3f} s  {:5.2f}x find  ({:.0f} entries/s)\n", f.rescan,
             f.rescan / f.find, f.entries / f.rescan);
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// The child: loads the index, rescans, and reports its memory in bytes.
int rssChild(const std::string& tree, const std::string& data) {
  AheadClock clock;
  long base = statusKiB("VmRSS:");
  auto fs = FolderState::create(data, "BENCHBENCHBENCH1", folderAt(tree), {}, clock);
  long loaded = statusKiB("VmRSS:");
  fs->scan();
  long rescanned = statusKiB("VmRSS:");
  long peak = statusKiB("VmHWM:");
  size_t n = fs->snapshot().size();
  fs->join();
  std::printf("%zu %ld %ld %ld %ld\n", n, base, loaded, rescanned, peak);
  return 0;
}

void printRss(const char* self, const std::string& tree, const std::string& data) {
  std::string cmd = fmt::format("'{}' --rss '{}' '{}'", self, tree, data);
  FILE* p = ::popen(cmd.c_str(), "r");
  size_t n = 0;
  long base = 0, loaded = 0, rescanned = 0, peak = 0;
  int got = p ? std::fscanf(p, "%zu %ld %ld %ld %ld", &n, &base, &loaded, &rescanned, &peak) : 0;
  if (p) ::pclose(p);
  if (got != 5 || n == 0) {
    std::fprintf(stderr, "memory child failed\n");
    return;
  }
  fmt::print("memory (fresh process, {} entries)\n", n);
  fmt::print("  after loading the index  {:6.0f} B per entry   (target <= 300)\n",
             (loaded - base) * 1024.0 / n);
  fmt::print("  after a rescan           {:6.0f} B per entry\n", (rescanned - base) * 1024.0 / n);
  fmt::print("  peak                     {:6.1f} MiB ({:.0f} B per entry above the start)\n",
             peak / 1024.0, (peak - base) * 1024.0 / n);
}

void printIndexFile(const std::string& data) {
  auto path = indexPath(data, "bench");
  auto text = readRegularFile(*path);
  if (!text) {
    std::fprintf(stderr, "no index file\n");
    return;
  }
  std::optional<IndexFile> decoded;
  double load = timeIt([&] { decoded = decodeIndexFile(*text); });
  std::string encoded;
  double save = timeIt([&] { encoded = encodeIndexFile(decoded->gen, decoded->files); });
  double write = timeIt([&] { (void)writeStateFile(*path, encoded); });
  nlohmann::json tree;
  double treeParse = timeIt([&] { tree = nlohmann::json::parse(*text); });
  std::string dumped;
  double treeDump = timeIt([&] { dumped = tree.dump(); });
  fmt::print("index file: {} entries, {:.1f} MiB\n", decoded->files.size(),
             text->size() / 1048576.0);
  fmt::print("  encode                   {:7.3f} s   nlohmann dump  {:7.3f} s  ({:.1f}x)\n", save,
             treeDump, treeDump / save);
  fmt::print("  decode (streaming)       {:7.3f} s   nlohmann parse {:7.3f} s  ({:.1f}x)\n", load,
             treeParse, treeParse / load);
  fmt::print("  write with flush         {:7.3f} s\n", write);
  fmt::print("  same text as read        {}\n", encoded == *text ? "yes" : "NO");
}

int benchMain(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--rss") return rssChild(argv[2], argv[3]);
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string work = base + "/qmr-folder-bench-" + std::to_string(::getpid());
  std::string deep = work + "/deep", flat = work + "/flat";
  AheadClock clock;

  fmt::print("building the trees in {} ...\n", work);
  writeTree(deep, 4, 10, 10);     // 10^4 leaf directories of 10 files
  writeTree(flat, 1, 1000, 100);  // 1000 directories of 100 files

  printScan("tree of 10 per directory, 4 levels", scanFigures(deep, work + "/data-deep", clock));
  printScan("flat tree of 100 files per directory", scanFigures(flat, work + "/data-flat", clock));
  printIndexFile(work + "/data-deep");
  printRss(argv[0], deep, work + "/data-deep");

  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}

}  // namespace
}  // namespace qmr

int main(int argc, char** argv) { return qmr::benchMain(argc, argv); }
