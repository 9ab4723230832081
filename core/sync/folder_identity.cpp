#include "core/sync/folder_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <fmt/format.h>

#include <cstring>

#include "core/base/fd.h"

namespace qmr {

std::string folderIdentityText(uint64_t inode, uint32_t fsid0, uint32_t fsid1) {
  if (fsid0 == 0 && fsid1 == 0) return fmt::format("{}", inode);
  return fmt::format("{}:{:08x}{:08x}", inode, fsid0, fsid1);
}

std::string folderIdentityOf(int dirFd) {
  struct stat st;
  if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  struct statfs fs;
  if (::fstatfs(dirFd, &fs) != 0) return "";
  uint32_t words[2];
  static_assert(sizeof fs.f_fsid == sizeof words);
  std::memcpy(words, &fs.f_fsid, sizeof words);
  return folderIdentityText(st.st_ino, words[0], words[1]);
}

std::string folderIdentity(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return "";
  // O_PATH: no read permission needed, and nothing blocks on a FIFO at the path.
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return "";
  return folderIdentityOf(fd.get());
}

}  // namespace qmr
