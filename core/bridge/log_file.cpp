#include "core/bridge/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmr {

void rotateLog(const std::string& dataDir) {
  std::string path = dataDir + "/" + kLogFileName;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLogRotateAbove) return;
  std::string old = path + ".old";
  ::unlink(old.c_str());
  ::rename(path.c_str(), old.c_str());
}

Result<Fd> openLogFile(const std::string& dataDir) {
  std::string path = dataDir + "/" + kLogFileName;
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return sysError(std::string("open ") + kLogFileName);
  return fd;
}

}  // namespace qmr
