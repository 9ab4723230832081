#include "core/bridge/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmr {
namespace {

// The log names the user's files and devices: only the user reads it. A log written by an
// earlier version may be readable by others. Only a regular file is changed: a log linked to a
// device (a terminal, /dev/null) is left as it is.
void makePrivate(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) {
    (void)::fchmod(fd, 0600);
  }
}

}  // namespace

void rotateLog(const std::string& dataDir) {
  std::string path = dataDir + "/" + kLogFileName;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLogRotateAbove) return;
  std::string old = path + ".old";
  ::unlink(old.c_str());
  if (::rename(path.c_str(), old.c_str()) != 0) return;
  Fd moved(::open(old.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (moved) makePrivate(moved.get());
}

Result<Fd> openLogFile(const std::string& dataDir) {
  std::string path = dataDir + "/" + kLogFileName;
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return sysError(std::string("open ") + kLogFileName);
  makePrivate(fd.get());
  return fd;
}

}  // namespace qmr
