/*
 * Checks that the data directory exists, opens the lock file in it and takes a non-blocking flock.
 * The lock travels with the returned Fd.
 */
#include "core/bridge/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace qmr {

const Error errDataDirBusy =
    sentinel(Code::Unavailable, "Another copy of Quillmere+ is using this data folder.");

Result<Fd> lockDataDir(const std::string& dir) {
  struct stat st;
  // Checked before the open, so that a bad `dir` is reported as the data folder's error and not
  // the lock file's.
  if (::stat(dir.c_str(), &st) != 0) return sysError("data folder " + dir);
  if (!S_ISDIR(st.st_mode)) return sysError("data folder " + dir, ENOTDIR);
  std::string path = dir + "/" + kLockFileName;
  // Not O_TRUNC and no write: opening an existing lock file must not change it.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sysError(std::string("open ") + kLockFileName);
  for (;;) {
    // Only an interrupted call is tried again; a lock held elsewhere is reported at once.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return errDataDirBusy;
    return sysError(std::string("lock ") + kLockFileName);
  }
}

}  // namespace qmr
