/*
 * File helpers for tests, built mainly on POSIX calls, that report failure through their return
 * value, if at all, and not by throwing. treeContents combines them: addTree recurses with listDir
 * and reads files with readFile.
 */
#include "tests/support/test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base/fd.h"

namespace qmr {

// Contents are visited before their directory, so each directory is empty when its turn comes.
// Symbolic links are removed and not followed, and the walk stays on one file system.
void removeTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        // Zero keeps the walk going even if this entry could not be removed.
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool writeFile(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  // A short write counts as failure.
  return ::write(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

std::string readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "<missing>";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool makeDirs(const std::string& path) {
  // For "/a/b" this makes "/a", then, with no slash left, the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // EEXIST is also given for a plain file, so the end result is checked.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  // Describes a link itself, not its target; 07777 stands for failure.
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(path.c_str()));
  if (!d) return names;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // readdir promises no order; sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void addTree(const std::string& dir, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  for (const std::string& n : listDir(dir)) {
    std::string full = dir + "/" + n;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A directory's key ends in a slash, so even an empty one shows up.
      out[prefix + n + "/"] = "";
      addTree(full, prefix + n + "/", out);
    } else {
      out[prefix + n] = readFile(full);
    }
  }
}

}  // namespace

std::map<std::string, std::string> treeContents(const std::string& dir) {
  std::map<std::string, std::string> out;
  addTree(dir, "", out);
  return out;
}

}  // namespace qmr
