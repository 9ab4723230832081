// recovered_bench: what listing the recovered files costs, and what the size walk of a
// picked folder costs on a directory of a million names.
//
// Builds a trash of 50,000 copies (500 directories of 100 stamped names below two folder IDs,
// every stamp a different second of 30 days) and prints:
//   - a bare walk that lstats every entry (readdir + fstatat, one thread): the least any
//     listing must do;
//   - the "recovered" listing of the same tree (best of 5) and its ratio to that walk
//     (target <= 2x);
//   - sizeUp on one directory of 1,000,000 names: it must stop at the file limit, well inside
//     its 2 s, instead of reading the whole directory first.
//
// Usage: recovered_bench [work dir]   (default $TMPDIR or /tmp; everything is removed at the end)
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/fd.h"
#include "core/sync/folder_checks.h"
#include "core/sync/recovered.h"

namespace qmr {
namespace {

using Seconds = std::chrono::duration<double>;

double timeIt(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

double best(int runs, const std::function<void()>& fn) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) b = std::min(b, timeIt(fn));
  return b;
}

constexpr std::time_t kFirst = 1735689600;  // 2025-01-01 00:00 UTC

void writeTrash(const std::string& trash) {
  for (int d = 0; d < 500; ++d) {
    std::string dir = trash + (d % 2 ? "/f1" : "/f2") + "/dir" + std::to_string(d) + "/sub";
    std::filesystem::create_directories(dir);
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int f = 0; f < 100; ++f) {
      // Every stamp differs, 51 s apart: 50,000 of them span the 30 days a copy is kept.
      std::time_t at = kFirst + static_cast<std::time_t>(d * 100 + f) * 51;
      struct tm tm;
      localtime_r(&at, &tm);
      std::string name =
          fmt::format("file {} ({:04}-{:02}-{:02} {:02}-{:02}-{:02}).txt", f, tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      Fd fd(::openat(dfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      (void)!::write(fd.get(), "x", 1);
    }
  }
}

// readdir + fstatat of every entry, depth-first, one thread.
size_t bareWalk(int dirFd) {
  size_t n = 0;
  Fd copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = ::fdopendir(copy.release());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) n += bareWalk(sub.get());
    } else {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

int run(const std::string& work) {
  const std::string data = work + "/recovered-bench";
  std::filesystem::remove_all(data);
  std::vector<Folder> folders = {{"f1", "One", "/nowhere/one", ""},
                                 {"f2", "Two", "/nowhere/two", ""}};
  fmt::print("writing 50,000 recovered copies ...\n");
  writeTrash(data + "/trash");

  size_t walked = 0;
  double bare = best(5, [&] {
    Fd t(::open((data + "/trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    walked = bareWalk(t.get());
  });
  size_t listed = 0;
  double list = best(5, [&] { listed = listRecovered(data, folders).size(); });
  fmt::print("bare lstat walk:     {:8.1f} ms  ({} files)\n", bare * 1e3, walked);
  fmt::print("recovered listing:   {:8.1f} ms  ({} copies)  {:.2f}x the walk (target <= 2x)\n",
             list * 1e3, listed, list / bare);
  std::filesystem::remove_all(data);

  const std::string big = work + "/size-up-bench";
  std::filesystem::remove_all(big);
  std::filesystem::create_directories(big);
  fmt::print("writing 1,000,000 names in one directory ...\n");
  {
    Fd dfd(::open(big.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd first(::openat(dfd.get(), "n0", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (int i = 1; i < 1000000; ++i) {
      std::string name = "n" + std::to_string(i);
      if (::linkat(dfd.get(), "n0", dfd.get(), name.c_str(), 0) != 0) {
        // Too many links to one inode on this file system: new files then.
        Fd f(::openat(dfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
    }
  }
  std::string note;
  double walk = timeIt([&] { note = sizeUp(big, realClock()); });
  fmt::print("sizeUp, 10^6 names:  {:8.1f} ms  (limit 2000 ms): {}\n", walk * 1e3, note);
  std::filesystem::remove_all(big);
  return 0;
}

}  // namespace
}  // namespace qmr

int main(int argc, char** argv) {
  std::string work = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  return qmr::run(work);
}
