/*
 * Creates a directory by first making its missing parent through recursion, then the directory
 * itself; an existing directory ends the descent.
 */
#include "core/base/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/path.h"

namespace qmr {
namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<> makeDirs(const std::string& dir, int mode) {
  if (dir.empty()) return {};
  std::string clean = cleanPath(dir);
  struct stat st;
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir " + clean, ENOTDIR);
  }
  std::string parent = dirPath(clean);
  // The root, "." and a path that is its own parent also end the recursion.
  if (parent != clean && parent != "." && parent != "/") {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(clean.c_str(), mode_t(mode)) != 0) {
    // Saved first, because the stat in isDir may change errno.
    int err = errno;
    if (isDir(clean)) return {};
    return sysError("mkdir " + clean, err);
  }
  return {};
}

}  // namespace qmr
