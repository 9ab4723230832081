#include "core/sync/read_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qmr {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Directories held at the start of a read; one read adds at most its path's depth.
constexpr size_t kMaxHeld = 32;

}  // namespace

void ReadDirs::forget(std::string_view dirRel) {
  if (auto it = dirs.find(dirRel); it != dirs.end()) dirs.erase(it);
  // Below is "dirRel/..." exactly: "a b" sorts between "a" and "a/b", so the prefix is sought.
  const std::string prefix = std::string(dirRel) + '/';
  for (auto it = dirs.lower_bound(prefix); it != dirs.end() && it->first.starts_with(prefix);) {
    it = dirs.erase(it);
  }
}

Result<Fd> ReadDirs::openRead(std::string_view rel, int* sysErr, struct stat* opened) {
  if (sysErr != nullptr) *sysErr = 0;
  if (!confinedRel(rel)) return splitRel(rel).error();
  const size_t last = rel.rfind('/');
  if (last == std::string_view::npos)
    return openReadIn(top.fd(), std::string(rel), rel, sysErr, opened);
  // A bound on the descriptors held: deep trees read from all over start afresh now and then.
  if (dirs.size() >= kMaxHeld) dirs.clear();
  int cur = top.fd();
  for (size_t start = 0;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view key = rel.substr(0, slash);
    const std::string comp(rel.substr(start, slash - start));
    auto it = dirs.find(key);
    if (it != dirs.end()) {
      // Still the directory remembered, reached without a link?
      struct stat st;
      if (::fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_dev != it->second.dev || st.st_ino != it->second.ino) {
        forget(key);  // moved or replaced since: what the path holds now is opened below
        it = dirs.end();
      }
    }
    if (it == dirs.end()) {
      Fd fd(::openat(cur, comp.c_str(), kDirFlags));
      struct stat st;
      if (!fd || ::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        if (absentErr(err)) return sysError("open " + std::string(rel), ENOENT);
        return sysError("open " + std::string(rel.substr(0, last)), err);
      }
      it = dirs.emplace(std::string(key), Dir{std::move(fd), st.st_dev, st.st_ino}).first;
    }
    cur = it->second.fd.get();
    if (slash == last) break;
    start = slash + 1;
  }
  return openReadIn(cur, std::string(rel.substr(last + 1)), rel, sysErr, opened);
}

}  // namespace qmr
